#ifndef WEBRTC_CHANNEL_CHANNELTESTUTIL_H_
#define WEBRTC_CHANNEL_CHANNELTESTUTIL_H_

// Test fixture (header only: not part of the library): a transport channel
// on the test's thread and clock, connected over loopback to a scripted
// tunnel server that can answer with any in-band message.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/tunnelpeer.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

class TestChannelOwner : public TransportChannelOwner {
 public:
  JsonEventLogger* GetEventLogger() override { return nullptr; }
  ServerInfo GetConnectedServer() override { return ServerInfo(); }
  std::string GetDeviceUuid() override { return "device-1"; }
  std::optional<std::string> GetLocationCountryCode() override { return std::string("US"); }
};

class ChannelPeerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  static constexpr uint32_t kMessageFlag = 0x40;

  ChannelPeerTest() : driver_(&clock_), peer_(PeerOptions()) {
    channel_ = MakeLoopbackChannel(&owner_, &env_.settings, &settings_);
  }
  ~ChannelPeerTest() override {
    channel_.reset();
    Pump();
    SetChannelSettingsAccess(nullptr);
    SetBondingFilterEnabled(true);
    SetForceWebSocketTransport(false);
  }

  static testpeers::TunnelPeer::Options PeerOptions() {
    testpeers::TunnelPeer::Options options;
    options.key = kTestKey;
    return options;
  }

  void ConnectToPeer() {
    channel_->AddRemoteCandidateWithToken(peer_.address(), "udp", kTestKey, 0, false, "");
    channel_->Connect();
    ASSERT_TRUE(driver_.RunUntil([this] { return channel_->connected(); }, 10000)) << log_.text();
    // The server's feedback names its end of the link.
    ASSERT_TRUE(driver_.RunUntil([this] { return connection()->GetRemoteId() != 0; }, 5000));
  }

  KelvaronConnection* connection() const { return channel_->connections().at(0).get(); }

  // The server sends an in-band message of |type| with |body| (header Flow
  // and Conn Seq Num as given).
  void PeerSends(uint16_t type, const std::string& body, uint16_t flow = 0, uint16_t conn_seq = 0) {
    peer_.SendPacket([&](std::string* packet) {
      *packet = testpeers::TunnelPeer::BuildPacket(0, flow, type, conn_seq, 0, 0, kMessageFlag, body);
    });
    Pump();
  }

  // Bodies of the in-band messages of |type| the server received.
  std::vector<std::string> Bodies(uint16_t type) {
    Pump();
    std::vector<std::string> bodies;
    for (const auto& received : peer_.ReceivedOfType(type)) {
      std::string body = received.payload;
      // An acknowledgement trailer may ride behind the body; its last two
      // bytes give its length.
      if ((received.flags & 0x20) != 0 && body.size() >= 2) {
        const size_t trailer = (static_cast<uint8_t>(body[body.size() - 2]) << 8) | static_cast<uint8_t>(body.back());
        body.resize(trailer <= body.size() ? body.size() - trailer : 0);
      }
      bodies.push_back(body);
    }
    return bodies;
  }

  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  ClockDriver driver_;
  std::map<std::string, Json::Value> settings_;
  TestChannelOwner owner_;
  LogCollector log_;
  testpeers::TunnelPeer peer_;
  std::unique_ptr<KelvaronTransportChannel> channel_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_CHANNELTESTUTIL_H_

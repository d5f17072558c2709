// In-band control messages come from the far end of the tunnel: whatever a
// message holds (any type, header values and body), the channel must read
// it inside its bytes and carry on. The messages travel as the server sends
// them, from a scripted tunnel server over loopback to a connected channel.
//
// Input: 2 bytes type, 2 bytes Flow, 2 bytes Conn Seq Num, then the body.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/tunnelpeer.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/connectiontestutil.h"

namespace kelvaron {
namespace {

constexpr uint32_t kMessageFlag = 0x40;

class FuzzChannelOwner : public TransportChannelOwner {
 public:
  JsonEventLogger* GetEventLogger() override { return nullptr; }
  ServerInfo GetConnectedServer() override { return ServerInfo(); }
  std::string GetDeviceUuid() override { return "device-1"; }
  std::optional<std::string> GetLocationCountryCode() override { return std::string("US"); }
};

testpeers::TunnelPeer::Options PeerOptions() {
  testpeers::TunnelPeer::Options options;
  options.key = kTestKey;
  return options;
}

// One channel connected to one server for the whole run.
class Tunnel {
 public:
  Tunnel() : driver_(&clock_), peer_(PeerOptions()) {
    channel_ = MakeLoopbackChannel(&owner_, &env_.settings, &settings_);
  }

  // A message may end the link (a removal, a disconnect): the next input
  // gets a fresh one.
  bool EnsureConnected() {
    if (channel_->connected() && !channel_->connections().empty() &&
        channel_->connections().front()->GetRemoteId() != 0) {
      return true;
    }
    channel_->Reset();
    Pump();
    channel_->AddRemoteCandidateWithToken(peer_.address(), "udp", kTestKey, 0, false, "");
    channel_->Connect();
    return driver_.RunUntil(
        [this] {
          return channel_->connected() && !channel_->connections().empty() &&
                 channel_->connections().front()->GetRemoteId() != 0;
        },
        10000);
  }

  void Send(uint16_t type, uint16_t flow, uint16_t conn_seq, const std::string& body) {
    peer_.SendPacket([&](std::string* packet) {
      *packet = testpeers::TunnelPeer::BuildPacket(0, flow, type, conn_seq, 0, 0, kMessageFlag, body);
    });
    Pump();
  }

 private:
  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  ClockDriver driver_;
  std::map<std::string, Json::Value> settings_;
  FuzzChannelOwner owner_;
  testpeers::TunnelPeer peer_;
  std::unique_ptr<KelvaronTransportChannel> channel_;
};

}  // namespace
}  // namespace kelvaron

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the whole run, as the service's channel does.
  static kelvaron::Tunnel* tunnel = new kelvaron::Tunnel();
  if (size < 6) return 0;
  if (!tunnel->EnsureConnected()) return 0;
  const auto be16 = [&](size_t at) { return static_cast<uint16_t>((data[at] << 8) | data[at + 1]); };
  tunnel->Send(be16(0), be16(2), be16(4), std::string(reinterpret_cast<const char*>(data + 6), size - 6));
  return 0;
}

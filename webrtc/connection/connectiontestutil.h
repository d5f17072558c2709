#ifndef WEBRTC_CONNECTION_CONNECTIONTESTUTIL_H_
#define WEBRTC_CONNECTION_CONNECTIONTESTUTIL_H_

// Test helpers for ports and bonded connections (header only: not part of
// the library): a loopback network, the settings the connections read, a
// log collector and a clock driver that also runs the periodic update.

#include <json/value.h>
#include <net/if.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/tcpstats.h"
#include "rtc/basic_packet_socket_factory.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "rtc/transport_test_util.h"
#include "tests/peers/opensslfaketime.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/connectionsettings.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

inline constexpr char kTestKey[] = "token-1234567890abcdef";
// The ICE password both ends use: the first 8 characters of the token.
inline constexpr char kTestIcePassword[] = "token-12";

using LogCollector = testing_support::LogCapture;

// A network on the loopback interface, as the network monitor would hand
// it over; its adapter name is the guid (networks of one adapter name
// share a port).
inline std::shared_ptr<KelvaronNetwork> LoopbackKelvaronNetwork(const std::string& guid = "guid-lo",
                                                                const char* ip = "127.0.0.1",
                                                                rtc::AdapterType type = rtc::ADAPTER_TYPE_ETHERNET) {
  const rtc::IPAddress address = rtc::Ip(ip);
  const int length = address.family() == AF_INET ? 8 : 128;
  auto network =
      std::make_shared<KelvaronNetwork>(guid, guid, "Loopback " + guid, rtc::TruncateIP(address, length), length, type);
  network->AddIP(rtc::InterfaceAddress(address));
  network->set_interface_index(static_cast<int>(if_nametoindex("lo")));
  return network;
}

// Wraps the test's thread, installs |settings| as "connection_settings",
// the pre-shared key and the test clock for OpenSSL's timers; undoes all of
// it at the end. Declare it first: everything else uses the thread.
class TransportTestEnvironment {
 public:
  TransportTestEnvironment() {
    testpeers::FollowTestClockInOpenSsl(true);
    SetPreSharedKey(kTestKey);
    SetConnectionSettingsReader([this] { return settings; });
  }
  ~TransportTestEnvironment() {
    SetConnectionSettingsReader(nullptr);
    SetPreSharedKey("");
    testpeers::FollowTestClockInOpenSsl(false);
  }

  rtc::AutoThread main_thread;
  Json::Value settings{Json::objectValue};
};

// Handles everything that is ready (I/O on loopback and due messages),
// a few rounds so that answers to answers are handled too; never sleeps.
inline void Pump() {
  for (int i = 0; i < 6; ++i) rtc::Thread::Current()->ProcessMessages(0);
}

// Moves the test clock in small steps, handling I/O in between, and runs
// |tick| at every whole second of test time, as the channel's watchdog runs
// the periodic update.
class ClockDriver {
 public:
  explicit ClockDriver(rtc::ScopedFakeClock* clock) : clock_(clock) {}

  void set_tick(std::function<void()> tick) { tick_ = std::move(tick); }

  void Run(int64_t ms) {
    for (int64_t done = 0; done < ms; done += kStepMs) {
      clock_->AdvanceTime(kStepMs);
      Pump();
      elapsed_ += kStepMs;
      if (elapsed_ % 1000 == 0 && tick_) {
        tick_();
        Pump();
      }
    }
  }
  // Runs until |condition| holds, at most |limit_ms| of test time.
  bool RunUntil(const std::function<bool()>& condition, int64_t limit_ms) {
    for (int64_t done = 0; done < limit_ms && !condition(); done += kStepMs) Run(kStepMs);
    return condition();
  }

 private:
  static constexpr int64_t kStepMs = 10;
  rtc::ScopedFakeClock* const clock_;
  std::function<void()> tick_;
  int64_t elapsed_ = 0;
};

// A transport channel on the calling thread with the loopback network
// (counted as routed), reading "connection_settings" from
// |connection_settings| and every other section from |sections|.
inline std::unique_ptr<KelvaronTransportChannel> MakeLoopbackChannel(
    TransportChannelOwner* owner, Json::Value* connection_settings, std::map<std::string, Json::Value>* sections) {
  SetChannelSettingsAccess([connection_settings, sections](const std::string& section, bool,
                                                           const std::function<void(Json::Value&)>& use) {
    use(section == "connection_settings" ? *connection_settings : (*sections)[section]);
  });
  auto channel = std::make_unique<KelvaronTransportChannel>();
  channel->Initialize(owner);
  channel->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-lo"));
  // Loopback has no default route.
  channel->port_allocator()->SetDefaultGatewayLookup([](const std::string&, int) { return rtc::IPAddress(0xC0000201u); });
  return channel;
}

// The sockets' statistics as the system reports them, save that the
// sockets |held| picks read a window at its floor with data unsent in it,
// as the system's BBR reports its round-trip probe, and those |queued|
// names read the window, unsent bytes, round trip, idle time and time-out
// given there (in segments of 1448 bytes, nothing unacknowledged). Every
// socket read is in |seen|.
class HeldSocketStats : public platform::TcpStatsReader {
 public:
  struct Queue {
    uint32_t window_segments;
    uint32_t unsent_bytes;
    uint32_t rtt_ms;
    uint32_t idle_ms = 0;  // since data was last sent
    uint32_t timeout_ms = 300;
  };

  bool IsSupported() const override { return true; }
  int Read(int socket, platform::TcpSocketStats* stats) const override {
    if (const int error = platform::TcpStatsReader::Default().Read(socket, stats)) return error;
    seen.insert(socket);
    if (held && held(socket)) {
      stats->window_segments = 4;
      stats->unsent_bytes = 30000;
    }
    auto it = queued.find(socket);
    if (it != queued.end()) {
      stats->window_segments = it->second.window_segments;
      stats->unsent_bytes = it->second.unsent_bytes;
      stats->rtt_us = it->second.rtt_ms * 1000;
      stats->segment_bytes = 1448;
      stats->unacked_segments = 0;
      stats->idle_ms = it->second.idle_ms;
      stats->timeout_us = it->second.timeout_ms * 1000;
    }
    return 0;
  }

  mutable std::set<int> seen;
  std::function<bool(int socket)> held;
  std::map<int, Queue> queued;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_CONNECTIONTESTUTIL_H_

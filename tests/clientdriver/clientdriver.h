#ifndef TESTS_CLIENTDRIVER_CLIENTDRIVER_H_
#define TESTS_CLIENTDRIVER_CLIENTDRIVER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "rtc/sigslot.h"
#include "tests/clientdriver/driveroptions.h"
#include "webrtc/channel/transportchannelowner.h"

namespace platform {
class Resolver;
}

namespace rtc {
class Thread;
}

namespace kelvaron {

class KelvaronTransportChannel;
class PacketHandler;
class TunManager;

namespace clientdriver {

// The client's data path wired as the session controller will wire it,
// for one server and key: the virtual adapter (TunManager), the packet
// handler between it and the bonded tunnel, and the transport channel with
// one network per given interface. Settings live in memory only and start
// as a user's defaults (default routes through the adapter, DNS and IP leak
// filters on); the adapter's DNS servers go to a resolver file of the
// driver's own, so the host's resolver configuration is never touched.
//
// Thread: the main thread that Start is called on (it must run a
// PhysicalSocketServer); the adapter runs its reader and writer threads.
class ClientDriver : public TransportChannelOwner, public sigslot::has_slots<> {
 public:
  explicit ClientDriver(DriverOptions options);
  ~ClientDriver() override;
  ClientDriver(const ClientDriver&) = delete;
  ClientDriver& operator=(const ClientDriver&) = delete;

  // Opens the adapter and connects; false with the reason in |error|.
  bool Start(rtc::Thread* main_thread, std::string* error);
  void Stop();

  bool connected() const;
  size_t connection_count() const;
  // Counters of the adapter, handler and channel.
  std::string Report() const;

  // TransportChannelOwner.
  JsonEventLogger* GetEventLogger() override { return nullptr; }
  ServerInfo GetConnectedServer() override { return {}; }
  std::string GetDeviceUuid() override { return "clientdriver"; }
  std::optional<std::string> GetLocationCountryCode() override { return std::nullopt; }

 private:
  void InstallSettings();
  bool AddNetworks(std::string* error);
  void OnStateChange();
  void OnMtuChanged(uint64_t mtu);

  const DriverOptions options_;
  std::string folder_;
  std::unique_ptr<platform::Resolver> resolver_;
  std::shared_ptr<TunManager> tun_;
  std::shared_ptr<KelvaronTransportChannel> channel_;
  std::unique_ptr<PacketHandler> handler_;
  bool was_connected_ = false;
  size_t announced_connections_ = 0;
};

}  // namespace clientdriver
}  // namespace kelvaron

#endif  // TESTS_CLIENTDRIVER_CLIENTDRIVER_H_

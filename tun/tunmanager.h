#ifndef TUN_TUNMANAGER_H_
#define TUN_TUNMANAGER_H_

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "net/base/multiflowcodelqueue.h"
#include "platform/iphelper.h"
#include "platform/nftables.h"
#include "platform/resolver.h"
#include "platform/tundevice.h"
#include "rtc/critical_section.h"
#include "rtc/ip_address.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"
#include "tun/tunreader.h"
#include "tun/tunwriter.h"

namespace kelvaron {

class DnsLeakFilter;
class IPLeakFilter;
class Ipv6Block;
class TunAdapter;

// What the adapter needs of the user's settings. The owner reads them from
// its settings (the adapter never reads the settings document itself), each
// time the adapter acts on them, so a changed setting takes effect at the
// next configuration step.
struct AdapterSettings {
  // "driver" of the connection settings: 2 asks for the TAP back end.
  Json::Value driver;
  // "enable_default_route" of the connection settings.
  bool defaultRoute = false;
  // "dnsleak", "ipleak" and "killswitch" of the privacy settings.
  bool dnsLeak = false;
  bool ipLeak = false;
  bool killSwitch = false;
  // "dns_addresses" of the privacy settings: one address or a list.
  Json::Value dnsAddresses;
};

// The DNS server of |dnsAddresses| (one address or a list) for |family|
// (AF_INET or AF_INET6); a public resolver's address when none matches and
// |noDefault| is false, else empty.
std::string GetConfiguredDnsServer(const Json::Value& dnsAddresses, int family, bool noDefault);

// Back ends: 1 the layer-3 TUN device, 0 the layer-2 TAP device.
uint32_t SelectTunBackend(const Json::Value& driver);

// The virtual network adapter of the service: its reader and writer threads,
// the read queue in which packets read from the adapter wait for the tunnel,
// the write queue that feeds packets back to it, its addresses, routes, DNS
// servers and MTU, the leak filters that go with it, and its statistics.
//
// Threads: created and configured on the main thread, which also runs its
// messages (800-802), ReadPackets and the statistics. BufferReadPacket runs
// on "tun-rx"; WritePacket, OnProxyPacket and RequestResetTun may be called
// from any thread. Locks: the main lock (read queue use, counters, reads
// blocked, writer use in WritePacket) before the read queue's or a writer's
// own lock; the writer lock (creating, starting, stopping and deleting the
// writer) before the main lock, which it takes only to swap the writer.
class TunManager : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  static constexpr uint32_t kBackendTap = 0;
  static constexpr uint32_t kBackendTun = 1;
  enum : uint32_t {
    MSG_TUN_RESET = 800,
    MSG_TUN_PACKETS_AVAILABLE = 801,
    MSG_TUN_WAKE_READER = 802,
  };
  static constexpr int kRecheckMs = 1000;

  // The adapters' names, and the text the network monitor gets to know the
  // adapter by (SignalAdapterGuid).
  static constexpr const char* kTunAdapterName = "kelvaron";
  static constexpr const char* kTapAdapterName = "kelvarontap";

  // The host's tables, resolver and packet filter it works with; the
  // system's by default (tests give fakes). |settings| gives the user's
  // settings; without it every switch is off.
  struct Platform {
    std::function<AdapterSettings()> settings;
    platform::IpHelper* ipHelper = nullptr;
    platform::Resolver* resolver = nullptr;
    std::function<std::unique_ptr<platform::NftSession>()> nftSessions;
    std::function<std::unique_ptr<platform::TunDevice>(platform::TunKind, const std::string&, int*)> openDevice;
  };

  TunManager();
  explicit TunManager(Platform platform);
  ~TunManager() override;
  TunManager(const TunManager&) = delete;
  TunManager& operator=(const TunManager&) = delete;

  void Initialize(rtc::Thread* mainThread);
  void UpdateReadQueueLimit();
  void OnPacketsAvailable();
  void SetIPv4Address(const std::string& address, const std::string& gateway, const std::string& mask);
  void SetIPv6Address(const std::string& text);
  void SetDnsServers(const std::vector<std::string>& servers);
  int GetMtu() const { return mtu_; }
  void ReapplyMtu();
  std::string GetDnsServerV4();
  std::string GetDnsServerV6();
  void LogStats();
  void StatsToJson(Json::Value& json);
  void SetQuantum(uint64_t rate, int max);
  // How long the writer holds TCP acknowledgements back (TunWriter's
  // SetAckDelayMs); kept for a writer made later.
  void SetAckDelay(int ms);
  int ack_delay_ms() const { return ack_delay_ms_.load(std::memory_order_relaxed); }
  FlowCodelQueue& GetReadQueue() { return read_queue_; }
  void ClearReadQueue();
  void RequestResetTun();

  bool ReadPackets(PacketQueue& batch, bool* moreReady, size_t byteBudget, size_t packetBudget, bool transportDown);
  bool WriteAllowedPacket(Packet* packet, int* error);
  bool WritePacket(Packet* packet, int* error);

  // On "tun-rx": queues a packet the reader took from the adapter.
  void BufferReadPacket(Packet* packet, uint8_t status[4]);
  void StartTunWriter();
  void StopTunWriter();

  // The adapter configuration (the host half).
  int LocateTun();
  int AttachToTun();
  void Close();
  void SetTunIp();
  void AdjustMtu(uint64_t mtu);
  bool refreshIPLeakFilter();
  void UpdateDnsFirewall();
  void ClearStaleBackendState();
  void CreateTunWriter();
  void setInterfaceMetric(uint32_t index, int family, uint32_t metric);

  // The back ends.
  int LocateTunAdapter();
  int AttachToTunAdapter();
  int LocateTap();
  int AttachToTap();
  void RunTapDriverInstaller();
  bool EnableTunInterface();

  void OnMessage(rtc::Message* msg) override;
  void OnProxyPacket(const uint8_t* bytes, size_t length, bool flag, int* error);
  void CheckPacketsAvailable();

  uint32_t state() const { return state_; }
  uint32_t backend() const { return backend_; }
  uint32_t interface_index() const { return interface_index_; }
  const std::string& adapter_name() const { return adapter_name_; }
  const std::string& ipv4_address() const { return ipv4_address_; }
  const std::string& ipv4_gateway() const { return ipv4_gateway_; }
  const std::string& ipv6_address() const { return ipv6_address_; }
  uint32_t ipv6_prefix_length() const { return ipv6_prefix_length_; }
  TunWriter* writer_for_testing() { return writer_.get(); }
  bool reads_blocked() {
    rtc::CritScope lock(&main_lock_);
    return reads_blocked_;
  }
  DnsLeakFilter& dns_leak_filter();
  IPLeakFilter& ip_leak_filter();

  sigslot::signal<const std::string&> SignalAdapterGuid;
  // Emitted on the reader thread with the main lock held: slots only take
  // their own lock and wake their thread.
  sigslot::signal<> SignalPacketsAvailable;
  sigslot::signal<uint64_t, bool> SignalFlowPriority;

 private:
  bool IsBlockedByAppBlocker(Packet* packet);
  void RejectPacket(Packet* packet);
  int ProxyMode();
  // The unblock check of ReadPackets; main lock held. Answers whether the
  // reader is to be woken.
  bool UnblockReadsLocked();
  void ClearExistingAddresses(uint32_t index);
  // The adapter's IPv6 address and routes for the present MTU: below the
  // least IPv6 MTU, the IPv6 block (which goes with the process) in place of
  // the split routes.
  void SetTunIpv6(bool default_route);
  void SetIpv6Blocked(bool blocked);
  // For an attach: true when the adapter is attached with its reader
  // running (the host configuration is applied again); otherwise a stopped
  // reader is joined and freed, and the attach goes on.
  bool KeepRunningReader();
  // Stops the reader, waits for its loop to end and frees it.
  void StopReader();
  void ApplyDnsSettings();
  AdapterSettings Settings() const;
  platform::IpHelper& ip();

  Platform platform_;
  std::unique_ptr<platform::Resolver> own_resolver_;

  std::string adapter_name_;
  // Read by the proxy's thread (OnProxyPacket) as well.
  std::atomic<uint32_t> state_{0};
  std::unique_ptr<TunReader> reader_;
  std::unique_ptr<rtc::Thread> reader_thread_;
  FlowCodelQueue read_queue_;
  rtc::RecursiveCriticalSection main_lock_;
  std::unique_ptr<TunWriter> writer_;
  std::atomic<int> ack_delay_ms_{0};
  std::unique_ptr<rtc::Thread> writer_thread_;
  rtc::RecursiveCriticalSection writer_lock_;
  rtc::Thread* main_thread_ = nullptr;
  int mtu_ = 1280;
  uint64_t incoming_packets_ = 0;
  uint64_t outgoing_packets_ = 0;
  uint64_t incoming_bytes_ = 0;
  uint64_t outgoing_bytes_ = 0;
  bool reads_blocked_ = false;
  std::string ipv4_address_ = "10.202.0.2";
  std::string ipv4_gateway_ = "10.202.0.1";
  std::string ipv4_mask_ = "255.255.255.0";
  // The gateway as the reader thread reads it, under its own lock: the main
  // thread owns ipv4_gateway_.
  rtc::RecursiveCriticalSection gateway_lock_;
  std::string reader_gateway_ = "10.202.0.1";
  std::string ipv6_address_;
  std::vector<std::string> dns_servers_;
  uint32_t ipv6_prefix_length_ = 0;
  std::string adapter_guid_;
  uint32_t interface_index_ = 0;
  bool tap_installer_ran_ = false;
  uint32_t backend_ = kBackendTun;
  std::unique_ptr<TunAdapter> tun_adapter_;
  // The TAP device (the process-wide handle of the layer-2 back end).
  std::unique_ptr<platform::TunDevice> tap_device_;
  std::string tap_device_path_;
  std::unique_ptr<DnsLeakFilter> dns_leak_filter_;
  std::unique_ptr<IPLeakFilter> ip_leak_filter_;
  std::unique_ptr<Ipv6Block> ipv6_block_;
};

}  // namespace kelvaron

#endif  // TUN_TUNMANAGER_H_

// The host half of TunManager: choosing and attaching the adapter back end,
// addresses, routes, DNS and MTU on the adapter, the leak filters, closing.

#include <arpa/inet.h>

#include "base/syscommandexec.h"
#include "firewall/dnsleakfilter.h"
#include "firewall/ipleakfilter.h"
#include "firewall/ipv6block.h"
#include "platform/networkadapters.h"
#include "proxyproto/proxycontroller.h"
#include "route/routemanager.h"
#include "rtc/logging.h"
#include "tun/devicereader.h"
#include "tun/devicewriter.h"
#include "tun/tunadapter.h"
#include "tun/tunmanager.h"

namespace kelvaron {

namespace {

constexpr uint32_t kSplitRouteMetric = 1;
// Below this MTU the kernel takes IPv6 off a device, its addresses and
// routes with it.
constexpr int kMinIpv6Mtu = 1280;

const char* BackendName(uint32_t backend) { return backend == TunManager::kBackendTun ? "TUN" : "TAP"; }

rtc::IPAddress Parse(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

// The two halves of the IPv6 address space, as split default routes.
std::vector<platform::IpHelper::Route> Ipv6SplitRoutes() {
  std::vector<platform::IpHelper::Route> routes(2);
  routes[0].destination = Parse("::");
  routes[1].destination = Parse("8000::");
  for (auto& route : routes) {
    route.prefix_length = 1;
    route.metric = kSplitRouteMetric;
  }
  return routes;
}

}  // namespace

uint32_t SelectTunBackend(const Json::Value& driver) {
  if (driver.isInt() && driver.asInt() == 2) return TunManager::kBackendTap;
  // Setting 1 and the automatic choice alike: the automatic choice looks for
  // the maker's other service, which would need the TAP driver; that service
  // does not exist on this system.
  return TunManager::kBackendTun;
}

int TunManager::LocateTun() {
  backend_ = SelectTunBackend(Settings().driver);
  RTC_LOG(LS_INFO) << "LocateTun: backend=" << BackendName(backend_);
  if (backend_ == kBackendTun) {
    if (LocateTunAdapter() == 0) return 0;
    RTC_LOG(LS_WARNING) << "TUN unavailable, falling back to TAP backend";
    backend_ = kBackendTap;
  }
  return LocateTap();
}

int TunManager::AttachToTun() {
  const uint32_t wanted = SelectTunBackend(Settings().driver);
  if (wanted != backend_) {
    RTC_LOG(LS_INFO) << "AttachToTun: backend changed " << BackendName(backend_) << " -> " << BackendName(wanted);
    tap_device_path_.clear();
    interface_index_ = 0;
    backend_ = wanted;
  }
  if (backend_ == kBackendTun) {
    if (AttachToTunAdapter() == 0) return 0;
    RTC_LOG(LS_WARNING) << "TUN attach failed, falling back to TAP backend";
    backend_ = kBackendTap;
    interface_index_ = 0;
    tap_device_path_.clear();
  }
  return AttachToTap();
}

int TunManager::LocateTunAdapter() {
  if (!tun_adapter_) tun_adapter_ = std::make_unique<TunAdapter>(platform_.openDevice);
  if (!tun_adapter_->IsOpen() && !tun_adapter_->OpenOrCreate(kTunAdapterName)) {
    tun_adapter_.reset();
    return 2;
  }
  interface_index_ = static_cast<uint32_t>(tun_adapter_->GetIndex());
  adapter_name_ = tun_adapter_->device()->name();
  // The id the adapter list knows it by (it has no burnt-in address), so
  // that the network monitor can leave the tunnel's own adapter out.
  adapter_guid_ = platform::MakeAdapterGuid("name:" + adapter_name_);
  RTC_LOG(LS_INFO) << "TUN adapter located: index=" << interface_index_ << " guid=" << adapter_guid_;
  SignalAdapterGuid(adapter_guid_);
  if (interface_index_ == 0) return 1;
  ClearStaleBackendState();
  return 0;
}

int TunManager::AttachToTunAdapter() {
  if (!tun_adapter_ || interface_index_ == 0) {
    if (int result = LocateTunAdapter()) {
      state_ = 0;
      return result;
    }
  }
  if (!tun_adapter_->StartSession()) {
    state_ = 0;
    return 1;
  }
  if (int err = ip().SetLinkUp(static_cast<int>(interface_index_), true)) {
    RTC_LOG(LS_ERROR) << "TUN session start failed err=" << err;
    tun_adapter_->EndSession();
    state_ = 0;
    return 1;
  }
  if (KeepRunningReader()) return 0;
  state_ = 1;
  ClearReadQueue();
  state_ = 2;
  reader_ = std::make_unique<DeviceReader>(this, tun_adapter_->device(), tun_adapter_.get());
  TunReader* reader = reader_.get();
  reader_thread_->PostTask([reader] { reader->Run(); }, RTC_FROM_HERE);
  StartTunWriter();
  SetTunIp();
  refreshIPLeakFilter();
  UpdateDnsFirewall();
  ReapplyMtu();
  return 0;
}

int TunManager::LocateTap() {
  if (!tap_device_) {
    int error = 0;
    tap_device_ = platform_.openDevice(platform::TunKind::kTap, kTapAdapterName, &error);
    if (!tap_device_) {
      RTC_LOG(LS_ERROR) << "failed to open TAP adapter " << kTapAdapterName << ": " << error;
      RunTapDriverInstaller();
      return 2;
    }
  }
  adapter_name_ = tap_device_->name();
  RTC_LOG(LS_INFO) << "TAP adapter name is " << adapter_name_;
  tap_device_path_ = "/dev/net/tun:" + adapter_name_;
  adapter_guid_ = platform::MakeAdapterGuid("name:" + adapter_name_);
  RTC_LOG(LS_INFO) << "TAP device path is " << tap_device_path_;
  RTC_LOG(LS_INFO) << "TAP guid is " << adapter_guid_;
  SignalAdapterGuid(adapter_guid_);
  interface_index_ = static_cast<uint32_t>(tap_device_->index());
  RTC_LOG(LS_INFO) << "Initial tun index is " << interface_index_;
  if (interface_index_ == 0) return 1;
  ClearStaleBackendState();
  return 0;
}

int TunManager::AttachToTap() {
  if (tap_device_path_.empty() || interface_index_ == 0 || !tap_device_) {
    if (int result = LocateTap()) {
      RTC_LOG(LS_ERROR) << "Unable to locate tap";
      state_ = 0;
      RunTapDriverInstaller();
      return result;
    }
  }
  RTC_LOG(LS_INFO) << "Trying to attach to tap: " << tap_device_path_;
  if (KeepRunningReader()) {
    tap_installer_ran_ = false;
    return 0;
  }
  if (ip().SetLinkUp(static_cast<int>(interface_index_), true) != 0) EnableTunInterface();
  state_ = 1;
  uint8_t addresses[8];
  size_t returned = 0;
  int error = 0;
  if (inet_pton(AF_INET, ipv4_address_.c_str(), addresses) != 1 ||
      inet_pton(AF_INET, ipv4_gateway_.c_str(), addresses + 4) != 1 ||
      !tap_device_->Control(platform::kTapIoctlConfigTun, addresses, 8, addresses, 8, &returned, &error)) {
    RTC_LOG(LS_ERROR) << "The TAP-Win32 driver rejected a DeviceIoControl call to set Point-to-Point mode";
    return 1;
  }
  uint32_t connected = 1;
  tap_device_->Control(platform::kTapIoctlSetMediaStatus, &connected, 4, &connected, 4, &returned, &error);
  ClearReadQueue();
  state_ = 2;
  reader_ = std::make_unique<DeviceReader>(this, tap_device_.get(), nullptr);
  TunReader* reader = reader_.get();
  reader_thread_->PostTask([reader] { reader->Run(); }, rtc::Location("AttachToTap", __FILE__, __LINE__));
  StartTunWriter();
  SetTunIp();
  refreshIPLeakFilter();
  UpdateDnsFirewall();
  ReapplyMtu();
  tap_installer_ran_ = false;
  return 0;
}

bool TunManager::KeepRunningReader() {
  if (state_ == 2 && reader_ && !reader_->IsStopped()) {
    // Attached already: the running reader and writer stay (a new reader in
    // place of one whose loop still runs would be freed under it); the
    // host configuration is applied again.
    RTC_LOG(LS_INFO) << "Adapter attached already, keeping its reader";
    SetTunIp();
    refreshIPLeakFilter();
    UpdateDnsFirewall();
    ReapplyMtu();
    return true;
  }
  // A reader that stopped by itself may still be leaving its loop.
  StopReader();
  return false;
}

void TunManager::StopReader() {
  if (!reader_) return;
  reader_->SetStopped();
  static_cast<DeviceReader*>(reader_.get())->Interrupt();
  // Returns once the reader's loop has ended: it is one task on "tun-rx".
  reader_thread_->BlockingCall([] {}, rtc::Location("Close", __FILE__, __LINE__));
  reader_.reset();
}

void TunManager::RunTapDriverInstaller() {
  if (tap_installer_ran_) return;
  tap_installer_ran_ = true;
  // The layer-2 adapters' driver is the kernel's tun module. Nobody waits
  // for it: the next locate finds the device once it is there.
  SysCommandExec::Command command = {"modprobe", "tun"};
  RTC_LOG(LS_INFO) << "starting driver helper " << SysCommandExec::ToLogText(command);
  SysCommandExec::RunLongCommand(std::move(command));
}

bool TunManager::EnableTunInterface() {
  if (adapter_name_.empty()) return false;
  RTC_LOG(LS_INFO) << "enabling tun " << adapter_name_;
  ip().SetLinkUp(static_cast<int>(interface_index_), true);
  return true;
}

void TunManager::ClearStaleBackendState() {
  const std::string other_name = backend_ == kBackendTun ? kTapAdapterName : kTunAdapterName;
  uint32_t other = 0;
  std::vector<platform::IpHelper::Link> links;
  if (ip().GetLinks(&links) == 0) {
    for (const auto& link : links)
      if (link.name == other_name) other = static_cast<uint32_t>(link.index);
  }
  if (interface_index_ != 0) {
    DeleteRoutesForInterface(AF_INET, static_cast<int>(interface_index_));
    DeleteRoutesForInterface(AF_INET6, static_cast<int>(interface_index_));
  }
  if (other != 0 && other != interface_index_) {
    RTC_LOG(LS_INFO) << "Clearing stale Kelvaron state on inactive-backend adapter index " << other;
    ClearExistingAddresses(other);
    DeleteRoutesForInterface(AF_INET, static_cast<int>(other));
    DeleteRoutesForInterface(AF_INET6, static_cast<int>(other));
  }
}

void TunManager::ClearExistingAddresses(uint32_t index) {
  RTC_LOG(LS_INFO) << "ClearExistingAddresses for index " << index;
  std::vector<platform::IpHelper::Address> addresses;
  if (int result = ip().GetAddresses(AF_UNSPEC, &addresses)) {
    RTC_LOG(LS_ERROR) << "Failed to call GetUnicastIpAddressTable with result " << result
                      << platform::NetlinkFailureText("reading the addresses", result);
    return;
  }
  for (const auto& row : addresses) {
    if (row.index != static_cast<int>(index) || rtc::IPIsLinkLocal(row.address)) continue;
    RTC_LOG(LS_INFO) << "Removing UnicastIP row for " << row.address.ToString();
    ip().DeleteAddress(row);
  }
}

void TunManager::CreateTunWriter() {
  if (writer_) StopTunWriter();
  std::unique_ptr<TunWriter> writer;
  if (backend_ == kBackendTun && tun_adapter_) {
    writer = std::make_unique<DeviceWriter>(tun_adapter_->device(), tun_adapter_.get());
  } else {
    writer = std::make_unique<DeviceWriter>(tap_device_.get(), nullptr);
  }
  writer->SetAckDelayMs(ack_delay_ms_.load(std::memory_order_relaxed));
  rtc::CritScope lock(&main_lock_);
  writer_ = std::move(writer);
}

void TunManager::SetTunIp() {
  const bool default_route = Settings().defaultRoute;
  RTC_LOG(LS_INFO) << "Setting TUN IP";
  const int index = static_cast<int>(interface_index_);
  ClearExistingAddresses(interface_index_);

  const rtc::IPAddress v4 = Parse(ipv4_address_);
  if (v4.family() == AF_INET) {
    const int prefix = rtc::CountIPMaskBits(Parse(ipv4_mask_));
    if (int err = ip().AddAddress({index, v4, prefix < 0 ? 32 : prefix}))
      RTC_LOG(LS_ERROR) << "CreateUnicastIpAddressEntry failed " << err
                        << platform::NetlinkFailureText("adding the address", err);
    DeleteRoutesForInterface(AF_INET, index);
    if (default_route) {
      const rtc::IPAddress gateway = Parse(ipv4_gateway_);
      // Both halves win over any default route by being more specific; the
      // whole default route is there for programs that look for one.
      for (const auto& [destination, prefix_length] :
           {std::pair{"0.0.0.0", 1}, std::pair{"128.0.0.0", 1}, std::pair{"0.0.0.0", 0}}) {
        platform::IpHelper::Route route;
        route.destination = Parse(destination);
        route.prefix_length = prefix_length;
        route.next_hop = gateway;
        route.index = index;
        route.metric = kSplitRouteMetric;
        if (int err = ip().AddRoute(route))
          RTC_LOG(LS_ERROR) << "CreateIpForwardEntry2 failed " << err
                            << platform::NetlinkFailureText("adding the route", err);
      }
    }
  }

  if (Parse(ipv6_address_).family() == AF_INET6) {
    SetTunIpv6(default_route);
  } else {
    RTC_LOG(LS_INFO) << "Not assigning an IPv6 address to TUN";
  }
  ApplyDnsSettings();
  setInterfaceMetric(interface_index_, AF_UNSPEC, 0);
}

void TunManager::SetTunIpv6(bool default_route) {
  const int index = static_cast<int>(interface_index_);
  const rtc::IPAddress v6 = Parse(ipv6_address_);
  DeleteRoutesForInterface(AF_INET6, index);
  if (mtu_ < kMinIpv6Mtu) {
    // The kernel has taken IPv6 off the adapter: without routes into it,
    // IPv6 would leave by the physical default route. Refused instead, until
    // the MTU allows IPv6 again.
    RTC_LOG(LS_WARNING) << "MTU " << mtu_ << " is below " << kMinIpv6Mtu << ": IPv6 is blocked";
    if (default_route) SetIpv6Blocked(true);
    return;
  }
  SetIpv6Blocked(false);
  int err = ip().AddAddress({index, v6, static_cast<int>(ipv6_prefix_length_)});
  if (err && err != platform::IpHelper::kErrorObjectAlreadyExists)
    RTC_LOG(LS_ERROR) << "CreateUnicastIpAddressEntry failed " << err
                      << platform::NetlinkFailureText("adding the address", err);
  in6_addr bytes = v6.ipv6_address();
  bytes.s6_addr[9] = 0;
  rtc::IPAddress next_hop(bytes);
  // A layer-3 adapter needs no next hop; on the layer-2 one the neighbour
  // entry below resolves it. An address whose tenth byte is already 0
  // would make the adapter its own next hop: the routes go on-link then.
  if (backend_ == kBackendTun || next_hop == v6) next_hop = rtc::IPAddress();
  if (default_route) {
    for (platform::IpHelper::Route& route : Ipv6SplitRoutes()) {
      route.next_hop = next_hop;
      route.index = index;
      if (int err = ip().AddRoute(route))
        RTC_LOG(LS_ERROR) << "CreateIpForwardEntry2 failed " << err
                          << platform::NetlinkFailureText("adding the route", err);
    }
  }
  if (backend_ == kBackendTap && !next_hop.IsNil()) {
    bool added = false;
    std::vector<platform::IpHelper::Link> links;
    if (ip().GetLinks(&links) == 0) {
      for (const auto& link : links) {
        if (link.index != index) continue;
        std::array<uint8_t, 6> mac = link.mac;
        mac[2] = static_cast<uint8_t>(mac[2] + 1);
        if (int err = ip().AddNeighbor(index, next_hop, mac)) {
          RTC_LOG(LS_ERROR) << "CreateIpNetEntry2 failed " << err
                            << platform::NetlinkFailureText("adding the neighbour entry", err);
        } else {
          added = true;
        }
      }
    }
    if (!added) RTC_LOG(LS_ERROR) << "Could not find mac for tun";
  }
}

void TunManager::SetIpv6Blocked(bool blocked) {
  if (!ipv6_block_->Set(blocked)) RTC_LOG(LS_ERROR) << "IPv6 could not be held back from the physical links";
}

void TunManager::ApplyDnsSettings() {
  RTC_LOG(LS_INFO) << "Applying DNS Settings";
  std::vector<rtc::IPAddress> servers;
  const std::string v4 = GetDnsServerV4();
  if (!v4.empty()) {
    rtc::IPAddress server;
    if (rtc::IPFromString(v4, &server) && server.family() == AF_INET) {
      servers.push_back(server);
    } else {
      RTC_LOG(LS_ERROR) << "Refusing DNS server that does not parse: " << v4;
    }
  }
  // IPv6 servers are never set for the adapter.
  platform_.resolver->SetLinkDns(adapter_name_, servers);
}

void TunManager::setInterfaceMetric(uint32_t index, int family, uint32_t metric) {
  // The adapter's routes carry the metric here; links have none of their own.
  RTC_LOG(LS_INFO) << "setting metric on interface " << index << " family " << family << " to " << metric;
}

void TunManager::AdjustMtu(uint64_t mtu) {
  if (interface_index_ == 0) {
    RTC_LOG(LS_INFO) << "Don't have a tun_index yet";
    return;
  }
  RTC_LOG(LS_INFO) << "Adjusting MTU to " << mtu;
  const bool crossed = (mtu_ < kMinIpv6Mtu) != (static_cast<int>(mtu) < kMinIpv6Mtu);
  mtu_ = static_cast<int>(mtu);
  // One MTU serves both families of a link.
  RTC_LOG(LS_INFO) << "setting mtu on interface " << interface_index_ << " family " << AF_UNSPEC << " to " << mtu;
  if (int err = ip().SetMtu(static_cast<int>(interface_index_), static_cast<int>(mtu)))
    RTC_LOG(LS_ERROR) << "Failed to call SetIpInterfaceEntry for index " << interface_index_ << " and family "
                      << AF_UNSPEC << " with ret " << err << platform::NetlinkFailureText("setting the MTU", err);
  // The kernel drops the adapter's IPv6 below 1280 and never brings its
  // address and routes back: both directions are followed here.
  if (crossed && state_ == 2 && Parse(ipv6_address_).family() == AF_INET6)
    SetTunIpv6(Settings().defaultRoute);
}

void TunManager::UpdateDnsFirewall() {
  const AdapterSettings settings = Settings();
  const bool dnsleak = settings.dnsLeak;
  const bool killswitch = settings.killSwitch;
  auto proxy = proxyproto::ProxyController::getInstance(false);
  const bool proxy_all = proxy && proxy->GetProxyMode() == proxyproto::ProxyController::kProxyAll;
  if (dnsleak && !proxy_all && (killswitch || state_ == 2)) {
    const int result = dns_leak_filter_->Start(interface_index_);
    // Only a complete set protects: every other answer is a failure.
    if (result == DnsLeakFilter::kStarted) {
      RTC_LOG(LS_INFO) << "DNS Firewall started successfully...";
    } else {
      RTC_LOG(LS_ERROR) << "Error starting DNS Firewall " << result;
    }
    return;
  }
  if (!dns_leak_filter_->Stop()) {
    RTC_LOG(LS_ERROR) << "Error stopping DNS Firewall ";
  } else {
    RTC_LOG(LS_INFO) << "DNS Firewall stopped successfully...";
  }
}

bool TunManager::refreshIPLeakFilter() {
  bool should_filter = false;
  bool persistent = false;
  const AdapterSettings settings = Settings();
  if (settings.killSwitch) {
    should_filter = persistent = true;
  } else if (settings.defaultRoute && settings.ipLeak) {
    should_filter = state_ == 2;
  }
  RTC_LOG(LS_INFO) << "refreshIPLeakFilter: shouldFilter=" << should_filter << " persistent=" << persistent
                   << " tun_index=" << interface_index_;
  return ip_leak_filter_->Refresh(should_filter, persistent, interface_index_);
}

void TunManager::Close() {
  RTC_LOG(LS_INFO) << "Trying to close tun...";
  if (!dns_leak_filter_->Stop()) {
    RTC_LOG(LS_ERROR) << "Error stopping DNS Firewall ";
  } else {
    RTC_LOG(LS_INFO) << "DNS Firewall stopped successfully...";
  }
  if (interface_index_ != 0) {
    DeleteRoutesForInterface(AF_INET, static_cast<int>(interface_index_));
    DeleteRoutesForInterface(AF_INET6, static_cast<int>(interface_index_));
  }
  SetIpv6Blocked(false);
  if (state_ == 0) {
    RTC_LOG(LS_INFO) << "Tun already closed";
    return;
  }
  if ((backend_ == kBackendTun && !tun_adapter_) || (backend_ == kBackendTap && !tap_device_)) return;
  if (reader_) {
    reader_->SetStopped();
    if (backend_ == kBackendTun) tun_adapter_->EndSession();
    StopReader();
  }
  RTC_LOG(LS_INFO) << "Tun reader stopped";
  StopTunWriter();
  RTC_LOG(LS_INFO) << "Tun writer stopped";
  if (backend_ == kBackendTap) {
    uint32_t disconnected = 0;
    size_t returned = 0;
    int error = 0;
    tap_device_->Control(platform::kTapIoctlSetMediaStatus, &disconnected, 4, &disconnected, 4, &returned, &error);
    tap_device_.reset();
    tap_device_path_.clear();
  } else {
    tun_adapter_->EndSession();
    // Down, the adapter draws no traffic and the kernel drops its routes.
    ip().SetLinkUp(static_cast<int>(interface_index_), false);
  }
  ipv6_address_.clear();
  ipv6_prefix_length_ = 0;
  RTC_LOG(LS_INFO) << "Tun handle closed";
  state_ = 0;
  // The resolver's configuration is the host's, not the adapter's: it goes back.
  platform_.resolver->SetLinkDns(adapter_name_, {});
  refreshIPLeakFilter();
  ClearReadQueue();
  if (main_thread_) main_thread_->Clear(this, MSG_TUN_RESET);
  RTC_LOG(LS_INFO) << "Tun was closed.";
}

}  // namespace kelvaron

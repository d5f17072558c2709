// The adapter scan: the computer's adapters turned into network objects,
// one per usable unicast address, with type, Wi-Fi identity, gateway, MTU,
// priority hint and ignored flag; and the hotspot-driver probe.

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/kerneldeviceclient.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

using platform::NetworkAdapters;

// Virtual adapters of VPNs, tunnels, hypervisors and hotspots: never a way
// out to the internet of their own.
constexpr const char* kIgnoredDescriptions[] = {
    "Kelvaron",
    "Tessarwind",
    "Teredo",
    "VirtualBox Host-Only",
    "Software Loopback Interface",
    "Microsoft Virtual WiFi Miniport Adapter",
    "Microsoft Hosted Network Virtual Adapter",
    "Microsoft Wi-Fi Direct Virtual Adapter",
};

// Device names of the hotspot filter driver, newest first.
constexpr const char* kHotspotDeviceNames[] = {"TSSRWND4", "TSSRWND3", "TSSRWND2", "TESSRWND"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string BssidText(const std::array<uint8_t, 6>& bssid) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bssid[0], bssid[1], bssid[2], bssid[3],
                bssid[4], bssid[5]);
  return text;
}

// The system has no connection-cost data here: every adapter gets the hint
// a failed cost query gives.
int GetCostPriority() { return KelvaronNetwork::kNoPriorityHint; }

// The gateway of |network| among |gateways|: the first IPv6 one for an IPv6
// network; for IPv4 the first that is on the network's prefix, or any when
// the network is cellular or is the adapter's single address with a single
// gateway.
rtc::IPAddress FindGateway(const KelvaronNetwork& network, bool single, const std::vector<rtc::IPAddress>& gateways) {
  const int family = network.GetBestIP().family();
  for (const rtc::IPAddress& gateway : gateways) {
    if (gateway.family() != family) continue;
    if (family == AF_INET6) return gateway;
    if (network.type() == rtc::ADAPTER_TYPE_CELLULAR || single ||
        rtc::TruncateIP(gateway, network.prefix_length()) == network.prefix()) {
      return gateway;
    }
  }
  return rtc::IPAddress();
}

}  // namespace

bool KelvaronNetworkManager::IsIgnoredIPv6(const rtc::IPAddress& address) {
  if (address.family() != AF_INET6) return false;
  const in6_addr a = address.ipv6_address();
  const uint8_t* b = a.s6_addr;
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool mac_based = (b[8] & 0x02) != 0 && b[11] == 0xff && b[12] == 0xfe;
  const bool unique_local = (b[0] & 0xfe) == 0xfc;
  return link_local || mac_based || unique_local;
}

bool KelvaronNetworkManager::IsIgnoredAdapter(const rtc::Network& network) const {
  const uint32_t type = static_cast<uint32_t>(network.type());
  if (type == rtc::ADAPTER_TYPE_VPN || (type & ignored_types_) != 0) return true;
  const auto* own = dynamic_cast<const KelvaronNetwork*>(&network);
  if (own && !tun_adapter_guid_.empty() && own->guid() == tun_adapter_guid_) return true;
  for (const char* name : kIgnoredDescriptions) {
    if (Contains(network.description(), name)) return true;
  }
  const rtc::IPAddress& prefix = network.prefix();
  return prefix.family() == AF_INET && (prefix.v4AddressAsHostOrderInteger() >> 24) == 0;
}

void KelvaronNetworkManager::QueryWifi(const NetworkAdapters::Adapter& adapter, const AddressList& addresses,
                                       std::string* ssid, std::string* bssid, int* hint) {
  auto cached_addresses = wifi_addresses_.find(adapter.guid);
  const bool addresses_changed = cached_addresses == wifi_addresses_.end() || cached_addresses->second != addresses;
  if (addresses_changed) wifi_addresses_[adapter.guid] = addresses;

  const int64_t now = NowMonotonicMillis();
  auto details = wifi_details_.find(adapter.guid);
  if (details != wifi_details_.end() && !addresses_changed && now - details->second.queried_at < kWifiDetailsMaxAgeMs) {
    *ssid = details->second.ssid;
    *bssid = details->second.bssid;
    *hint = details->second.hint;
    return;
  }
  platform::WifiInfo::Connection connection;
  if (!platform_.wifi || !platform_.wifi->QueryCurrentConnection(adapter.index, &connection)) return;
  *ssid = connection.ssid;
  *bssid = BssidText(connection.bssid);
  *hint = GetCostPriority();
  wifi_details_[adapter.guid] = {*ssid, *bssid, *hint, now};
}

bool KelvaronNetworkManager::CreateNetworks(bool include_ignored, NetworkList* out) {
  std::vector<NetworkAdapters::Adapter> adapters;
  if (!platform_.adapters || !platform_.adapters->GetAdapters(&adapters)) return false;

  for (const NetworkAdapters::Adapter& adapter : adapters) {
    auto old = type_overrides_.find(adapter.guid);
    int old_type = old == type_overrides_.end() ? 0 : old->second;
    if (!adapter.up || adapter.if_type == NetworkAdapters::kIfTypeSoftwareLoopback) continue;

    std::vector<rtc::IPAddress> gateways;
    int ipv4_gateways = 0;
    int ipv6_gateways = 0;
    for (const rtc::IPAddress& gateway : adapter.gateways) {
      if (gateway.family() == AF_INET6) {
        gateways.push_back(gateway);
        ++ipv6_gateways;
      } else if (gateway.family() == AF_INET && !rtc::IPIsAny(gateway)) {
        gateways.push_back(gateway);
        ++ipv4_gateways;
      }
    }

    int type = rtc::ADAPTER_TYPE_UNKNOWN;
    int hint = KelvaronNetwork::kNoPriorityHint;
    switch (adapter.if_type) {
      case NetworkAdapters::kIfTypeEthernet:
        // Bluetooth tethering and phones on USB show as Ethernet devices.
        if (Contains(Lower(adapter.friendly_name), "bluetooth") || adapter.device_type == "bluetooth") {
          type = rtc::ADAPTER_TYPE_BLUETOOTH;
        } else if (Contains(Lower(adapter.description), "apple mobile")) {
          type = rtc::ADAPTER_TYPE_CELLULAR;
        } else {
          type = rtc::ADAPTER_TYPE_ETHERNET;
        }
        hint = GetCostPriority();
        break;
      case NetworkAdapters::kIfTypeIeee80211:
        type = rtc::ADAPTER_TYPE_WIFI;
        break;
      case NetworkAdapters::kIfTypePpp:
        type = rtc::ADAPTER_TYPE_VPN;
        break;
      default:
        break;
    }

    auto taken = [this](const NetworkAdapters::UnicastAddress& a) {
      if (a.address.family() == AF_INET) return ipv4_enabled_;
      if (a.address.family() == AF_INET6) return ipv6_enabled_ && !IsIgnoredIPv6(a.address);
      return false;
    };
    AddressList addresses;
    int ipv4_addresses = 0;
    int ipv6_addresses = 0;
    for (const auto& a : adapter.addresses) {
      if (!taken(a)) continue;
      addresses.emplace_back(a.address, a.prefix_length);
      ++(a.address.family() == AF_INET ? ipv4_addresses : ipv6_addresses);
    }

    std::string ssid;
    std::string bssid;
    if (type == rtc::ADAPTER_TYPE_WIFI) QueryWifi(adapter, addresses, &ssid, &bssid, &hint);

    const bool ipv4_single = ipv4_addresses == 1 && ipv4_gateways == 1;
    const bool ipv6_single = ipv6_addresses == 1 && ipv6_gateways == 1;

    for (const auto& a : adapter.addresses) {
      if (!taken(a)) continue;
      if (a.prefix_length <= 0 || a.prefix_length > static_cast<int>(a.address.Size()) * 8) continue;
      if (a.address.family() == AF_INET && (a.address.v4AddressAsHostOrderInteger() >> 16) == 0xA9FE) continue;

      auto network = std::make_shared<KelvaronNetwork>(adapter.guid, adapter.friendly_name, adapter.description,
                                                       rtc::TruncateIP(a.address, a.prefix_length), a.prefix_length,
                                                       static_cast<rtc::AdapterType>(type));
      network->set_scope_id(a.address.family() == AF_INET6 ? a.scope_id : 0);
      network->AddIP(rtc::InterfaceAddress(a.address, 0));
      network->set_interface_index(adapter.index);
      const bool ignored_adapter = IsIgnoredAdapter(*network);
      network->set_ignored(ignored_adapter);
      if (adapter.mtu > 0) network->set_mtu(static_cast<uint32_t>(adapter.mtu));

      const rtc::IPAddress gateway =
          FindGateway(*network, a.address.family() == AF_INET ? ipv4_single : ipv6_single, gateways);
      if (!gateway.IsNil()) network->AddGateway(gateway);
      // A network without a way out is no use to the tunnel; a dial-up link
      // may carry traffic without naming a gateway.
      if (gateway.IsNil() && !(adapter.if_type == NetworkAdapters::kIfTypePpp && gateways.empty())) {
        network->set_ignored(true);
      }
      network->set_wifi_ids(ssid, bssid);
      if (include_ignored || !network->ignored()) out->push_back(network);

      type_overrides_[adapter.guid] = type;
      if (!ignored_adapter && old_type != type) {
        RTC_LOG(LS_INFO) << "adapter type of " << adapter.guid << " changed from " << old_type << " to " << type;
        SignalNewAdapter(adapter.guid, old_type != 0);
      }
      // The table now holds the new type: the adapter's other addresses
      // are no news.
      old_type = type;
      network->set_priority_hint(hint);
    }
  }
  ProbeHotspotDriver();
  return true;
}

void KelvaronNetworkManager::ProbeHotspotDriver() {
  uint8_t state = 0;
  bool absent = true;
  if (platform_.devices) {
    for (const char* name : kHotspotDeviceNames) {
      KernelDeviceClient client(name, *platform_.devices);
      if (!client.IsOpen()) continue;
      uint32_t enabled = 0;
      if (client.QueryEnabled(&enabled) && enabled != 0) {
        const uint32_t v = static_cast<uint32_t>(client.QueryVersion());
        const uint32_t n = (v >> 12) & 0xF;
        const bool old_driver = n < 3 || (n == 3 && v < 0x2000000) ||
                                (n == 3 && (v >> 24) == 0x02 && ((v >> 16) & 0xFF) < 0x19);
        state = old_driver ? 2 : 1;
        absent = false;
      }
      break;
    }
  }
  if (state == hotspot_state_ && absent == hotspot_absent_) return;
  hotspot_state_ = state;
  hotspot_absent_ = absent;
  SignalActiveHotspot(state, absent);
}

void KelvaronNetworkManager::MarkDualStackNetworks(NetworkList* networks, std::set<std::string>* dual_stack) const {
  auto takes_part = [this](const KelvaronNetwork& n) { return !IsIgnoredAdapter(n) && !n.ignored(); };
  std::set<std::string> ipv4_guids;
  for (const auto& network : *networks) {
    if (takes_part(*network) && network->GetBestIP().family() == AF_INET) ipv4_guids.insert(network->guid());
  }
  std::set<std::string> ipv6_seen;
  for (size_t i = 0; i < networks->size();) {
    const KelvaronNetwork& network = *(*networks)[i];
    if (takes_part(network) && network.GetBestIP().family() == AF_INET6) {
      if (ipv4_guids.count(network.guid())) dual_stack->insert(network.guid());
      if (!ipv6_seen.insert(network.guid()).second) {
        networks->erase(networks->begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  for (const auto& network : *networks) {
    if (takes_part(*network)) network->set_dual_stack(dual_stack->count(network->guid()) > 0);
  }
}

}  // namespace kelvaron

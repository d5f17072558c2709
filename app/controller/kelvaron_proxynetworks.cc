// The networks the local proxy and network sharing may use: rebuilt from the
// networks report whenever the networks, their priorities or their limits
// change, with the proxy's default network and the system DNS servers kept
// in step with it.

#include <memory>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/networkid.h"
#include "datapath/packethandler.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"
#include "tun/tunmanager.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

constexpr int kNeverPriority = 100;
// Adapter type bits of the network manager.
constexpr uint32_t kCellularType = 4;
constexpr uint32_t kVpnType = 8;
constexpr uint32_t kLoopbackType = 16;
constexpr uint32_t kShareClientType = 2048;
constexpr uint32_t kShareHostType = 4096;

std::string Text(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// The record of a networks-report entry, looked up by its guid and best
// address; false when the entry's address does not parse or the network is
// gone.
bool RecordOf(KelvaronNetworkManager* manager, const Json::Value& entry, NetworkData* out) {
  rtc::IPAddress address;
  if (!rtc::IPFromString(Text(entry["ip"]), &address)) return false;
  return manager->GetNetworkData(out, Text(entry["guid"]), address.family(), address.ToString());
}

}  // namespace

void Kelvaron::UpdateProxyNetworkList(proxyproto::ProxyController* proxy) {
  KelvaronNetworkManager* manager = network_manager();
  if (!manager) return;
  Json::Value report;
  manager->GetNetworksJson(&report, false, false);
  std::vector<NetworkData> list;
  for (const Json::Value& entry : report) {
    if (entry["workingPriority"].asInt() == kNeverPriority) continue;
    NetworkData data;
    if (!RecordOf(manager, entry, &data)) continue;
    if (data.type == kShareHostType) continue;
    if (data.type == kShareClientType) {
      // A peer's shared network is proxied only when the peer runs a proxy
      // of its own for it.
      std::string head;
      if (IsProxyNetworkId(data.guid, &head) || Text(entry["proxy_url"]).empty()) continue;
    }
    list.push_back(data);
  }
  proxy->setNetworks(list);
}

void Kelvaron::UpdateProxyNetworks() {
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::getInstance(false);
  if (!proxy) return;
  UpdateProxyNetworkList(proxy.get());

  bool enabled;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& value = (*store_)[keys::kLocalProxySettingsV3][keys::local_proxy::kEnabled];
    enabled = value.isBool() && value.asBool();
  }
  std::string new_default;
  if (enabled || proxy->GetProxyMode() == proxyproto::ProxyController::kProxyAll) {
    KelvaronNetworkManager* manager = network_manager();
    if (std::shared_ptr<KelvaronNetwork> network = manager ? manager->CheckForDefaultNetwork() : nullptr) {
      new_default = network->guid();
    }
    const std::string old_default = proxy->getDefaultInterface();
    if (state() == CONNECTED && old_default != new_default) {
      // The system's resolvers belong to the old network: queries would
      // leave by a network the proxy no longer takes.
      if (tun_manager_) tun_manager_->SetDnsServers({});
      RTC_LOG(LS_INFO) << "Clearing system DNS because default proxy network changed, old = " << old_default
                       << ", new = " << new_default;
    }
  }
  ApplyProxyConfig(proxy.get());
  proxy->setDefaultInterface(new_default);
  if (!new_default.empty() && packet_handler_) packet_handler_->OnTransportUnblocked(true);
  if (state() == CONNECTED && proxy->GetProxyMode() != proxyproto::ProxyController::kProxyOff)
    proxy->startStatsUpdating();
}

void Kelvaron::ApplyProxyConfig(proxyproto::ProxyController* proxy) {
  proxyproto::ProxyConfig config;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& value = (*store_)[keys::kLocalProxySettingsV3][keys::local_proxy::kEnabled];
    config.enabled = value.isBool() && value.asBool();
  }
  config.tunAddress = tun_ipv4_;
  config.tunDnsAddress = tun_gateway_ipv4_;
  // The prefix length after the address is not the proxy's business.
  config.tunAddress6 = tun_ipv6_.substr(0, tun_ipv6_.find('/'));
  if (tun_manager_) {
    config.mtu = tun_manager_->GetMtu();
    if (proxy->GetProxyMode() == proxyproto::ProxyController::kProxyAll) {
      config.dnsServer = tun_manager_->GetDnsServerV4();
      config.dnsServer6 = tun_manager_->GetDnsServerV6();
    }
  }
  proxy->setConfig(config);
}

void Kelvaron::updateNetworkSharingNetworks() {
  KelvaronNetworkManager* manager = network_manager();
  if (!manager) return;
  Json::Value report;
  manager->GetNetworksJson(&report, true, false);
  for (const Json::Value& entry : report) {
    rtc::IPAddress address;
    if (!rtc::IPFromString(Text(entry["ip"]), &address) || address.family() != AF_INET) continue;
    NetworkData data;
    if (!RecordOf(manager, entry, &data)) continue;
    const uint32_t type = data.type;
    if (type == kVpnType || type == kLoopbackType || type == kShareClientType || type == kShareHostType ||
        type == kCellularType) {
      continue;
    }
    if (data.priority == kNeverPriority && !entry["ignored"].asBool()) continue;
    // Peers reach this device only on a local network.
    if (!rtc::IPIsPrivateNetwork(address) && !rtc::IPIsSharedNetwork(address)) continue;
    RTC_LOG(LS_INFO) << "updateNetworkSharingNetworks, adding peer network: " << data.guid;
  }
  // The list goes to the network-sharing controller, which this build does
  // not have yet.
}

}  // namespace kelvaron

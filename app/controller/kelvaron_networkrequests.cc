// The controller's side of the network monitor: a user's per-network
// choices (priority, rate limits, data limits, directional modes) go
// through the settings locks to the network manager, which stores them; the
// manager's events (a new adapter, a network over its limit, public-address
// data due) become notices for the local API's clients and requests to the
// service.

#include <algorithm>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/controller/networkrequestrules.h"
#include "app/settings/settingslock.h"
#include "base/stringmessagedata.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace {

// The public-address data of several networks falls due together: one
// request to the service a second after the last of them.
constexpr int kGeoipRequestDelayMs = KelvaronNetworkManager::kDynamicDataRequestDelayMs;
// The oldest unanswered new adapter is announced again this often.
constexpr int kNewAdapterResendMs = 5000;

// bit/s as the local API sends them: unsigned 32-bit numbers.
uint64_t Bps(int value) { return static_cast<uint64_t>(static_cast<uint32_t>(value)); }

const char* RequestName(uint32_t id) {
  switch (id) {
    case MSG_SET_NETWORK_PRIORITY:
      return "set_network_priority";
    case MSG_SET_NETWORK_RATELIMIT:
      return "set_network_ratelimit";
    case MSG_SET_NETWORK_OVERLIMIT_RATE:
      return "set_network_overlimit_rate";
    case MSG_SET_NETWORK_LIMIT:
      return "set_network_limit";
    case MSG_SET_NETWORK_DAILY_LIMIT:
      return "set_network_daily_limit";
    case MSG_ADD_NET_DAILY_LIMIT_BOOST:
      return "add_net_daily_limit_boost";
    case MSG_SET_NETWORK_DIRECTIONAL_MODES:
      return "set_network_directional_modes";
    case MSG_SET_NETWORK_ENCRYPTION_ENABLED:
      return "set_encryption_enabled";
    default:
      return "";
  }
}

// The network a per-network request names; empty when its data is of
// another record.
std::string NetworkOf(uint32_t id, const rtc::MessageData* data) {
  switch (id) {
    case MSG_SET_NETWORK_PRIORITY:
      if (auto* d = dynamic_cast<const NetworkIntMessageData*>(data)) return d->network_id;
      break;
    case MSG_SET_NETWORK_RATELIMIT:
    case MSG_SET_NETWORK_OVERLIMIT_RATE:
      if (auto* d = dynamic_cast<const StringIntPairMessageData*>(data)) return d->text;
      break;
    case MSG_SET_NETWORK_LIMIT:
    case MSG_SET_NETWORK_DAILY_LIMIT:
    case MSG_ADD_NET_DAILY_LIMIT_BOOST:
      if (auto* d = dynamic_cast<const NetworkLimitMessageData*>(data)) return d->network_id;
      break;
    case MSG_SET_NETWORK_DIRECTIONAL_MODES:
      if (auto* d = dynamic_cast<const StringTripleMessageData*>(data)) return d->first;
      break;
    default:
      break;
  }
  return std::string();
}

}  // namespace

KelvaronNetworkManager* Kelvaron::network_manager() const {
  return channel_ ? channel_->network_manager() : nullptr;
}

void Kelvaron::ConnectNetworkSignals() {
  if (KelvaronNetworkManager* manager = network_manager()) {
    manager->SignalOverlimit.connect(this, &Kelvaron::OnOverlimitChanged);
    manager->SignalNewAdapter.connect(this, &Kelvaron::OnNewAdapterSignal);
    manager->SignalDynamicDataDue.connect(this, &Kelvaron::OnDynamicDataDue);
  }
  if (channel_) channel_->SignalOverlimit.connect(this, &Kelvaron::OnOverlimitMessage);
  server_request_->SignalGeoipComplete.connect(this, &Kelvaron::OnGeoipComplete);
  server_request_->SignalDynamicConnectionData.connect(this, &Kelvaron::OnDynamicConnectionDataComplete);
}

bool Kelvaron::HandleNetworkMessage(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  rtc::MessageData* data = msg->pdata;
  KelvaronNetworkManager* manager = network_manager();
  switch (id) {
    case MSG_SET_NETWORK_PRIORITY:
    case MSG_SET_NETWORK_RATELIMIT:
    case MSG_SET_NETWORK_OVERLIMIT_RATE:
    case MSG_SET_NETWORK_LIMIT:
    case MSG_SET_NETWORK_DAILY_LIMIT: {
      // The team may lock a setting for one kind of network only.
      const std::string guid = NetworkOf(id, data);
      const int type = manager && !guid.empty() ? manager->GetNetworkType(guid) : 0;
      if (RefusedByLock(*msg, RequestName(id), type)) return true;
      if (guid.empty() || !manager) return true;
      const int priority = id == MSG_SET_NETWORK_PRIORITY ? static_cast<NetworkIntMessageData*>(data)->value : 0;
      if (RefusedForShareDevice(id, type, priority)) return true;
      HandleNetworkRequest(id, data);
      return true;
    }
    case MSG_SET_ALL_NETWORK_RATELIMITS:
      // Only the service's defaults post it: no lock applies.
      if (auto* rates = dynamic_cast<StringIntPairMessageData*>(data); rates && manager) {
        manager->SetAllNetworkRateLimits(Bps(rates->first), Bps(rates->second));
      }
      return true;
    case MSG_ADD_NET_DAILY_LIMIT_BOOST:
    case MSG_SET_NETWORK_DIRECTIONAL_MODES:
      if (!NetworkOf(id, data).empty() && manager) HandleNetworkRequest(id, data);
      return true;
    case MSG_NEW_ADAPTER:
      if (auto* adapter = dynamic_cast<StringBoolMessageData*>(data)) HandleNewAdapter(adapter->text, adapter->value);
      return true;
    case MSG_IGNORE_OVERLIMIT: {
      const std::string guid = MessageText(data);
      if (manager && !guid.empty()) manager->IgnoreNetworkLimit(guid);
      handleOverlimitMessageFor(guid);
      return true;
    }
    case MSG_HANDLE_OVERLIMIT:
      handleOverlimitMessageFor(MessageText(data));
      return true;
    case MSG_HANDLE_NEWADAPTER:
      handleNewAdapterMessageFor(MessageText(data));
      return true;
    case MSG_RESEND_NEW_ADAPTER_MESSAGES:
      resendNewAdapterMessages();
      return true;
    case MSG_REPORT_WIFI_SSID:
      if (auto* wifi = dynamic_cast<StringTripleMessageData*>(data); wifi && manager) {
        manager->SetWifiDetails(wifi->first, wifi->second, wifi->third);
      }
      return true;
    case MSG_REMOVE_ADAPTER: {
      const std::string guid = MessageText(data);
      if (manager && !guid.empty()) manager->RemoveNetwork(guid);
      return true;
    }
    case MSG_SET_ALLOWED_IP_VERSIONS:
      if (auto* versions = dynamic_cast<BoolPairMessageData*>(data); versions && manager) {
        manager->SetAllowedIPVersions(versions->first, versions->second);
      }
      return true;
    case MSG_RESET_NETWORK_USAGE: {
      const std::string guid = MessageText(data);
      if (manager && !guid.empty()) manager->ResetNetworkUsage(guid, false);
      return true;
    }
    case MSG_SET_PREFERRED_DEFAULT_NETWORK:
      if (manager && data) manager->SetPreferredDefaultNetwork(MessageText(data));
      return true;
    case MSG_REQUEST_GEOIP_LOCATION:
      OnGeoipLocationRequest();
      return true;
    default:
      return false;
  }
}

bool Kelvaron::RefusedForShareDevice(uint32_t id, int type_bits, int priority) {
  const char* text = ShareDeviceRefusal(id, type_bits, priority);
  if (!text) return false;
  RTC_LOG(LS_INFO) << "Refused " << RequestName(id) << " for a network-share device";
  ReportSettingsError(RequestName(id), INVALID_ARGUMENT, text);
  return true;
}

void Kelvaron::HandleNetworkRequest(uint32_t id, rtc::MessageData* data) {
  KelvaronNetworkManager* manager = network_manager();
  switch (id) {
    case MSG_SET_NETWORK_PRIORITY: {
      auto* request = static_cast<NetworkIntMessageData*>(data);
      manager->SetNetworkPriority(request->network_id, request->value);
      UpdateProxyNetworks();
      break;
    }
    case MSG_SET_NETWORK_RATELIMIT: {
      auto* request = static_cast<StringIntPairMessageData*>(data);
      manager->SetNetworkRateLimit(request->text, Bps(request->first), Bps(request->second));
      break;
    }
    case MSG_SET_NETWORK_OVERLIMIT_RATE: {
      auto* request = static_cast<StringIntPairMessageData*>(data);
      manager->SetNetworkOverlimitRate(request->text, Bps(request->second));
      break;
    }
    case MSG_SET_NETWORK_LIMIT: {
      auto* request = static_cast<NetworkLimitMessageData*>(data);
      manager->SetNetworkLimit(request->network_id, request->limit, request->value);
      break;
    }
    case MSG_SET_NETWORK_DAILY_LIMIT: {
      auto* request = static_cast<NetworkLimitMessageData*>(data);
      manager->SetNetworkDailyLimit(request->network_id, request->limit);
      break;
    }
    case MSG_ADD_NET_DAILY_LIMIT_BOOST: {
      auto* request = static_cast<NetworkLimitMessageData*>(data);
      manager->AddNetworkDailyLimitBoost(request->network_id, request->limit);
      // More data for today answers the network's over-limit notices.
      handleOverlimitMessageFor(request->network_id);
      break;
    }
    case MSG_SET_NETWORK_DIRECTIONAL_MODES: {
      auto* request = static_cast<StringTripleMessageData*>(data);
      manager->SetNetworkDirectionalModes(request->first, DirectionalModeOfName(request->second),
                                          DirectionalModeOfName(request->third));
      break;
    }
    default:
      return;
  }
  // Every change a client asks for is answered with the list of networks,
  // which the client waits for; the priority a network works at may settle
  // later and reaches the clients with the next list.
  ReportNetworks();
}

// ---- over-limit notices ----

void Kelvaron::OnOverlimitMessage(const std::string& guid, const std::string& name, uint64_t rate,
                                  const UsageLimit& usage) {
  RTC_LOG(LS_INFO) << "Received overlimit message for " << guid;
  UpdateProxyNetworks();
  KelvaronNetworkManager* manager = network_manager();
  const int type = manager ? manager->GetNetworkType(guid) : 0;
  // A shared connection's limit is its owner's to answer.
  if (!IsNetworkShareDevice(type)) {
    const uint32_t overlimit_rate = static_cast<uint32_t>(std::min<uint64_t>(rate, INT32_MAX));
    if (api_) api_->NotifyOverlimit(guid, name, type, overlimit_rate, usage);
    overlimit_notices_.push_back({guid, name, type, overlimit_rate, usage});
  }
  updateNetworkSharingNetworks();
}

void Kelvaron::OnOverlimitChanged(const std::string& guid, bool over) {
  if (!over && state() == OVERLIMIT) {
    RTC_LOG(LS_INFO) << "Network " << guid << " no longer overlimit and in OVERLIMIT state, reconnecting";
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_RECONNECT, nullptr, 0);
  }
  UpdateProxyNetworks();
  updateNetworkSharingNetworks();
}

void Kelvaron::handleOverlimitMessageFor(const std::string& guid) {
  RTC_LOG(LS_INFO) << "handleOverlimitMessageFor " << guid;
  auto handled = std::remove_if(overlimit_notices_.begin(), overlimit_notices_.end(),
                                [&guid](const OverlimitNotice& notice) { return notice.guid == guid; });
  for (auto it = handled; it != overlimit_notices_.end(); ++it) RTC_LOG(LS_INFO) << "\thandled";
  overlimit_notices_.erase(handled, overlimit_notices_.end());
}

// ---- new-adapter notices ----

void Kelvaron::OnNewAdapterSignal(const std::string& guid, bool type_changed) {
  PostToMainThread(RTC_FROM_HERE, nullptr, MSG_NEW_ADAPTER, new StringBoolMessageData(guid, type_changed), 0);
}

void Kelvaron::HandleNewAdapter(const std::string& guid, bool type_changed) {
  KelvaronNetworkManager* manager = network_manager();
  if (manager) {
    manager->SetDefaultPriorityFor(guid, type_changed);
    manager->SetDefaultNetworkLimitsFor(guid, type_changed);
  }
  settings_lock()->setupNewAdapterViaDefaultSettings(guid);
  const int type = manager ? manager->GetNetworkType(guid) : 0;
  auto pending = std::find_if(new_adapter_notices_.begin(), new_adapter_notices_.end(),
                              [&guid](const NewAdapterNotice& notice) { return notice.guid == guid; });
  if (pending != new_adapter_notices_.end()) {
    pending->type = type;
  } else {
    new_adapter_notices_.push_back({guid, type});
  }
  resendNewAdapterMessages();
}

void Kelvaron::resendNewAdapterMessages() {
  ClearMessages(nullptr, MSG_RESEND_NEW_ADAPTER_MESSAGES);
  if (new_adapter_notices_.empty()) {
    // Tells the clients that nothing is pending any more.
    if (api_) api_->ReportNewAdapterDetected(std::string(), 0);
    return;
  }
  const NewAdapterNotice& oldest = new_adapter_notices_.front();
  if (api_) api_->ReportNewAdapterDetected(oldest.guid, oldest.type);
  PostToMainThread(RTC_FROM_HERE, nullptr, MSG_RESEND_NEW_ADAPTER_MESSAGES, nullptr, kNewAdapterResendMs);
}

void Kelvaron::handleNewAdapterMessageFor(const std::string& guid) {
  if (guid.empty()) return;
  RTC_LOG(LS_INFO) << "handleNewAdapterMessageFor " << guid;
  auto handled = std::remove_if(new_adapter_notices_.begin(), new_adapter_notices_.end(),
                                [&guid](const NewAdapterNotice& notice) { return notice.guid == guid; });
  for (auto it = handled; it != new_adapter_notices_.end(); ++it) RTC_LOG(LS_INFO) << "\thandled";
  new_adapter_notices_.erase(handled, new_adapter_notices_.end());
  resendNewAdapterMessages();
}

// ---- public-address data ----

void Kelvaron::OnDynamicDataDue() {
  ClearMessages(nullptr, MSG_REQUEST_GEOIP_LOCATION);
  PostToMainThread(RTC_FROM_HERE, nullptr, MSG_REQUEST_GEOIP_LOCATION, nullptr, kGeoipRequestDelayMs);
}

void Kelvaron::OnDynamicConnectionDataComplete(const Json::Value& data) {
  RTC_LOG(LS_INFO) << "OnDynamicConnectionDataComplete";
  if (KelvaronNetworkManager* manager = network_manager()) manager->UpdateDynamicNetworkData(data);
}

}  // namespace kelvaron

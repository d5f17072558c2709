// The user's traffic rules and the three settings groups built on them
// (local proxy, firewall, streaming priority). Every per-category list
// request becomes one rule with a fixed id, so the rule list is the only
// store of the lists; the group reports read the lists back out of it.

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/directorysettings.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "base/stringmessagedata.h"
#include "datapath/packethandler.h"
#include "net/base/flowmanager.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/trafficrulefilter.h"
#include "packetfiltering/trafficrulevalidation.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

constexpr char kStreamingBuiltinPrefix[] = "streaming_builtin_";

// A list request and the rule it becomes.
struct ListRule {
  uint32_t id;
  const char* condition;
  const char* action;
  const char* rule_id;
  const char* description;
};
constexpr ListRule kListRules[] = {
    {MSG_SET_LOCALPROXY_DOMAINS, "domains", "bypass", "localproxy_api_domains", "Custom Bypass Domains"},
    {MSG_SET_LOCALPROXY_IPV4, "ips", "bypass", "localproxy_api_ipv4", "Custom Bypass IPv4"},
    {MSG_SET_LOCALPROXY_IPV6, "ips", "bypass", "localproxy_api_ipv6", "Custom Bypass IPv6"},
    {MSG_SET_LOCALPROXY_PORTS, "ports", "bypass", "localproxy_api_ports", "Custom Bypass Ports"},
    {MSG_SET_FIREWALL_DOMAINS, "domains", "firewall", "firewall_api_domains", "Custom Firewall Domains"},
    {MSG_SET_FIREWALL_IPV4, "ips", "firewall", "firewall_api_ipv4", "Custom Firewall IPv4"},
    {MSG_SET_FIREWALL_IPV6, "ips", "firewall", "firewall_api_ipv6", "Custom Firewall IPv6"},
    {MSG_SET_FIREWALL_PORTS, "ports", "firewall", "firewall_api_ports", "Custom Firewall Ports"},
    {MSG_SET_STREAMING_DOMAINS, "domains", "priority", "streaming_api_domains", "Custom Streaming Domains"},
    {MSG_SET_STREAMING_IPV4, "ips", "priority", "streaming_api_ipv4", "Custom Streaming IPv4"},
    {MSG_SET_STREAMING_IPV6, "ips", "priority", "streaming_api_ipv6", "Custom Streaming IPv6"},
    {MSG_SET_STREAMING_PORTS, "ports", "priority", "streaming_api_ports", "Custom Streaming Ports"},
};

const ListRule* FindListRule(uint32_t id) {
  for (const ListRule& row : kListRules) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The old list words name the new ones.
std::string ModeWord(const std::string& word) {
  if (word == "whitelist") return "allowlist";
  if (word == "blacklist") return "denylist";
  return word;
}

bool IsRuleMessage(uint32_t id) {
  switch (id) {
    case MSG_REQUEST_LOCALPROXY_SETTINGS:
    case MSG_SET_LOCALPROXY_APPLICATIONS:
    case MSG_SET_LOCALPROXY_MATCHMODE:
    case MSG_SET_LOCALPROXY_ENABLED:
    case MSG_SET_LOCALPROXY_DOMAINWATCHLIST:
    case MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE:
    case MSG_SET_LOCALPROXY_BYPASS:
    case MSG_SET_LOCALPROXY_RESET_BYPASS:
    case MSG_REQUEST_FIREWALL_SETTINGS:
    case MSG_SET_FIREWALL_MODE:
    case MSG_REQUEST_STREAMING_SETTINGS:
    case MSG_REQUEST_TRAFFIC_RULES:
    case MSG_SET_TRAFFIC_RULES:
      return true;
    default:
      return FindListRule(id) != nullptr;
  }
}

}  // namespace

void Kelvaron::ReportRuleGroup(const char* group, const char* prefix, const char* report) {
  Json::Value rules;
  Json::Value copy;
  {
    rtc::CritScope lock(&store_->GetLock());
    rules = store_->document()[keys::kTrafficRules];
    copy = store_->document()[group];
  }
  if (!copy.isObject()) copy = Json::Value(Json::objectValue);
  static const char* const kLists[] = {"domains", "ipv4", "ipv6", "ports"};
  if (rules.isArray()) {
    for (const Json::Value& rule : rules) {
      if (!rule.isObject() || !rule["id"].isString()) continue;
      const std::string id = rule["id"].asString();
      for (const char* list : kLists) {
        if (id != std::string(prefix) + list) continue;
        const Json::Value& conditions = rule["conditions"];
        copy[list] = conditions.isArray() && !conditions.empty() && conditions[0].isObject()
                         ? conditions[0]["value"]
                         : Json::Value();
      }
    }
  }
  SendReport(report, copy, true);
}

void Kelvaron::ReportLocalproxySettings() {
  ReportRuleGroup(keys::kLocalProxySettingsV3, "localproxy_api_", "report_localproxy_settings");
}

void Kelvaron::ReportFirewallSettings() {
  ReportRuleGroup(keys::kFirewallSettings, "firewall_api_", "report_firewall_settings");
}

void Kelvaron::ReportStreamingSettings() {
  ReportRuleGroup(keys::kStreamingSettings, "streaming_api_", "report_streaming_settings");
}

void Kelvaron::ReportTrafficRules() {
  Json::Value rules;
  {
    rtc::CritScope lock(&store_->GetLock());
    rules = store_->document()[keys::kTrafficRules];
  }
  SendReport("report_traffic_rules", rules, true);
}

int Kelvaron::RefuseUnsoundStoredRules() {
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& stored = (*store_)[keys::kTrafficRules];
  // The list requests' rules hold the lists as the user gave them, entries
  // the filters skip included; those are checked in shape only.
  auto entries_of = [](const std::string& id) {
    for (const ListRule& row : kListRules) {
      if (id == row.rule_id) return packetfiltering::RuleEntries::kAsGiven;
    }
    return packetfiltering::RuleEntries::kChecked;
  };
  std::vector<std::string> refusals;
  Json::Value kept = packetfiltering::KeepSoundStoredRules(stored, entries_of, &refusals);
  for (const std::string& refusal : refusals) {
    RTC_LOG(LS_ERROR) << "Settings file: refusing traffic rules: " << refusal;
  }
  if (refusals.empty()) return 0;
  // A list that is not one holds no rule to keep: the rules a new install
  // has stand in for it.
  stored = stored.isArray() ? kept : packetfiltering::DefaultFixedDelayRules();
  return static_cast<int>(refusals.size());
}

void Kelvaron::CreateDefaultStreamingRules() {
  Json::Value rules;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& stored = store_->document()[keys::kTrafficRules];
    if (stored.isArray()) {
      for (const Json::Value& rule : stored) {
        if (rule.isObject() && rule["id"].isString() &&
            rule["id"].asString().rfind(kStreamingBuiltinPrefix, 0) == 0) {
          return;
        }
      }
    }
    std::map<std::string, std::vector<std::string>> services;
    if (packet_handler_) packet_handler_->GetFlowManager().SetWatchedApplications(services);
    rules = packetfiltering::StreamingPriorityRules(services);
  }
  if (rules.empty()) return;
  PostToMainThread(rtc::Location("CreateDefaultStreamingRules", __FILE__, __LINE__), nullptr, MSG_SET_TRAFFIC_RULES,
                   new JsonMessageData(rules), 0);
}

void Kelvaron::ApplyTrafficRules(const Json::Value& changes) {
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& stored = (*store_)[keys::kTrafficRules];
  stored = packetfiltering::TrafficRuleFilter::ApplyRuleChanges(stored, changes);
  const Json::Value rules = stored;
  RTC_LOG(LS_INFO) << "Setting traffic rules: " << rules.toStyledString();
  store_->Save(false);
  ReportTrafficRules();
  if (packet_handler_) packet_handler_->GetFlowManager().SetTrafficRules(rules);
  packetfiltering::AppBlocker& blocker = packetfiltering::AppBlocker::Get();
  const Json::Value& document = store_->document();
  blocker.SetLocalProxySettings(document[keys::kLocalProxySettingsV3], rules);
  blocker.SetFirewallSettings(document[keys::kFirewallSettings], rules);
  blocker.SetStreamingSettings(document[keys::kStreamingSettings], rules);
  ReportLocalproxySettings();
  ReportFirewallSettings();
  ReportStreamingSettings();
}

bool Kelvaron::HandleTrafficRuleMessage(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  if (!IsRuleMessage(id)) return false;
  if (const char* request = SettingsLock::LockedRequestName(id); request && RefusedByLock(*msg, request, 0)) {
    return true;
  }
  rtc::MessageData* data = msg->pdata;
  if (const ListRule* list = FindListRule(id)) {
    auto* json = dynamic_cast<JsonMessageData*>(data);
    Json::Value rule = packetfiltering::TrafficRuleFilter::MakeRule(list->condition, json ? json->json : Json::Value(),
                                                                   list->action);
    rule["id"] = list->rule_id;
    rule["description"] = list->description;
    rule["change"] = "replace";
    Json::Value changes(Json::arrayValue);
    changes.append(rule);
    // Handled after what is queued, as the controller's own request: the
    // lock of the user's request was tested above.
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_TRAFFIC_RULES, new JsonMessageData(changes), 0);
    return true;
  }
  packetfiltering::AppBlocker& blocker = packetfiltering::AppBlocker::Get();
  switch (id) {
    case MSG_REQUEST_LOCALPROXY_SETTINGS:
      ReportLocalproxySettings();
      return true;
    case MSG_REQUEST_FIREWALL_SETTINGS:
      ReportFirewallSettings();
      return true;
    case MSG_REQUEST_STREAMING_SETTINGS:
      ReportStreamingSettings();
      return true;
    case MSG_REQUEST_TRAFFIC_RULES:
      ReportTrafficRules();
      return true;
    case MSG_SET_LOCALPROXY_APPLICATIONS:
      // The application list comes with the settings document only.
      return true;
    case MSG_SET_TRAFFIC_RULES: {
      auto* json = dynamic_cast<JsonMessageData*>(data);
      const Json::Value changes = json ? json->json : Json::Value();
      // Rule text written by a user interface or script is checked whole:
      // nothing of a faulty document is stored, and the clients see the
      // rules that stay in force. The controller's own documents (built-in
      // rules, the list requests) keep their entries as given.
      if (SettingsLock::IsPostedFromApi(*msg)) {
        if (std::optional<std::string> refusal = packetfiltering::CheckTrafficRuleChanges(changes)) {
          RTC_LOG(LS_ERROR) << "Refusing traffic rules: " << *refusal;
          // The sender learns why; the reports below show what stays.
          ReportSettingsError("set_traffic_rules", INVALID_ARGUMENT, *refusal);
          ReportTrafficRules();
          ReportLocalproxySettings();
          ReportFirewallSettings();
          ReportStreamingSettings();
          return true;
        }
      }
      ApplyTrafficRules(changes);
      return true;
    }
    case MSG_SET_LOCALPROXY_MATCHMODE:
    case MSG_SET_FIREWALL_MODE: {
      const bool proxy = id == MSG_SET_LOCALPROXY_MATCHMODE;
      auto* text = dynamic_cast<StringMessageData*>(data);
      const std::string mode = ModeWord(text ? text->data() : std::string());
      const bool accepted = mode == "allowlist" || mode == "denylist" || (!proxy && mode == "off");
      if (accepted) {
        rtc::CritScope lock(&store_->GetLock());
        const char* group = proxy ? keys::kLocalProxySettingsV3 : keys::kFirewallSettings;
        (*store_)[group][proxy ? keys::local_proxy::kMatchMode : keys::firewall::kMode] = mode;
        store_->Save(false);
        const Json::Value& rules = store_->document()[keys::kTrafficRules];
        if (proxy) {
          blocker.SetLocalProxySettings(store_->document()[group], rules);
        } else {
          blocker.SetFirewallSettings(store_->document()[group], rules);
        }
        blocker.clearFlows(false);
      }
      if (proxy) {
        ReportLocalproxySettings();
      } else {
        ReportFirewallSettings();
      }
      return true;
    }
    case MSG_SET_LOCALPROXY_ENABLED: {
      {
        rtc::CritScope lock(&store_->GetLock());
        (*store_)[keys::kLocalProxySettingsV3][keys::local_proxy::kEnabled] = MessageBool(data);
        store_->Save(false);
      }
      ReportLocalproxySettings();
      return true;
    }
    default:
      break;
  }
  // The watch list and the bypass switch: changed, saved, applied and
  // reported under the settings lock.
  if (id == MSG_SET_LOCALPROXY_BYPASS && !data) return true;
  {
    rtc::CritScope lock(&store_->GetLock());
    ChangeWatchlist(msg);
  }
  // The adapter's settings read the store themselves: after its lock.
  if (id == MSG_SET_LOCALPROXY_BYPASS) ReapplyTunSettings(tun_manager_);
  return true;
}

void Kelvaron::ChangeWatchlist(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  rtc::MessageData* data = msg->pdata;
  packetfiltering::AppBlocker& blocker = packetfiltering::AppBlocker::Get();
  Json::Value& group = (*store_)[keys::kLocalProxySettingsV3];
  Json::Value& watchlist = group[keys::local_proxy::kDomainWatchlist];
  switch (id) {
    case MSG_SET_LOCALPROXY_DOMAINWATCHLIST: {
      auto* json = dynamic_cast<JsonMessageData*>(data);
      Json::Value list = json ? json->json : Json::Value();
      // The team's defaults never switch off what the user switched on; a
      // user's own list is taken as it is.
      if (!SettingsLock::IsPostedFromApi(*msg) && list.isArray() && watchlist.isArray()) {
        for (const Json::Value& old_entry : watchlist) {
          if (!old_entry.isObject()) continue;
          for (Json::Value& entry : list) {
            if (entry.isObject() && entry["title"] == old_entry["title"]) {
              entry["enabled"] = old_entry["enabled"].asBool() || entry["enabled"].asBool();
              break;
            }
          }
        }
      }
      watchlist = list;
      break;
    }
    case MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE: {
      auto* pair = dynamic_cast<StringBoolMessageData*>(data);
      if (pair && watchlist.isArray()) {
        for (Json::Value& entry : watchlist) {
          if (entry.isObject() && entry["title"].isString() && entry["title"].asString() == pair->text) {
            entry["enabled"] = pair->value;
            break;
          }
        }
      }
      break;
    }
    case MSG_SET_LOCALPROXY_BYPASS: {
      const bool on = MessageBool(data);
      group[keys::local_proxy::kWatchlistEnabled] = on;
      RTC_LOG(LS_INFO) << "Bypass switch set to " << (on ? 1 : 0);
      break;
    }
    case MSG_SET_LOCALPROXY_RESET_BYPASS:
      if (watchlist.isArray()) {
        for (Json::Value& entry : watchlist) {
          if (entry.isObject() && entry["default"].isBool()) entry["enabled"] = entry["default"];
        }
      }
      break;
    default:
      break;
  }
  store_->Save(false);
  blocker.SetLocalProxySettings(store_->document()[keys::kLocalProxySettingsV3],
                                store_->document()[keys::kTrafficRules]);
  ReportLocalproxySettings();
}

}  // namespace kelvaron

// Traffic rules, the DSCP calls this platform does not support, the
// machine's system data and the last disconnect event.
#include <json/value.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/trafficrules.h"

namespace kelvaronsdk {
namespace {

char* CopyOut(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The rules text of the latest report. The record in the call's holder
// never owns a text: every record handed out gets a copy of its own, so
// each receiver frees exactly the one it got.
struct RulesDelivery {
  KelvaronSDK_TrafficRulesCallback callback = nullptr;
  void* context = nullptr;
  std::string text;
  bool have = false;

  static bool Deliver(KelvaronSDK_TrafficRulesResult record, void* self) {
    auto* d = static_cast<RulesDelivery*>(self);
    record.trafficRules = d->have ? CopyOut(d->text) : nullptr;
    return d->callback(record, d->context);
  }
};

}  // namespace

namespace {

KelvaronSDK_TrafficRulesResult RunRulesCall(WebsocketImpl* connection, EventDescription& d, Kind kind,
                                            KelvaronSDK_TrafficRulesCallback callback, void* context) {
  WebsocketImpl::addEvent(d, "report_traffic_rules");
  auto delivery = std::make_shared<RulesDelivery>();
  delivery->callback = callback;
  delivery->context = context;
  // Holds |delivery| for as long as the listener lives; runs under the
  // call's lock, as Deliver does.
  auto reader = [delivery](const std::string& name, const Json::Value& message,
                           KelvaronSDK_TrafficRulesResult* record) {
    if (name != "report_traffic_rules") return false;
    record->result.error = false;
    record->trafficRules = nullptr;
    delivery->text = trafficRulesText(Element(message, 1));
    delivery->have = true;
    return true;
  };
  KelvaronSDK_TrafficRulesResult record = RunCall<KelvaronSDK_TrafficRulesResult>(
      connection, d, callback ? &RulesDelivery::Deliver : nullptr, delivery.get(), kind, "", reader);
  // A synchronous call is over here: its listener is gone.
  if (!callback && !record.result.error && delivery->have) record.trafficRules = CopyOut(delivery->text);
  return record;
}

}  // namespace

KelvaronSDK_TrafficRulesResult KelvaronSDK::getTrafficRules(KelvaronSDK_TrafficRulesCallback callback,
                                                            void* context) {
  EventDescription d;
  WebsocketImpl::addMessage(d, "request_traffic_rules");
  return RunRulesCall(connection_.get(), d, Kind::kSubscription, callback, context);
}

KelvaronSDK_TrafficRulesResult KelvaronSDK::setTrafficRules(const char* rules, KelvaronSDK_TrafficRulesCallback callback,
                                                            void* context) {
  if (!rules) return InvalidArgument<KelvaronSDK_TrafficRulesResult>();
  Json::Value parsed;
  std::string errors;
  if (!ParseJson(rules, &parsed, &errors) || !parsed.isArray()) {
    return InvalidArgument<KelvaronSDK_TrafficRulesResult>();
  }
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["rules"] = parsed;
  d.addMessage("set_traffic_rules", payload);
  return RunRulesCall(connection_.get(), d, Kind::kOneShot, callback, context);
}

namespace {

// The texts of a caller's slots, each up to its terminator and never past
// its slot; every item goes out: the rule lists have no cap of their own.
template <size_t N>
Json::Value SlotTexts(const char (*slots)[N], uint16_t count) {
  Json::Value values(Json::arrayValue);
  for (uint16_t i = 0; i < count; ++i) values.append(std::string(slots[i], strnlen(slots[i], N)));
  return values;
}

// One ready-made rule change, as the text "set_traffic_rules" takes.
std::string RuleText(const char* id, const char* action, const char* condition, const Json::Value& values,
                     int32_t change) {
  return WriteJsonText(makeTrafficRule(id, action, condition, values, change));
}

}  // namespace

KelvaronSDK_TrafficRulesResult KelvaronSDK::setFixedDelayDomains(uint16_t count, const char (*domains)[50],
                                                                 int32_t change,
                                                                 KelvaronSDK_TrafficRulesCallback callback,
                                                                 void* context) {
  if (count && !domains) return InvalidArgument<KelvaronSDK_TrafficRulesResult>();
  return setTrafficRules(
      RuleText("fixed_delay_domains", "fixed_delay", "domains", SlotTexts(domains, count), change).c_str(), callback,
      context);
}

KelvaronSDK_TrafficRulesResult KelvaronSDK::setFixedDelayIPs(uint16_t count, const char (*addresses)[46],
                                                             int32_t change, KelvaronSDK_TrafficRulesCallback callback,
                                                             void* context) {
  if (count && !addresses) return InvalidArgument<KelvaronSDK_TrafficRulesResult>();
  return setTrafficRules(RuleText("fixed_delay_ips", "fixed_delay", "ips", SlotTexts(addresses, count), change).c_str(),
                         callback, context);
}

KelvaronSDK_TrafficRulesResult KelvaronSDK::setFixedDelayPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                               int32_t change,
                                                               KelvaronSDK_TrafficRulesCallback callback,
                                                               void* context) {
  if (count && !ports) return InvalidArgument<KelvaronSDK_TrafficRulesResult>();
  return setTrafficRules(
      RuleText("fixed_delay_ports", "fixed_delay", "ports", trafficRulePorts(ports, count), change).c_str(), callback,
      context);
}

KelvaronSDK_TrafficRulesResult KelvaronSDK::setResidentialProxyPorts(uint16_t count,
                                                                     const KelvaronSDK_ProtocolPortPair* ports,
                                                                     int32_t change,
                                                                     KelvaronSDK_TrafficRulesCallback callback,
                                                                     void* context) {
  if (count && !ports) return InvalidArgument<KelvaronSDK_TrafficRulesResult>();
  return setTrafficRules(RuleText("residential_proxy_ports", "residential_proxy", "ports",
                                  trafficRulePorts(ports, count), change)
                             .c_str(),
                         callback, context);
}

KelvaronSDK_DscpSettingsResult KelvaronSDK::getDscpSettings(KelvaronSDK_DscpSettingsCallback, void*) {
  KelvaronSDK_DscpSettingsResult record{};
  setNotSupportedError(record.result);
  return record;
}

KelvaronSDK_SystemDataResult KelvaronSDK::getSystemData(KelvaronSDK_SystemDataCallback callback, void* context) {
  return Ask<KelvaronSDK_SystemDataResult>(connection_.get(), "request_system_data", "report_system_data", callback,
                                           context, Kind::kSubscription, readSystemDataReport);
}

KelvaronSDK_DisconnectEventResult KelvaronSDK::getLastDisconnectEvent(KelvaronSDK_DisconnectEventCallback callback,
                                                                      void* context) {
  return Ask<KelvaronSDK_DisconnectEventResult>(connection_.get(), "request_disconnect_reason",
                                                "report_disconnect_reason", callback, context, Kind::kSubscription,
                                                readDisconnectEventReport);
}

}  // namespace kelvaronsdk

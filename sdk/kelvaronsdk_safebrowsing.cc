// The safe-browsing calls: a filter the service may keep, started with a
// token, configured, switched, and followed through its reports.
#include <json/value.h>

#include <string>

#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/safebrowsing_records.h"

namespace kelvaronsdk {
namespace {

enum class Ends {
  kSettings,             // any settings report
  kSettingsOrConnect,    // any settings report, or a connect error
  kInitializedOrConnect  // a settings report of a started filter, or a connect error
};

KelvaronSDK_SafeBrowsingResult SafeBrowsingCall(WebsocketImpl* connection, const std::string& request,
                                                const Json::Value& payload, Ends ends, const std::string& setting,
                                                KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  EventDescription d;
  d.addMessage(request, payload);
  if (ends == Ends::kInitializedOrConnect) {
    Json::Value initialized(Json::objectValue);
    initialized["initialized"] = true;
    WebsocketImpl::addEventWithMembers(d, "report_safe_browsing_settings", initialized);
  } else {
    WebsocketImpl::addEvent(d, "report_safe_browsing_settings");
  }
  const bool connect_errors = ends != Ends::kSettings;
  if (connect_errors) WebsocketImpl::addEvent(d, "report_safe_browsing_connect_error");
  auto reader = [connect_errors](const std::string& name, const Json::Value& message,
                                 KelvaronSDK_SafeBrowsingResult* record) {
    return readSafeBrowsing(connect_errors, name, message, record);
  };
  return RunCall<KelvaronSDK_SafeBrowsingResult>(connection, d, callback, context, Kind::kOneShot, setting, reader);
}

Json::Value One(const char* key, const Json::Value& value) {
  Json::Value payload(Json::objectValue);
  payload[key] = value;
  return payload;
}

Json::Value ReportPayload(uint32_t retries, uint64_t delay, uint64_t timeout) {
  Json::Value payload(Json::objectValue);
  payload["retries"] = retries;
  payload["delay"] = static_cast<Json::UInt64>(delay);
  payload["timeout"] = static_cast<Json::UInt64>(timeout);
  return payload;
}

}  // namespace

KelvaronSDK_SafeBrowsingResult KelvaronSDK::initSafeBrowsing(const char* config,
                                                             KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  return SafeBrowsingCall(connection_.get(), "initialize_safe_browsing", One("config", config ? config : ""),
                          Ends::kSettingsOrConnect, "initialize_safe_browsing", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::setSafeBrowsingConfig(const char* config,
                                                                  KelvaronSDK_SafeBrowsingCallback callback,
                                                                  void* context) {
  return SafeBrowsingCall(connection_.get(), "set_safe_browsing_config", One("config", config ? config : ""),
                          Ends::kSettings, "initialize_safe_browsing", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::setSafeBrowsingEnabled(bool enabled,
                                                                   KelvaronSDK_SafeBrowsingCallback callback,
                                                                   void* context) {
  return SafeBrowsingCall(connection_.get(), "enable_safe_browsing", One("enable", enabled), Ends::kSettings,
                          "enable_safe_browsing", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::setSafeBrowsingLogLevel(int32_t level,
                                                                    KelvaronSDK_SafeBrowsingCallback callback,
                                                                    void* context) {
  return SafeBrowsingCall(connection_.get(), "set_safe_browsing_log_level",
                          One("log_level", KelvaronSDK_safeBrowsingLogLevelName(level)), Ends::kSettings, "",
                          callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::setSafeBrowsingSafeNetworkOverride(
    int32_t networkOverride, KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  return SafeBrowsingCall(connection_.get(), "set_safe_browsing_safe_network_override",
                          One("network_override", KelvaronSDK_safeNetworkOverrideName(networkOverride)),
                          Ends::kSettings, "", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::refreshSafeBrowsingToken(const char* token,
                                                                     KelvaronSDK_SafeBrowsingCallback callback,
                                                                     void* context) {
  return SafeBrowsingCall(connection_.get(), "safe_browsing_token_refresh", One("token", token ? token : ""),
                          Ends::kInitializedOrConnect, "safe_browsing_token_refresh", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::reportSafeBrowsingHomeNetwork(KelvaronSDK_SafeBrowsingCallback callback,
                                                                          void* context, uint32_t retries,
                                                                          uint64_t delay, uint64_t timeout) {
  return SafeBrowsingCall(connection_.get(), "safe_browsing_report_home_network",
                          ReportPayload(retries, delay, timeout), Ends::kInitializedOrConnect,
                          "safe_browsing_token_refresh", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::sendSafeBrowsingReport(KelvaronSDK_SafeBrowsingCallback callback,
                                                                   void* context, uint32_t retries, uint64_t delay,
                                                                   uint64_t timeout) {
  return SafeBrowsingCall(connection_.get(), "safe_browsing_report", ReportPayload(retries, delay, timeout),
                          Ends::kInitializedOrConnect, "safe_browsing_token_refresh", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::setSafeBrowsingAutoReport(bool enabled, uint32_t intervalSeconds,
                                                                      KelvaronSDK_SafeBrowsingCallback callback,
                                                                      void* context) {
  Json::Value payload(Json::objectValue);
  payload["enable"] = enabled;
  payload["interval"] = intervalSeconds;
  return SafeBrowsingCall(connection_.get(), "set_safe_browsing_auto_report", payload, Ends::kSettings,
                          "set_safe_browsing_auto_report", callback, context);
}

KelvaronSDK_SafeBrowsingResult KelvaronSDK::getSafeBrowsing(KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  EventDescription d;
  WebsocketImpl::addMessage(d, "request_safe_browsing_settings");
  WebsocketImpl::addEvent(d, "report_safe_browsing_settings");
  auto reader = [](const std::string& name, const Json::Value& message, KelvaronSDK_SafeBrowsingResult* record) {
    return readSafeBrowsing(false, name, message, record);
  };
  return RunCall<KelvaronSDK_SafeBrowsingResult>(connection_.get(), d, callback, context, Kind::kSubscription, "",
                                                 reader);
}

KelvaronSDK_SafeBrowsingStatsResult KelvaronSDK::getSafeBrowsingStats(KelvaronSDK_SafeBrowsingStatsCallback callback,
                                                                      void* context) {
  return Ask<KelvaronSDK_SafeBrowsingStatsResult>(connection_.get(), "request_safe_browsing_stats",
                                                  "report_safe_browsing_stats", callback, context, Kind::kSubscription,
                                                  readSafeBrowsingStats);
}

namespace {

// A listener of one report name: no time-out, a callback required.
template <typename T, typename Reader>
T ListenFor(WebsocketImpl* connection, const char* report, ResultCallback<T> callback, void* context,
            Reader reader) {
  if (!callback) {
    T record{};
    setCallbackRequiredError(record.result);
    return record;
  }
  EventDescription d;
  WebsocketImpl::addEventName(d, report);
  return RunCall<T>(connection, d, callback, context, Kind::kSubscription, "", reader);
}

}  // namespace

KelvaronSDK_SafeBrowsingErrorResult KelvaronSDK::listenForSafeBrowsingError(
    KelvaronSDK_SafeBrowsingErrorCallback callback, void* context) {
  return ListenFor<KelvaronSDK_SafeBrowsingErrorResult>(connection_.get(), "report_safe_browsing_lookup_error",
                                                        callback, context, readSafeBrowsingError);
}

KelvaronSDK_SafeBrowsingBlockResult KelvaronSDK::listenForSafeBrowsingBlock(
    KelvaronSDK_SafeBrowsingBlockCallback callback, void* context) {
  return ListenFor<KelvaronSDK_SafeBrowsingBlockResult>(connection_.get(), "report_safe_browsing_block", callback,
                                                        context, readSafeBrowsingBlock);
}

}  // namespace kelvaronsdk

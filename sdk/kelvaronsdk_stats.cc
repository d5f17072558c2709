// The statistics calls: the subscription that makes the service send its
// statistics reports, and the connection and session statistics.
#include <json/value.h>

#include <algorithm>
#include <mutex>

#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/stats_records.h"

namespace kelvaronsdk {

KelvaronSDK_Result KelvaronSDK::subscribeStats(bool enable, uint8_t periodCount, const uint32_t* periods) {
  KelvaronSDK_Result head{};
  if (!connection_) {
    setSdkError(head);
    return head;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  statsSubscribed_ = enable;
  keepAliveCondition_.notify_all();
  Json::Value payload(Json::objectValue);
  payload["enable"] = enable;
  if (enable && periodCount > 0 && periods) {
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < std::min<int>(periodCount, kMaxSessionPeriods); ++i) {
      list.append(static_cast<Json::UInt>(periods[i]));
    }
    payload["periods"] = list;
  }
  connection_->sendMessage("stat_subscribe", payload);
  return head;
}

KelvaronSDK_ConnectionStatsResult KelvaronSDK::getConnectionStats(KelvaronSDK_ConnectionStatsCallback callback,
                                                                  void* context) {
  return Ask<KelvaronSDK_ConnectionStatsResult>(connection_.get(), "request_connection_stats",
                                                "report_connection_stats", callback, context, Kind::kSubscription,
                                                readConnectionStatsReport);
}

KelvaronSDK_ConnectionStatsResult KelvaronSDK::getHistoricConnectionStats(
    KelvaronSDK_ConnectionStatsCallback callback, void* context) {
  if (!callback) {
    KelvaronSDK_ConnectionStatsResult record{};
    setCallbackRequiredError(record.result);
    return record;
  }
  // Sent without a time bound: the service applies its own window, and
  // this process's clock is not the service's.
  EventDescription d;
  WebsocketImpl::addMessage(d, "request_historic_connection_stats");
  WebsocketImpl::addEvent(d, "report_historic_connection_stats");
  auto reader = [callback, context](const std::string& name, const Json::Value& message,
                                    KelvaronSDK_ConnectionStatsResult* record) {
    return readHistoricConnectionStatsReport(
        name, message, record, [callback, context](const KelvaronSDK_ConnectionStatsResult& each) {
          callback(each, context);
        });
  };
  return RunCall<KelvaronSDK_ConnectionStatsResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                                    reader);
}

KelvaronSDK_SessionStatsResult KelvaronSDK::getSessionStats(KelvaronSDK_SessionStatsCallback callback,
                                                            void* context) {
  return Ask<KelvaronSDK_SessionStatsResult>(connection_.get(), "request_session_stats", "report_session_stats",
                                             callback, context, Kind::kSubscription, readSessionStatsReport);
}

KelvaronSDK_StreamingStatsResult KelvaronSDK::getStreamingStats(KelvaronSDK_StreamingStatsCallback callback,
                                                                void* context) {
  return Ask<KelvaronSDK_StreamingStatsResult>(connection_.get(), "request_streaming_stats", "report_streaming_stats",
                                               callback, context, Kind::kSubscription, readStreamingStatsReport);
}

}  // namespace kelvaronsdk

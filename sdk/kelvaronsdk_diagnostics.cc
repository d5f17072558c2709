// The diagnostics calls: the service's log settings, speed and stream
// tests, and handing a log archive to the service for a report.
#include <json/value.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/diagnostics_records.h"

namespace kelvaronsdk {
namespace {

// The absolute path of |name| with links resolved, when it names an
// existing regular file. The service reads the file with its own rights,
// so nothing but a plain file is handed over.
bool CanonicalRegularFile(const char* name, std::string* canonical) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(name, nullptr), &free);
  if (!resolved) return false;
  struct stat status;
  if (stat(resolved.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  *canonical = resolved.get();
  return true;
}

bool Empty(const char* text) { return !text || !text[0]; }

}  // namespace

KelvaronSDK_LogSettingsResult KelvaronSDK::getLogSettings(KelvaronSDK_LogSettingsCallback callback, void* context) {
  return Ask<KelvaronSDK_LogSettingsResult>(connection_.get(), "request_log_settings", "report_log_settings", callback,
                                            context, Kind::kSubscription, readLogSettingsReport);
}

KelvaronSDK_LogSettingsResult KelvaronSDK::setDaemonLogSettings(KelvaronSDK_DaemonLogSettings settings,
                                                                KelvaronSDK_LogSettingsCallback callback,
                                                                void* context) {
  EventDescription d;
  Json::Value daemon(Json::objectValue);
  daemon["file_size"] = settings.fileSize;
  daemon["files_per_daemon"] = settings.filesPerDaemon;
  daemon["total_files"] = settings.totalFiles;
  daemon["log_level"] = KelvaronSDK_daemonLogLevelName(settings.logLevel);
  Json::Value payload(Json::objectValue);
  payload["daemon"] = daemon;
  d.addMessage("set_daemon_log_settings", payload);
  WebsocketImpl::addEvent(d, "report_log_settings");
  return RunCall<KelvaronSDK_LogSettingsResult>(connection_.get(), d, callback, context, Kind::kOneShot,
                                                "set_daemon_log_settings", readLogSettingsReport);
}

KelvaronSDK_Result KelvaronSDK::eraseAllLogFiles() {
  KelvaronSDK_Result head{};
  if (!connection_) {
    setSdkError(head);
    return head;
  }
  connection_->sendEmptyMessage("erase_all_log_files");
  return head;
}

KelvaronSDK_SpeedTestResult KelvaronSDK::getSpeedTestResults(KelvaronSDK_SpeedTestCallback callback, void* context) {
  return Ask<KelvaronSDK_SpeedTestResult>(connection_.get(), "request_speedtest_results", "report_speedtest_results",
                                          callback, context, Kind::kSubscription, readSpeedTestResults);
}

namespace {

// A test request: with the adapter's id, or without payload for the
// service's choice.
void AddTestRequest(EventDescription& d, const char* request, const char* adapterId) {
  if (adapterId) {
    Json::Value payload(Json::objectValue);
    payload["guid"] = adapterId;
    d.addMessage(request, payload);
  } else {
    WebsocketImpl::addMessage(d, request);
  }
  WebsocketImpl::addEvent(d, "report_speedtest_results");
}

}  // namespace

KelvaronSDK_SpeedTestResult KelvaronSDK::startSpeedTest(const char* adapterId, KelvaronSDK_SpeedTestCallback callback,
                                                        void* context) {
  EventDescription d;
  AddTestRequest(d, "speedtest", adapterId);
  d.timeoutMs = kSpeedTestTimeoutMs;
  return RunCall<KelvaronSDK_SpeedTestResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                              readNewestSpeedTestResult);
}

KelvaronSDK_SpeedTestResult KelvaronSDK::startStreamTest(const char* adapterId,
                                                         KelvaronSDK_SpeedTestCallback callback, void* context) {
  EventDescription d;
  AddTestRequest(d, "streamtest", adapterId);
  d.timeoutMs = kStreamTestTimeoutMs;
  return RunCall<KelvaronSDK_SpeedTestResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                              readNewestSpeedTestResult);
}

KelvaronSDK_LogReportResult KelvaronSDK::sendLogReport(const char* email, const char* message, const char* fileName,
                                                       KelvaronSDK_LogReportCallback callback, void* context) {
  if (!connection_) {
    KelvaronSDK_LogReportResult record{};
    setSdkError(record.result);
    return record;
  }
  std::string canonical;
  if (Empty(email) || Empty(fileName) || !CanonicalRegularFile(fileName, &canonical)) {
    return InvalidArgument<KelvaronSDK_LogReportResult>();
  }
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["email"] = email;
  payload["filename"] = canonical;
  payload["message"] = message ? message : "";
  d.addMessage("send_log_report", payload);
  WebsocketImpl::addEvent(d, "report_log_result");
  d.timeoutMs = kLogReportTimeoutMs;
  return RunCall<KelvaronSDK_LogReportResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                              readLogReportReport);
}

}  // namespace kelvaronsdk

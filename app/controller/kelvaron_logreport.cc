// Log reports for the service's makers: a saved copy that is retried until
// an upload succeeds, and the erasing of the service's own log files.

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/logginghelpers.h"
#include "base/paths.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace keys = settings_keys;
namespace fs = std::filesystem;

namespace {

std::string InFolder(const char* folder, const char* name) { return (fs::path(folder) / name).string(); }

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A local client may name any path, and the service may read files the
// client cannot: only archives the service's own folders hold go out.
bool IsOwnArchive(const std::string& path) {
  std::error_code error;
  const fs::path file = fs::weakly_canonical(path, error);
  if (error || !fs::is_regular_file(file, error)) return false;
  for (const char* folder : {GetTempPath(), GetDataPath()}) {
    if (!folder || !*folder) continue;
    const fs::path root = fs::weakly_canonical(folder, error);
    if (error) continue;
    if (file.parent_path() == root) return true;
  }
  return false;
}

}  // namespace

bool Kelvaron::HandleLogReportMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_SEND_LOG_REPORT:
      if (auto* data = static_cast<LogReportMessageData*>(msg->pdata)) {
        SendLogReport(data->first, data->second, data->third, data->fourth);
      }
      return true;
    case MSG_ERASE_ALL_LOG_FILES:
      EraseAllLogFiles();
      return true;
    default:
      return false;
  }
}

void Kelvaron::SendLogReport(const std::string& email, const std::string& message, const std::string& archive,
                             const std::string& report_name) {
  std::string url;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& flags = (*store_)[keys::kFeatureFlags];
    if (flags.isObject() && flags[keys::feature_flags::kLogSubmissionSettings].isObject()) {
      const Json::Value& value = flags[keys::feature_flags::kLogSubmissionSettings][keys::feature_flags::kUrl];
      if (value.isString()) url = value.asString();
    }
  }
  if (url.empty()) {
    RTC_LOG(LS_INFO) << "No log submission URL set, not sending log report";
    OnLogReportResult(SERVER_ERROR, "{{LOG_REPORT.NOT_SUPPORTED}}", std::string());
    return;
  }
  const std::string backup = InFolder(GetDataPath(), kLogReportBackupName);
  const std::string info = InFolder(GetDataPath(), kLogReportInfoName);
  if (archive != backup && !IsOwnArchive(archive)) {
    RTC_LOG(LS_WARNING) << "Refusing a log report outside the service's folders";
    OnLogReportResult(INVALID_ARGUMENT, "{{LOG_REPORT.INVALID_FILE}}", std::string());
    return;
  }
  const std::string name = report_name.empty() ? fs::path(archive).filename().string() : report_name;
  if (archive != backup) {
    RemoveQuietly(backup);
    RemoveQuietly(info);
    std::error_code error;
    if (fs::copy_file(archive, backup, error)) {
      Json::Value description(Json::objectValue);
      description["email"] = email;
      description["message"] = message;
      description["filename"] = name;
      std::ofstream out(info, std::ios::trunc);
      out << Json::StyledWriter().write(description);
      RTC_LOG(LS_INFO) << "Saved backup log report to " << backup << " for retry";
    }
  }
  SignalSendLogReport(url, email, message, archive, name);
}

void Kelvaron::OnLogReportResult(int type, const std::string& message, const std::string& ticket_id) {
  if (type == OK_NO_ERROR) {
    RemoveQuietly(InFolder(GetDataPath(), kLogReportBackupName));
    RemoveQuietly(InFolder(GetDataPath(), kLogReportInfoName));
    RTC_LOG(LS_INFO) << "Log report succeeded, removed saved retry logs";
  }
  if (api_) api_->ReportLogResult(type, localizeString(message), ticket_id);
}

void Kelvaron::retryLogSubmission() {
  const std::string backup = InFolder(GetDataPath(), kLogReportBackupName);
  const std::string info = InFolder(GetDataPath(), kLogReportInfoName);
  std::error_code error;
  if (!fs::exists(backup, error)) return;
  RTC_LOG(LS_INFO) << "Found saved log report at " << backup << ", retrying submission";
  std::string email, message, name;
  if (fs::exists(info, error)) {
    std::ifstream in(info);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json::Value description;
    if (rtc::ParseJson(text, &description) && description.isObject()) {
      auto text = [&description](const char* key) {
        return description[key].isString() ? description[key].asString() : std::string();
      };
      email = text("email");
      message = text("message");
      name = text("filename");
    }
  }
  if (email.empty() || message.empty()) {
    RTC_LOG(LS_INFO) << "Saved log report info is missing email or message, deleting saved log";
    RemoveQuietly(backup);
    RemoveQuietly(info);
    return;
  }
  PostToMainThread(RTC_FROM_HERE, this, MSG_SEND_LOG_REPORT, new LogReportMessageData(email, message, backup, name),
                   0);
}

void Kelvaron::EraseAllLogFiles() {
  RTC_LOG(LS_INFO) << "erasing log files";
  const std::string folder = GetTempPath();
  PruneLogFiles(folder, "kelvaron", "log", 1);
  PruneLogFiles(folder, "summary", "txt", 0);
  PruneLogFiles(folder, "histogram", "tsv", 0);
  PruneLogFiles(folder, "ulpdebug_", "txt", 0);
}

}  // namespace kelvaron

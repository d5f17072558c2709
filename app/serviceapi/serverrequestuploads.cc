// Uploads of the service API client: crash dumps and the user's log reports.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/daemonentry.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/logginghelpers.h"
#include "base/paths.h"
#include "base/systemdata.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace {

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// True when |file| (already resolved) lies inside |folder|.
bool IsInside(const std::string& file, const char* folder) {
  if (!folder || !*folder) return false;
  std::string root = RealPath(folder);
  // An unset folder that falls back to the root would admit every file.
  if (root.empty() || root == "/") return false;
  root += '/';
  return file.compare(0, root.size(), root) == 0;
}

int LogReportCode(int status) {
  if (status <= 0) return ServerRequest::kLogReportNetworkError;
  if (status == 429) return ServerRequest::kLogReportRateLimited;
  if (status >= 400 && status <= 499) return ServerRequest::kLogReportInvalidArgument;
  if (status >= 500 && status <= 599) return ServerRequest::kLogReportServerError;
  return ServerRequest::kLogReportDirectoryError;
}

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace

void ServerRequest::SendBreakpad() {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) return;
  if (PostToWorker(web_req_1_.get(), MSG_CRASH_DUMP_UPLOAD, new RequestNetworksMessageData(std::move(networks))))
    SignalServerRequestActive();
}

void ServerRequest::RunCrashDumpUploadRequest(RequestNetworksMessageData* data) {
  const std::string folder = GetCrashPath() ? GetCrashPath() : "";
  RTC_LOG(LS_INFO) << "searching for dumps in " << folder;
  std::vector<std::string> dumps;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".dmp")) continue;
    RTC_LOG(LS_INFO) << "found dmp file " << name;
    dumps.push_back(entry.path().string());
  }
  std::string address;
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    const Json::Value& sentry = store->document()[settings_keys::kFeatureFlags][settings_keys::feature_flags::kSentrySettings];
    if (sentry.isObject() && sentry["minidump"].isString()) address = sentry["minidump"].asString();
  }
  // "version.build", product, platform, branch, commit.
  const char* const* build = VersionFileLines();
  for (const std::string& dump : dumps) {
    if (address.empty()) {
      std::filesystem::remove(dump, error);
      continue;
    }
    URLFetcher* fetcher = CreateFetcher();
    fetcher->SetName("Breakpad");
    fetcher->SetRequestNetworks(data->networks, false);
    fetcher->SetTimeout(20);
    fetcher->SetSendMode(URLRequest::SEND_SEQUENTIAL);
    fetcher->UsePost();

    // Dumps are named "version_component_id.dmp" by the process that wrote
    // them, which may be an older build than this one.
    std::string version = build[0];
    std::string component = "daemon";
    const std::string name = std::filesystem::path(dump).filename().string();
    const size_t first = name.find('_');
    if (first != std::string::npos) {
      version = name.substr(0, first);
      const size_t second = name.find('_', first + 1);
      if (second != std::string::npos) component = name.substr(first + 1, second - first - 1);
    }
    RTC_LOG(LS_INFO) << "crash report of " << component << " v" << version;
    RTC_LOG(LS_INFO) << "sending sentry report from version " << version;
    if (host_) fetcher->AddFormField("sentry[user][id]", host_->GetDeviceUuid());
    fetcher->AddFormField("sentry[release]", "v" + version);
    fetcher->AddFormField("sentry[environment]", "production");
    fetcher->AddFormField("sentry[tags][component]", component);
    fetcher->AddFormField("sentry[tags][git_rev]", build[4]);
    fetcher->AddFormField("sentry[tags][git_branch]", build[3]);
    fetcher->AddFormField("sentry[tags][os.name]", GetPlatformName());
    fetcher->AddFormField("sentry[tags][os]", GetPlatformName() + " " + GetOsVersion());
    fetcher->AddFormField("sentry[tags][arch]", GetArchitecture());

    const std::string companion = dump + ".logctx";
    std::vector<std::string> lines;
    {
      std::ifstream in(companion);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    if (!lines.empty()) fetcher->AddFormField("sentry", CompactText(BuildCrashBreadcrumbs(lines)));
    fetcher->AddFormFile("upload_file_minidump", dump);
    fetcher->AddUrl(address);
    fetcher->Start();
    if (fetcher->Succeeded()) {
      std::filesystem::remove(dump, error);
      if (!lines.empty()) std::filesystem::remove(companion, error);
      if (fetcher->GetHttpStatus() == 200) RTC_LOG(LS_INFO) << "Reported crash, answer of " << fetcher->GetResponseBody().size() << " bytes";
    }
    RemoveFetcher(fetcher);
  }
}

void ServerRequest::SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                                  const std::string& path, const std::string& file_name) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_ERROR) << "No interfaces available for request";
    return;
  }
  const auto refuse = [this] {
    PostToMain(MSG_LOG_REPORT_RESULT, new IntStringPairMessageData(kLogReportInvalidArgument, "", ""));
  };
  if (email.empty()) {
    RTC_LOG(LS_ERROR) << "No email provided for log report";
    refuse();
    return;
  }
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Log file does not exist: " << path << (error ? " (" + std::string(strerror(error)) + ")" : "");
    refuse();
    return;
  }
  // The path comes from a local client: only the service's own logs and
  // dumps may leave the machine, whatever links or ".." the path holds.
  const std::string resolved = RealPath(path);
  if (resolved.empty() || !(IsInside(resolved, GetTempPath()) || IsInside(resolved, GetCrashPath()))) {
    RTC_LOG(LS_ERROR) << "Log file is outside the log folders: " << path;
    refuse();
    return;
  }
  if (PostToWorker(web_req_1_.get(), MSG_LOG_REPORT_REQUEST,
                   new LogReportRequestMessageData(std::move(networks), url, email, message, resolved, file_name)))
    SignalServerRequestActive();
}

void ServerRequest::RunLogReportRequest(LogReportRequestMessageData* data) {
  RTC_LOG(LS_INFO) << "sending log report...";
  std::string app_name;
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    const Json::Value& details = store->document()[settings_keys::kAppDetails];
    if (details.isObject() && details["app_name"].isString()) app_name = details["app_name"].asString();
  }
  URLFetcher* fetcher = CreateFetcher();
  fetcher->SetName("Log Report");
  fetcher->SetRequestNetworks(data->networks, true);
  fetcher->SetTimeout(60);
  fetcher->SetSendMode(URLRequest::SEND_SEQUENTIAL);
  fetcher->UsePost();
  fetcher->AddFormField("email", data->email);
  fetcher->AddFormField("message", data->message);
  fetcher->AddFormField("appName", app_name);
  fetcher->AddFormFile("file", data->file_name.empty() ? data->path : data->path + ";filename=" + data->file_name);
  fetcher->AddUrl(data->url);
  fetcher->Start();

  const std::string body = fetcher->GetResponseBody();
  Json::Value answer;
  if (!rtc::ParseJson(body, &answer) || !answer.isObject())
    answer = Json::Value(Json::objectValue);
  const int status = fetcher->GetHttpStatus();
  int code = kLogReportOk;
  std::string error;
  std::string ticket;
  if (status == 200) {
    RTC_LOG(LS_INFO) << "log report sent successfully";
    if (answer["ticket"].isString()) ticket = answer["ticket"].asString();
  } else {
    if (answer["error"].isString())
      error = answer["error"].asString();
    else if (answer["message"].isString())
      error = answer["message"].asString();
    else
      error = "Log report failed";
    MakeRequestErrorJson("logreport", fetcher, error);
    code = LogReportCode(status);
  }
  PostToMain(MSG_LOG_REPORT_RESULT, new IntStringPairMessageData(code, error, ticket));
  RemoveFetcher(fetcher);
}

}  // namespace kelvaron

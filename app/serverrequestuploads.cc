// Uploads of the service API client: the user's log reports.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/serverrequest.h"
#include "app/settings.h"
#include "app/settingskeys.h"
#include "base/paths.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace {

// Resolves links and ".." to an absolute path. realpath needs the file to exist, so a missing one
// gives an empty string, which callers have to treat as a refusal.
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
  // The slash ends the last folder name: without it a root of /tmp/app would also admit
  // /tmp/app2/x.log.
  root += '/';
  return file.compare(0, root.size(), root) == 0;
}

int LogReportCode(int status) {
  if (status <= 0) return ServerRequest::kLogReportNetworkError;
  // Must come before the 4xx range, which would otherwise turn 429 into an invalid argument. Of
  // the rest, 404 gives invalid argument, 503 gives server error, and a status such as 302 falls
  // through to the directory error.
  if (status == 429) return ServerRequest::kLogReportRateLimited;
  if (status >= 400 && status <= 499) return ServerRequest::kLogReportInvalidArgument;
  if (status >= 500 && status <= 599) return ServerRequest::kLogReportServerError;
  return ServerRequest::kLogReportDirectoryError;
}

}  // namespace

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
  // stat follows links, so a link to a regular file passes here and is judged by its target below,
  // while a folder or a device is refused.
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
  // The message carries the resolved path instead of the caller's, so the upload uses the name
  // that was checked.
  if (PostToWorker(web_req_1_.get(), MSG_LOG_REPORT_REQUEST,
                   new LogReportRequestMessageData(std::move(networks), url, email, message, resolved, file_name)))
    SignalServerRequestActive();
}

void ServerRequest::RunLogReportRequest(LogReportRequestMessageData* data) {
  RTC_LOG(LS_INFO) << "sending log report...";
  std::string app_name;
  {
    SettingsStore* store = SettingsStore::GetInstance();
    // details refers into the shared settings document, so the name is copied out before the lock
    // is released. An absent or non-string app_name leaves the form field empty.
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
  // With path /tmp/a.log and file_name b.log the value is /tmp/a.log;filename=b.log. An empty
  // file_name sends the path alone.
  fetcher->AddFormFile("file", data->file_name.empty() ? data->path : data->path + ";filename=" + data->file_name);
  fetcher->AddUrl(data->url);
  fetcher->Start();

  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string body = fetcher->GetResponseBody();
  Json::Value answer;
  std::string errors;
  // Anything but an object is replaced by an empty one, because the member lookups below need an
  // object and should then find nothing.
  if (!reader->parse(body.data(), body.data() + body.size(), &answer, &errors) || !answer.isObject())
    answer = Json::Value(Json::objectValue);
  const int status = fetcher->GetHttpStatus();
  int code = kLogReportOk;
  std::string error;
  std::string ticket;
  // The HTTP status alone decides the outcome: a 200 with an unreadable body still reports
  // kLogReportOk, with an empty ticket.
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

// The statistics and connect-attempt reports to the directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "app/serviceapi/serverrequest.h"
#include "app/serviceapi/ulpreport.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace {

using TextMessageData = rtc::TypedMessageData<std::string>;

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

bool HasEntries(const Json::Value& value) { return value.isArray() ? !value.empty() : !value.isNull(); }

}  // namespace

void ServerRequest::NotifyNetStats() {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_ERROR) << "No interfaces available for request";
    return;
  }
  if (PostToWorker(web_req_1_.get(), MSG_NET_STATS_REPORT, new ReportMessageData(std::move(networks), false),
                   kDeferredReportMs))
    SignalServerRequestActive();
}

void ServerRequest::RunNetStatReportRequest(ReportMessageData* data) {
  if (!host_) return;
  Json::Value body;
  std::string user;
  if (data->report.isNull()) {
    Json::Value network_stats = host_->GetNetworkStatsReport();
    Json::Value tunnel_stats = host_->GetTunnelStatsReport();
    if (!HasEntries(network_stats) && !HasEntries(tunnel_stats)) return;
    body = Json::Value(Json::objectValue);
    body["networkStats"] = network_stats;
    body["tunnelStats"] = tunnel_stats;
    user = GetEmail();
    if (dev_mode_) AppendUlpDebugLog(Decorate(body, false));
    const std::string key = host_->GetReportingKey();
    body["networkStats"] = encryptStringWithKey(CompactText(network_stats), key);
    body["tunnelStats"] = encryptStringWithKey(CompactText(tunnel_stats), key);
  } else {
    body = data->report;
    user = data->email;
  }
  if (data->logout_initiated) {
    data->report = Decorate(body, true);
    CaptureCredentials(data);
    data->email = user;
    data->logout_initiated = false;
    // The statistics travel in the report now.
    PostToMain(MSG_NET_STATS_REPORTED, nullptr);
    DeferReport(MSG_NET_STATS_REPORT, *data);
    return;
  }
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/users/net-stats", "Netstat Report", &body, nullptr, METHOD_POST, user,
               AUTH_MODE_NONE, true);
  ApplyReportCredentials(fetcher, data);
  fetcher->Start();
  if (fetcher->Succeeded())
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  if (fetcher->GetHttpStatus() == 200) PostToMain(MSG_NET_STATS_REPORTED, nullptr);
  FinishStoredReport(data, fetcher);
  RemoveFetcher(fetcher);
}

void ServerRequest::SendUlpClientConnectsRequest(const UlpClientConnectsData& record) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (stopped_ || !web_req_1_ || networks.empty()) return;
  web_req_1_->PostTask([this, record] {
    if (pending_client_connects_.size() >= kMaxPendingClientConnects) {
      RTC_LOG(LS_WARNING) << "Dropping the oldest unsent client-connects report";
      pending_client_connects_.pop_front();
    }
    pending_client_connects_.push_back(record);
  }, RTC_FROM_HERE);
  // A burst of records is sent by one run of the queue.
  web_req_1_->Clear(this, MSG_CLIENT_CONNECTS_QUEUE);
  if (PostToWorker(web_req_1_.get(), MSG_CLIENT_CONNECTS_QUEUE, new RequestNetworksMessageData(std::move(networks)),
                   kClientConnectsDelayMs))
    SignalServerRequestActive();
}

void ServerRequest::RunClientConnectsQueue(RequestNetworksMessageData* data) {
  if (pending_client_connects_.empty()) return;
  if (!RunUlpClientConnectsRequest(pending_client_connects_.front(), data)) return;
  pending_client_connects_.pop_front();
  PostToWorker(web_req_1_.get(), MSG_CLIENT_CONNECTS_QUEUE, new RequestNetworksMessageData(data->networks));
}

bool ServerRequest::RunUlpClientConnectsRequest(const UlpClientConnectsData& record,
                                                const RequestNetworksMessageData* networks) {
  ReportMessageData data(networks->networks, false);
  const Json::Value report = BuildClientConnectsReport(record);
  if (dev_mode_) AppendUlpDebugLog(Decorate(BuildClientConnectsReport(record), false));
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/users/ulp", "", &report, &data, METHOD_POST, "", AUTH_MODE_NONE, true);
  fetcher->Start();
  const int status = fetcher->GetHttpStatus();
  RemoveFetcher(fetcher);
  // Every answer settles the report, refusals too, except a rate limit:
  // the service did not look at it, so it waits for the next run.
  if (status == 429) {
    RTC_LOG(LS_INFO) << "client-connects report rate limited";
    return false;
  }
  return status > 0;
}

void ServerRequest::AppendUlpDebugLog(const Json::Value& value) {
  std::string folder = GetTempPath();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string path = folder + "ulpdebug_" + FormatCurrentTime("%m%d%y", true) + ".txt";
  // The log holds the envelope in the clear: readable by this user only,
  // and never written through a link someone planted in the folder.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    RTC_LOG(LS_INFO) << "Error opening ulp debug log " << path;
    return;
  }
  // A log an older run left open to others is closed to them too.
  fchmod(fd, 0600);
  std::string line = CompactText(value);
  if (line.empty() || line.back() != '\n') line += '\n';
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(fd, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace kelvaron

// The captive-portal check and the bypass-list download of the service API
// client.

#include <mutex>
#include <set>

#include "app/controller/messagedata.h"
#include "app/serviceapi/serverrequest.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

std::mutex& ProbeUrlMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProbeUrlOverride() {
  static std::string url;
  return url;
}

std::string CaptiveProbeUrl() {
  std::lock_guard<std::mutex> lock(ProbeUrlMutex());
  return ProbeUrlOverride().empty() ? std::string(ServerRequest::kDefaultCaptiveProbeUrl) : ProbeUrlOverride();
}

// True when a statistics entry says |id| carries a live tunnel connection.
bool HasLiveConnection(const Json::Value& stats, const std::string& id) {
  if (!stats.isArray()) return false;
  for (const Json::Value& entry : stats) {
    if (!entry.isObject()) continue;
    const Json::Value& guid = entry["guid"];
    const Json::Value& connected = entry["cnnct"];
    if (guid.isString() && guid.asString() == id && connected.isBool() && connected.asBool()) return true;
  }
  return false;
}

}  // namespace

void ServerRequest::SetCaptiveProbeUrlForTesting(const std::string& url) {
  std::lock_guard<std::mutex> lock(ProbeUrlMutex());
  ProbeUrlOverride() = url;
}

bool ServerRequest::IsCaptiveCheckRunning() {
  rtc::CritScope lock(&captive_lock_);
  return captive_check_running_;
}

void ServerRequest::ReportNoCaptiveNetworksResult() {
  RTC_LOG(LS_INFO) << "Reporting no captive networks";
  PostToMain(MSG_CAPTIVITY_RESULTS, new JsonMessageData(Json::Value(Json::arrayValue)));
}

void ServerRequest::CheckForCaptivePortal(KelvaronTransportChannel* channel, const std::string& network_id) {
  Json::Value stats(Json::arrayValue);
  if (channel) channel->GetConnectionStats(&stats);
  CheckForCaptivePortal(stats, network_id);
}

void ServerRequest::CheckForCaptivePortal(const Json::Value& connection_stats, const std::string& network_id) {
  std::vector<RequestNetwork> networks;
  for (RequestNetwork& network : GetRequestNetworks()) {
    // A network with a working tunnel connection is evidently not captive;
    // cellular and shared links never sit behind a portal we could pass.
    if (HasLiveConnection(connection_stats, network.id)) continue;
    if (network.type == static_cast<uint32_t>(kAdapterTypeCellular) ||
        network.type == static_cast<uint32_t>(kAdapterTypeNetworkShareClient))
      continue;
    if (!network_id.empty() && network.id != network_id) continue;
    networks.push_back(std::move(network));
  }
  if (networks.empty()) {
    ReportNoCaptiveNetworksResult();
    return;
  }
  if (stopped_) return;
  {
    // A check counts as running from the moment it is posted, not from when
    // its thread picks it up: between the two the message is neither queued
    // nor running, and a result arriving then would stop the thread under it.
    // The running check reports for its own networks.
    rtc::CritScope lock(&captive_lock_);
    if (captive_check_running_) return;
    captive_check_running_ = true;
  }
  CreateRequestThread(&captive_thread_, "captiveRequest");
  captive_thread_->Clear(this, MSG_CAPTIVE_CHECK);
  captive_thread_->Post(RTC_FROM_HERE, this, MSG_CAPTIVE_CHECK, new CaptiveCheckMessageData(std::move(networks), false));
  SignalServerRequestActive();
}

void ServerRequest::RunCaptivePortalCheckRequest(CaptiveCheckMessageData* data) {
  {
    rtc::CritScope lock(&captive_lock_);
    if (captive_stopping_) {
      RTC_LOG(LS_INFO) << "Captive portal thread stopping, check dropped";
      captive_check_running_ = false;
      return;
    }
  }
  rtc::Thread* thread = rtc::Thread::Current();
  thread->Clear(this, MSG_CAPTIVE_CHECK);
  RTC_LOG(LS_INFO) << "checking for captivity...";

  URLFetcher* fetcher = CreateFetcher();
  fetcher->SetName("Captivity Check");
  fetcher->SetRequestNetworks(data->networks, false);
  // Every network is probed at once and each one's answer is kept.
  fetcher->EnableMultiResult(-1);
  fetcher->SetTimeout(20);
  fetcher->AddUrl(CaptiveProbeUrl());
  fetcher->SetAcceptedStatuses({204});
  fetcher->Start();

  if (fetcher->IsCancelled()) {
    {
      rtc::CritScope lock(&captive_lock_);
      captive_check_running_ = false;
    }
    RTC_LOG(LS_INFO) << "Captivity check canceled";
    RemoveFetcher(fetcher);
    return;
  }

  Json::Value captive(Json::arrayValue);
  Json::Value not_captive(Json::arrayValue);
  Json::Value errored(Json::arrayValue);
  std::set<std::string> answered;
  for (const URLRequest::NetworkResult& result : fetcher->GetResults()) {
    if (!result.network) continue;
    const std::string& id = result.network->id;
    if (!answered.insert(id).second) continue;
    if (result.httpStatus == 204) {
      RTC_LOG(LS_INFO) << "Interface " << id << " is not captive";
      not_captive.append(id);
    } else {
      RTC_LOG(LS_INFO) << "Interface " << id << " is captive";
      captive.append(id);
    }
  }
  for (const RequestNetwork& network : data->networks) {
    if (answered.count(network.id)) continue;
    RTC_LOG(LS_INFO) << "Interface " << network.id << " had a non-http error during captive check";
    errored.append(network.id);
  }
  const bool no_results = fetcher->GetResults().empty();
  RemoveFetcher(fetcher);

  if (!data->retry && no_results) {
    // Nothing answered at all, which is as likely a network still coming
    // up as a real failure: one more try, still marked running.
    RTC_LOG(LS_INFO) << "No captive portal results, retrying...";
    thread->Clear(this, MSG_CAPTIVE_CHECK);
    PostToWorker(thread, MSG_CAPTIVE_CHECK, new CaptiveCheckMessageData(data->networks, true), kCaptiveRetryMs);
    return;
  }
  {
    rtc::CritScope lock(&captive_lock_);
    captive_check_running_ = false;
  }
  Json::Value results(Json::objectValue);
  results["captive"] = captive;
  results["not_captive"] = not_captive;
  results["errored"] = errored;
  PostToMain(MSG_CAPTIVITY_RESULTS, new JsonMessageData(results));
}

void ServerRequest::StopCaptivePortalThread() {
  if (!captive_thread_) return;
  {
    // Decided under the captive lock, which a check takes to start: no
    // check can begin between the look and the stop, so stopping never
    // waits for a whole probe (up to its 20 s limit) on the main thread.
    rtc::CritScope lock(&captive_lock_);
    if (stopped_) {
      captive_thread_->Clear(this);
    } else if (captive_check_running_ || captive_thread_->HasPendingMessage(this)) {
      // A check waits or runs (or waits to repeat): it keeps the thread, and
      // its result comes back here.
      return;
    }
    captive_stopping_ = true;
  }
  RTC_LOG(LS_INFO) << "Stopping captive portal request thread";
  captive_thread_->Post(RTC_FROM_HERE, this, MSG_RESET_CONNECTION_HANDLES);
  captive_thread_->Stop();
  captive_thread_.reset();
  // A check that was cancelled or dropped with the thread no longer runs:
  // the next request must not find it marked running.
  rtc::CritScope lock(&captive_lock_);
  captive_check_running_ = false;
  captive_stopping_ = false;
}

std::string ServerRequest::MakeBypassListUrl(const std::string& base) { return base + "/api/v3/applications"; }

void ServerRequest::DownloadBypassRemoteList(const std::string& base) {
  const std::string url = MakeBypassListUrl(base);
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_ERROR) << "No request networks, skipping bypass list download";
    return;
  }
  if (PostToWorker(web_req_1_.get(), MSG_BYPASS_LIST_REQUEST, new NetworksStringMessageData(std::move(networks), url)))
    SignalServerRequestActive();
}

void ServerRequest::RunBypassRemoteListRequest(NetworksStringMessageData* data) {
  URLFetcher* fetcher = CreateFetcher();
  fetcher->AddUrl(data->text);
  fetcher->SetRequestNetworks(data->networks, true);
  fetcher->SetUseDoh(true);
  fetcher->SetDohFallbackToDns(true);
  fetcher->SetSendMode(URLRequest::SEND_SEQUENTIAL);
  fetcher->SetTimeout(30);
  fetcher->SetTransferTimeout(10);
  fetcher->SetName("Bypass List");
  fetcher->Start();

  if (fetcher->Succeeded() && fetcher->GetHttpStatus() == 200) {
    const std::string body = fetcher->GetResponseBody();
    Json::Value list;
    std::string errors;
    if (rtc::ParseJson(body, &list, &errors) && list.isObject()) {
      list["url"] = data->text;
      PostToMain(MSG_BYPASS_REMOTE_LIST, new JsonMessageData(list));
    } else {
      RTC_LOG(LS_ERROR) << "Failed to parse bypass remote list " << (errors.empty() ? "not an object" : errors);
    }
  } else {
    RTC_LOG(LS_ERROR) << "Failed to download bypass remote list, " << fetcher->GetCurlResultText() << " ("
                      << static_cast<int>(fetcher->GetError()) << "), http = " << fetcher->GetHttpStatus();
  }
  RemoveFetcher(fetcher);
}

}  // namespace kelvaron

#include "app/serviceapi/remoteconfig.h"

#include <memory>
#include <sstream>
#include <utility>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settingskeys.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

uint32_t Now32() {
  const uint32_t now = static_cast<uint32_t>(rtc::TimeMillis());
  // 0 stands for "never fetched".
  return now == 0 ? 1 : now;
}

// Strict: trailing bytes after the document, comments or duplicate members
// mean the file is not what the service published (a cut-off or mangled
// download), and it must not replace the cached one.
bool ParseDocument(const std::string& text, Json::Value* document, std::string* errors) {
  // The depth check first: past its limit the strict reader would throw.
  Json::Value bounded;
  if (!rtc::ParseJson(text, &bounded, errors)) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), document, errors);
}

}  // namespace

RemoteConfig::RemoteConfig(std::string url) : url_(std::move(url)) {}

RemoteConfig::~RemoteConfig() { Stop(); }

void RemoteConfig::Init(SecureStorage* storage) {
  RTC_DCHECK_RUN_ON(&main_checker_);
  main_thread_ = rtc::Thread::Current();
  storage_ = storage;
  if (worker_) worker_->Stop();
  worker_ = rtc::Thread::CreateWithSocketServer();
  worker_->SetName(kThreadName);
  rtc::CritScope lock(&lock_);
  stopping_ = false;
}

void RemoteConfig::SetNetworkManager(RequestNetworkSource* networks) {
  RTC_DCHECK_RUN_ON(&main_checker_);
  networks_ = networks;
}

void RemoteConfig::SetDefaults(const Json::Value& defaults, bool use_cache) {
  RTC_DCHECK_RUN_ON(&main_checker_);
  rtc::CritScope lock(&lock_);
  defaults_ = defaults;
  if (use_cache && storage_) {
    Json::Value cached = storage_->GetJson(keys::secure_storage::kRemoteConfig);
    if (cached.isObject()) {
      active_ = cached;
      fetched_ = std::move(cached);
      return;
    }
  }
  active_ = defaults_;
}

void RemoteConfig::SetEnabled(bool enabled) {
  RTC_DCHECK_RUN_ON(&main_checker_);
  RTC_LOG(LS_INFO) << "RemoteConfig::SetEnabled " << enabled;
  enabled_ = enabled;
}

void RemoteConfig::Fetch(bool force) {
  RTC_DCHECK_RUN_ON(&main_checker_);
  if (!enabled_) {
    RTC_LOG(LS_INFO) << "Remote config is disabled, ignoring fetch request";
    return;
  }
  if (fetching_) {
    RTC_LOG(LS_ERROR) << "Fetch request already in progress, ignoring new request";
    return;
  }
  if (!force && refresh_period_ms_ != 0 && last_fetch_ms_ != 0) {
    // Unsigned subtraction: right across a wrap of the 32-bit clock.
    if (Now32() - last_fetch_ms_ < refresh_period_ms_) {
      SignalFetched(Json::Value());
      return;
    }
  }
  std::vector<RequestNetwork> networks;
  if (networks_) networks = networks_->GetRequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_ERROR) << "No request interfaces, aborting request";
    return;
  }
  bool stopping;
  {
    rtc::CritScope lock(&lock_);
    stopping = stopping_;
  }
  if (!worker_ || stopping || !worker_->Start()) {
    RTC_LOG(LS_INFO) << "Fetch request already in progress";
    return;
  }
  worker_->PostTask([this, networks = std::move(networks)]() mutable { RunFetch(std::move(networks)); },
                    RTC_FROM_HERE);
  fetching_ = true;
}

void RemoteConfig::RunFetch(std::vector<RequestNetwork> networks) {
  auto fetcher = std::make_unique<URLFetcher>();
  {
    rtc::CritScope lock(&lock_);
    // Stop came before this task started: nothing to cancel yet, so it
    // must not start at all.
    if (stopping_) return;
    running_fetcher_ = fetcher.get();
  }
  RTC_LOG(LS_INFO) << "Attempting to fetch updated config data...";
  fetcher->SetName("Remote Config");
  fetcher->AddUrl(url_);
  fetcher->SetUseDoh(true);
  fetcher->SetRequestNetworks(std::move(networks), true);
  fetcher->Start();

  uint32_t id = MSG_FETCH_FAILED;
  rtc::MessageData* data = nullptr;
  if (fetcher->Succeeded()) {
    Json::Value document;
    std::string errors;
    const std::string body = fetcher->GetResponseBody();
    if (ParseDocument(body, &document, &errors) && document.isObject()) {
      id = MSG_FETCHED;
      data = new JsonMessageData(std::move(document));
    } else {
      RTC_LOG(LS_ERROR) << "Failed to parse remote config data: " << body.size() << " bytes";
      if (!errors.empty()) RTC_LOG(LS_ERROR) << errors;
    }
  } else {
    RTC_LOG(LS_ERROR) << "Error fetching config data: " << fetcher->GetCurlResultText() << " ("
                      << static_cast<int>(fetcher->GetError()) << ")";
  }
  if (main_thread_) {
    main_thread_->Post(RTC_FROM_HERE, this, id, data);
  } else {
    delete data;
  }
  {
    rtc::CritScope lock(&lock_);
    running_fetcher_ = nullptr;
  }
  // The thread's transfer state (its multi handle and cached connections)
  // goes with the thread when the main thread stops it.
}

void RemoteConfig::Activate() {
  rtc::CritScope lock(&lock_);
  if (last_fetch_ms_ != 0) {
    active_ = fetched_;
    RTC_LOG(LS_INFO) << "Activating fetched data";
  } else {
    RTC_LOG(LS_ERROR) << "No fetched data yet, not activating data";
  }
}

Json::Value RemoteConfig::GetValue(const std::string& key) {
  rtc::CritScope lock(&lock_);
  if (active_.isObject() && active_.isMember(key)) return active_[key];
  if (defaults_.isObject() && defaults_.isMember(key)) return defaults_[key];
  return Json::Value();
}

void RemoteConfig::Stop() {
  if (worker_) worker_->Clear(this);
  {
    rtc::CritScope lock(&lock_);
    stopping_ = true;
    if (running_fetcher_) running_fetcher_->Cancel();
  }
  if (worker_) worker_->Stop();
  // The stopped worker may have posted its result, and a retry or refresh
  // may be waiting: any of them would start the worker again.
  if (main_thread_) main_thread_->Clear(this);
  fetching_ = false;
}

void RemoteConfig::OnMessage(rtc::Message* msg) {
  RTC_DCHECK_RUN_ON(&main_checker_);
  switch (msg->message_id) {
    case MSG_FETCHED: {
      auto* data = static_cast<JsonMessageData*>(msg->pdata);
      HandleFetched(data ? std::move(data->json) : Json::Value());
      break;
    }
    case MSG_FETCH_FAILED:
      HandleFailed();
      break;
    case MSG_RETRY:
      if (enabled_) {
        RTC_LOG(LS_INFO) << "Retrying fetch after wait";
        Fetch(false);
      }
      break;
    case MSG_REFRESH:
      if (enabled_) {
        RTC_LOG(LS_INFO) << "Refreshing remote config after cache expire";
        Fetch(true);
      }
      break;
    default:
      RTC_LOG(LS_ERROR) << "Remote config unknown message type: " << msg->message_id;
      break;
  }
}

void RemoteConfig::HandleFetched(Json::Value document) {
  if (worker_) worker_->Stop();
  if (storage_) storage_->SetJson(keys::secure_storage::kRemoteConfig, document);
  rtc::CritScope lock(&lock_);
  attempts_ = 0;
  fetching_ = false;
  last_fetch_ms_ = Now32();
  if (!enabled_) return;
  RTC_LOG(LS_INFO) << "Fetch request completed";
  Json::Value old = std::move(fetched_);
  fetched_ = std::move(document);
  Json::Value changes;
  for (const std::string& name : fetched_.getMemberNames()) {
    if (!old.isObject() || !old.isMember(name) || old[name] != fetched_[name]) changes[name] = fetched_[name];
  }
  if (old.isObject()) {
    for (const std::string& name : old.getMemberNames()) {
      if (!fetched_.isMember(name)) changes[name] = Json::Value();
    }
  }
  SignalFetched(changes);
  if (refresh_period_ms_ != 0 && main_thread_) {
    // One refresh timer: a fetch forced in between would otherwise leave
    // the earlier timer running beside the new one, one more every time.
    main_thread_->Clear(this, MSG_REFRESH);
    main_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(refresh_period_ms_), this, MSG_REFRESH);
  }
}

void RemoteConfig::HandleFailed() {
  fetching_ = false;
  if (worker_) worker_->Stop();
  ++attempts_;
  if (attempts_ > kMaxRetries) {
    RTC_LOG(LS_ERROR) << "Stopping fetch retires after " << attempts_ << " attempts";
    // Given up on this round, not on the configuration: the periodic
    // refresh still comes, with a fresh round of retries of its own.
    attempts_ = 0;
    if (enabled_ && refresh_period_ms_ != 0 && main_thread_) {
      main_thread_->Clear(this, MSG_REFRESH);
      main_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(refresh_period_ms_), this, MSG_REFRESH);
    }
    SignalFetchFailed();
    return;
  }
  if (!enabled_) return;
  const uint32_t wait_ms = attempts_ * kRetryStepMs;
  RTC_LOG(LS_ERROR) << "Fetch failed, retrying again in " << wait_ms;
  if (main_thread_) main_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(wait_ms), this, MSG_RETRY);
}

}  // namespace kelvaron

#ifndef APP_SERVICEAPI_REMOTECONFIG_H_
#define APP_SERVICEAPI_REMOTECONFIG_H_

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/controller/controllerparts.h"
#include "rtc/critical_section.h"
#include "rtc/message_handler.h"
#include "rtc/thread.h"
#include "rtc/thread_checker.h"
#include "urlfetcher/requestnetwork.h"

namespace kelvaron {

class SecureStorage;
class URLFetcher;

// The remote configuration: a small JSON object fetched over HTTPS from a
// fixed address. It names the directory hosts; every other top-level member
// is kept for readers too. The last fetched document is cached in secure
// storage so the next start begins with it. A failed fetch is retried after
// 10, 20, 30, 40 and 50 seconds; a successful one is refreshed every hour.
//
// Threads: constructed, driven (Init, SetDefaults, Fetch, Activate, Stop,
// OnMessage) and destroyed on the main thread, which Init remembers. Each
// fetch runs on the worker thread "remoteConfig", started for the fetch and
// stopped once its result has been handled. GetValue may be called from any
// thread. The three documents and the running fetcher are guarded by
// |lock_| (recursive: SignalFetched is emitted with it held, so its slots
// may call GetValue and Activate); the flags and counters are main-thread
// only.
class RemoteConfig : public RemoteConfigClient, public rtc::MessageHandler {
 public:
  enum : uint32_t {
    MSG_FETCHED = 600,
    MSG_FETCH_FAILED = 601,
    MSG_RETRY = 602,
    MSG_REFRESH = 603,
  };
  static constexpr char kConfigUrl[] = "https://storage.kelvaron.net/client/configv2.json";
  static constexpr char kThreadName[] = "remoteConfig";
  static constexpr uint32_t kRefreshPeriodMs = 3600000;
  // Failures in a row that are retried; the next one gives up.
  static constexpr uint32_t kMaxRetries = 5;
  static constexpr uint32_t kRetryStepMs = 10000;

  // |url|: where the document lives; tests point it at their own server.
  explicit RemoteConfig(std::string url = kConfigUrl);
  ~RemoteConfig() override;
  RemoteConfig(const RemoteConfig&) = delete;
  RemoteConfig& operator=(const RemoteConfig&) = delete;

  // Creates the worker thread; |storage| (may be null) keeps the cache.
  void Init(SecureStorage* storage) override;
  // Where the networks a fetch may leave by come from.
  void SetNetworkManager(RequestNetworkSource* networks);
  void SetDefaults(const Json::Value& defaults, bool use_cache) override;
  void SetEnabled(bool enabled) override;
  void Fetch(bool force) override;
  void Activate() override;
  Json::Value GetValue(const std::string& key) override;
  // Drops what is queued, cancels a running fetch and stops the worker; no
  // retry or refresh runs afterwards.
  void Stop() override;
  void OnMessage(rtc::Message* msg) override;

  // Main thread.
  bool IsFetching() const { return fetching_; }
  uint32_t attempts() const { return attempts_; }

 private:
  void RunFetch(std::vector<RequestNetwork> networks);
  void HandleFetched(Json::Value document);
  void HandleFailed();

  const std::string url_;
  rtc::ThreadChecker main_checker_;
  rtc::Thread* main_thread_ = nullptr;
  std::unique_ptr<rtc::Thread> worker_;
  SecureStorage* storage_ = nullptr;
  RequestNetworkSource* networks_ = nullptr;
  bool fetching_ = false;
  // Monotonic ms (32-bit, wrapping) of the last completed fetch; 0: never.
  uint32_t last_fetch_ms_ = 0;
  uint32_t refresh_period_ms_ = kRefreshPeriodMs;
  uint32_t attempts_ = 0;
  bool enabled_ = true;

  rtc::RecursiveCriticalSection lock_;
  Json::Value active_;
  Json::Value fetched_;
  Json::Value defaults_;
  URLFetcher* running_fetcher_ = nullptr;
  // Set by Stop: a fetch task that has not started yet does nothing, and
  // no fetch starts until Init.
  bool stopping_ = false;
};

}  // namespace kelvaron

#endif  // APP_SERVICEAPI_REMOTECONFIG_H_

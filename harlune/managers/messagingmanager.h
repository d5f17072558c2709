#ifndef HARLUNE_MANAGERS_MESSAGINGMANAGER_H_
#define HARLUNE_MANAGERS_MESSAGINGMANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harlune/managers/commandrunner.h"
#include "harlune/managers/pagemessagehandler.h"
#include "harlune/threadedmessagehandler.h"
#include "harlune/uisdk.h"
#include "rtc/thread.h"
#include "sdk/kelvaron_sdk.h"

// The product's in-app messages: fetched over HTTPS from the messaging
// server the service names, those meant as local notifications shown once
// each (ever, per settings file), those dated ahead shown when their time
// comes, and the whole list handed to the page as news.
//
// Threads: fetching, evaluating and the scheduled check run on the worker
// thread through the proxy (messages 1 and 2); the SDK's callbacks on its
// connection thread. |mutex_| (recursive) guards the members below it.
class MessagingManager : public MessageTarget {
 public:
  enum MessageId : uint32_t { MSG_PULL_MESSAGES = 1, MSG_CHECK_SCHEDULED = 2 };

  static constexpr int kFirstFetchDelayMs = 15000;
  static constexpr int kFetchIntervalMs = 43200000;         // 12 hours
  static constexpr int kTestSuiteFetchIntervalMs = 900000;  // 15 minutes
  static constexpr int kRetryDelayMs = 3600000;             // 1 hour
  static constexpr int kTestSuiteRetryDelayMs = 60000;      // 1 minute
  static constexpr int kScheduledCheckIntervalMs = 300000;  // 5 minutes
  static constexpr long kRequestTimeoutSeconds = 20;
  // More than any message list; a larger answer is cut off and refused.
  static constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

  struct Options {
    // Holds "cacert.pem", the certificates the messaging server is checked
    // against.
    std::string installDir;
    // Opens outside links in the browser.
    std::shared_ptr<CommandRunner> runner;
    // Wall-clock seconds since the epoch (UTC); the system's when empty.
    std::function<time_t()> now;
  };

  // Posts the start-up task (stored data, subscriptions) to |worker|.
  // |sdk| must outlive this object.
  MessagingManager(KelvaronSDK_Handle sdk, std::shared_ptr<rtc::Thread> worker, Options options);
  ~MessagingManager() override;
  MessagingManager(const MessagingManager&) = delete;
  MessagingManager& operator=(const MessagingManager&) = delete;

  void setUiMessageSender(UiMessageSender sender);
  void OnMessage(rtc::Message* msg) override;

  // The callbacks' work, public for tests.
  void onLocalVendorSettings(const KelvaronSDK_VendorSettingsResult& result);
  void onRemoteVendorSettings(const KelvaronSDK_VendorSettingsResult& result);
  void onRequestPostData(const KelvaronSDK_RawMessageResult& result);
  void onState(const KelvaronSDK_StateResult& result);

  // 1 when |date| ("%Y-%m-%dT%H:%M:%S", UTC) lies after |now| moved by
  // |days|, -1 before, 0 the same or when |date| does not parse.
  static int compareWithNow(const std::string& date, int days, time_t now);
  // |link| with the tracking parameters for a message of |content_tag|.
  static std::string addUtmParameters(const std::string& link, const std::string& content_tag,
                                      const Json::Value& request_post_data);

 private:
  void loadAndSubscribe();
  // The server's list; an empty list when nothing can be asked, null when
  // the fetch failed. Schedules the next fetch.
  Json::Value pullMessages();
  void evaluate(const Json::Value& list);
  void checkScheduled();
  bool showMessage(const Json::Value& element);
  bool isExpired(const Json::Value& element);
  bool hasStarted(const Json::Value& element);
  bool allowAndMarkShown(const Json::Value& element);
  bool scheduleMessage(const Json::Value& element);
  void armScheduledCheck();
  void saveConfig();
  // Fetches again after |delay_ms| (a queued fetch is replaced).
  void schedulePull(int delay_ms);
  time_t now() const;

  KelvaronSDK_Handle const sdk_;
  const std::shared_ptr<rtc::Thread> worker_;
  const Options options_;
  const std::shared_ptr<UiMessageSlot> sender_ = std::make_shared<UiMessageSlot>();
  std::recursive_mutex mutex_;
  bool showMarketingNotifications_ = true;
  bool showKelvaronLiveNotifications_ = true;
  bool shouldPullNewsEvents_ = false;
  bool useTestSuite_ = false;
  std::string messagingServer_;
  Json::Value weeklyStreamingStats_;
  Json::Value requestPostData_;
  std::string currentUser_;
  std::vector<int64_t> pendingMessageIds_;
  int32_t sessionState_ = 0;
  // Written by the start-up task on the worker thread, read by the
  // destructor after that task is over.
  std::vector<uint64_t> listeners_;
  bool stopped_ = false;
  std::unique_ptr<ThreadedMessageHandlerProxy> proxy_;
};

#endif  // HARLUNE_MANAGERS_MESSAGINGMANAGER_H_

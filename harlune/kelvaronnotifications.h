#ifndef HARLUNE_KELVARONNOTIFICATIONS_H_
#define HARLUNE_KELVARONNOTIFICATIONS_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harlune/threadedmessagehandler.h"
#include "harlune/uisdk.h"
#include "rtc/thread.h"
#include "sdk/kelvaron_sdk.h"

// Turns the service's reports into desktop notifications: the tunnel
// connected or disconnected (each 2000 ms after the state has settled), a
// stream started or ended (5000 ms after), a system-health hint while
// streaming, and a satellite dish's alert; each kind only while the local
// vendor settings allow it. It also keeps the UI's language in step with
// the service's.
//
// Threads: the SDK's callbacks run on its connection thread and take
// |mutex_| (recursive) for every member; the notifications are built on the
// worker thread through the proxy, touching no member.
class KelvaronNotifications : public MessageTarget {
 public:
  enum MessageId : uint32_t {
    MSG_SHOW_CONNECTED = 1,
    MSG_SHOW_DISCONNECTED = 2,
    MSG_SHOW_STREAM_START = 3,
    MSG_SHOW_STREAM_END = 4,
    MSG_SHOW_HINT_CPU = 5,
    MSG_SHOW_HINT_MEMORY = 6,
    MSG_SHOW_HINT_LOSS = 7,
    MSG_SHOW_HINT_LATENCY = 8,
    MSG_SHOW_DISH_ERROR = 9,
    MSG_HIDE_DISH_ERROR = 10,
  };
  static constexpr int kConnectNotificationDelayMs = 2000;
  static constexpr int kStreamNotificationDelayMs = 5000;

  // |sdk| must outlive this object.
  KelvaronNotifications(KelvaronSDK_Handle sdk, std::shared_ptr<rtc::Thread> worker);
  ~KelvaronNotifications() override;
  KelvaronNotifications(const KelvaronNotifications&) = delete;
  KelvaronNotifications& operator=(const KelvaronNotifications&) = delete;

  void OnMessage(rtc::Message* msg) override;

  // The callbacks' work, public for tests.
  void onVendorSettings(const KelvaronSDK_VendorSettingsResult& result);
  void onConnectionSettings(const KelvaronSDK_SettingsResult& result);
  void onState(const KelvaronSDK_StateResult& result);
  void onStreamingStats(const KelvaronSDK_StreamingStatsResult& result);
  void onNetworks(const KelvaronSDK_AdaptersResult& result);
  // The adapters' provider names and statistics documents, in order.
  void onNetworkAlerts(const std::vector<std::pair<std::string, Json::Value>>& adapters);

 private:
  void subscribe();
  void clearConnectMessages();

  KelvaronSDK_Handle const sdk_;
  const std::shared_ptr<rtc::Thread> worker_;
  std::recursive_mutex mutex_;
  bool connectAlerts_ = true;
  bool streamsaveAlerts_ = true;
  bool starlinkAlerts_ = true;
  int32_t lastState_ = KelvaronSDK_LOGGED_OUT;
  int32_t streamCount_ = 0;
  std::string lastStreamName_;
  // Processor, memory, loss, latency: given in this streaming period.
  bool hintShown_[4] = {false, false, false, false};
  bool dishAlertShown_ = false;
  // Written by the subscription task on the worker thread, read by the
  // destructor after that task is over.
  std::vector<uint64_t> listeners_;
  bool stopped_ = false;
  std::unique_ptr<ThreadedMessageHandlerProxy> proxy_;
};

#endif  // HARLUNE_KELVARONNOTIFICATIONS_H_

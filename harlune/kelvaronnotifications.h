#ifndef HARLUNE_KELVARONNOTIFICATIONS_H_
#define HARLUNE_KELVARONNOTIFICATIONS_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "harlune/threadedmessagehandler.h"
#include "harlune/uisdk.h"
#include "rtc/thread.h"
#include "sdk/kelvaron_sdk.h"

// Turns the service's reports into desktop notifications: the tunnel
// connected or disconnected, each 2000 ms after the state has settled and
// only while the local vendor setting "connect_alerts" allows it.
//
// Threads: the SDK's callbacks run on its connection thread and take
// |mutex_| (recursive) for every member; the notifications are built on the
// worker thread through the proxy, touching no member.
class KelvaronNotifications : public MessageTarget {
 public:
  enum MessageId : uint32_t {
    MSG_SHOW_CONNECTED = 1,
    MSG_SHOW_DISCONNECTED = 2,
  };
  static constexpr int kConnectNotificationDelayMs = 2000;

  // |sdk| must outlive this object.
  KelvaronNotifications(KelvaronSDK_Handle sdk, std::shared_ptr<rtc::Thread> worker);
  ~KelvaronNotifications() override;
  KelvaronNotifications(const KelvaronNotifications&) = delete;
  KelvaronNotifications& operator=(const KelvaronNotifications&) = delete;

  void OnMessage(rtc::Message* msg) override;

  // The callbacks' work, public for tests.
  void onVendorSettings(const KelvaronSDK_VendorSettingsResult& result);
  void onState(const KelvaronSDK_StateResult& result);

 private:
  void subscribe();

  KelvaronSDK_Handle const sdk_;
  const std::shared_ptr<rtc::Thread> worker_;
  std::recursive_mutex mutex_;
  bool connectAlerts_ = true;
  int32_t lastState_ = KelvaronSDK_LOGGED_OUT;
  // Written by the subscription task on the worker thread, read by the
  // destructor after that task is over.
  uint64_t vendorListener_ = 0;
  uint64_t stateListener_ = 0;
  bool stopped_ = false;
  std::unique_ptr<ThreadedMessageHandlerProxy> proxy_;
};

#endif  // HARLUNE_KELVARONNOTIFICATIONS_H_

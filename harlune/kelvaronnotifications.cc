#include "harlune/kelvaronnotifications.h"

#include <json/value.h>
#include <json/writer.h>

#include "app/settings/messagekeytemplates.h"
#include "harlune/notification/notificationmanager.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace {

constexpr char kConnectAlerts[] = "connect_alerts";
constexpr char kConnectNotificationId[] = "ui_connect";

// A template with its (empty) arguments, as every native text is looked up.
std::string Localized(const std::string& key) {
  return kelvaron::localizeString("{{" + key + "}}|" + Json::StyledWriter().write(Json::Value()));
}

bool OnVendorSettingsCallback(KelvaronSDK_VendorSettingsResult result, void* context) {
  if (!result.result.error) static_cast<KelvaronNotifications*>(context)->onVendorSettings(result);
  return true;
}

bool OnStateCallback(KelvaronSDK_StateResult result, void* context) {
  if (!result.result.error) static_cast<KelvaronNotifications*>(context)->onState(result);
  return true;
}

}  // namespace

KelvaronNotifications::KelvaronNotifications(KelvaronSDK_Handle sdk, std::shared_ptr<rtc::Thread> worker)
    : sdk_(sdk), worker_(worker) {
  proxy_ = std::make_unique<ThreadedMessageHandlerProxy>(this, worker);
  worker->PostTask([this] { subscribe(); }, rtc::Location("KelvaronNotifications", __FILE__, __LINE__));
}

KelvaronNotifications::~KelvaronNotifications() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopped_ = true;
  }
  // The subscription task, when still queued or running, is over after
  // this (a stopped worker runs nothing more).
  worker_->BlockingCall([] {}, rtc::Location("~KelvaronNotifications", __FILE__, __LINE__));
  // Outside our lock: the SDK's callbacks hold its listener lock while
  // they wait for ours. Once removed, no callback can reach us.
  if (vendorListener_) KelvaronSDK_removeListener(sdk_, vendorListener_);
  if (stateListener_) KelvaronSDK_removeListener(sdk_, stateListener_);
  // The proxy drops what is still queued.
  proxy_.reset();
}

void KelvaronNotifications::subscribe() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_) return;
  }
  // Not under our lock, for the same reason as in the destructor.
  const KelvaronSDK_VendorSettingsResult vendor =
      KelvaronSDK_getLocalVendorSettings(sdk_, &OnVendorSettingsCallback, this);
  if (!vendor.result.error) vendorListener_ = vendor.result.listenerId;
  const KelvaronSDK_StateResult state = KelvaronSDK_getState(sdk_, &OnStateCallback, this);
  if (!state.result.error) stateListener_ = state.result.listenerId;
}

void KelvaronNotifications::onVendorSettings(const KelvaronSDK_VendorSettingsResult& result) {
  Json::Value settings;
  if (!rtc::ParseJson(result.settings, &settings) || !settings.isObject()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rtc::GetBoolFromJsonObject(settings, kConnectAlerts, &connectAlerts_);
}

void KelvaronNotifications::onState(const KelvaronSDK_StateResult& result) {
  const int32_t state = result.state;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state == lastState_) return;
  uint32_t message = 0;
  if (state == KelvaronSDK_LOGGED_OUT || state == KelvaronSDK_LOGGED_IN) {
    if (lastState_ == KelvaronSDK_CONNECTED || lastState_ == KelvaronSDK_OVERLIMIT) message = MSG_SHOW_DISCONNECTED;
  } else if (state == KelvaronSDK_CONNECTED) {
    if (lastState_ == KelvaronSDK_LOGGED_IN) message = MSG_SHOW_CONNECTED;
  } else {
    // A state on the way: a notification still waiting is out of date.
    proxy_->Clear(MSG_SHOW_DISCONNECTED);
    proxy_->Clear(MSG_SHOW_CONNECTED);
    return;
  }
  if (message) {
    proxy_->Clear(MSG_SHOW_DISCONNECTED);
    proxy_->Clear(MSG_SHOW_CONNECTED);
    if (connectAlerts_) proxy_->PostDelayed(kConnectNotificationDelayMs, message);
  }
  lastState_ = state;
}

void KelvaronNotifications::OnMessage(rtc::Message* msg) {
  const char* title;
  const char* caption;
  switch (msg->message_id) {
    case MSG_SHOW_CONNECTED:
      title = "HARLUNE.NOTIFICATIONS.CONNECT.TITLE";
      caption = "HARLUNE.NOTIFICATIONS.CONNECT.CAPTION";
      break;
    case MSG_SHOW_DISCONNECTED:
      title = "HARLUNE.NOTIFICATIONS.DISCONNECT.TITLE";
      caption = "HARLUNE.NOTIFICATIONS.DISCONNECT.CAPTION";
      break;
    default:
      return;
  }
  auto notification = std::make_shared<Notification>(kConnectNotificationId);
  notification->title = Localized(title);
  notification->caption = Localized(caption);
  notification->replaceCurrent = true;
  NotificationManager::getInstance()->show(notification);
}

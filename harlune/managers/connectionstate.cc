#include "harlune/managers/connectionstate.h"

#include <atomic>

#include <json/value.h>

#include "harlune/uisettings.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace {

// Whether this process has decided its start-up connect.
std::atomic<bool> startupConnectDone{false};

template <typename Record>
void LogFailure(const char* what, const Record& record) {
  if (record.result.error) {
    RTC_LOG(LS_ERROR) << what << record.result.errorCode << " : " << record.result.errorMessage;
  }
}

bool OnConnectDone(KelvaronSDK_ConnectResult result, void*) {
  LogFailure("failed to connect : ", result);
  return false;
}

bool OnDisconnectDone(KelvaronSDK_StateResult result, void*) {
  LogFailure("failed to disconnect : ", result);
  return false;
}

bool OnStartupConnectDone(KelvaronSDK_ConnectResult result, void*) {
  LogFailure("failed to auto connect at startup : ", result);
  return false;
}

bool EndAtFirstReport(KelvaronSDK_StateResult, void*) { return false; }

// The subscriptions' callbacks: records with an error are dropped, and
// every one keeps listening.
template <typename Owner, typename Record, void (Owner::*Method)(const Record&)>
bool Forward(Record record, void* context) {
  if (!record.result.error) (static_cast<Owner*>(context)->*Method)(record);
  return true;
}

template <typename Owner, typename Record, void (Owner::*Method)(const Record&)>
bool ForwardReference(Record& record, void* context) {
  if (!record.result.error) (static_cast<Owner*>(context)->*Method)(record);
  return true;
}

uint64_t ListenerOf(const KelvaronSDK_Result& result) { return result.error ? 0 : result.listenerId; }

}  // namespace

StateManager::StateManager(KelvaronSDK_Handle sdk, std::shared_ptr<SessionControl> session,
                           std::weak_ptr<TrayIconView> tray, std::string install_dir)
    : sdk_(sdk), session_(std::move(session)), tray_(std::move(tray)), installDir_(std::move(install_dir)) {
  // Not under |mutex_|: the SDK's callbacks hold its listener lock while
  // they wait for ours, and subscribing takes the listener lock.
  listeners_[0] = ListenerOf(
      KelvaronSDK_getState(sdk_, &Forward<StateManager, KelvaronSDK_StateResult, &StateManager::onState>, this).result);
  listeners_[1] = ListenerOf(
      KelvaronSDK_getPrivacySettings(
          sdk_, &Forward<StateManager, KelvaronSDK_PrivacySettingsResult, &StateManager::onPrivacySettings>, this)
          .result);
  listeners_[2] =
      ListenerOf(KelvaronSDK_getConnectedServer(
                     sdk_, &Forward<StateManager, KelvaronSDK_ConnectResult, &StateManager::onConnectedServer>, this)
                     .result);
  listeners_[3] = ListenerOf(
      KelvaronSDK_getLocalVendorSettings(
          sdk_, &Forward<StateManager, KelvaronSDK_VendorSettingsResult, &StateManager::onLocalVendorSettings>, this)
          .result);
}

StateManager::~StateManager() {
  // Outside |mutex_| for the reason above; once removed, no callback can
  // reach this object.
  for (uint64_t id : listeners_) {
    if (id) KelvaronSDK_removeListener(sdk_, id);
  }
}

void StateManager::setStateCallback(StateCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stateCallback_ = std::move(callback);
}

void StateManager::setThemeCallback(ThemeCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  themeCallback_ = std::move(callback);
}

void StateManager::requestState() { KelvaronSDK_getState(sdk_, &EndAtFirstReport, nullptr); }

void StateManager::connect() {
  RTC_LOG(LS_INFO) << "connecting...";
  session_->connect(&OnConnectDone);
}

void StateManager::disconnect() {
  RTC_LOG(LS_INFO) << "disconnecting...";
  session_->disconnect(&OnDisconnectDone);
}

std::string StateManager::trayImage(const std::string& install_dir, int32_t state, bool kill_switch) {
  const char* name;
  if (state == KelvaronSDK_DISCONNECTING || state == KelvaronSDK_CONNECTED) {
    name = "/img/icon-enabled.png";
  } else if (state == KelvaronSDK_OVERLIMIT || kill_switch) {
    name = "/img/icon-killswitch.png";
  } else {
    name = "/img/icon-disabled.png";
  }
  return install_dir + name;
}

void StateManager::updateTrayIcon() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::shared_ptr<TrayIconView> tray = tray_.lock();
  if (!tray || state_ < 0 || state_ > 8) return;
  tray->setIcon(trayImage(installDir_, state_, killSwitch_));
}

void StateManager::onState(const KelvaronSDK_StateResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  state_ = result.state;
  updateTrayIcon();
  if (stateCallback_) stateCallback_(state_, lastServer_);
}

void StateManager::onPrivacySettings(const KelvaronSDK_PrivacySettingsResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  killSwitch_ = result.killswitch;
  updateTrayIcon();
}

void StateManager::onConnectedServer(const KelvaronSDK_ConnectResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lastServer_ = result.server;
  if (stateCallback_) stateCallback_(state_, lastServer_);
}

void StateManager::onLocalVendorSettings(const KelvaronSDK_VendorSettingsResult& result) {
  Json::Value settings;
  int32_t theme = 0;
  if (!rtc::ParseJson(result.settings, &settings) || !settings.isObject() ||
      !rtc::GetIntFromJsonObject(settings, "theme", &theme)) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  setTheme(theme);
  if (themeCallback_) themeCallback_(theme);
}

StartupConnectionManager::StartupConnectionManager(KelvaronSDK_Handle sdk, std::shared_ptr<SessionControl> session)
    : sdk_(sdk), session_(std::move(session)) {
  listeners_[0] = ListenerOf(
      KelvaronSDK_listenForRawMessage(sdk_, "report_connection_settings",
                                      &ForwardReference<StartupConnectionManager, KelvaronSDK_RawMessageResult,
                                                        &StartupConnectionManager::onConnectionSettingsText>,
                                      this)
          .result);
  listeners_[1] = ListenerOf(
      KelvaronSDK_getSettings(
          sdk_, &Forward<StartupConnectionManager, KelvaronSDK_SettingsResult, &StartupConnectionManager::onSettings>,
          this)
          .result);
}

StartupConnectionManager::~StartupConnectionManager() {
  for (uint64_t id : listeners_) {
    if (id) KelvaronSDK_removeListener(sdk_, id);
  }
  if (disconnectOnExit()) session_->disconnectAndWait();
}

void StartupConnectionManager::setCallback(std::function<void(bool)> callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  callback_ = std::move(callback);
}

bool StartupConnectionManager::disconnectOnExit() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return disconnectOnExit_;
}

void StartupConnectionManager::resetStartupConnectDoneForTesting() { startupConnectDone = false; }

void StartupConnectionManager::onConnectionSettingsText(const KelvaronSDK_RawMessageResult& result) {
  Json::Value message;
  if (!rtc::ParseJson(result.message, &message) || !message.isArray()) {
    RTC_LOG(LS_ERROR) << "could not parse connection settings";
    return;
  }
  const Json::Value payload = message.size() > 1 ? message[1u] : Json::Value();
  const Json::Value& value = rtc::JsonMember(payload, "disconnect_on_exit");
  if (!value.isBool()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (value.asBool() == disconnectOnExit_) return;
  disconnectOnExit_ = value.asBool();
  if (callback_) callback_(disconnectOnExit_);
}

void StartupConnectionManager::onSettings(const KelvaronSDK_SettingsResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  startupConnect_ = result.startupConnect;
  // Only the first report after start decides.
  if (startupConnectDone.exchange(true)) return;
  if (startupConnect_) session_->connect(&OnStartupConnectDone);
}

#ifndef HARLUNE_MANAGERS_CONNECTIONSTATE_H_
#define HARLUNE_MANAGERS_CONNECTIONSTATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "harlune/managers/sessioncontrol.h"
#include "harlune/managers/traymenu.h"
#include "harlune/uisdk.h"
#include "sdk/kelvaron_sdk.h"

// Follows the service's session state, connected server, kill switch and
// theme for the tray and the window: sets the tray icon's image, feeds the
// tray's state callback and the window's theme, and performs the tray's
// connect and disconnect.
//
// Threads: the SDK's callbacks run on its connection thread and take
// |mutex_| (recursive), under which the tray image and the state callback
// run; connect and disconnect on the UI thread only start calls.
class StateManager {
 public:
  using StateCallback = std::function<void(int32_t state, const KelvaronSDK_Server& server)>;
  using ThemeCallback = std::function<void(int theme)>;

  // Subscribes at once. |sdk| and |session| must outlive this object;
  // |install_dir| holds the tray images ("img/...").
  StateManager(KelvaronSDK_Handle sdk, std::shared_ptr<SessionControl> session, std::weak_ptr<TrayIconView> tray,
               std::string install_dir);
  ~StateManager();
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  void setStateCallback(StateCallback callback);
  void setThemeCallback(ThemeCallback callback);
  // Asks the service for its state once more, so that a report that came
  // before the state callback was set is followed by one that finds it.
  void requestState();
  void connect();
  void disconnect();

  // The image the tray shows in |state|.
  static std::string trayImage(const std::string& install_dir, int32_t state, bool kill_switch);

  // The subscriptions' work, public for tests.
  void onState(const KelvaronSDK_StateResult& result);
  void onPrivacySettings(const KelvaronSDK_PrivacySettingsResult& result);
  void onConnectedServer(const KelvaronSDK_ConnectResult& result);
  void onLocalVendorSettings(const KelvaronSDK_VendorSettingsResult& result);

 private:
  void updateTrayIcon();

  KelvaronSDK_Handle const sdk_;
  const std::shared_ptr<SessionControl> session_;
  const std::weak_ptr<TrayIconView> tray_;
  const std::string installDir_;
  std::recursive_mutex mutex_;
  StateCallback stateCallback_;
  ThemeCallback themeCallback_;
  KelvaronSDK_Server lastServer_{};
  int32_t state_ = 8;
  bool killSwitch_ = false;
  // Set before the SDK can call back and read only by the destructor.
  uint64_t listeners_[4] = {0, 0, 0, 0};
};

// Connects the service once when the program starts, when the service's
// settings ask for it, and disconnects it when the program ends, when its
// disconnect_on_exit asks for that.
//
// Threads: the callbacks on the SDK's connection thread under |mutex_|
// (recursive); the destructor (with its waiting disconnect) on the UI thread.
class StartupConnectionManager {
 public:
  // Subscribes at once; |sdk| and |session| must outlive this object.
  StartupConnectionManager(KelvaronSDK_Handle sdk, std::shared_ptr<SessionControl> session);
  ~StartupConnectionManager();
  StartupConnectionManager(const StartupConnectionManager&) = delete;
  StartupConnectionManager& operator=(const StartupConnectionManager&) = delete;

  // Told each time the service's disconnect_on_exit changes.
  void setCallback(std::function<void(bool)> callback);
  bool disconnectOnExit();

  // The start-up connect is decided once per process; tests start over.
  static void resetStartupConnectDoneForTesting();

  // The subscriptions' work, public for tests.
  void onConnectionSettingsText(const KelvaronSDK_RawMessageResult& result);
  void onSettings(const KelvaronSDK_SettingsResult& result);

 private:
  KelvaronSDK_Handle const sdk_;
  const std::shared_ptr<SessionControl> session_;
  std::recursive_mutex mutex_;
  bool startupConnect_ = false;
  bool disconnectOnExit_ = false;
  std::function<void(bool)> callback_;
  uint64_t listeners_[2] = {0, 0};
};

#endif  // HARLUNE_MANAGERS_CONNECTIONSTATE_H_

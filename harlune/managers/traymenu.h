#ifndef HARLUNE_MANAGERS_TRAYMENU_H_
#define HARLUNE_MANAGERS_TRAYMENU_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/kelvaron_sdk.h"

// One entry of the tray menu. Its visibility is written on the SDK's
// connection thread and read when the menu is next built on the UI thread.
class TrayMenuItem {
 public:
  TrayMenuItem(std::string text, std::function<void()> action, int group, std::string iconFile, bool visible)
      : text(std::move(text)),
        action(std::move(action)),
        group(group),
        iconFile(std::move(iconFile)),
        visible_(visible) {}
  virtual ~TrayMenuItem() = default;

  virtual void setVisible(bool visible) { visible_ = visible; }
  bool isVisible() const { return visible_; }
  // The provider's text when one is set, else the stored one.
  std::string getText() const { return textProvider ? textProvider() : text; }

  std::string text;
  std::function<std::string()> textProvider;
  std::function<void()> action;
  int group;
  // File name only; the view finds it in its light or dark image folder.
  std::string iconFile;

 private:
  std::atomic<bool> visible_;
};

// What the tray icon shows, as the model tells it. Implemented by the tray
// view; |setTooltip| and |setIcon| are called on the SDK's connection
// thread, so the view hands the change to its own thread.
class TrayIconView {
 public:
  virtual ~TrayIconView() = default;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void setIcon(const std::string& path) = 0;
  // The entries' visibility changed; a view that builds its menu each
  // time it opens has nothing to do.
  virtual void refresh() = 0;
};

// What the entries do, installed by start-up (it owns the components and
// their lock). An empty function makes the entry do nothing.
struct TrayActions {
  std::function<void()> show;
  std::function<void()> connect;
  std::function<void()> disconnect;
  std::function<void()> generateLogs;
  std::function<void()> exitStopService;
  std::function<void()> exit;
};

// A built menu line: an entry's index in entries(), or a separator (-1).
struct TrayMenuLine {
  int entry;
  std::string text;
  std::string iconFile;
};

// The tray menu's entries and the tray's state: which entries show in
// which session state, the EXIT entry's text, and the tooltip.
//
// Thread: |trayStateCallback| on the SDK's connection thread, the rest on
// the UI thread; |stateMutex_| (the tray state lock) guards the remembered
// state, the disconnect-on-exit flag and the current tooltip.
class TrayMenuModel {
 public:
  enum Entry { SHOW = 0, CONNECT, DISCONNECT, GENLOGS, EXITSTOPSERVICE, EXIT, kEntryCount };

  // The entries in menu order, texts translated now (EXIT's each time it
  // is read). |view| may be empty.
  TrayMenuModel(const TrayActions& actions, std::weak_ptr<TrayIconView> view);
  TrayMenuModel(const TrayMenuModel&) = delete;
  TrayMenuModel& operator=(const TrayMenuModel&) = delete;

  const std::vector<std::shared_ptr<TrayMenuItem>>& entries() const { return entries_; }
  std::shared_ptr<TrayMenuItem> entry(Entry which) const { return entries_[which]; }

  // The menu as it opens now: visible entries in order with a separator
  // between visible neighbours of different groups.
  std::vector<TrayMenuLine> buildMenu() const;
  // Runs the action of the entry at |index| of entries(); an index out of
  // range does nothing.
  void choose(size_t index) const;

  // The connection-state component's state callback.
  void trayStateCallback(int32_t state, const KelvaronSDK_Server& server);
  // The service's disconnect_on_exit, from the start-up connection.
  void setDisconnectOnExit(bool disconnect);
  std::string exitItemText();
  int32_t lastSessionState();

  // "Kelvaron " and the state's name in words; when connected, a line
  // break and the server's display name.
  static std::string tooltipFor(int32_t state, const KelvaronSDK_Server& server);
  // "LOGGED_OUT" -> "Logged Out".
  static std::string titleCaseWords(const std::string& name);

 private:
  std::vector<std::shared_ptr<TrayMenuItem>> entries_;
  std::weak_ptr<TrayIconView> view_;
  std::recursive_mutex stateMutex_;
  // No report yet: neither connected nor over the limit.
  int32_t lastSessionState_ = -1;
  bool disconnectOnExit_ = false;
  std::string tooltip_;
};

class CommandRunner;

// The EXITSTOPSERVICE entry's work: the shutdown tool of |install_dir|
// stops the service (started, not waited for; refused while it still
// runs), the UI settings remember that the service was stopped, then
// |exit| runs.
void exitAndStopService(CommandRunner* runner, const std::string& install_dir, const std::function<void()>& exit);

#endif  // HARLUNE_MANAGERS_TRAYMENU_H_

#include "harlune/managers/traymenu.h"

#include <cctype>

#include "app/settings/messagekeytemplates.h"
#include "harlune/managers/commandrunner.h"
#include "harlune/threadedmessagehandler.h"
#include "harlune/uisettings.h"
#include "rtc/logging.h"

namespace {

std::shared_ptr<TrayMenuItem> Item(const char* key, const std::function<void()>& action, int group, const char* icon,
                                   bool visible) {
  return std::make_shared<TrayMenuItem>(kelvaron::localizeString(key), action, group, icon, visible);
}

}  // namespace

TrayMenuModel::TrayMenuModel(const TrayActions& actions, std::weak_ptr<TrayIconView> view) : view_(std::move(view)) {
  entries_.push_back(Item("{{HARLUNE.TRAY.SHOW}}", actions.show, 0, "show.png", true));
  entries_.push_back(Item("{{HARLUNE.TRAY.CONNECT}}", actions.connect, 1, "connect.png", false));
  entries_.push_back(Item("{{HARLUNE.TRAY.DISCONNECT}}", actions.disconnect, 1, "disconnect.png", false));
  entries_.push_back(Item("{{HARLUNE.TRAY.GENLOGS}}", actions.generateLogs, 1, "logs.png", true));
  entries_.push_back(Item("{{HARLUNE.TRAY.EXITSTOPSERVICE}}", actions.exitStopService, 2, "exit_stop.png", true));
  auto exit = std::make_shared<TrayMenuItem>(std::string(), actions.exit, 2, "disconnect_exit.png", true);
  exit->textProvider = [this] { return exitItemText(); };
  entries_.push_back(exit);
}

std::vector<TrayMenuLine> TrayMenuModel::buildMenu() const {
  std::vector<TrayMenuLine> lines;
  const TrayMenuItem* previous = nullptr;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const TrayMenuItem& item = *entries_[i];
    if (!item.isVisible()) continue;
    if (previous && previous->group != item.group) lines.push_back({-1, std::string(), std::string()});
    lines.push_back({static_cast<int>(i), item.getText(), item.iconFile});
    previous = &item;
  }
  return lines;
}

void TrayMenuModel::choose(size_t index) const {
  if (index >= entries_.size()) return;
  if (entries_[index]->action) entries_[index]->action();
}

void TrayMenuModel::trayStateCallback(int32_t state, const KelvaronSDK_Server& server) {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  lastSessionState_ = state;
  // Which of CONNECT and DISCONNECT each state offers.
  static const bool kConnect[] = {false, false, true, false, false, false, false, false, false};
  static const bool kDisconnect[] = {false, false, false, true, true, false, true, true, true};
  if (state >= 0 && state <= 8) {
    entries_[CONNECT]->setVisible(kConnect[state]);
    entries_[DISCONNECT]->setVisible(kDisconnect[state]);
  }
  std::shared_ptr<TrayIconView> view = view_.lock();
  if (view) view->refresh();
  const std::string tooltip = tooltipFor(state, server);
  // An unchanged text is not sent again.
  if (tooltip == tooltip_) return;
  tooltip_ = tooltip;
  if (view) view->setTooltip(tooltip);
}

void TrayMenuModel::setDisconnectOnExit(bool disconnect) {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  disconnectOnExit_ = disconnect;
}

int32_t TrayMenuModel::lastSessionState() {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  return lastSessionState_;
}

std::string TrayMenuModel::exitItemText() {
  const char* key;
  {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (lastSessionState_ != KelvaronSDK_CONNECTED && lastSessionState_ != KelvaronSDK_OVERLIMIT) {
      key = "{{HARLUNE.TRAY.EXIT}}";
    } else if (disconnectOnExit_) {
      key = "{{HARLUNE.TRAY.DISCONNECTANDEXIT}}";
    } else {
      key = "{{HARLUNE.TRAY.EXITANDSTAYCONNECTED}}";
    }
  }
  return kelvaron::localizeString(key);
}

std::string TrayMenuModel::titleCaseWords(const std::string& name) {
  std::string words;
  bool first = true;
  for (char c : name) {
    if (c == '_') {
      words.push_back(' ');
      first = true;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    words.push_back(static_cast<char>(first ? std::toupper(u) : std::tolower(u)));
    first = false;
  }
  return words;
}

std::string TrayMenuModel::tooltipFor(int32_t state, const KelvaronSDK_Server& server) {
  std::string text = "Kelvaron " + titleCaseWords(KelvaronSDK_stateName(state));
  if (state == KelvaronSDK_CONNECTED) text += std::string("\r\n") + KelvaronSDK_serverDisplayName(server);
  return text;
}

void exitAndStopService(CommandRunner* runner, const std::string& install_dir, const std::function<void()>& exit) {
  const std::string shutdown = toolPath(install_dir, "KelvaronShutdown");
  if (shutdown.empty()) {
    RTC_LOG(LS_ERROR) << "no installation folder: the service is left running";
  } else {
    runner->run({shutdown, "-noall", "-noui"}, kSingleInstance);
  }
  setDidStopService(true);
  if (exit) exit();
}

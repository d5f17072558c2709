#ifndef HARLUNE_TRAY_APPINDICATORTRAY_H_
#define HARLUNE_TRAY_APPINDICATORTRAY_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "harlune/managers/traymenu.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

// The tray icon on the desktop's status-notifier tray (an application
// indicator): the icon, a title standing in for the tooltip, and the menu
// of the tray model's visible entries, rebuilt on the UI thread whenever
// the model's entries change. Activating the icon (the tray's secondary
// click) runs the menu's first entry, which shows the window.
//
// Thread: the UI thread makes, rebuilds and removes it; setTooltip,
// setIcon and refresh may come from any thread and are handed to the UI
// thread. |mutex_| guards the texts they leave there.
class AppIndicatorTray : public TrayIconView, public std::enable_shared_from_this<AppIndicatorTray> {
 public:
  // The indicator's id on the bus.
  static constexpr char kId[] = "kelvaron-harlune";

  AppIndicatorTray(const std::string& tooltip, const std::string& icon_path);
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  // The model whose entries the menu shows; it must outlive the tray or be
  // set back to null first.
  void setModel(const TrayMenuModel* model);

  void setTooltip(const std::string& text) override;
  void setIcon(const std::string& path) override;
  void refresh() override;
  // Puts the icon back on the tray when it was removed.
  void ensureVisible();
  void removeIcon();

 private:
  // Runs |fn| on the UI thread while the tray lives.
  void post(std::function<void(AppIndicatorTray*)> fn);
  void rebuildMenu();

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  const TrayMenuModel* model_ = nullptr;
  std::mutex mutex_;
  std::string tooltip_;
  std::string iconPath_;
};

#endif  // HARLUNE_TRAY_APPINDICATORTRAY_H_

/*
 * Puts an icon and a GTK menu on the desktop's tray and keeps both in step with the texts and the
 * model. Setters store their value under mutex_ and post a task to the main loop, which reads the
 * stored value back and makes the GTK calls. Posted tasks and menu items hold weak references, so
 * the tray must be owned by a shared_ptr for them to work, and one that fires after its end does
 * nothing.
 */
#include "harlune/tray/appindicatortray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "rtc/logging.h"

namespace {

// Where a menu line points: the tray and the entry's index in the model.
struct ItemTarget {
  // Weak, because a strong reference would close a cycle: the tray owns the menu, whose item owns
  // this target.
  std::weak_ptr<AppIndicatorTray> tray;
  size_t index;
};

}  // namespace

AppIndicatorTray::AppIndicatorTray(const std::string& tooltip, const std::string& icon_path)
    : tooltip_(tooltip), iconPath_(icon_path) {
  indicator_ = app_indicator_new(kId, icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_full(indicator_, icon_path.c_str(), tooltip.c_str());
  app_indicator_set_title(indicator_, tooltip.c_str());
  menu_ = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it ours, which the unref in the
  // destructor balances.
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

AppIndicatorTray::~AppIndicatorTray() {
  removeIcon();
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (indicator_) g_object_unref(indicator_);
}

void AppIndicatorTray::setModel(const TrayMenuModel* model) {
  model_ = model;
  rebuildMenu();
}

void AppIndicatorTray::post(std::function<void(AppIndicatorTray*)> fn) {
  struct Work {
    std::weak_ptr<AppIndicatorTray> tray;
    std::function<void(AppIndicatorTray*)> fn;
  };
  // The destroy notify frees the Work whether the task ran or its source was removed first. The
  // locked pointer keeps the tray alive for the length of the call.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* work = static_cast<Work*>(data);
        if (auto tray = work->tray.lock()) work->fn(tray.get());
        return G_SOURCE_REMOVE;
      },
      new Work{weak_from_this(), std::move(fn)}, [](gpointer data) { delete static_cast<Work*>(data); });
}

void AppIndicatorTray::setTooltip(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unchanged text reaches the tray no more.
    if (text == tooltip_) return;
    tooltip_ = text;
  }
  // The task reads the text afresh instead of carrying it: after quick calls with "a" and "b",
  // both tasks may set "b", and no stale text can win.
  post([](AppIndicatorTray* tray) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(tray->mutex_);
      text = tray->tooltip_;
    }
    app_indicator_set_title(tray->indicator_, text.c_str());
  });
}

void AppIndicatorTray::setIcon(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    iconPath_ = path;
  }
  post([](AppIndicatorTray* tray) {
    // setIcon posts even for an unchanged path, so it also brings back an icon that removeIcon has
    // hidden.
    tray->ensureVisible();
    std::string path, tooltip;
    {
      std::lock_guard<std::mutex> lock(tray->mutex_);
      path = tray->iconPath_;
      tooltip = tray->tooltip_;
    }
    app_indicator_set_icon_full(tray->indicator_, path.c_str(), tooltip.c_str());
  });
}

void AppIndicatorTray::refresh() {
  post([](AppIndicatorTray* tray) { tray->rebuildMenu(); });
}

void AppIndicatorTray::ensureVisible() {
  if (app_indicator_get_status(indicator_) != APP_INDICATOR_STATUS_ACTIVE) {
    RTC_LOG(LS_INFO) << "not on screen, adding the tray icon again";
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
}

void AppIndicatorTray::removeIcon() {
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

void AppIndicatorTray::rebuildMenu() {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  // The list is GTK's copy of the children, so destroying them while walking it is allowed.
  // Without a model the menu then stays empty.
  for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  if (!model_) return;
  GtkWidget* first = nullptr;
  for (const TrayMenuLine& line : model_->buildMenu()) {
    // A negative entry means a separator. Others carry their model index, not their menu position:
    // entries 0, -1, 3 make the second item choose 3.
    if (line.entry < 0) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(line.text.c_str());
    // The item owns its ItemTarget, freed by the closure's notify when the item is destroyed.
    // model_ is read at the click, so a model set to null meanwhile is not called. A refresh asked
    // for during choose is posted, so it does not destroy the item inside its own signal.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* target = static_cast<ItemTarget*>(data);
          auto tray = target->tray.lock();
          if (tray && tray->model_) tray->model_->choose(target->index);
        }),
        new ItemTarget{weak_from_this(), static_cast<size_t>(line.entry)},
        [](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    // Stays null when there are no entries but separators, which leaves the secondary click
    // without a target.
    if (!first) first = item;
  }
  gtk_widget_show_all(menu_);
  // The secondary click acts as the first entry (show the window).
  app_indicator_set_secondary_activate_target(indicator_, first);
}

#ifndef HARLUNE_NOTIFICATION_NOTIFICATIONMANAGER_H_
#define HARLUNE_NOTIFICATION_NOTIFICATIONMANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktopnotifications.h"

// One button of a notification.
class NotificationAction {
 public:
  NotificationAction(std::string text, std::function<void()> callback)
      : text(std::move(text)), callback(std::move(callback)) {}
  virtual ~NotificationAction() = default;
  virtual void activate() {
    if (callback) callback();
  }

  std::string text;
  std::function<void()> callback;
};

// A notification as producers build it; the manager keeps the shown ones
// by |id|, so a producer can replace, hide or test one it showed earlier.
struct Notification {
  explicit Notification(std::string id) : id(std::move(id)) {}

  // Runs |onActivated|, else the manager's default activation handler.
  void activate();

  std::string id;
  std::string title;
  std::string caption;
  std::string image;
  std::vector<NotificationAction> actions;
  std::function<void()> onActivated;
  int64_t toastId = 0;
  // With a notification of this id already shown: true replaces it, false
  // drops the new one.
  bool replaceCurrent = false;
  bool silent = false;
};

// The process's notifications, over the desktop's notification service.
//
// Thread: any. |mutex_| (recursive) guards the shown notifications and is
// held around the desktop calls; the desktop's events arrive on the main
// loop's thread and run callbacks outside it.
class NotificationManager {
 public:
  // The manager, made on the first call over the given back end (the
  // desktop's when none is given). Later calls ignore the argument.
  static std::shared_ptr<NotificationManager> getInstance(
      std::unique_ptr<platform::DesktopNotifications> backend = nullptr);
  // Forgets the manager; tests only.
  static void resetInstanceForTesting();

  explicit NotificationManager(std::unique_ptr<platform::DesktopNotifications> backend);

  // Once, at start-up: the desktop learns the application's name.
  void initialize();

  void show(const std::shared_ptr<Notification>& notification);
  // The record stays until the desktop reports the notification gone.
  void hide(const std::string& id);
  void clearAll();
  bool isShown(const std::string& id);
  void setActivationHandler(std::function<void()> handler);
  void runActivationHandler();
  // Forgets the record whose value is |notification| itself.
  void remove(const Notification* notification);

 private:
  bool showNative(const std::shared_ptr<Notification>& notification);
  void hideNative(const Notification& notification);

  std::unique_ptr<platform::DesktopNotifications> backend_;
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<Notification>> shown_;
  std::function<void()> activationHandler_;
};

#endif  // HARLUNE_NOTIFICATION_NOTIFICATIONMANAGER_H_

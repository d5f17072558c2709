/*
 * Keeps one record per notification id while handing the notifications to the desktop's service. A
 * shown notification travels through show() and showNative() to the back end, together with an
 * event handler that holds the notification itself. When the desktop later reports a click, a
 * dismissal or a failure, that handler runs the matching callback and asks the manager to drop the
 * record. Records are matched by object on that return path and by id on the calling side, so late
 * events of a replaced notification leave its successor alone.
 */
#include "harlune/notification/notificationmanager.h"

#include <utility>

#include "rtc/logging.h"

namespace {

constexpr char kAppName[] = "Kelvaron";

std::mutex g_instance_mutex;
// Callers hold g_instance_mutex. The holder is allocated once and not deleted, so no static
// destructor takes the manager down at exit; resetInstanceForTesting() empties it instead.
std::shared_ptr<NotificationManager>& Instance() {
  static auto* instance = new std::shared_ptr<NotificationManager>;
  return *instance;
}

// What the desktop reports about one shown notification.
class ToastEventHandler : public platform::DesktopToastEvents {
 public:
  // Sharing ownership keeps the notification and its callbacks alive for late events, even after
  // the manager has dropped or replaced the record.
  explicit ToastEventHandler(std::shared_ptr<Notification> notification) : notification_(std::move(notification)) {}

  void OnActivated() override {
    RTC_LOG(LS_INFO) << notification_->id << " activated";
    // The callback runs before the record goes, so isShown() still answers true inside it.
    notification_->activate();
    Forget();
  }
  void OnActionActivated(size_t index) override {
    RTC_LOG(LS_INFO) << notification_->id << " activated " << index;
    // The index counts the buttons in the order showNative() passed them. One past the end runs
    // nothing, but the record is still forgotten.
    if (index < notification_->actions.size()) notification_->actions[index].activate();
    Forget();
  }
  void OnDismissed(platform::ToastDismissReason reason) override {
    // A notification that timed out waits in the desktop's list: it still
    // counts as shown.
    if (reason == platform::ToastDismissReason::kTimedOut) return;
    RTC_LOG(LS_INFO) << notification_->id << " dismissed";
    Forget();
  }
  void OnFailed() override {
    RTC_LOG(LS_INFO) << notification_->id << " failed";
    Forget();
  }

 private:
  void Forget() { NotificationManager::getInstance()->remove(notification_.get()); }

  const std::shared_ptr<Notification> notification_;
};

}  // namespace

void Notification::activate() {
  if (onActivated) {
    onActivated();
  } else {
    NotificationManager::getInstance()->runActivationHandler();
  }
}

std::shared_ptr<NotificationManager> NotificationManager::getInstance(
    std::unique_ptr<platform::DesktopNotifications> backend) {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  // Checking and creating under one lock gives simultaneous first callers the same manager.
  if (!Instance()) {
    if (!backend) backend = platform::CreateDesktopNotifications();
    Instance() = std::make_shared<NotificationManager>(std::move(backend));
  }
  return Instance();
}

void NotificationManager::resetInstanceForTesting() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  Instance().reset();
}

NotificationManager::NotificationManager(std::unique_ptr<platform::DesktopNotifications> backend)
    : backend_(std::move(backend)) {}

void NotificationManager::initialize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!backend_->IsCompatible()) return;
  if (!backend_->Initialize(kAppName)) RTC_LOG(LS_ERROR) << "Failed to initialize notifications";
}

void NotificationManager::show(const std::shared_ptr<Notification>& notification) {
  // The lock spans the desktop call and the storing of the record. An event arriving at once on
  // another thread waits in remove() until there is a record to find.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = shown_.find(notification->id);
  if (it != shown_.end()) {
    if (!notification->replaceCurrent) return;
    // The old toast's closing may be reported after the new one is stored; remove() then finds no
    // match for the old object. If the new one fails to show, the id is left without a record.
    hideNative(*it->second);
    shown_.erase(it);
  }
  if (!showNative(notification)) return;
  RTC_LOG(LS_INFO) << "Shown notification " << notification->id;
  shown_[notification->id] = notification;
}

bool NotificationManager::showNative(const std::shared_ptr<Notification>& notification) {
  if (!backend_->IsCompatible()) return false;
  platform::DesktopToast toast;
  toast.title = notification->title;
  toast.caption = notification->caption;
  toast.image = notification->image;
  toast.silent = notification->silent;
  for (const NotificationAction& action : notification->actions) toast.actions.push_back(action.text);
  std::string error;
  const int64_t id = backend_->Show(toast, std::make_shared<ToastEventHandler>(notification), &error);
  // A negative id means the desktop refused the toast; toastId then keeps its earlier value and
  // show() stores nothing.
  if (id < 0) {
    RTC_LOG(LS_ERROR) << "Error: Could not launch your toast notification " << notification->id
                      << ". Error: " << error;
    return false;
  }
  notification->toastId = id;
  return true;
}

void NotificationManager::hideNative(const Notification& notification) { backend_->Hide(notification.toastId); }

void NotificationManager::hide(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = shown_.find(id);
  if (it != shown_.end()) hideNative(*it->second);
}

void NotificationManager::clearAll() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& [id, notification] : shown_) hideNative(*notification);
  shown_.clear();
  backend_->Clear();
}

bool NotificationManager::isShown(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return shown_.count(id) > 0;
}

void NotificationManager::setActivationHandler(std::function<void()> handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  activationHandler_ = std::move(handler);
}

void NotificationManager::runActivationHandler() {
  std::function<void()> handler;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Copied under the lock and run after it is released, so a slow handler does not block other
    // threads' calls, and one that replaces itself does not destroy the function being run.
    handler = activationHandler_;
  }
  if (handler) handler();
}

void NotificationManager::remove(const Notification* notification) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    // Compares addresses, not ids: if A was replaced by B under the same id, A's late closing must
    // not erase B.
    if (it->second.get() == notification) {
      shown_.erase(it);
      return;
    }
  }
}

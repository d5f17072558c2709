/*
 * Shows notifications through libnotify and turns its callbacks into DesktopToastEvents calls.
 * Show creates an Entry, hands its address to libnotify and files it in shown_ under the service's
 * id. A click reaches OnAction and a closing reaches OnClosed, which takes the entry out of the
 * map and leaves its deletion to an idle callback. One mutex guards the map and the entries'
 * flags, and it is released before any event is called, so a handler may call Show or Hide again.
 */
#include <libnotify/notify.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/desktop/desktopnotifications.h"

namespace platform {
namespace {

// freedesktop.org close reasons.
constexpr guint kClosedExpired = 1;
constexpr guint kClosedByCall = 3;

constexpr char kBodyAction[] = "default";
// Followed by the button's position, so the third button is "action-2" and OnAction can recover
// the index from the name.
constexpr char kButtonActionPrefix[] = "action-";

class LibnotifyNotifications;

// One shown notification. GLib's callbacks get its address; it is deleted
// on the main loop after the notification has closed, once no callback can
// reach it any more.
struct Entry {
  LibnotifyNotifications* owner = nullptr;
  NotifyNotification* notification = nullptr;
  std::shared_ptr<DesktopToastEvents> events;
  int64_t id = 0;
  bool hidden = false;     // we asked for it to go
  bool activated = false;  // a click already ended it
  gulong closed_handler = 0;
};

// The handler and the actions hold the entry's address, so they are detached before the entry is
// deleted; another reference to the notification could otherwise still lead to it.
void ReleaseEntry(Entry* entry) {
  if (entry->closed_handler) g_signal_handler_disconnect(entry->notification, entry->closed_handler);
  notify_notification_clear_actions(entry->notification);
  g_object_unref(entry->notification);
  delete entry;
}

class LibnotifyNotifications : public DesktopNotifications {
 public:
  // Frees the local objects without asking the desktop to close what is still showing. Entries
  // that have closed are no longer in the map, so they are not released twice.
  ~LibnotifyNotifications() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : shown_) ReleaseEntry(entry);
    shown_.clear();
  }

  bool IsCompatible() override { return true; }

  bool Initialize(const std::string& app_name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // libnotify's state is per process: if it is already initialised, this succeeds and the
    // earlier name stays.
    return notify_is_initted() || notify_init(app_name.c_str());
  }

  int64_t Show(const DesktopToast& toast, std::shared_ptr<DesktopToastEvents> events, std::string* error) override {
    // Held until the entry is in shown_. A close that arrives on the main loop meanwhile waits in
    // OnClosed and then finds the entry complete.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!notify_is_initted()) {
      *error = "notifications not initialised";
      return -1;
    }
    NotifyNotification* notification = notify_notification_new(toast.title.c_str(), toast.caption.c_str(), nullptr);
    if (!toast.image.empty()) notify_notification_set_hint_string(notification, "image-path", toast.image.c_str());
    if (toast.silent) notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    auto* entry = new Entry;
    entry->owner = this;
    entry->notification = notification;
    entry->events = std::move(events);
    // A click on the body; libnotify wants a label, which desktops do not
    // show for this action.
    notify_notification_add_action(notification, kBodyAction, kBodyAction, &LibnotifyNotifications::OnAction, entry,
                                   nullptr);
    for (size_t i = 0; i < toast.actions.size(); ++i) {
      const std::string name = kButtonActionPrefix + std::to_string(i);
      notify_notification_add_action(notification, name.c_str(), toast.actions[i].c_str(),
                                     &LibnotifyNotifications::OnAction, entry, nullptr);
    }
    // Connected before the notification is shown, so that an early close is not missed.
    entry->closed_handler = g_signal_connect(notification, "closed", G_CALLBACK(&LibnotifyNotifications::OnClosed), entry);
    GError* show_error = nullptr;
    if (!notify_notification_show(notification, &show_error)) {
      *error = show_error ? show_error->message : "unknown error";
      if (show_error) g_error_free(show_error);
      ReleaseEntry(entry);
      return -1;
    }
    // The service assigns the id during the show, so it is read afterwards; the property is a gint
    // and needs a variable of exactly that type.
    gint id = 0;
    g_object_get(notification, "id", &id, nullptr);
    entry->id = id;
    shown_[id] = entry;
    return id;
  }

  // An id that is unknown or already closed is ignored. The entry stays in the map until the
  // "closed" signal arrives, and OnClosed then reads `hidden` to choose the reason.
  void Hide(int64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shown_.find(id);
    if (it == shown_.end()) return;
    it->second->hidden = true;
    notify_notification_close(it->second->notification, nullptr);
  }

  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : shown_) {
      if (entry->hidden) continue;
      entry->hidden = true;
      notify_notification_close(entry->notification, nullptr);
    }
  }

 private:
  static void OnAction(NotifyNotification*, char* action, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    std::shared_ptr<DesktopToastEvents> events;
    {
      std::lock_guard<std::mutex> lock(entry->owner->mutex_);
      // Set for buttons as well as the body, so that the closing that follows a click is not
      // reported as a dismissal too.
      entry->activated = true;
      events = entry->events;
    }
    const std::string name = action ? action : "";
    if (!events) return;
    if (name == kBodyAction) {
      events->OnActivated();
    } else if (name.rfind(kButtonActionPrefix, 0) == 0) {
      // sizeof counts the terminating NUL, so 8 - 1 = 7 characters are skipped and "action-2"
      // gives 2.
      events->OnActionActivated(std::stoul(name.substr(sizeof(kButtonActionPrefix) - 1)));
    }
  }

  static void OnClosed(NotifyNotification* notification, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    bool report = false;
    ToastDismissReason reason = ToastDismissReason::kUserCanceled;
    std::shared_ptr<DesktopToastEvents> events;
    {
      std::lock_guard<std::mutex> lock(entry->owner->mutex_);
      auto it = entry->owner->shown_.find(entry->id);
      // Lets an entry through once: a repeated signal finds it gone from the map and so cannot
      // schedule a second deletion.
      if (it == entry->owner->shown_.end() || it->second != entry) return;
      entry->owner->shown_.erase(it);
      // A clicked notification has had its event; its closing is no news.
      report = !entry->activated;
      const guint code = notify_notification_get_closed_reason(notification);
      // Daemons differ in the reason they give for a close we asked for.
      if (entry->hidden || code == kClosedByCall) {
        reason = ToastDismissReason::kApplicationHidden;
      } else if (code == kClosedExpired) {
        reason = ToastDismissReason::kTimedOut;
      }
      events = entry->events;
    }
    // Any close reason other than the two tested above is reported as kUserCanceled.
    if (report && events) events->OnDismissed(reason);
    // Not inside the signal's own emission.
    g_idle_add(
        [](gpointer data) -> gboolean {
          ReleaseEntry(static_cast<Entry*>(data));
          return G_SOURCE_REMOVE;
        },
        entry);
  }

  std::mutex mutex_;
  std::map<int64_t, Entry*> shown_;
};

}  // namespace

std::unique_ptr<DesktopNotifications> CreateDesktopNotifications() {
  return std::make_unique<LibnotifyNotifications>();
}

}  // namespace platform

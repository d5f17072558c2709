#ifndef PLATFORM_DESKTOP_DESKTOPNOTIFICATIONS_H_
#define PLATFORM_DESKTOP_DESKTOPNOTIFICATIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One notification as the desktop shows it: two lines of text, an optional
// image, buttons in order, and whether it plays a sound.
struct DesktopToast {
  std::string title;
  std::string caption;
  std::string image;  // a file path; empty: text only
  std::vector<std::string> actions;
  bool silent = false;
};

enum class ToastDismissReason { kUserCanceled, kApplicationHidden, kTimedOut };

// What happens to a shown notification. Called on the thread that runs the
// default GLib main context (the program's main loop), never under a lock
// of the notifications object.
class DesktopToastEvents {
 public:
  virtual ~DesktopToastEvents() = default;
  virtual void OnActivated() = 0;                  // the body was clicked
  virtual void OnActionActivated(size_t index) = 0;  // button |index|
  virtual void OnDismissed(ToastDismissReason reason) = 0;
  virtual void OnFailed() = 0;
};

// The desktop's notifications of this program (the freedesktop.org
// notification service on Linux).
//
// Thread: any; the operations are serialised inside. Destroyed only once
// the main loop that delivers its events has stopped.
class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;

  // Whether the desktop can show notifications at all.
  virtual bool IsCompatible() = 0;
  // Once, before the first Show; false when the service cannot be used.
  virtual bool Initialize(const std::string& app_name) = 0;
  // The notification's id (above 0), or -1 with the reason in |error|.
  // |events| is kept until the notification is gone.
  virtual int64_t Show(const DesktopToast& toast, std::shared_ptr<DesktopToastEvents> events,
                       std::string* error) = 0;
  // Takes a shown notification away; its events report kApplicationHidden.
  virtual void Hide(int64_t id) = 0;
  // Takes every notification of this program away.
  virtual void Clear() = 0;
};

// The libnotify back end.
std::unique_ptr<DesktopNotifications> CreateDesktopNotifications();

}  // namespace platform

#endif  // PLATFORM_DESKTOP_DESKTOPNOTIFICATIONS_H_

/*
 * Stands in for the desktop in tests by recording calls under a mutex. Show files the toast and
 * its events under a new id, and EventsOf gives those events back so that the test can fire them
 * itself. Hide and Clear just record that they were called: they fire no event and leave `shown`
 * as it is.
 */
#ifndef PLATFORM_DESKTOP_FAKE_DESKTOPNOTIFICATIONS_H_
#define PLATFORM_DESKTOP_FAKE_DESKTOPNOTIFICATIONS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktopnotifications.h"

namespace platform {

// Records what is shown and hidden; the test plays the desktop's part by
// firing the events of a shown notification.
class FakeDesktopNotifications : public DesktopNotifications {
 public:
  bool IsCompatible() override { return compatible; }
  bool Initialize(const std::string& app_name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_name = app_name;
    return true;
  }
  int64_t Show(const DesktopToast& toast, std::shared_ptr<DesktopToastEvents> events, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused show uses up no id and does not keep the events.
    if (fail_shows) {
      *error = "refused";
      return -1;
    }
    const int64_t id = next_id_++;
    shown[id] = toast;
    events_[id] = std::move(events);
    return id;
  }
  void Hide(int64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hidden.push_back(id);
  }
  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clears;
  }

  std::shared_ptr<DesktopToastEvents> EventsOf(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tests with count first, because operator[] would insert an empty entry for an unknown id.
    return events_.count(id) ? events_[id] : nullptr;
  }

  bool compatible = true;
  bool fail_shows = false;
  std::string initialized_name;
  std::map<int64_t, DesktopToast> shown;
  std::vector<int64_t> hidden;
  int clears = 0;

 private:
  std::mutex mutex_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<DesktopToastEvents>> events_;
};

}  // namespace platform

#endif  // PLATFORM_DESKTOP_FAKE_DESKTOPNOTIFICATIONS_H_

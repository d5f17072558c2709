#ifndef PLATFORM_FAKE_SERVICECONTROLMANAGER_H_
#define PLATFORM_FAKE_SERVICECONTROLMANAGER_H_

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/servicecontrolmanager.h"

namespace kelvaron {

// Runs the service main on a thread, records every status report, and lets
// the test send controls, which run on the test's thread.
class FakeServiceControlManager : public ServiceControlManager {
 public:
  bool RunDispatcher(const std::string& service_name, ServiceMain service_main) override {
    if (!connect_result) return false;
    name_ = service_name;
    std::thread([service_main] { service_main(); }).join();
    return true;
  }

  // Starts the service main and returns at once; WaitForDispatcher joins it.
  void StartDispatcher(ServiceMain service_main) {
    thread_ = std::thread([service_main] { service_main(); });
  }
  void WaitForDispatcher() {
    if (thread_.joinable()) thread_.join();
  }

  bool RegisterControlHandler(const std::string& service_name, ControlHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!register_result) return false;
    handler_ = std::move(handler);
    changed_.notify_all();
    return true;
  }

  bool SetStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
    return status_result;
  }

  uint32_t SendControl(uint32_t control, uint32_t event_type = 0) {
    ControlHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    return handler ? handler(control, event_type) : 0;
  }

  // Waits until a status with |state| has been reported.
  void WaitForState(uint32_t state) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      for (const Status& s : statuses_) {
        if (s.current_state == state) return true;
      }
      return false;
    });
  }

  std::vector<Status> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

  bool connect_result = true;
  bool register_result = true;
  bool status_result = true;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  ControlHandler handler_;
  std::vector<Status> statuses_;
  std::thread thread_;
};

}  // namespace kelvaron

#endif  // PLATFORM_FAKE_SERVICECONTROLMANAGER_H_

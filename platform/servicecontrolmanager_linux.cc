#include "platform/servicecontrolmanager.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/powereventmonitor.h"
#include "platform/signalthread.h"
#include "platform/systemdnotify.h"
#include "rtc/thread_start.h"

namespace kelvaron {
namespace {

// systemd in the service manager's place: a stop request is SIGTERM (what
// "systemctl stop" sends), power events come from logind, and status reports
// become sd_notify messages, so a unit with Type=notify learns when the
// service is ready and when it is stopping.
class SystemdServiceManager : public ServiceControlManager {
 public:
  bool RunDispatcher(const std::string& service_name, ServiceMain service_main) override {
    notifier_ = SystemdNotifier::FromEnvironment();
    std::thread main_thread([this, service_main = std::move(service_main)] {
      rtc::PrepareCurrentThread();
      service_main();
      std::lock_guard<std::mutex> lock(mutex_);
      main_done_ = true;
      wake_.notify_all();
    });

    // Controls are delivered on this, the process's first thread, one at a
    // time, as the service manager's connection would.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return main_done_ || !controls_.empty(); });
      if (controls_.empty()) break;
      auto [control, event_type] = controls_.front();
      controls_.pop_front();
      ControlHandler handler = handler_;
      lock.unlock();
      if (handler) handler(control, event_type);
      lock.lock();
    }
    lock.unlock();
    main_thread.join();

    SignalThread::Instance().SetHandler(SIGTERM, SignalThread::Claim::kService, nullptr);
    if (power_) power_->Stop();
    return true;
  }

  bool RegisterControlHandler(const std::string& service_name, ControlHandler handler) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler_ = std::move(handler);
    }
    SignalThread::Instance().SetHandler(SIGTERM, SignalThread::Claim::kService,
                                        [this](int) { Enqueue(kControlStop, 0); });
    if (!power_) {
      power_ = PowerEventMonitor::Create();
      power_->Start([this](int event_type) { Enqueue(kControlPowerEvent, uint32_t(event_type)); });
    }
    return true;
  }

  bool SetStatus(const Status& status) override {
    switch (status.current_state) {
      case kStartPending:
        return notifier_.Notify("STATUS=Starting");
      case kRunning:
        return notifier_.Notify("READY=1\nSTATUS=Running");
      case kStopPending:
        return notifier_.Notify("STOPPING=1\nSTATUS=Stopping");
      case kStopped:
        return notifier_.Notify("STATUS=Stopped");
      default:
        return false;
    }
  }

 private:
  void Enqueue(uint32_t control, uint32_t event_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.emplace_back(control, event_type);
    wake_.notify_all();
  }

  SystemdNotifier notifier_{""};
  std::mutex mutex_;
  std::condition_variable wake_;
  ControlHandler handler_;
  std::deque<std::pair<uint32_t, uint32_t>> controls_;
  bool main_done_ = false;
  std::unique_ptr<PowerEventMonitor> power_;
};

}  // namespace

ServiceControlManager* ServiceControlManager::Default() {
  static ServiceControlManager* instance = new SystemdServiceManager();
  return instance;
}

}  // namespace kelvaron

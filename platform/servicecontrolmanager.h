#ifndef PLATFORM_SERVICECONTROLMANAGER_H_
#define PLATFORM_SERVICECONTROLMANAGER_H_

#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

// The system's service manager as the service host sees it: it runs the
// service's main routine, hands it control requests (stop, interrogate,
// power events) and takes its status reports.
class ServiceControlManager {
 public:
  // Service states.
  static constexpr uint32_t kStopped = 1;
  static constexpr uint32_t kStartPending = 2;
  static constexpr uint32_t kStopPending = 3;
  static constexpr uint32_t kRunning = 4;
  // Controls.
  static constexpr uint32_t kControlStop = 1;
  static constexpr uint32_t kControlInterrogate = 4;
  static constexpr uint32_t kControlPowerEvent = 13;
  // Controls a running service accepts: stop and power events.
  static constexpr uint32_t kAcceptStop = 0x1;
  static constexpr uint32_t kAcceptPowerEvent = 0x40;

  struct Status {
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_exit_code = 0;
    uint32_t checkpoint = 0;
    uint32_t wait_hint_ms = 0;
  };

  using ServiceMain = std::function<void()>;
  // (control, event type) -> result; runs on the dispatcher's thread.
  using ControlHandler = std::function<uint32_t(uint32_t control, uint32_t event_type)>;

  virtual ~ServiceControlManager() = default;

  static ServiceControlManager* Default();

  // Connects the process to the manager and runs |service_main| on a thread
  // of its own while the calling thread delivers controls to the registered
  // handler. Returns when the service main has returned; false when the
  // process could not be connected.
  virtual bool RunDispatcher(const std::string& service_name, ServiceMain service_main) = 0;
  // Called by the service main before anything else.
  virtual bool RegisterControlHandler(const std::string& service_name, ControlHandler handler) = 0;
  virtual bool SetStatus(const Status& status) = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_SERVICECONTROLMANAGER_H_

#include "app/windowsservice.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/appmonitor.h"
#include "app/controller/kelvaron.h"
#include "platform/eventlog.h"
#include "platform/servicecontrolmanager.h"
#include "rtc/logging.h"
#include "rtc/thread_start.h"

namespace {

using kelvaron::EventLog;
using kelvaron::ServiceControlManager;

constexpr size_t kMaxServiceNameChars = 100;
constexpr uint32_t kPendingWaitHintMs = 3000;
// How long ServiceStart waits for the worker's teardown after the stop event.
constexpr auto kWorkerJoinWait = std::chrono::milliseconds(3000);

// Power-broadcast event types named in the log.
constexpr uint32_t kPbtApmSuspend = 4;
constexpr uint32_t kPbtApmResumeSuspend = 7;
constexpr uint32_t kPbtApmPowerStatusChange = 10;
constexpr uint32_t kPbtApmResumeAutomatic = 18;
constexpr uint32_t kPbtPowerSettingChange = 32787;

constexpr uint32_t MSG_SIGNAL_POWER_STATE = 538;

struct HostState {
  ServiceControlManager* scm = nullptr;
  EventLog* event_log = nullptr;

  std::mutex mutex;
  std::string name;
  int (*main_function)() = nullptr;
  ServiceControlManager::Status status;
  uint32_t checkpoint = 1;

  // The stop event: manual reset, made by ServiceStart.
  bool stop_event_exists = false;
  bool stop_event_set = false;
  std::condition_variable stop_event;

  bool worker_done = false;
  bool worker_detached = false;
  // The main-thread function has its controller up (SignalServiceReady).
  bool worker_ready = false;
  std::condition_variable worker_end;
};

HostState& State() {
  static HostState* state = new HostState();  // outlives a detached worker
  return *state;
}

ServiceControlManager* Scm() {
  HostState& s = State();
  return s.scm ? s.scm : ServiceControlManager::Default();
}

EventLog* Events() {
  HostState& s = State();
  return s.event_log ? s.event_log : EventLog::Default();
}

std::string ServiceName() {
  HostState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.name;
}

void ServiceThreadTrampoline() {
  rtc::PrepareCurrentThread();
  HostState& s = State();
  int (*function)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    function = s.main_function;
  }
  if (function) function();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.worker_done = true;
  s.worker_end.notify_all();
  s.stop_event.notify_all();
}

const char* PowerEventName(uint32_t type) {
  switch (type) {
    case kPbtApmSuspend:
      return "PBT_APMSUSPEND";
    case kPbtApmResumeSuspend:
      return "PBT_APMRESUMESUSPEND";
    case kPbtApmPowerStatusChange:
      return "PBT_APMPOWERSTATUSCHANGE";
    case kPbtApmResumeAutomatic:
      return "PBT_APMRESUMEAUTOMATIC";
    case kPbtPowerSettingChange:
      return "PBT_POWERSETTINGCHANGE";
    default:
      return nullptr;
  }
}

// Waits a bounded time for the worker's teardown; a worker still running
// then is left to the process's end (see RunAsServiceOrProcess).
void JoinWorker(std::thread* worker) {
  HostState& s = State();
  bool done;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    done = s.worker_end.wait_for(lock, kWorkerJoinWait, [&] { return s.worker_done; });
    if (!done) s.worker_detached = true;
  }
  if (done) {
    worker->join();
  } else {
    worker->detach();
  }
}

}  // namespace

void SetServicePlatformForTesting(ServiceControlManager* scm, EventLog* event_log) {
  State().scm = scm;
  State().event_log = event_log;
}

void ResetServiceStateForTesting() {
  HostState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.name.clear();
  s.main_function = nullptr;
  s.status = ServiceControlManager::Status();
  s.checkpoint = 1;
  s.stop_event_exists = false;
  s.stop_event_set = false;
  s.worker_done = false;
  s.worker_detached = false;
  s.worker_ready = false;
}

void SignalServiceReady() {
  HostState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.worker_ready = true;
  s.stop_event.notify_all();
}

int RunAsServiceOrProcess(int (*main_function)(), bool as_service, const std::string& service_name) {
  HostState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.main_function = main_function;
  }
  if (!as_service) {
    ReportServiceEvent(ServiceEventType::kInformation, "Running as process.", false);
    if (main_function) main_function();
    return 0;
  }

  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.name = service_name.substr(0, kMaxServiceNameChars);
  }
  ReportServiceEvent(ServiceEventType::kInformation, "Connecting to the service manager as " + ServiceName(), false);
  if (!Scm()->RunDispatcher(ServiceName(), [] { service_main(0, nullptr); })) {
    ReportServiceEvent(ServiceEventType::kError, "Connecting to the service manager failed", true);
  }
  bool detached;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    detached = s.worker_detached && !s.worker_done;
  }
  // A worker still tearing down must not race the process's own exit
  // (static destructors under its feet): end the process here instead, as
  // the service manager would end a stopped service's process.
  if (detached) std::_Exit(0);
  return 0;
}

void service_main(int, char**) {
  HostState& s = State();
  if (!Scm()->RegisterControlHandler(ServiceName(), [](uint32_t control, uint32_t event_type) {
        return service_ctrl(control, event_type, nullptr, nullptr);
      })) {
    ReportServiceEvent(ServiceEventType::kError, "could not register handler.", true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.status.service_exit_code = 0;
  }
  if (!ReportServiceStatus(ServiceControlManager::kStartPending, 0, kPendingWaitHintMs)) {
    ReportServiceEvent(ServiceEventType::kError, "could not report status in service_main.", true);
    return;
  }
  ServiceStart();
  ReportServiceStatus(ServiceControlManager::kStopped, 0, 0);
  ReportServiceEvent(ServiceEventType::kInformation, "exiting from service_main", false);
}

void ServiceStart() {
  HostState& s = State();
  ReportServiceEvent(ServiceEventType::kInformation, "ServiceStart", true);
  if (ReportServiceStatus(ServiceControlManager::kStartPending, 0, kPendingWaitHintMs)) {
    ReportServiceEvent(ServiceEventType::kInformation, "Creating event", false);
    bool has_function;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.stop_event_exists = true;
      s.stop_event_set = false;
      s.worker_done = false;
      s.worker_ready = false;
      has_function = s.main_function != nullptr;
    }
    std::thread worker;
    if (has_function) {
      ReportServiceEvent(ServiceEventType::kInformation, "Creating main thread", false);
      try {
        worker = std::thread(&ServiceThreadTrampoline);
      } catch (const std::system_error& e) {
        // Without the worker nothing would ever set the stop event: report
        // the failure and stop instead of claiming to run.
        ReportServiceEvent(ServiceEventType::kError, std::string("could not create main thread: ") + e.what(), true);
      }
    }
    // Running (READY for systemd) is reported once the controller is up, so
    // that whoever waits for the start finds the local API and the session
    // there; a worker that ends or a stop that comes first ends the wait.
    bool ready = false;
    if (worker.joinable()) {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.stop_event.wait(lock, [&] { return s.worker_ready || s.worker_done || s.stop_event_set; });
      ready = s.worker_ready && !s.worker_done;
    }
    if (ready && ReportServiceStatus(ServiceControlManager::kRunning, 0, 0)) {
      ReportServiceEvent(ServiceEventType::kInformation, "going in to long wait", false);
      {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.stop_event.wait(lock, [&] { return s.stop_event_set; });
      }
      ReportServiceEvent(ServiceEventType::kInformation, "got stop signal", false);
      ReportServiceEvent(ServiceEventType::kInformation, "exiting from ServiceStart", false);
      JoinWorker(&worker);
      return;
    }
    if (worker.joinable()) {
      // Running could not be reported: stop what the worker started, giving
      // it the same time to end as after a stop.
      ServiceStop();
      JoinWorker(&worker);
      return;
    }
  }
  ServiceStop();
}

void ServiceStop() {
  ReportServiceEvent(ServiceEventType::kInformation, "ServiceStop", true);
  ReportServiceStatus(ServiceControlManager::kStopPending, 0, kPendingWaitHintMs);
  AppMonitor::StopInstance();
  ReportServiceEvent(ServiceEventType::kInformation, "ServiceStop:end", false);
}

uint32_t service_ctrl(uint32_t control, uint32_t event_type, void*, void*) {
  switch (control) {
    case ServiceControlManager::kControlStop:
      ReportServiceEvent(ServiceEventType::kInformation, "SERVICE_CONTROL_STOP", false);
      ReportServiceStatus(ServiceControlManager::kStopPending, 0, 0);
      ServiceStop();
      break;
    case ServiceControlManager::kControlInterrogate: {
      uint32_t state;
      {
        HostState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        state = s.status.current_state;
      }
      ReportServiceStatus(state, 0, 0);
      break;
    }
    case ServiceControlManager::kControlPowerEvent: {
      const char* name = PowerEventName(event_type);
      std::string text = "SERVICE_CONTROL_POWEREVENT - " + (name ? std::string(name) : std::to_string(event_type));
      if (event_type == kPbtApmPowerStatusChange) {
        kelvaron::Kelvaron::PostToMainThread(rtc::Location("service_ctrl", __FILE__, __LINE__), nullptr,
                                             MSG_SIGNAL_POWER_STATE, nullptr, 0);
      }
      ReportServiceEvent(ServiceEventType::kInformation, text, false);
      break;
    }
    default:
      ReportServiceEvent(ServiceEventType::kInformation, "unknown code " + std::to_string(control), false);
      break;
  }
  return 0;
}

bool ReportServiceStatus(uint32_t state, uint32_t win32_exit_code, uint32_t wait_hint_ms) {
  HostState& s = State();
  ServiceControlManager::Status status;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.status.controls_accepted = state == ServiceControlManager::kStartPending
                                     ? 0
                                     : ServiceControlManager::kAcceptStop | ServiceControlManager::kAcceptPowerEvent;
    s.status.current_state = state;
    s.status.win32_exit_code = win32_exit_code;
    s.status.wait_hint_ms = wait_hint_ms;
    if (state == ServiceControlManager::kRunning || state == ServiceControlManager::kStopped) {
      s.status.checkpoint = 0;
    } else {
      s.status.checkpoint = s.checkpoint++;
    }
    status = s.status;
  }
  if (!Scm()->SetStatus(status)) {
    ReportServiceEvent(ServiceEventType::kError, "Failed to SetServiceStatus", true);
    return false;
  }
  return true;
}

void ReportServiceEvent(ServiceEventType type, const std::string& text, bool to_event_log) {
  const int last_error = errno;
  if (type == ServiceEventType::kError) {
    RTC_LOG(LS_ERROR) << text;
  } else {
    RTC_LOG(LS_INFO) << text;
  }
  if (!to_event_log) return;
  std::string name = ServiceName();
  char first[kMaxServiceNameChars + 100];
  std::snprintf(first, sizeof(first), "%s error: %d", name.c_str(), last_error);
  EventLog::Type event_type = type == ServiceEventType::kError     ? EventLog::Type::kError
                              : type == ServiceEventType::kWarning ? EventLog::Type::kWarning
                                                                   : EventLog::Type::kInformation;
  Events()->ReportEvent(name.empty() ? "kelvaron" : name, event_type, {first, text});
}

void SignalServiceStopEvent() {
  HostState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.stop_event_exists) return;
  s.stop_event_set = true;
  s.stop_event.notify_all();
}

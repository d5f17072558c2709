#ifndef APP_WINDOWSSERVICE_H_
#define APP_WINDOWSSERVICE_H_

#include <cstdint>
#include <string>

namespace kelvaron {
class EventLog;
class ServiceControlManager;
}

// The service host: runs the main-thread function either directly in the
// process or under the system's service manager (systemd here: see
// ServiceControlManager), reports the service's status to it, turns its
// stop and power controls into the service's own exit sequence and
// controller messages, and copies the important steps into the system's
// event log.
//
// Under the service manager, the process's first thread delivers controls,
// a second runs service_main/ServiceStart and waits for the stop event, and
// the worker thread runs the main-thread function. The status record and
// the checkpoint counter are shared under one lock.

// Event types of ReportServiceEvent.
enum class ServiceEventType { kError, kWarning, kInformation };

// Runs |main_function| as the service |service_name| (at most 100
// characters are kept) or, without |as_service|, directly on this thread.
// Returns when the service (or the function) has ended.
int RunAsServiceOrProcess(int (*main_function)(), bool as_service, const std::string& service_name);

void service_main(int argc, char** argv);
void ServiceStart();
void ServiceStop();
uint32_t service_ctrl(uint32_t control, uint32_t event_type, void* event_data, void* context);
bool ReportServiceStatus(uint32_t state, uint32_t win32_exit_code, uint32_t wait_hint_ms);
void ReportServiceEvent(ServiceEventType type, const std::string& text, bool to_event_log);
// The main-thread function has started its controller: only now does the
// host report the service as running. Any thread; harmless outside a
// service.
void SignalServiceReady();

// Sets the stop event when it exists (called at the end of the exit).
void SignalServiceStopEvent();

// Platform services the host uses; tests put fakes in (null: the system's).
void SetServicePlatformForTesting(kelvaron::ServiceControlManager* scm, kelvaron::EventLog* event_log);
// Forgets the service state of an earlier run (tests run several).
void ResetServiceStateForTesting();

#endif  // APP_WINDOWSSERVICE_H_

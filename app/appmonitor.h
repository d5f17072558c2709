#ifndef APP_APPMONITOR_H_
#define APP_APPMONITOR_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "rtc/critical_section.h"
#include "rtc/message_handler.h"

namespace rtc {
class Thread;
}
class WebsocketServer;

// The main-thread watchdog and exit coordinator, on a thread of its own,
// "self-check".
//
// Watchdog: every second it posts a probe to the main thread and looks at
// how long the last one waited. A main thread busy for a second gets a
// non-fatal report (what it was doing, and an on-demand dump); one blocked
// for 20 seconds, or slow on each of the last 20 probes, ends the process so
// that a crash report is made. The same tick notices that the computer slept
// and that the wall clock was changed.
//
// Exit: Stop, from any thread, begins the exit: the controller is told to
// clean up (326) and the local API server to stop; once both have reported
// back, or 2000 ms have passed, the service stop event is set and the
// controller is told to quit the main loop (327).
//
// One per process, created and deleted by the controller. OnMessage and the
// checks run on "self-check" only; Stop, IsExiting, SignalKelvaronExited,
// SignalWSExited and Start may run on any thread and take the lock only to
// read the exiting flag or the thread.
class AppMonitor : public rtc::MessageHandler {
 public:
  enum : uint32_t {
    MSG_BEGIN_EXIT = 1,
    MSG_CONTROLLER_EXITED = 2,
    MSG_WS_SERVER_EXITED = 3,
    MSG_MONITOR_STARTED = 4,
    MSG_TICK = 5,
  };
  // Controller messages posted to the main thread.
  static constexpr uint32_t MSG_RESUME_FROM_SLEEP = 310;
  static constexpr uint32_t MSG_EXIT_CLEANUP = 326;
  static constexpr uint32_t MSG_CLEANUP_THREAD = 327;

  static constexpr int kTickMs = 1000;
  static constexpr int kExitTickMs = 500;
  static constexpr int64_t kExitWaitMs = 2000;
  static constexpr int64_t kReportThresholdMs = 1000;
  static constexpr int64_t kAbortThresholdMs = 20000;
  static constexpr int64_t kReportCooldownMs = 3599999;
  static constexpr int64_t kSleepGapMs = 10001;
  static constexpr int64_t kClockAdjustMs = 50;
  static constexpr size_t kProbeHistory = 20;

  // The process's monitor: created by the controller's constructor, deleted
  // by its destructor (which destroys the thread first).
  static AppMonitor* CreateInstance();
  static AppMonitor* GetInstance();
  static void DeleteInstance();
  // Stop on the process's monitor; safe against a concurrent DeleteInstance
  // (the console handler runs on its own thread). Asked before the monitor
  // exists or runs, the stop waits for it to start.
  static void StopInstance();

  AppMonitor();
  ~AppMonitor() override;

  // |controller| receives 326, 327 and 310 on |main_thread|. Creates the
  // thread "self-check" (replacing an earlier one).
  void Init(WebsocketServer* server, rtc::Thread* main_thread, rtc::MessageHandler* controller);
  void Start();
  // Begins the exit; before Start, once started.
  void Stop();
  void SignalKelvaronExited();
  void SignalWSExited();
  bool IsExiting();
  void DestroyThread();

  void OnMessage(rtc::Message* msg) override;

  // What the watchdog does where the service would end the process, and
  // where it reads the wall clock; tests put their own in.
  void SetAbortForTesting(std::function<void()> abort);
  void SetWallClockForTesting(std::function<int64_t()> now_utc_ms);

  uint32_t abort_count() const { return abort_count_; }
  uint32_t report_count() const { return report_count_; }

 private:
  // The probe's fields, shared with the task that runs on the main thread so
  // that a probe still queued there never touches a deleted monitor.
  struct Probe {
    std::atomic<int64_t> start{0};
    std::atomic<bool> in_flight{false};
    std::atomic<int64_t> latency{-1};
  };

  void PostToSelf(uint32_t id, int delay_ms);
  void OnBeginExit();
  void OnTick();
  void FinishExit();
  void CheckMainThread(int64_t now, bool resumed);
  void PostProbe(int64_t now);
  void ReportStuckMainThread(int64_t now, const char* kind, int64_t duration_ms);
  void LogMainThreadDiagnostics(int64_t now);
  void Abort();
  int64_t WallNow() const;

  rtc::RecursiveCriticalSection lock_;
  std::unique_ptr<rtc::Thread> thread_;  // guarded by lock_
  bool exiting_ = false;                 // guarded by lock_
  bool started_ = false;                 // guarded by lock_
  bool stop_before_start_ = false;       // guarded by lock_

  // "self-check" only from here on.
  WebsocketServer* server_ = nullptr;
  rtc::Thread* main_thread_ = nullptr;
  rtc::MessageHandler* controller_ = nullptr;
  bool waiting_for_server_ = false;
  bool waiting_for_controller_ = false;
  bool finished_ = false;
  int64_t last_clock_difference_ = 0;
  int64_t last_tick_ = 0;
  int64_t last_tick_mono_ = 0;  // monotonic time of the last normal tick
  int64_t exit_start_mono_ = 0;  // monotonic time the exit began
  const std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  bool reported_ = false;
  int64_t last_report_ = 0;
  int64_t task_count_snapshot_ = 0;
  int64_t task_time_snapshot_ = 0;
  std::deque<bool> probe_history_;
  // Nothing in the service turns these off.
  const bool abort_switch_ = true;
  const bool dump_switch_ = true;
  std::atomic<uint32_t> abort_count_{0};
  std::atomic<uint32_t> report_count_{0};

  std::function<void()> abort_;
  std::function<int64_t()> wall_clock_;
};

#endif  // APP_APPMONITOR_H_

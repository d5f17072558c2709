/*
 * Runs a self-rescheduling tick on its own thread that watches the main thread through probe tasks
 * and, once a stop is asked for, carries the process through its exit. Calls from other threads
 * only post messages or set flags under the lock, so the waiting flags, clock readings and probe
 * history change in OnMessage, on the monitor's thread. A stop that comes too early is held in a
 * global flag while there is no instance, then in a member until Start. Init must come before
 * Start, which posts the state reset ahead of a held stop. Locks nest in one order, the instance
 * mutex first and the monitor's own second.
 */
#include "app/appmonitor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <mutex>

#include "app/api/websocketserver.h"
#include "app/breakpad.h"
#include "app/controller/messagedata.h"
#include "app/daemonentry.h"
#include "app/windowsservice.h"
#include "base/syscommandexec.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace {

// A function-local static is built on first use, and C++ makes that thread-safe, so the mutex
// exists however early a caller needs it.
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
AppMonitor* g_instance = nullptr;  // guarded by InstanceMutex()
// A stop asked for before there was a monitor to take it.
bool g_stop_before_instance = false;  // guarded by InstanceMutex()

}  // namespace

// A second call returns the existing monitor unchanged. The mutex is held throughout, so a
// concurrent StopInstance either sets the flag read here or finds the new instance.
AppMonitor* AppMonitor::CreateInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance) {
    RTC_LOG(LS_ERROR) << "Trying to create AppMonitor instance when one already exists";
    return g_instance;
  }
  RTC_LOG(LS_INFO) << "Creating new AppMonitor instance";
  g_instance = new AppMonitor();
  // The new monitor has no thread yet, so this Stop only marks it, and the exit begins when Start
  // runs.
  if (g_stop_before_instance) g_instance->Stop();
  g_stop_before_instance = false;
  return g_instance;
}

// The mutex covers only the read. The returned pointer is good until DeleteInstance, so a caller
// that may race with deletion should go through StopInstance.
AppMonitor* AppMonitor::GetInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return g_instance;
}

// The pointer is detached under the mutex but deleted outside it. The destructor joins the
// monitor's thread, and that wait must not hold up threads that want the mutex.
void AppMonitor::DeleteInstance() {
  AppMonitor* instance;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    instance = g_instance;
    g_instance = nullptr;
  }
  if (!instance) {
    RTC_LOG(LS_ERROR) << "Trying to delete AppMonitor instance when it doesn't exist";
    return;
  }
  RTC_LOG(LS_INFO) << "Deleting AppMonitor instance";
  delete instance;
}

// Holds the mutex during Stop, so DeleteInstance cannot detach and free the monitor halfway
// through the call. With no instance, also after a deletion, the request is kept for the next
// CreateInstance.
void AppMonitor::StopInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance) {
    g_instance->Stop();
  } else {
    g_stop_before_instance = true;
  }
}

AppMonitor::AppMonitor() : abort_([] { std::abort(); }) {}

AppMonitor::~AppMonitor() {
  probe_history_.clear();
  DestroyThread();
}

// Assigned without the lock although the monitor's thread calls it, so set it before Start.
void AppMonitor::SetAbortForTesting(std::function<void()> abort) { abort_ = std::move(abort); }

void AppMonitor::SetWallClockForTesting(std::function<int64_t()> now_utc_ms) { wall_clock_ = std::move(now_utc_ms); }

int64_t AppMonitor::WallNow() const { return wall_clock_ ? wall_clock_() : kelvaron::NowUtcMillis(); }

// Leaves the thread created but not running. A stop remembered earlier is not cleared here, so it
// still takes effect at Start.
void AppMonitor::Init(WebsocketServer* server, rtc::Thread* main_thread, rtc::MessageHandler* controller) {
  server_ = server;
  main_thread_ = main_thread;
  controller_ = controller;
  rtc::CritScope cs(&lock_);
  if (thread_) thread_->Stop();
  // A socket server of its own: the ticks must come even when every other
  // thread is stuck.
  thread_ = rtc::Thread::CreateWithSocketServer();
  thread_->SetName("self-check");
  started_ = false;
}

void AppMonitor::Start() {
  rtc::CritScope cs(&lock_);
  if (!thread_) return;
  thread_->Start();
  started_ = true;
  // Must be queued before the held stop below: its handler sets exiting_ back to false and would
  // cancel an exit begun ahead of it. Holding the lock also keeps a concurrent Stop from posting
  // in between.
  thread_->Post(RTC_FROM_HERE, this, MSG_MONITOR_STARTED);
  if (stop_before_start_) {
    stop_before_start_ = false;
    thread_->Post(RTC_FROM_HERE, this, MSG_BEGIN_EXIT);
  }
}

void AppMonitor::Stop() {
  RTC_LOG(LS_INFO) << "Posting MSG_BEGIN_EXIT to App Monitor thread";
  rtc::CritScope cs(&lock_);
  // A stop during start-up (a signal, "systemctl stop") must not be lost:
  // it is kept until the monitor runs.
  if (thread_ && started_) {
    thread_->Post(RTC_FROM_HERE, this, MSG_BEGIN_EXIT);
  } else {
    stop_before_start_ = true;
  }
}

// Only posts, so the waiting flag is changed on the monitor's thread, where the other handlers use
// it without a lock. Once DestroyThread has taken the thread, the call does nothing.
void AppMonitor::SignalKelvaronExited() {
  rtc::CritScope cs(&lock_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_CONTROLLER_EXITED);
}

void AppMonitor::SignalWSExited() {
  rtc::CritScope cs(&lock_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_WS_SERVER_EXITED);
}

bool AppMonitor::IsExiting() {
  rtc::CritScope cs(&lock_);
  return exiting_;
}

// Moving the pointer out first makes later posts find no thread, so a handler still running cannot
// schedule another tick while Stop waits for it.
void AppMonitor::DestroyThread() {
  std::unique_ptr<rtc::Thread> thread;
  {
    rtc::CritScope cs(&lock_);
    thread = std::move(thread_);
    started_ = false;
  }
  // Joined outside the lock: a message on the thread may be waiting for it.
  if (thread) thread->Stop();
}

void AppMonitor::PostToSelf(uint32_t id, int delay_ms) {
  rtc::CritScope cs(&lock_);
  if (thread_) thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, id);
}

void AppMonitor::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_BEGIN_EXIT:
      OnBeginExit();
      break;
    case MSG_CONTROLLER_EXITED:
      waiting_for_controller_ = false;
      // Ticks at once, so that an exit waiting only for the controller finishes now instead of at
      // the next scheduled tick.
      OnTick();
      break;
    case MSG_TICK:
      OnTick();
      break;
    case MSG_WS_SERVER_EXITED:
      if (server_) {
        // Tells an exit that was asked for from a failure. Clearing server_ in both cases keeps
        // later steps from calling a server that has gone.
        bool was_waiting = waiting_for_server_;
        waiting_for_server_ = false;
        server_ = nullptr;
        if (!was_waiting) {
          RTC_LOG(LS_ERROR) << "websocket server exited unexpectedly";
          // Without its local API nobody can control the service: whoever
          // started it must learn that it failed.
          std::fprintf(stderr, "kelvaron: the local API stopped (its port could not be held); exiting\n");
          SetDaemonExitCode(1);
          // This only queues the exit. When OnBeginExit runs, server_ is already null, so it waits
          // for the controller alone.
          Stop();
        }
      } else {
        waiting_for_server_ = false;
      }
      break;
    case MSG_MONITOR_STARTED: {
      RTC_LOG(LS_INFO) << "AppMonitor started";
      {
        rtc::CritScope cs(&lock_);
        exiting_ = false;
      }
      waiting_for_server_ = false;
      waiting_for_controller_ = false;
      finished_ = false;
      // Zero in the clock fields means no earlier reading, so the first tick cannot report a clock
      // change or a sleep.
      last_clock_difference_ = 0;
      last_tick_ = 0;
      last_tick_mono_ = 0;
      exit_start_mono_ = 0;
      probe_->start = 0;
      probe_->in_flight = false;
      probe_->latency = -1;
      reported_ = false;
      last_report_ = 0;
      task_count_snapshot_ = 0;
      task_time_snapshot_ = 0;
      probe_history_.clear();
      PostToSelf(MSG_TICK, 0);
      break;
    }
    default:
      RTC_LOG(LS_ERROR) << "AppMonitor received unknown message id " << msg->message_id;
      break;
  }
}

void AppMonitor::OnBeginExit() {
  {
    rtc::CritScope cs(&lock_);
    // Test and set happen under one lock, so repeated stops post a single clean-up request and do
    // not restart the wait.
    if (exiting_) return;
    exiting_ = true;
  }
  RTC_LOG(LS_INFO) << "Beginning exit process...";
  waiting_for_controller_ = true;
  if (controller_ && main_thread_) main_thread_->Post(RTC_FROM_HERE, controller_, MSG_EXIT_CLEANUP);
  if (server_) {
    waiting_for_server_ = true;
    server_->Stop();
  } else {
    waiting_for_server_ = false;
  }
  last_tick_ = WallNow();
  // The wait is measured on the monotonic clock: a wall clock set back
  // during the exit would otherwise stretch it without end.
  exit_start_mono_ = kelvaron::NowMonotonicMillis();
  PostToSelf(MSG_TICK, kExitTickMs);
}

void AppMonitor::OnTick() {
  // Ticks queued before the exit finished may still arrive, and they must not run FinishExit
  // again.
  if (finished_) return;
  const int64_t wall = WallNow();
  // This branch returns before the watchdog, so a main thread busy with its clean-up is not
  // reported or aborted as stuck.
  if (IsExiting()) {
    if (last_tick_ == 0) last_tick_ = wall;
    const int64_t mono_now = kelvaron::NowMonotonicMillis();
    if (exit_start_mono_ == 0) exit_start_mono_ = mono_now;
    if (waiting_for_controller_ || waiting_for_server_) {
      // The limit itself still waits. For an exit begun at 10000, a tick at 12000 gives 2000 and
      // waits once more, and one at 12500 gives up.
      if (mono_now - exit_start_mono_ <= kExitWaitMs) {
        PostToSelf(MSG_TICK, kExitTickMs);
        return;
      }
      RTC_LOG(LS_ERROR) << "Timed out waiting for everything to exit (waiting_for_kelvaron="
                        << (waiting_for_controller_ ? 1 : 0) << ", waiting_for_ws=" << (waiting_for_server_ ? 1 : 0)
                        << ")";
    }
    FinishExit();
    return;
  }

  const int64_t mono = kelvaron::NowMonotonicMillis();
  const int64_t difference = mono - wall;
  // The two clocks normally advance together, so their difference stays put. If mono goes from
  // 5000 to 6000 while wall goes from 90000 to 91060, the difference moves from -85000 to -85060,
  // and the shift of -60 is logged.
  const int64_t shift = difference - last_clock_difference_;
  if (last_clock_difference_ != 0 && std::abs(shift) >= kClockAdjustMs) {
    RTC_LOG(LS_INFO) << "Clock adjusted, Process: " << mono << ", Clock: " << wall << ", diff = " << difference
                     << ", lastDiff = " << last_clock_difference_ << ", diffDiff = " << shift
                     << ", abs = " << std::abs(shift);
  }
  last_clock_difference_ = difference;

  // A sleep moves both clocks (the monotonic one counts suspended time); a
  // wall clock set forward moves only the wall clock and is no sleep: taking
  // it for one would drop queued shell commands for nothing.
  bool resumed = false;
  const bool slept_monotonic = last_tick_mono_ != 0 && mono - last_tick_mono_ >= kSleepGapMs;
  // Both clocks must have jumped. A gap of 30000 on each counts as a sleep, while a wall clock put
  // forward an hour between ticks one second apart fails the monotonic test.
  if (last_tick_ != 0 && wall > last_tick_ && wall - last_tick_ >= kSleepGapMs && slept_monotonic) {
    const int64_t gap = wall - last_tick_;
    RTC_LOG(LS_WARNING) << "Resuming from sleep: now = " << wall << ", last run = " << last_tick_
                        << ", diff = " << gap;
    SysCommandExec::ClearPending(0);
    resumed = true;
    if (controller_ && main_thread_) {
      // Removes an unread resume message first, so the controller finds at most one, carrying the
      // latest gap.
      main_thread_->Clear(controller_, MSG_RESUME_FROM_SLEEP);
      main_thread_->Post(RTC_FROM_HERE, controller_, MSG_RESUME_FROM_SLEEP,
                         new kelvaron::ValueMessageData(uint64_t(gap)));
    }
  }
  // Stored only after the checks above, which compare with the previous tick.
  last_tick_ = wall;
  last_tick_mono_ = mono;
  CheckMainThread(mono, resumed);
  PostToSelf(MSG_TICK, IsExiting() ? kExitTickMs : kTickMs);
}

void AppMonitor::FinishExit() {
  finished_ = true;
  RTC_LOG(LS_INFO) << "App Monitor thread exiting";
  {
    rtc::CritScope cs(&lock_);
    if (thread_) thread_->Quit();
  }
  SignalServiceStopEvent();
  RTC_LOG(LS_INFO) << "Telling websocket threads to stop";
  // server_ is null once the server has reported its exit, so this stops the thread only of one
  // that has not.
  if (server_ && server_->GetThread()) server_->GetThread()->Stop();
  RTC_LOG(LS_INFO) << "Telling main thread to stop";
  if (main_thread_ && controller_) {
    // Drops what is still queued for the controller, so the quit message does not wait behind
    // older work.
    main_thread_->Clear(controller_);
    main_thread_->Post(RTC_FROM_HERE, controller_, MSG_CLEANUP_THREAD);
  }
}

// Called once per normal tick, with at most one probe counted as outstanding. An unanswered probe
// is judged by its age, an answered one by its latency, and then the next is posted.
void AppMonitor::CheckMainThread(int64_t now, bool resumed) {
  if (resumed) {
    // Time spent asleep would look like a blocked main thread, so the outstanding probe is given
    // up and a new one measured from now.
    probe_->in_flight = false;
    reported_ = false;
    probe_->latency = -1;
    PostProbe(now);
    return;
  }
  if (probe_->in_flight) {
    const int64_t elapsed = now - probe_->start;
    if (elapsed >= kAbortThresholdMs) {
      RTC_LOG(LS_ERROR) << "(Stuck) main thread unresponsive for " << elapsed << "ms (>= abort threshold "
                        << kAbortThresholdMs << "ms); likely a deadlock or very long task, aborting for a crash report";
      ++abort_count_;
      if (abort_switch_) Abort();
    } else if (elapsed >= kReportThresholdMs && !reported_) {
      RTC_LOG(LS_WARNING) << "(Stuck) main thread still busy after " << elapsed << "ms (>= report threshold "
                          << kReportThresholdMs << "ms); capturing a non-fatal report and continuing";
      ReportStuckMainThread(now, "still stuck", elapsed);
    }
    return;
  }

  const int64_t latency = probe_->latency;
  // -1 means no probe has been answered yet, as on the first tick, and must not enter the history
  // as a fast result.
  if (latency >= 0) {
    probe_history_.push_back(latency >= kReportThresholdMs);
    if (probe_history_.size() > kProbeHistory) probe_history_.pop_front();
    if (latency >= kReportThresholdMs && !reported_) {
      RTC_LOG(LS_WARNING) << "(Stuck) main thread recovered after a " << latency << "ms task (>= report threshold "
                          << kReportThresholdMs << "ms); capturing a non-fatal report";
      ReportStuckMainThread(now, "recovered", latency);
    }
    // The history must be full and entirely slow. One answer in 300 ms stores false, and twenty
    // further slow answers are needed to push it out.
    if (probe_history_.size() == kProbeHistory &&
        std::all_of(probe_history_.begin(), probe_history_.end(), [](bool slow) { return slow; })) {
      RTC_LOG(LS_ERROR) << "(Stuck) main thread exceeded " << kReportThresholdMs << "ms on " << 100
                        << "% of the last " << kProbeHistory << " probes; session not recovering, aborting for a "
                        << "crash report";
      ++abort_count_;
      if (abort_switch_) Abort();
    }
  }
  PostProbe(now);
}

void AppMonitor::PostProbe(int64_t now) {
  if (main_thread_) {
    // Taken before the probe is queued, so the diagnostics can subtract them and count only work
    // done while it waited.
    task_count_snapshot_ = main_thread_->TaskCount();
    task_time_snapshot_ = main_thread_->TotalTaskMillis();
  }
  // The fields are set before the task is posted, because the main thread may run it at once and
  // its result would be overwritten.
  probe_->latency = -1;
  probe_->start = now;
  reported_ = false;
  probe_->in_flight = true;
  if (main_thread_) {
    main_thread_->PostTask(
        [probe = probe_, now] {
          // Latency is stored before in_flight is cleared, so a tick that sees the probe answered
          // also sees its result.
          probe->latency = kelvaron::NowMonotonicMillis() - now;
          probe->in_flight = false;
        },
        rtc::Location("PostProbe", __FILE__, __LINE__));
  }
}

void AppMonitor::ReportStuckMainThread(int64_t now, const char* kind, int64_t duration_ms) {
  // Set before the cooldown test, so a suppressed report is not tried again for the same probe.
  reported_ = true;
  // After a report at 10000, one at 3609999 is 3599999 later and still suppressed, and one at
  // 3610000 goes through. A last_report_ of 0 means none was made yet.
  if (last_report_ != 0 && now - last_report_ <= kReportCooldownMs) {
    RTC_LOG(LS_INFO) << "(Stuck) non-fatal report suppressed by cooldown (" << (now - last_report_) / 1000
                     << "s since last report)";
    return;
  }
  ++report_count_;
  RTC_LOG(LS_WARNING) << "(Stuck) generating non-fatal report (" << kind << ", " << duration_ms << "ms)";
  LogMainThreadDiagnostics(now);
  if (dump_switch_) {
    if (WriteMinidumpNow()) {
      RTC_LOG(LS_WARNING) << "(Stuck) wrote non-fatal minidump for upload";
    } else {
      RTC_LOG(LS_INFO) << "(Stuck) non-fatal minidump not written (breakpad unavailable)";
    }
  }
  last_report_ = now;
}

void AppMonitor::LogMainThreadDiagnostics(int64_t now) {
  if (!main_thread_) return;
  // Subtracting the snapshot leaves the tasks finished since the probe was posted: 127 now against
  // 120 then gives 7.
  const int64_t count_delta = main_thread_->TaskCount() - task_count_snapshot_;
  const int64_t time_delta = main_thread_->TotalTaskMillis() - task_time_snapshot_;
  RTC_LOG(LS_WARNING) << "(Stuck) main thread diagnostics: over the last " << (now - probe_->start)
                      << "ms, the main thread ran " << count_delta << " tasks totaling " << time_delta << "ms";
  std::string name;
  int64_t start = 0;
  if (main_thread_->GetCurrentTask(&name, &start)) {
    RTC_LOG(LS_WARNING) << "(Stuck) main thread is currently executing " << name << ", running for "
                        << (now - start) << "ms";
  }
  std::vector<rtc::Thread::SlowTask> slow = main_thread_->GetSlowTasks(true);
  if (slow.empty()) {
    // With no long task on record, the count separates one task that never finished from many
    // short ones that together kept the probe waiting.
    if (count_delta == 0) {
      RTC_LOG(LS_WARNING) << "(Stuck) no tasks completed during the wait; the main "
                          << "thread is blocked inside one in-progress task "
                          << "(see the captured stack)";
    } else {
      RTC_LOG(LS_WARNING) << "(Stuck) no individual long tasks recorded; likely a flood "
                          << "of " << count_delta << " shorter tasks totaling " << time_delta << "ms";
    }
    return;
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    RTC_LOG(LS_WARNING) << "(Stuck) longest task #" << (i + 1) << ": " << slow[i].name << " took "
                        << slow[i].duration_ms << "ms, " << (now - slow[i].end_time_ms) << "ms ago";
  }
}

// std::abort does not return, but a function set by a test may. The callers then carry on, and a
// probe still stuck raises abort_count_ again on each later tick.
void AppMonitor::Abort() { abort_(); }

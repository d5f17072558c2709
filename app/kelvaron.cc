/*
 * Ties the controller's life to the main thread's message loop. Initialize starts the command
 * thread and queues the monitor's start; later MSG_EXIT_CLEANUP stops the commands and tells the
 * monitor, and MSG_CLEANUP_THREAD quits the loop. Other threads reach it through PostToMainThread,
 * which guards the shared pInstance with its lock.
 */
#include "app/kelvaron.h"

#include <memory>

#include "app/appmonitor.h"
#include "base/syscommandexec.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {

Kelvaron* Kelvaron::pInstance = nullptr;
std::mutex Kelvaron::pInstanceLock;

Kelvaron::Kelvaron(const std::string& bind_address, uint16_t api_port, uint16_t share_port)
    : main_thread_(rtc::Thread::Current()), bind_address_(bind_address), api_port_(api_port), share_port_(share_port) {
  AppMonitor::CreateInstance();
}

Kelvaron::~Kelvaron() {
  if (AppMonitor* monitor = AppMonitor::GetInstance()) {
    // The monitor was given a pointer to this controller, so its thread ends before the monitor
    // and the controller are deleted.
    monitor->DestroyThread();
    RTC_LOG(LS_INFO) << "AppMonitor thread cleaned up";
  }
  AppMonitor::DeleteInstance();
  SysCommandExec::StopThreads();
}

void Kelvaron::Initialize() {
  if (main_thread_) main_thread_->SetSlowTaskThresholdMs(kMainThreadSlowTaskMs);
  SysCommandExec::StartThread();
  if (main_thread_) {
    // Posted rather than called, so the monitor starts only once the main loop handles messages.
    // The task captures this, so the controller must still exist when it runs.
    main_thread_->PostTask(
        [this] {
          RTC_LOG(LS_INFO) << "Initializing AppMonitor";
          if (AppMonitor* monitor = AppMonitor::GetInstance()) {
            monitor->Init(nullptr, main_thread_, this);
            monitor->Start();
          }
        },
        RTC_FROM_HERE);
  }
}

void Kelvaron::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_EXIT_CLEANUP:
      RTC_LOG(LS_INFO) << "Kelvaron object is now cleaning up";
      RTC_LOG(LS_INFO) << "Telling sys command exec to stop";
      SysCommandExec::StopThreads();
      if (AppMonitor* monitor = AppMonitor::GetInstance()) monitor->SignalKelvaronExited();
      break;
    case MSG_CLEANUP_THREAD:
      RTC_LOG(LS_INFO) << "MSG_CLEANUP_THREAD, quitting main thread";
      if (main_thread_) main_thread_->Quit();
      break;
    case MSG_RESUME_FROM_SLEEP: {
      auto* gap = static_cast<rtc::TypedMessageData<uint64_t>*>(msg->pdata);
      RTC_LOG(LS_INFO) << "Resumed from a sleep of " << (gap ? gap->data() : 0) << "ms";
      break;
    }
    default:
      RTC_LOG(LS_WARNING) << "Kelvaron received message id " << msg->message_id << ", which it does not handle yet";
      break;
  }
}

void Kelvaron::PostToMainThread(const rtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                                rtc::MessageData* data, int delay_ms) {
  // Owns the data until a queue takes it, so the early return below frees it.
  std::unique_ptr<rtc::MessageData> owned(data);
  // Held through the post, so the controller cannot be cleared between the check and its use.
  std::lock_guard<std::mutex> lock(pInstanceLock);
  if (!pInstance || !pInstance->main_thread_) return;
  rtc::MessageHandler* target = handler ? handler : pInstance;
  if (delay_ms < 1) {
    pInstance->main_thread_->Post(posted_from, target, id, owned.release());
  } else {
    pInstance->main_thread_->PostDelayed(posted_from, delay_ms, target, id, owned.release());
  }
}

}  // namespace kelvaron

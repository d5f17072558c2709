#ifndef APP_KELVARON_H_
#define APP_KELVARON_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "rtc/location.h"
#include "rtc/message_handler.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

// The session controller, as far as the service's start and exit need it:
// it owns the watchdog and exit coordinator, starts the shell-command
// thread, cleans up on the exit message and quits the main loop. The
// session itself (login, servers, the tunnel, the local API) comes with the
// controller proper.
//
// Created and deleted on the main thread, which runs all its messages.
class Kelvaron : public rtc::MessageHandler {
 public:
  static constexpr uint32_t MSG_RESUME_FROM_SLEEP = 310;
  static constexpr uint32_t MSG_EXIT_CLEANUP = 326;
  static constexpr uint32_t MSG_CLEANUP_THREAD = 327;
  static constexpr uint32_t MSG_SIGNAL_POWER_STATE = 538;

  // The main thread's slow-task threshold, which switches its task
  // statistics on for the watchdog.
  static constexpr int kMainThreadSlowTaskMs = 50;

  // The process's controller, set and cleared by the main-thread function
  // under pInstanceLock; read through PostToMainThread from other threads.
  static Kelvaron* pInstance;
  static std::mutex pInstanceLock;

  // Must be constructed on the thread that becomes its main thread.
  Kelvaron(const std::string& bind_address, uint16_t api_port, uint16_t share_port);
  ~Kelvaron() override;

  void Initialize();
  void OnMessage(rtc::Message* msg) override;

  // Posts to the controller's main thread for |handler| (the controller when
  // null), after |delay_ms| when it is 1 or more. Without a controller the
  // data is destroyed.
  static void PostToMainThread(const rtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                               rtc::MessageData* data, int delay_ms);

  const std::string& bind_address() const { return bind_address_; }
  uint16_t api_port() const { return api_port_; }
  uint16_t share_port() const { return share_port_; }

 private:
  rtc::Thread* const main_thread_;
  const std::string bind_address_;
  const uint16_t api_port_;
  const uint16_t share_port_;
};

}  // namespace kelvaron

#endif  // APP_KELVARON_H_

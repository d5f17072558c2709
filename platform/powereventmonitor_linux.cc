#include "platform/powereventmonitor_linux.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include "rtc/thread_start.h"

namespace kelvaron {
namespace {

constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

class LogindPowerEventMonitor : public PowerEventMonitor {
 public:
  LogindPowerEventMonitor(sd_bus* bus, bool any_sender) : bus_(bus), any_sender_(any_sender) {}

  ~LogindPowerEventMonitor() override {
    Stop();
    // Nothing of ours waits to be sent; a flush could wait for a bus peer
    // that no longer reads.
    sd_bus_close_unref(bus_);
  }

  bool Start(Callback callback) override {
    if (!bus_ || thread_.joinable()) return false;
    callback_ = std::move(callback);
    // Only logind may tell us the machine sleeps: anyone on the bus can
    // broadcast a signal of that name.
    if (sd_bus_match_signal(bus_, &slot_, any_sender_ ? nullptr : kLogindService, kLogindPath, kLogindManager,
                            "PrepareForSleep", &LogindPowerEventMonitor::OnPrepareForSleep, this) < 0) {
      return false;
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
      slot_ = sd_bus_slot_unref(slot_);
      return false;
    }
    thread_ = std::thread([this] {
      rtc::PrepareCurrentThread();
      Run();
    });
    return true;
  }

  void Stop() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof(one));
      thread_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
    slot_ = sd_bus_slot_unref(slot_);
  }

 private:
  static int OnPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    auto* self = static_cast<LogindPowerEventMonitor*>(userdata);
    self->callback_(sleeping ? kSuspend : kResumeAutomatic);
    return 0;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "power-events");
    for (;;) {
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;  // the bus went away: no more events

      pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {stop_fd_, POLLIN, 0}};
      uint64_t until = 0;
      int timeout_ms = -1;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
        timeout_ms = until <= now_us ? 0 : int(std::min<uint64_t>((until - now_us + 999) / 1000, INT_MAX));
      }
      if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  sd_bus* const bus_;
  const bool any_sender_;
  sd_bus_slot* slot_ = nullptr;
  int stop_fd_ = -1;
  Callback callback_;
  std::thread thread_;
};

// Stands in when there is no system bus: starts nothing, reports nothing.
class NoPowerEventMonitor : public PowerEventMonitor {
 public:
  bool Start(Callback) override { return false; }
  void Stop() override {}
};

}  // namespace

std::unique_ptr<PowerEventMonitor> CreateLogindPowerEventMonitor(sd_bus* bus, bool any_sender) {
  return std::make_unique<LogindPowerEventMonitor>(bus, any_sender);
}

std::unique_ptr<PowerEventMonitor> PowerEventMonitor::Create() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::make_unique<NoPowerEventMonitor>();
  return CreateLogindPowerEventMonitor(bus, false);
}

}  // namespace kelvaron

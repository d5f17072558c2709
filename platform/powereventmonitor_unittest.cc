#include "platform/powereventmonitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/powereventmonitor_linux.h"

namespace kelvaron {
namespace {

// logind's side of a direct bus connection, which sends PrepareForSleep.
class FakeLogind {
 public:
  explicit FakeLogind(int fd) {
    sd_id128_t id;
    sd_id128_randomize(&id);
    sd_bus_new(&bus_);
    sd_bus_set_fd(bus_, fd, fd);
    sd_bus_set_server(bus_, 1, id);
    sd_bus_set_anonymous(bus_, 1);
    sd_bus_start(bus_);
  }
  ~FakeLogind() { sd_bus_close_unref(bus_); }

  void PrepareForSleep(bool sleeping, const char* interface = "org.freedesktop.login1.Manager") {
    ASSERT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", interface, "PrepareForSleep", "b", int(sleeping)), 0);
    // Writing needs the handshake, which the monitor's thread drives.
    ASSERT_GE(sd_bus_flush(bus_), 0);
  }

 private:
  sd_bus* bus_ = nullptr;
};

sd_bus* ClientBus(int fd) {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_fd(bus, fd, fd);
  sd_bus_set_anonymous(bus, 1);
  sd_bus_start(bus);
  return bus;
}

class Recorder {
 public:
  void Add(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(type);
    changed_.notify_all();
  }
  std::vector<int> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> events_;
};

TEST(PowerEventMonitorTest, PrepareForSleepBecomesSuspendAndResume) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FakeLogind logind(fds[0]);
  std::unique_ptr<PowerEventMonitor> monitor = CreateLogindPowerEventMonitor(ClientBus(fds[1]), true);
  Recorder recorder;
  ASSERT_TRUE(monitor->Start([&](int type) { recorder.Add(type); }));

  logind.PrepareForSleep(true);
  logind.PrepareForSleep(true, "org.example.NotLogind");  // ignored: another interface
  logind.PrepareForSleep(false);
  EXPECT_EQ(recorder.WaitFor(2), (std::vector<int>{PowerEventMonitor::kSuspend, PowerEventMonitor::kResumeAutomatic}));
  monitor->Stop();
  monitor->Stop();  // a second stop is harmless
}

TEST(PowerEventMonitorTest, StopsWhenIdle) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FakeLogind logind(fds[0]);
  std::unique_ptr<PowerEventMonitor> monitor = CreateLogindPowerEventMonitor(ClientBus(fds[1]), true);
  ASSERT_TRUE(monitor->Start([](int) {}));
  monitor.reset();  // joins the thread blocked in poll
}

TEST(PowerEventMonitorTest, WithoutASystemBusThereAreNoEvents) {
  if (access("/run/dbus/system_bus_socket", F_OK) == 0) GTEST_SKIP() << "this machine has a system bus";
  EXPECT_FALSE(PowerEventMonitor::Create()->Start([](int) {}));
}

}  // namespace
}  // namespace kelvaron

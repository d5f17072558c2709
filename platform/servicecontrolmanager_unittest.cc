/*
 * Runs the dispatcher in a child process while the parent plays systemd on a datagram socket. The
 * child's service main registers its handler, reports its states and waits for a control; the
 * parent reads the reports and sends SIGTERM between them. The received messages check the status
 * path, and the child's exit code checks the control path.
 */
#include "platform/servicecontrolmanager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/signalthread.h"
#include "tests/support/child_process.h"

namespace kelvaron {
namespace {

using testing_support::StartChild;
using testing_support::WaitForChild;

// systemd's end of the notify protocol, played by the test.
class NotifySocket {
 public:
  // The process id in the name keeps simultaneous test runs apart.
  NotifySocket() : path_("/tmp/kelvaron-scm-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // bind fails when the path exists, so a leftover socket file is removed first.
    unlink(path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Blocks until a report comes. One recv takes one datagram, so messages sent in quick succession
  // stay separate.
  std::string Receive() {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }

 private:
  std::string path_;
  int fd_;
};

TEST(SystemdServiceManagerTest, ReportsStatesAndTurnsSigtermIntoAStopControl) {
  NotifySocket systemd;
  pid_t child = StartChild([&] {
    // Comes before the dispatcher starts its thread, which inherits this mask.
    SignalThread::BlockTerminationSignals();
    // RunDispatcher builds its notifier from the environment, so the variable must be set by then.
    setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
    ServiceControlManager* scm = ServiceControlManager::Default();
    std::atomic<uint32_t> control{0};
    bool ok = scm->RunDispatcher("kelvaron", [&] {
      scm->RegisterControlHandler("kelvaron", [&](uint32_t c, uint32_t) {
        control = c;
        return 0u;
      });
      ServiceControlManager::Status status;
      status.current_state = ServiceControlManager::kStartPending;
      scm->SetStatus(status);
      status.current_state = ServiceControlManager::kRunning;
      scm->SetStatus(status);
      while (control == 0) usleep(1000);
      status.current_state = ServiceControlManager::kStopPending;
      scm->SetStatus(status);
      status.current_state = ServiceControlManager::kStopped;
      scm->SetStatus(status);
    });
    return ok && control == ServiceControlManager::kControlStop ? 0 : 1;
  });
  EXPECT_EQ(systemd.Receive(), "STATUS=Starting");
  EXPECT_EQ(systemd.Receive(), "READY=1\nSTATUS=Running");
  // The handler was registered before the running state was reported, so the signal becomes a
  // queued control.
  kill(child, SIGTERM);
  EXPECT_EQ(systemd.Receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(systemd.Receive(), "STATUS=Stopped");
  int status = WaitForChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvaron

#include "platform/systemdnotify.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kelvaron {
namespace {

// A datagram socket owned by the test, standing in for systemd's.
class NotifySocket {
 public:
  // |abstract|: in the abstract namespace, named with a leading '@'.
  explicit NotifySocket(bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string unique = "kelvaron-notify-" + std::to_string(getpid()) + (abstract ? "-a" : "-p");
    name_ = abstract ? "@" + unique : "/tmp/" + unique;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (abstract) addr.sun_path[0] = '\0';
    unlink(name_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + name_.size()));
  }
  ~NotifySocket() {
    close(fd_);
    if (name_[0] == '/') unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  std::string Receive() {
    char buf[1024];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }

 private:
  int fd_;
  std::string name_;
};

TEST(SystemdNotifierTest, SendsOneDatagramPerState) {
  for (bool abstract : {false, true}) {
    NotifySocket socket(abstract);
    SystemdNotifier notifier(socket.name());
    ASSERT_TRUE(notifier.active());
    EXPECT_TRUE(notifier.Notify("READY=1\nSTATUS=Running"));
    EXPECT_TRUE(notifier.Notify("STOPPING=1"));
    EXPECT_EQ(socket.Receive(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(socket.Receive(), "STOPPING=1");
  }
}

TEST(SystemdNotifierTest, EnvironmentAndBadNames) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(SystemdNotifier::FromEnvironment().active());
  EXPECT_TRUE(SystemdNotifier::FromEnvironment().Notify("READY=1"));  // nobody to tell

  NotifySocket socket(false);
  setenv("NOTIFY_SOCKET", socket.name().c_str(), 1);
  EXPECT_TRUE(SystemdNotifier::FromEnvironment().Notify("READY=1"));
  EXPECT_EQ(socket.Receive(), "READY=1");
  unsetenv("NOTIFY_SOCKET");

  EXPECT_FALSE(SystemdNotifier("relative/socket").Notify("READY=1"));
  EXPECT_FALSE(SystemdNotifier("/" + std::string(200, 'x')).Notify("READY=1"));
  EXPECT_FALSE(SystemdNotifier("/nonexistent/kelvaron/notify").Notify("READY=1"));
}

}  // namespace
}  // namespace kelvaron

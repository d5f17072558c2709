#include "rtc/interface_binding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/socketmark.h"

namespace rtc {
namespace {

TEST(InterfaceBindingTest, RefusesOtherFamiliesWithoutTouchingTheSocket) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(BindSocketToInterface(fd, AF_UNIX, 1));
  EXPECT_EQ(EAFNOSUPPORT, errno);
  close(fd);
}

// Two namespaces joined by two veth links, l1 and l2. In "a" the route to
// 10.77.9.9 (an address of "b") prefers l1; a socket bound to l2 must still
// send through l2, which "b" sees as the arrival interface.
class InterfaceBindingNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under CI (CI set) a namespace test must run: a skip there fails.
    if (geteuid() != 0 && std::getenv("CI")) FAIL() << "needs root for network namespaces";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string id = std::to_string(getpid());
    ns_a_ = "kv-ib-a-" + id;
    ns_b_ = "kv-ib-b-" + id;
    if (!Run("ip netns add " + ns_a_) || !Run("ip netns add " + ns_b_)) {
      if (std::getenv("CI")) FAIL() << "cannot create network namespaces here";
      GTEST_SKIP() << "cannot create network namespaces here";
    }
    created_ = true;
    const std::string a = "ip -n " + ns_a_ + " ", b = "ip -n " + ns_b_ + " ";
    for (const std::string& command : {
             a + "link add l1 type veth peer name l1 netns " + ns_b_,
             a + "link add l2 type veth peer name l2 netns " + ns_b_,
             a + "addr add 10.77.1.1/24 dev l1",
             a + "addr add 10.77.2.1/24 dev l2",
             b + "addr add 10.77.1.2/24 dev l1",
             b + "addr add 10.77.2.2/24 dev l2",
             b + "addr add 10.77.9.9/32 dev lo",
             a + "link set l1 up",
             a + "link set l2 up",
             b + "link set l1 up",
             b + "link set l2 up",
             b + "link set lo up",
             a + "route add 10.77.9.9/32 via 10.77.1.2 dev l1 metric 10",
             a + "route add 10.77.9.9/32 via 10.77.2.2 dev l2 metric 20",
         }) {
      ASSERT_TRUE(Run(command)) << command;
    }
  }

  void TearDown() override {
    if (!created_) return;
    Run("ip netns del " + ns_a_);
    Run("ip netns del " + ns_b_);
  }

  static bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

  // Runs |fn| on a thread that has joined namespace |ns|; sockets made there
  // stay in it.
  template <typename F>
  static void InNamespace(const std::string& ns, F fn) {
    std::thread([&] {
      const int ns_fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns_fd, 0);
      ASSERT_EQ(0, setns(ns_fd, CLONE_NEWNET));
      close(ns_fd);
      fn();
    }).join();
  }

  std::string ns_a_, ns_b_;
  bool created_ = false;
};

TEST_F(InterfaceBindingNamespaceTest, PacketsLeaveThroughTheChosenLink) {
  int receiver = -1;
  int b_l1 = 0, b_l2 = 0;
  InNamespace(ns_b_, [&] {
    b_l1 = static_cast<int>(if_nametoindex("l1"));
    b_l2 = static_cast<int>(if_nametoindex("l2"));
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  ASSERT_GE(receiver, 0);
  const int on = 1;
  ASSERT_EQ(0, setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)));
  // Only guards against a hang if a packet is lost; nothing is timed.
  const timeval guard{10, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  sockaddr_in listen_address{};
  listen_address.sin_family = AF_INET;
  ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&listen_address), sizeof(listen_address)));
  socklen_t length = sizeof(listen_address);
  getsockname(receiver, reinterpret_cast<sockaddr*>(&listen_address), &length);

  const struct {
    const char* interface;  // in "a"; nullptr: no binding
    const char* source;     // bound source address; nullptr: any
    int* arrival;           // interface of "b" the packet must arrive on
  } cases[] = {
      {nullptr, nullptr, &b_l1},  // the routing table's choice
      {"l2", "10.77.2.1", &b_l2},
      {"l2", nullptr, &b_l2},
      {"l1", "10.77.1.1", &b_l1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interface ? c.interface : "unbound");
    int sender = -1;
    bool bound = true;
    InNamespace(ns_a_, [&] {
      sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (c.interface) {
        bound = BindSocketToInterface(sender, AF_INET, static_cast<int>(if_nametoindex(c.interface)));
      }
    });
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(bound) << strerror(errno);
    if (c.source) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, c.source, &source.sin_addr);
      ASSERT_EQ(0, bind(sender, reinterpret_cast<sockaddr*>(&source), sizeof(source)));
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = listen_address.sin_port;
    inet_pton(AF_INET, "10.77.9.9", &destination.sin_addr);
    ASSERT_EQ(4, sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&destination), sizeof(destination)));

    char data[16];
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{data, sizeof(data)};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ASSERT_EQ(4, recvmsg(receiver, &message, 0));
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    ASSERT_NE(nullptr, header);
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(header), sizeof(info));
    EXPECT_EQ(*c.arrival, info.ipi_ifindex);
    close(sender);
  }
  close(receiver);
}

// The tunnel's shape: split default routes into another device catch all
// traffic, and the link has only a less specific default route. A TCP
// connection bound to the link must still reach the far end through it, and
// carry the service's mark; an unbound one is caught.
TEST_F(InterfaceBindingNamespaceTest, TcpPassesSplitDefaultRoutesAndIsMarked) {
  const std::string a = "ip -n " + ns_a_ + " ", b = "ip -n " + ns_b_ + " ";
  for (const std::string& command : {
           b + "addr add 10.77.8.8/32 dev lo",
           // Stands for the adapter: what goes in never comes back.
           a + "link add tunnel0 type veth peer name tunnel0p",
           a + "link set tunnel0 up",
           a + "link set tunnel0p up",
           a + "route add default via 10.77.2.2 dev l2 metric 20",
           a + "route add 0.0.0.0/1 dev tunnel0",
           a + "route add 128.0.0.0/1 dev tunnel0",
       }) {
    ASSERT_TRUE(Run(command)) << command;
  }
  int listener = -1;
  InNamespace(ns_b_, [&] { listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.8.8", &address.sin_addr);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  for (const bool bind_to_link : {true, false}) {
    SCOPED_TRACE(bind_to_link ? "bound to l2" : "unbound");
    int client = -1;
    bool bound = true;
    InNamespace(ns_a_, [&] {
      client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (bind_to_link) bound = BindSocketToInterface(client, AF_INET, static_cast<int>(if_nametoindex("l2")));
    });
    ASSERT_GE(client, 0);
    ASSERT_TRUE(bound) << strerror(errno);
    uint32_t mark = 1;
    socklen_t mark_length = sizeof(mark);
    ASSERT_EQ(0, getsockopt(client, SOL_SOCKET, SO_MARK, &mark, &mark_length));
    EXPECT_EQ(bind_to_link ? platform::kOwnSocketMark : 0u, mark);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // A bound attempt is answered at once; the unbound one goes into the
    // dummy device and is never answered, which the short wait shows.
    pollfd wait{client, POLLOUT, 0};
    const int ready = poll(&wait, 1, bind_to_link ? 10000 : 300);
    int error = -1;
    socklen_t error_length = sizeof(error);
    getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (bind_to_link) {
      EXPECT_EQ(1, ready);
      EXPECT_EQ(0, error) << strerror(error);
    } else {
      EXPECT_EQ(0, ready);
    }
    close(client);
  }
  close(listener);
}

}  // namespace
}  // namespace rtc

#include "net/networkdata.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kelvaron {
namespace {

TEST(NetworkDataTest, NetmaskFromThePrefixLength) {
  NetworkData network;
  ASSERT_TRUE(rtc::IPFromString("192.168.1.20", &network.local_address));
  struct Case {
    int32_t prefix;
    const char* mask;
  } cases[] = {{24, "255.255.255.0"}, {1, "128.0.0.0"}, {32, "255.255.255.255"}, {0, "255.255.255.255"},
               {33, "255.255.255.255"}, {-1, "255.255.255.255"}};
  for (const Case& c : cases) {
    network.prefix_length = c.prefix;
    EXPECT_EQ(network.GetNetmask().ToString(), c.mask) << c.prefix;
  }
  ASSERT_TRUE(rtc::IPFromString("2001:db8::1", &network.local_address));
  EXPECT_TRUE(network.GetNetmask().IsNil());
}

TEST(NetworkDataTest, NoDescriptionMeansNoBinding) {
  NetworkData network;
  ASSERT_TRUE(rtc::IPFromString("10.0.0.2", &network.local_address));
  network.interface_index = 1;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(network.BindSocket(s));
  int value = 7;
  socklen_t size = sizeof(value);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_BINDTOIFINDEX, &value, &size), 0);
  EXPECT_EQ(value, 0);
  close(s);
}

// In a network namespace of its own: two TUN devices, default routes on
// both (the first preferred); a socket bound to the second must leave by it.
// Gives 0 on success, else the number of the failed step.
int BindingChoosesTheInterface(int family) {
  if (unshare(CLONE_NEWNET) != 0) return 1;
  int fds[2];
  const char* names[2] = {"kvt0", "kvt1"};
  for (int i = 0; i < 2; ++i) {
    fds[i] = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(request.ifr_name, names[i]);
    if (fds[i] < 0 || ioctl(fds[i], TUNSETIFF, &request) != 0) return 2;
  }
  if (std::system("ip link set kvt0 up && ip link set kvt1 up && "
                  "ip addr add 10.1.0.1/24 dev kvt0 && ip addr add 10.2.0.1/24 dev kvt1 && "
                  "ip route add default dev kvt0 metric 100 && ip route add default dev kvt1 metric 200 && "
                  "ip -6 addr add fd01::1/64 dev kvt0 nodad && ip -6 addr add fd02::1/64 dev kvt1 nodad && "
                  "ip -6 route add default dev kvt0 metric 100 && ip -6 route add default dev kvt1 metric 200") != 0) {
    return 3;
  }
  NetworkData network;
  network.description = "second adapter";
  network.interface_index = if_nametoindex("kvt1");
  rtc::IPFromString(family == AF_INET ? "10.2.0.1" : "fd02::1", &network.local_address);
  int s = socket(family, SOCK_DGRAM, 0);
  if (!network.BindSocket(s)) return 4;
  sockaddr_storage to{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
    inet_pton(AF_INET, "198.51.100.1", &v4->sin_addr);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    inet_pton(AF_INET6, "2001:db8::1", &v6->sin6_addr);
  }
  // Router solicitations and the like may come first: look for our datagram.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (sendto(s, "k", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 1) return 5;
    usleep(20000);
    uint8_t packet[2048];
    ssize_t n;
    while ((n = read(fds[0], packet, sizeof(packet))) > 0) {
      if ((packet[0] >> 4) == (family == AF_INET ? 4 : 6) && packet[family == AF_INET ? 9 : 6] == 17) return 6;
    }
    while ((n = read(fds[1], packet, sizeof(packet))) > 0) {
      if ((packet[0] >> 4) == (family == AF_INET ? 4 : 6) && packet[family == AF_INET ? 9 : 6] == 17) return 0;
    }
  }
  return 7;
}

TEST(NetworkDataTest, BoundSocketsLeaveByTheirInterface) {
  for (int family : {AF_INET, AF_INET6}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(BindingChoosesTheInterface(family));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (family == AF_INET ? "IPv4" : "IPv6");
  }
}

}  // namespace
}  // namespace kelvaron

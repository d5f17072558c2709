// The whole adapter path against the real kernel: a ping into the tunnel
// network crosses the adapter, the read queue, the packet handler and the
// channel (a loopback stand-in for the far end) and comes back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/ipchecksum.h"
#include "datapath/packethandler.h"
#include "tests/support/loopbackchannel.h"
#include "tests/support/netns.h"
#include "tun/tunmanager.h"

namespace kelvaron {
namespace {

TEST(PacketHandlerNetnsTest, PingIntoTheTunnelNetworkComesBackThroughTheAdapter) {
  KELVARON_SKIP_WITHOUT_NETNS();
  testing::ScopedNetns netns("ping");
  ASSERT_TRUE(netns.ok());
  char dir[] = "/tmp/kvpingXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string resolv_conf = std::string(dir) + "/resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 192.0.2.53\n";

  {
    rtc::AutoThread main;
    auto resolver = platform::Resolver::CreateResolvConf(resolv_conf);
    TunManager::Platform platform;
    platform.resolver = resolver.get();
    auto tun = std::make_shared<TunManager>(std::move(platform));
    tun->Initialize(main.thread());
    ASSERT_EQ(tun->LocateTun(), 0);
    ASSERT_EQ(tun->AttachToTun(), 0);
    auto channel = std::make_shared<testing::LoopbackChannel>();
    PacketHandler handler;
    handler.SetMainThread(main.thread());
    handler.SetTunManager(tun);
    handler.SetTransportChannel(channel);
    handler.Start();

    int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    ASSERT_GE(sock, 0);
    uint8_t request[16] = {ICMP_ECHO, 0, 0, 0, 0x4B, 0x56, 0x00, 0x01, 'k', 'e', 'l', 'v', 'a', 'r', 'o', 'n'};
    // The checksum of the ICMP message alone.
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(request); i += 2) sum += static_cast<uint32_t>(request[i] << 8 | request[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    request[2] = static_cast<uint8_t>(~sum >> 8);
    request[3] = static_cast<uint8_t>(~sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "10.202.0.1", &to.sin_addr);
    ASSERT_EQ(sendto(sock, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(request)));

    // The main thread runs the handler; the loop bound is a safety net.
    bool answered = false;
    uint8_t reply[256];
    for (int turn = 0; turn < 3000 && !answered; ++turn) {
      main.thread()->ProcessMessages(10);
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      ssize_t n = recvfrom(sock, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // A raw socket also sees our own request: only the reply counts.
      if (n >= 20 + 16 && reply[20] == ICMP_ECHOREPLY) {
        answered = true;
        EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 28, 8), "kelvaron");
        EXPECT_EQ(reply[24] << 8 | reply[25], 0x4B56) << "the request's identifier";
      }
    }
    EXPECT_TRUE(answered);
    // The kernel may send packets of its own into the adapter as well.
    EXPECT_GE(channel->sent, 1u);
    Json::Value stats;
    tun->StatsToJson(stats);
    EXPECT_GE(stats["tun"]["packets_in"].asUInt64(), 1u);
    EXPECT_GE(stats["tun"]["packets_out"].asUInt64(), 1u);
    close(sock);
    handler.Stop();
  }
  unlink(resolv_conf.c_str());
  unlink((resolv_conf + ".kelvaron-saved").c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kelvaron

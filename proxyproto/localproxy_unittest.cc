// The local proxy end to end: a real TUN device in a namespace, the
// applications' curl, DNS query and ping sent into it, carried by the proxy
// over a chosen link (a veth to a second namespace playing the internet),
// and counted by the proxy statistics.

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/tundevice.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "proxyproto/proxystats.h"
#include "tests/support/netns.h"

namespace proxyproto {
namespace {

using kelvaron::testing::ScopedNetns;

constexpr char kLinkGuid[] = "{link-a}";
constexpr char kServer[] = "203.0.113.1";
constexpr char kTunAddress[] = "10.202.0.2";
constexpr char kTunDns[] = "10.202.0.1";

bool Ip(const ScopedNetns& ns, std::vector<std::string> args) {
  bool ok = false;
  args.insert(args.begin(), "ip");
  ns.Exec(args, &ok);
  return ok;
}

// A server namespace with an HTTP server and a DNS server on 203.0.113.1,
// reached over a veth; the client namespace holds the TUN device.
class LocalProxyTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    server_ns_ = std::make_unique<ScopedNetns>("srv", false);
    client_ns_ = std::make_unique<ScopedNetns>("cli", false);
    ASSERT_TRUE(server_ns_->ok() && client_ns_->ok());
    veth_ = "kvp" + std::to_string(getpid() % 100000);
    ASSERT_TRUE(Ip(*client_ns_, {"link", "add", veth_, "type", "veth", "peer", "name", "up0", "netns",
                                 server_ns_->name()}));
    ASSERT_TRUE(Ip(*client_ns_, {"addr", "add", "198.51.100.2/24", "dev", veth_}));
    ASSERT_TRUE(Ip(*client_ns_, {"link", "set", veth_, "up"}));
    ASSERT_TRUE(Ip(*client_ns_, {"link", "set", "lo", "up"}));
    ASSERT_TRUE(Ip(*server_ns_, {"addr", "add", "198.51.100.1/24", "dev", "up0"}));
    ASSERT_TRUE(Ip(*server_ns_, {"addr", "add", std::string(kServer) + "/32", "dev", "lo"}));
    ASSERT_TRUE(Ip(*server_ns_, {"link", "set", "up0", "up"}));
    ASSERT_TRUE(Ip(*server_ns_, {"link", "set", "lo", "up"}));

    // The proxy's sockets carry the service's mark; they leave over the link.
    ASSERT_TRUE(Ip(*client_ns_, {"rule", "add", "fwmark", "0x4b56", "lookup", "100"}));
    ASSERT_TRUE(Ip(*client_ns_, {"route", "add", "default", "via", "198.51.100.1", "dev", veth_, "table", "100"}));

    client_ns_->Within([&] {
      int error = 0;
      tun_ = platform::OpenTunDevice(platform::TunKind::kTun, "kvtun0", &error);
    });
    ASSERT_TRUE(tun_) << "no TUN device";
    ASSERT_TRUE(Ip(*client_ns_, {"addr", "add", std::string(kTunAddress) + "/24", "dev", "kvtun0"}));
    ASSERT_TRUE(Ip(*client_ns_, {"link", "set", "kvtun0", "up"}));
    // Applications' traffic goes into the adapter.
    ASSERT_TRUE(Ip(*client_ns_, {"route", "add", std::string(kServer) + "/32", "dev", "kvtun0"}));

    StartServers();

    controller_ = std::make_shared<ProxyController>();
    ProxyController::SetInstanceForTesting(controller_);
    kelvaron::NetworkData link;
    link.guid = kLinkGuid;
    link.description = veth_;
    rtc::IPFromString("198.51.100.2", &link.local_address);
    link.prefix_length = 24;
    client_ns_->Within([&] { link.interface_index = if_nametoindex(veth_.c_str()); });
    ASSERT_NE(link.interface_index, 0u);
    controller_->setNetworks({link});
    controller_->setDefaultInterface(kLinkGuid);
    controller_->setMonitoringPingDestination(kServer);
    ProxyConfig config;
    config.enabled = true;
    config.tunAddress = kTunAddress;
    config.tunDnsAddress = kTunDns;
    config.dnsServer = kServer;
    config.mtu = 1500;
    // The proxy thread's sockets must be made in the client namespace.
    controller_->RunOnProxyThread([&] { EnterClientNamespace(); });
    controller_->setConfig(config);
    controller_->startStatsUpdating();
    ASSERT_EQ(controller_->GetProxyMode(), ProxyController::kProxyOff + 1);

    controller_->SignalPacketOut.connect(this, &LocalProxyTest::OnPacketOut);
    reader_ = std::thread([this] {
      uint8_t buffer[65536];
      while (!stop_) {
        if (tun_->Wait(100) != platform::TunDevice::WaitResult::kReadable) continue;
        int error = 0;
        for (ssize_t n; (n = tun_->Read(buffer, sizeof(buffer), &error)) > 0;)
          controller_->handleTunPacket(buffer, static_cast<size_t>(n));
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    if (tun_) tun_->Wake();
    if (reader_.joinable()) reader_.join();
    if (controller_) controller_->resetProxies();
    ProxyController::SetInstanceForTesting(nullptr);
    controller_.reset();
    for (int fd : {http_fd_, dns_fd_})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (servers_.joinable()) servers_.join();
    for (int fd : {http_fd_, dns_fd_})
      if (fd >= 0) close(fd);
    resetNetworkChoiceForTesting();
  }

  void EnterClientNamespace() {
    int fd = open(("/run/netns/" + client_ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }

  void OnPacketOut(const uint8_t* data, size_t length, bool, int*) {
    int error = 0;
    tun_->Write(data, length, &error);
  }

  // An HTTP server answering every request with "hello from the far side",
  // and a DNS server answering every query with 203.0.113.7.
  void StartServers() {
    server_ns_->Within([&] {
      http_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, kServer, &a.sin_addr);
      ASSERT_EQ(bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      ASSERT_EQ(listen(http_fd_, 8), 0);
      socklen_t len = sizeof(a);
      getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      http_port_ = ntohs(a.sin_port);
      dns_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(53);
      ASSERT_EQ(bind(dns_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    });
    servers_ = std::thread([this] {
      pollfd fds[2] = {{http_fd_, POLLIN, 0}, {dns_fd_, POLLIN, 0}};
      while (!stop_) {
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
          int c = accept(http_fd_, nullptr, nullptr);
          if (c < 0) continue;
          char request[4096];
          size_t got = 0;
          while (got < sizeof(request)) {
            ssize_t n = recv(c, request + got, sizeof(request) - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (std::string(request, got).find("\r\n\r\n") != std::string::npos) break;
          }
          const std::string body = "hello from the far side\n";
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          close(c);
        }
        if (fds[1].revents & POLLIN) {
          uint8_t q[512];
          sockaddr_in from{};
          socklen_t len = sizeof(from);
          ssize_t n = recvfrom(dns_fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 12) continue;
          std::string r(reinterpret_cast<char*>(q), static_cast<size_t>(n));
          r[2] = static_cast<char>(0x81);
          r[3] = static_cast<char>(0x80);
          r[7] = 1;  // one answer
          const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 7};
          r.append(reinterpret_cast<const char*>(answer), sizeof(answer));
          sendto(dns_fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }

  // A DNS question for "example.test" A to |server|:53 from the client
  // namespace; the answer's bytes, empty on a timeout.
  std::string Resolve(const char* server) {
    std::string answer;
    client_ns_->Within([&] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{3, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const uint8_t query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7,   'e', 'x', 'a', 'm', 'p',
                               'l',  'e',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      inet_pton(AF_INET, server, &a.sin_addr);
      sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      char buffer[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The answer must come from the address the application asked.
      if (n > 0 && from.sin_addr.s_addr == a.sin_addr.s_addr) answer.assign(buffer, static_cast<size_t>(n));
      close(fd);
    });
    return answer;
  }

  ProxyStats::NetworkStats Stats() {
    ProxyStats::NetworkStats stats;
    controller_->RunOnProxyThread([&] { controller_->stats()->GetNetworkStats(kLinkGuid, &stats); });
    return stats;
  }

  std::unique_ptr<ScopedNetns> server_ns_, client_ns_;
  std::string veth_;
  std::unique_ptr<platform::TunDevice> tun_;
  std::shared_ptr<ProxyController> controller_;
  std::thread reader_, servers_;
  std::atomic<bool> stop_{false};
  int http_fd_ = -1, dns_fd_ = -1;
  int http_port_ = 0;
};

TEST_F(LocalProxyTest, CurlDnsAndPingGoThroughTheProxyOverTheChosenLink) {
  const std::string url = "http://" + std::string(kServer) + ":" + std::to_string(http_port_) + "/";
  bool ok = false;
  const std::string page = client_ns_->Exec({"curl", "-sS", "--max-time", "10", url}, &ok);
  EXPECT_TRUE(ok) << page;
  EXPECT_EQ(page, "hello from the far side\n");

  // Straight to the server, and to the adapter's DNS address, which the
  // proxy sends on to the link's DNS server.
  std::string answer = Resolve(kServer);
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x12);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xCB\x00\x71\x07", 4));
  EXPECT_FALSE(Resolve(kTunDns).empty());

  const std::string ping = client_ns_->Exec({"ping", "-c", "2", "-i", "0.2", "-W", "3", kServer}, &ok);
  EXPECT_TRUE(ok) << ping;
  EXPECT_NE(ping.find("2 received"), std::string::npos) << ping;

  const ProxyStats::NetworkStats stats = Stats();
  EXPECT_GE(stats.totalTcpConnects, 1u);
  EXPECT_GE(stats.totalDnsQueries, 2u);
  EXPECT_GE(stats.totalDnsAnswers, 2u);
  EXPECT_GE(stats.totalIcmpRequests, 2u);
  EXPECT_GE(stats.totalIcmpReplies, 2u);
  EXPECT_GT(stats.sentBytes, 0u);
  EXPECT_GT(stats.recvBytes, 0u);
  Json::Value tunnel(Json::objectValue);
  controller_->appendPacketCounters(&tunnel);
  EXPECT_GT(tunnel["proxyBytesRecv"].asUInt64(), 0u);
}

}  // namespace
}  // namespace proxyproto

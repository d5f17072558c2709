// The local proxy end to end: a real TUN device in a namespace, the
// applications' curl, DNS queries, uploads and pings sent into it, carried by
// the proxy over the one link it may use (a veth to a second namespace
// playing the internet), and counted by the proxy statistics.

#include <arpa/inet.h>
#include <json/json.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proxyproto/proxylab.h"
#include "proxyproto/proxystats.h"
#include "rtc/time_utils.h"

namespace proxyproto {
namespace {

// A DNS question for "example.test" A to |server|:53 from the client
// namespace; the answer, empty on a timeout or when it came from another
// address than the one asked.
std::string ResolveThrough(ProxyLab& lab, const char* server) {
  std::string answer;
  lab.client().Within([&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const uint8_t query[] = {0x12, 0x34, 1,   0,   0,   1,   0, 0, 0, 0, 0, 0, 7, 'e', 'x',
                             'a',  'm',  'p', 'l', 'e', 4,   't', 'e', 's', 't', 0, 0, 1, 0, 1};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, server, &a.sin_addr);
    sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    char buffer[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0 && from.sin_addr.s_addr == a.sin_addr.s_addr) answer.assign(buffer, static_cast<size_t>(n));
    close(fd);
  });
  return answer;
}

class LocalProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    std::string why;
    ASSERT_TRUE(lab_.Start(&why)) << why;
  }

  std::string Resolve(const char* server) { return ResolveThrough(lab_, server); }

  ProxyStats::NetworkStats Stats() {
    ProxyStats::NetworkStats stats;
    lab_.controller().RunOnProxyThread(
        [&] { lab_.controller().stats()->GetNetworkStats(ProxyLab::kLinkGuid, &stats); });
    return stats;
  }

  ProxyLab lab_;
};

TEST_F(LocalProxyTest, CurlDnsAndPingGoThroughTheProxyOverTheChosenLink) {
  const std::string url = "http://" + std::string(ProxyLab::kServer) + ":" + std::to_string(lab_.http_port()) + "/";
  bool ok = false;
  const std::string page = lab_.client().Exec({"curl", "-sS", "--max-time", "10", url}, &ok);
  EXPECT_TRUE(ok) << page;
  EXPECT_EQ(page, "hello from the far side\n");

  // Straight to the server, and to the adapter's DNS address, which the
  // proxy sends on to the link's DNS server; both answers come back from
  // the address asked.
  const std::string answer = Resolve(ProxyLab::kServer);
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x12);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xCB\x00\x71\x07", 4));
  EXPECT_EQ(Resolve(ProxyLab::kTunDns), answer);

  const std::string ping =
      lab_.client().Exec({"ping", "-c", "2", "-i", "0.2", "-W", "3", ProxyLab::kServer}, &ok);
  EXPECT_TRUE(ok) << ping;
  EXPECT_NE(ping.find("2 received"), std::string::npos) << ping;

  const ProxyStats::NetworkStats stats = Stats();
  EXPECT_GE(stats.totalTcpConnects, 1u);
  EXPECT_EQ(stats.totalDnsQueries, 2u);
  EXPECT_EQ(stats.totalDnsAnswers, 2u);
  EXPECT_EQ(stats.totalIcmpRequests, 2u);
  EXPECT_GE(stats.totalIcmpReplies, 2u);
  EXPECT_GT(stats.sentBytes, 0u);
  EXPECT_GT(stats.recvBytes, 0u);
  Json::Value tunnel(Json::objectValue);
  lab_.controller().appendPacketCounters(&tunnel);
  EXPECT_GT(tunnel["proxyBytesRecv"].asUInt64(), 0u);
  Json::Value connections(Json::arrayValue);
  lab_.controller().appendNetworkStats(&connections);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["key"].asString(), std::string(ProxyLab::kLinkGuid) + "%proxy");
  EXPECT_EQ(connections[0]["privateIp"].asString(), "198.51.100.2");
  EXPECT_EQ(connections[1]["key"].asString(), "kelvaron%proxy");
}

// An upload far larger than every buffer on the way: the destination gets
// each byte once, in order, although the proxy's sends to it are partial
// most of the time and the application closes right after its last byte.
TEST_F(LocalProxyTest, BulkUploadArrivesWholeAndOnce) {
  const std::string url =
      "http://" + std::string(ProxyLab::kServer) + ":" + std::to_string(lab_.http_port()) + "/sink";
  const size_t size = 8 << 20;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  const std::string path = "/tmp/kv-proxy-upload-" + std::to_string(getpid());
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  fwrite(data.data(), 1, data.size(), file);
  fclose(file);
  bool ok = false;
  const std::string reply = lab_.client().Exec({"curl", "-sS", "--max-time", "30", "-T", path, url}, &ok);
  unlink(path.c_str());
  EXPECT_TRUE(ok) << reply;
  EXPECT_EQ(reply, std::to_string(size));
  EXPECT_EQ(lab_.sink_checksum(), lab_.Checksum(data));
}

// Health pings leave over the link, towards the configured destination and
// nowhere else, and follow a change of it at once.
TEST_F(LocalProxyTest, HealthPingsGoOnlyToTheConfiguredDestination) {
  int fd = -1;
  lab_.client().Within([&] { fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)); });
  ASSERT_GE(fd, 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Echo requests seen leaving the client namespace, by destination.
  auto collect = [&](int64_t ms) {
    std::multiset<std::string> seen;
    const int64_t end = rtc::TimeMillis() + ms;
    uint8_t buffer[2048];
    while (rtc::TimeMillis() < end) {
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 28 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) || buffer[9] != 1)
        continue;
      const size_t header = static_cast<size_t>(buffer[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < header + 8 || buffer[header] != 8) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, buffer + 16, text, sizeof(text));
      seen.insert(text);
    }
    return seen;
  };
  std::multiset<std::string> seen = collect(2200);
  EXPECT_GE(seen.count(ProxyLab::kServer), 2u);
  EXPECT_EQ(seen.size(), seen.count(ProxyLab::kServer));

  lab_.controller().setMonitoringPingDestination("198.51.100.1");
  collect(1100);  // a ping to the old destination may still be under way
  seen = collect(2200);
  EXPECT_GE(seen.count("198.51.100.1"), 2u);
  EXPECT_EQ(seen.size(), seen.count("198.51.100.1"));
  close(fd);

  // Their replies come back and are counted.
  EXPECT_GT(Stats().totalIcmpReplies, 0u);
}

// The same link lent by another device, whose flows go through its SOCKS5
// server: the page, a download and an upload far larger than every buffer
// on the way arrive whole, and DNS goes through the server's relay.
TEST(LocalProxySocksTest, FlowsGoThroughTheLinksSocksServerWhole) {
  KELVARON_SKIP_WITHOUT_NETNS();
  ProxyLab lab;
  std::string why;
  ASSERT_TRUE(lab.Start(&why, /*socks=*/true)) << why;
  const std::string base = "http://" + std::string(ProxyLab::kServer) + ":" + std::to_string(lab.http_port());
  bool ok = false;
  const std::string page = lab.client().Exec({"curl", "-sS", "--max-time", "10", base + "/"}, &ok);
  EXPECT_TRUE(ok) << page;
  EXPECT_EQ(page, "hello from the far side\n");

  const size_t size = 4 << 20;
  const std::string got = lab.client().Exec(
      // The download is the bytes alone, without a status line.
      {"curl", "-sS", "--http0.9", "--max-time", "30", "-o", "/dev/null", "-w", "%{size_download}", base + "/bulk/" +
       std::to_string(size)}, &ok);
  EXPECT_TRUE(ok) << got;
  EXPECT_EQ(got, std::to_string(size));

  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  const std::string path = "/tmp/kv-proxy-socks-upload-" + std::to_string(getpid());
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  fwrite(data.data(), 1, data.size(), file);
  fclose(file);
  const std::string reply = lab.client().Exec({"curl", "-sS", "--max-time", "30", "-T", path, base + "/sink"}, &ok);
  unlink(path.c_str());
  EXPECT_TRUE(ok) << reply;
  EXPECT_EQ(reply, std::to_string(size));
  EXPECT_EQ(lab.sink_checksum(), ProxyLab::Checksum(data));

  const std::string answer = ResolveThrough(lab, ProxyLab::kServer);
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xCB\x00\x71\x07", 4));

  const std::vector<uint8_t> commands = lab.socks()->commands();
  EXPECT_GE(std::count(commands.begin(), commands.end(), 0x01), 3) << "CONNECT";
  EXPECT_GE(std::count(commands.begin(), commands.end(), 0x03), 1) << "UDP ASSOCIATE";
  EXPECT_GE(lab.socks()->auth_requests(), 4);
}

}  // namespace
}  // namespace proxyproto

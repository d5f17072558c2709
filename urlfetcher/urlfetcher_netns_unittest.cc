// Transfers bound to two networks leave by two links even where the routing
// table sends everything over one of them: a client namespace joined to a
// server namespace by two veth pairs, with the server's address routed over
// the first link only (the second route has a worse metric).

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/twolinks.h"
#include "urlfetcher/boundlookup.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {
namespace {

using kelvaron::testing::TwoLinkLab;

// A name server in the lab's server namespace on its own address, port 53:
// every A query is answered with |answer|; the sources of the queries are
// kept.
class LabNameServer {
 public:
  LabNameServer(const TwoLinkLab& lab, const std::string& answer) {
    inet_pton(AF_INET, answer.c_str(), answer_);
    lab.server.Within([&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      inet_pton(AF_INET, lab.server_address().c_str(), &at.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~LabNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> sources() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t got = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 17) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sources_.push_back(text);
      }
      // The question as asked, then one A record pointing back at it.
      std::string reply(query, static_cast<size_t>(got));
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[7] = 1;
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
      reply.append(reinterpret_cast<const char*>(answer_), 4);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  uint8_t answer_[4] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> sources_;
};

// The fake service for |name| in the lab's server namespace, trusted by the
// fetcher; null when it could not start.
std::unique_ptr<testing::FakeService> StartLabService(const TwoLinkLab& lab,
                                                      const std::string& name = "server.test") {
  testing::FakeService::Options options;
  options.names = {name};
  options.bind_address = "0.0.0.0";
  auto service = std::make_unique<testing::FakeService>(options);
  bool started = false;
  lab.server.Within([&] { started = service->Start(); });
  if (!started) return nullptr;
  SetResourcePath(service->ca_folder().c_str());
  return service;
}

// The client's packet filter as the DNS leak filter leaves it: queries of
// other programs dropped on every link, the service's own (marked) let by.
void DropUnmarkedDns(const TwoLinkLab& lab) {
  lab.client.Exec({"nft", "add table inet kvdns"});
  lab.client.Exec({"nft", "add chain inet kvdns out { type filter hook output priority 0; }"});
  lab.client.Exec({"nft", "add rule inet kvdns out udp dport 53 meta mark != 0x00004b56 drop"});
}

// The network of link |i| as the fetcher is given it.
RequestNetwork NetworkOf(const TwoLinkLab& lab, int i) {
  RequestNetwork network;
  network.id = lab.link(i);
  network.address = lab.client_address(i);
  network.interface_index = if_nametoindex(lab.link(i).c_str());
  return network;
}

// The lab with the leak filter on the client and a name server on the
// server's address that answers every name with that address.
struct FilteredNamesLab {
  FilteredNamesLab(const std::string& tag, int net) : lab(tag, net), names(lab, lab.server_address()) {
    if (lab.ok()) DropUnmarkedDns(lab);
  }
  bool ok() const { return lab.ok() && names.ok(); }
  std::vector<rtc::SocketAddress> name_servers() const {
    rtc::IPAddress ip;
    rtc::IPFromString(lab.server_address(), &ip);
    return {rtc::SocketAddress(ip, 53)};
  }

  TwoLinkLab lab;
  LabNameServer names;
};

// A transfer bound to a network looks its host up as the service's own
// traffic: marked, so the leak filter lets it by, and bound, so it leaves by
// that network's link (the routing table would send it over the other).
TEST(FetcherNetnsTest, NamesOfBoundTransfersAreLookedUpMarkedOnTheirLink) {
  KELVARON_SKIP_WITHOUT_NETNS();
  FilteredNamesLab filtered("kd", 72);
  ASSERT_TRUE(filtered.ok());
  TwoLinkLab& lab = filtered.lab;
  LabNameServer& names = filtered.names;
  const std::vector<rtc::SocketAddress> servers = filtered.name_servers();
  const uint32_t second = if_nametoindex(lab.link(1).c_str());

  std::vector<rtc::IPAddress> found = LookUpOnInterface("server.test", AF_INET, second, servers, 2000);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ToString(), lab.server_address());
  EXPECT_EQ(names.sources(), std::vector<std::string>{lab.client_address(1)});

  std::unique_ptr<testing::FakeService> started = StartLabService(lab);
  ASSERT_TRUE(started);
  testing::FakeService& service = *started;
  testing::FakeReply reply;
  reply.status = 204;
  service.Script("GET", "/generate_204", reply);

  URLFetcher fetcher;
  fetcher.SetNameServersForTesting(servers);
  fetcher.AddUrl("https://server.test:" + std::to_string(service.port()) + "/generate_204");
  fetcher.SetRequestNetworks({NetworkOf(lab, 1)}, false);
  fetcher.SetAcceptedStatuses({204});
  fetcher.Start();
  EXPECT_TRUE(fetcher.Succeeded()) << fetcher.GetCurlResultText();
  EXPECT_EQ(fetcher.GetHttpStatus(), 204);
  EXPECT_EQ(names.sources().size(), 2u);
  service.Stop();
}

// The DNS-over-HTTPS resolver refuses (nothing listens on its port): the
// transfer that waited for it falls back to a look-up that is still the
// service's own, marked and on its link, so the leak filter lets it by.
TEST(FetcherNetnsTest, DohFallbackIsLookedUpMarkedOnTheLink) {
  KELVARON_SKIP_WITHOUT_NETNS();
  FilteredNamesLab filtered("kf", 73);
  ASSERT_TRUE(filtered.ok());
  TwoLinkLab& lab = filtered.lab;
  // A name no other test resolves over DNS-over-HTTPS: the process-wide
  // cache holds no answer for it.
  std::unique_ptr<testing::FakeService> started = StartLabService(lab, "fallback.test");
  ASSERT_TRUE(started);
  testing::FakeService& service = *started;
  testing::FakeReply reply;
  reply.status = 204;
  service.Script("GET", "/generate_204", reply);

  const DohResolver saved = GetDohResolver();
  SetDohResolver({"doh.test", 9, {lab.server_address()}, ""});
  URLFetcher fetcher;
  fetcher.SetNameServersForTesting(filtered.name_servers());
  fetcher.SetUseDoh(true);
  fetcher.AddUrl("https://fallback.test:" + std::to_string(service.port()) + "/generate_204");
  fetcher.SetRequestNetworks({NetworkOf(lab, 1)}, false);
  fetcher.SetAcceptedStatuses({204});
  fetcher.Start();
  SetDohResolver(saved);
  EXPECT_TRUE(fetcher.Succeeded()) << fetcher.GetCurlResultText();
  EXPECT_EQ(fetcher.GetHttpStatus(), 204);
  EXPECT_EQ(filtered.names.sources(), std::vector<std::string>{lab.client_address(1)});
  service.Stop();
}

TEST(FetcherNetnsTest, TwoNetworksLeaveByTwoLinks) {
  KELVARON_SKIP_WITHOUT_NETNS();
  TwoLinkLab lab("kv", 71);
  ASSERT_TRUE(lab.ok());

  std::unique_ptr<testing::FakeService> started = StartLabService(lab);
  ASSERT_TRUE(started);
  testing::FakeService& service = *started;
  testing::FakeReply reply;
  reply.body = "ok";
  service.Script("GET", "/where", reply);

  for (int i : {0, 1}) {
    const int other = 1 - i;
    SCOPED_TRACE(lab.link(i));
    const RequestNetwork network = NetworkOf(lab, i);
    ASSERT_NE(network.interface_index, 0u);
    const long own_before = lab.ServerRxBytes(i);
    const long other_before = lab.ServerRxBytes(other);
    service.ClearLog();

    URLFetcher fetcher;
    fetcher.AddUrl("https://server.test:" + std::to_string(service.port()) + "/where");
    fetcher.SetKnownAddresses("server.test", service.port(), lab.server_address(), false);
    fetcher.SetRequestNetworks({network}, false);
    fetcher.SetSendMode(URLFetcher::SEND_ALL_AT_ONCE);
    fetcher.Start();
    EXPECT_TRUE(fetcher.Succeeded());
    EXPECT_EQ(fetcher.GetResponseBody(), "ok");
    auto requests = service.RequestsTo("/where");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, network.address);
    // A TLS handshake and a request are well over a kilobyte; the other
    // link carried none of it.
    EXPECT_GT(lab.ServerRxBytes(i) - own_before, 1000);
    EXPECT_LT(lab.ServerRxBytes(other) - other_before, 1000);
  }
  service.Stop();
}

}  // namespace
}  // namespace kelvaron

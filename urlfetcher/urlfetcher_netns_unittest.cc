// Transfers bound to two networks leave by two links even where the routing
// table sends everything over one of them: a client namespace joined to a
// server namespace by two veth pairs, with the server's address routed over
// the first link only (the second route has a worse metric).

#include <net/if.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/netns.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {
namespace {

using kelvaron::testing::ScopedNetns;

long RxBytes(const ScopedNetns& ns, const std::string& link) {
  return std::atol(ns.Exec({"cat", "/sys/class/net/" + link + "/statistics/rx_bytes"}).c_str());
}

TEST(FetcherNetnsTest, TwoNetworksLeaveByTwoLinks) {
  KELVARON_SKIP_WITHOUT_NETNS();
  ScopedNetns server_ns("fsrv", false);
  ScopedNetns client_ns("fcli");  // this thread now lives in it
  ASSERT_TRUE(server_ns.ok() && client_ns.ok());
  bool ok = true;
  auto run = [&](const ScopedNetns& ns, std::vector<std::string> argv) {
    bool step_ok = false;
    ns.Exec(argv, &step_ok);
    ok = ok && step_ok;
  };
  for (const char* link : {"kva", "kvb"})
    run(client_ns, {"ip", "link", "add", link, "type", "veth", "peer", "name", std::string(link) + "p", "netns",
                    server_ns.name()});
  run(client_ns, {"ip", "addr", "add", "10.71.1.1/24", "dev", "kva"});
  run(client_ns, {"ip", "addr", "add", "10.71.2.1/24", "dev", "kvb"});
  run(server_ns, {"ip", "addr", "add", "10.71.1.2/24", "dev", "kvap"});
  run(server_ns, {"ip", "addr", "add", "10.71.2.2/24", "dev", "kvbp"});
  run(server_ns, {"ip", "addr", "add", "10.71.9.9/32", "dev", "lo"});
  for (const char* link : {"lo", "kva", "kvb"}) run(client_ns, {"ip", "link", "set", link, "up"});
  for (const char* link : {"lo", "kvap", "kvbp"}) run(server_ns, {"ip", "link", "set", link, "up"});
  run(client_ns, {"ip", "route", "add", "10.71.9.9/32", "via", "10.71.1.2", "dev", "kva"});
  run(client_ns, {"ip", "route", "add", "10.71.9.9/32", "via", "10.71.2.2", "dev", "kvb", "metric", "100"});
  ASSERT_TRUE(ok);

  testing::FakeService::Options options;
  options.names = {"server.test"};
  options.bind_address = "0.0.0.0";
  testing::FakeService service(options);
  bool started = false;
  server_ns.Within([&] { started = service.Start(); });
  ASSERT_TRUE(started);
  SetResourcePath(service.ca_folder().c_str());
  testing::FakeReply reply;
  reply.body = "ok";
  service.Script("GET", "/where", reply);

  const struct {
    const char* id;
    const char* address;
    const char* link;
    const char* other;
  } kNetworks[] = {{"A", "10.71.1.1", "kva", "kvbp"}, {"B", "10.71.2.1", "kvb", "kvap"}};
  for (const auto& n : kNetworks) {
    SCOPED_TRACE(n.id);
    RequestNetwork network;
    network.id = n.id;
    network.address = n.address;
    network.interface_index = if_nametoindex(n.link);
    ASSERT_NE(network.interface_index, 0u);
    const std::string peer = std::string(n.link) + "p";
    const long own_before = RxBytes(server_ns, peer);
    const long other_before = RxBytes(server_ns, n.other);
    service.ClearLog();

    URLFetcher fetcher;
    fetcher.AddUrl("https://server.test:" + std::to_string(service.port()) + "/where");
    fetcher.SetKnownAddresses("server.test", service.port(), "10.71.9.9", false);
    fetcher.SetRequestNetworks({network}, false);
    fetcher.SetSendMode(URLFetcher::SEND_ALL_AT_ONCE);
    fetcher.Start();
    EXPECT_TRUE(fetcher.Succeeded());
    EXPECT_EQ(fetcher.GetResponseBody(), "ok");
    auto requests = service.RequestsTo("/where");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, n.address);
    // A TLS handshake and a request are well over a kilobyte; the other
    // link carried none of it.
    EXPECT_GT(RxBytes(server_ns, peer) - own_before, 1000);
    EXPECT_LT(RxBytes(server_ns, n.other) - other_before, 1000);
  }
  service.Stop();
}

}  // namespace
}  // namespace kelvaron

// Transfers bound to two networks leave by two links even where the routing
// table sends everything over one of them: a client namespace joined to a
// server namespace by two veth pairs, with the server's address routed over
// the first link only (the second route has a worse metric).

#include <net/if.h>

#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/twolinks.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {
namespace {

using kelvaron::testing::TwoLinkLab;

TEST(FetcherNetnsTest, TwoNetworksLeaveByTwoLinks) {
  KELVARON_SKIP_WITHOUT_NETNS();
  TwoLinkLab lab("kv", 71);
  ASSERT_TRUE(lab.ok());

  testing::FakeService::Options options;
  options.names = {"server.test"};
  options.bind_address = "0.0.0.0";
  testing::FakeService service(options);
  bool started = false;
  lab.server.Within([&] { started = service.Start(); });
  ASSERT_TRUE(started);
  SetResourcePath(service.ca_folder().c_str());
  testing::FakeReply reply;
  reply.body = "ok";
  service.Script("GET", "/where", reply);

  for (int i : {0, 1}) {
    const int other = 1 - i;
    SCOPED_TRACE(lab.link(i));
    RequestNetwork network;
    network.id = lab.link(i);
    network.address = lab.client_address(i);
    network.interface_index = if_nametoindex(lab.link(i).c_str());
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

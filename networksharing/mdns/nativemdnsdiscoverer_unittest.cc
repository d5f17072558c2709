/*
 * Runs the discoverer against real multicast responders across a virtual link, then checks its
 * handling of unusable networks and of repeated discover calls. Found collects what the signals
 * deliver, so the tests can look at the latest state and at the shares received. The link test
 * needs network namespaces and is skipped where they can't be made.
 */
#include "networksharing/mdns/nativemdnsdiscoverer.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtc/base64.h"
#include "rtc/transport_test_util.h"
#include "tests/sharehost/sharehost.h"
#include "tests/support/netns.h"

namespace networksharing {
namespace {

using kelvaron::testing::ScopedNetns;

const char kHostUuid[] = "11111111-2222-3333-4444-555555555555";
const char kOwnUuid[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Declared after the discoverer in the tests, so it is destroyed first; has_slots then disconnects
// it, and the discoverer's destructor can't signal a dead object.
class Found : public sigslot::has_slots<> {
 public:
  void OnShare(const NetworkShareData& share) { shares.push_back(share); }
  void OnState(const Json::Value& state) { states.push_back(state); }
  std::vector<NetworkShareData> shares;
  std::vector<Json::Value> states;
};

// Two namespaces joined by a veth pair: a host answering mDNS in one, the
// discoverer in the other (the test's own thread). Multicast never leaves
// the pair.
TEST(NativeMdnsDiscovererTest, FindsAHostOnALinkAndNotItself) {
  const std::string skip = ScopedNetns::SkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ScopedNetns host_ns("mdnshost", false);
  ScopedNetns client_ns("mdnsclient");
  ASSERT_TRUE(host_ns.ok() && client_ns.ok());
  bool ok = false;
  client_ns.Exec({"ip", "link", "add", "mdc0", "type", "veth", "peer", "name", "mdh0", "netns", host_ns.name()}, &ok);
  ASSERT_TRUE(ok);
  client_ns.Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "mdc0"});
  client_ns.Exec({"ip", "link", "set", "mdc0", "up"});
  host_ns.Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "mdh0"});
  host_ns.Exec({"ip", "link", "set", "mdh0", "up"});

  rtc::Thread* thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  std::unique_ptr<sharehost::MdnsResponder> responder;
  std::unique_ptr<sharehost::MdnsResponder> self;
  NetworkShareInfo host_info;
  host_info.uuid = kHostUuid;
  host_info.directory = "dd";
  NetworkShareInfo own;
  own.uuid = kOwnUuid;
  // A socket stays in the namespace it was created in, so the responders are started inside the
  // host's and keep answering there after the lambda returns. A failed ASSERT in here leaves only
  // the lambda, not the test.
  host_ns.Within([&] {
    responder = std::make_unique<sharehost::MdnsResponder>(
        rtc::Ip("198.51.100.2"), 9440, rtc::Base64::Encode(userDataToText(host_info, kAdvertisementMask)));
    ASSERT_TRUE(responder->Start());
    // Something answering with this device's own uuid.
    self = std::make_unique<sharehost::MdnsResponder>(
        rtc::Ip("198.51.100.2"), 9441, rtc::Base64::Encode(userDataToText(own, kAdvertisementMask)));
    ASSERT_TRUE(self->Start());
  });

  kelvaron::NetworkData network;
  network.guid = "mdc0";
  // A non-empty description is what makes OpenSocket bind to the interface.
  network.description = "mdc0";
  network.local_address = rtc::Ip("198.51.100.1");
  network.prefix_length = 24;
  network.interface_index = if_nametoindex("mdc0");
  // Passed first in the list, to show that an unusable network is skipped without ending discovery
  // for the next one.
  kelvaron::NetworkData v6_only;
  v6_only.local_address = rtc::Ip("2001:db8::1");

  int firewall_rules = 0;
  NativeMdnsDiscoverer discoverer(thread, [&] {
    ++firewall_rules;
    return std::make_shared<int>(0);
  });
  Found found;
  discoverer.SignalShareFound.connect(&found, &Found::OnShare);
  discoverer.SignalDiscoveryState.connect(&found, &Found::OnState);
  discoverer.discover(10000, own, {v6_only, network}, 0, true);
  // Two networks were given but only the IPv4 one gets a socket, and the rule is made once.
  EXPECT_EQ(1u, discoverer.socketCount());
  EXPECT_EQ(1, firewall_rules);
  ASSERT_TRUE(rtc::WaitUntil([&] { return !found.shares.empty(); }));
  // Delivers what is already queued, so that an answer carrying the own uuid has a chance to show
  // up before the loop checks that none was reported.
  rtc::ProcessPending();
  for (const NetworkShareData& share : found.shares) EXPECT_EQ(kHostUuid, share.uuid);
  const NetworkShareData& share = found.shares.front();
  EXPECT_EQ(9440, share.port);
  ASSERT_EQ(1u, share.addresses.size());
  EXPECT_EQ(rtc::Ip("198.51.100.2"), share.addresses[0]);
  // Not part of the advertisement: OnMdnsPacket fills it in from the socket's network.
  EXPECT_EQ(rtc::Ip("198.51.100.1"), share.localAddress);
  ASSERT_FALSE(found.states.empty());
  EXPECT_TRUE(found.states.back()["discovering"].asBool());
  EXPECT_EQ("_kelvaronsharing._tcp", found.states.back()["service_type"].asString());

  discoverer.stopDiscovery(true);
  EXPECT_FALSE(found.states.back()["discovering"].asBool());
  EXPECT_EQ(0u, discoverer.socketCount());
}

// Neither entry is IPv4, so startNative stops discovery from within discover, and the last state
// reported is already "not discovering". The null firewall rule is allowed.
TEST(NativeMdnsDiscovererTest, NoUsableNetworkEndsDiscoveryAtOnce) {
  rtc::Thread* thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  NativeMdnsDiscoverer discoverer(thread, nullptr);
  Found found;
  discoverer.SignalDiscoveryState.connect(&found, &Found::OnState);
  kelvaron::NetworkData v6_only;
  v6_only.local_address = rtc::Ip("2001:db8::1");
  NetworkShareInfo own;
  own.uuid = kOwnUuid;
  discoverer.discover(10000, own, {v6_only, kelvaron::NetworkData()}, 0, true);
  EXPECT_FALSE(discoverer.isDiscovering());
  ASSERT_FALSE(found.states.empty());
  EXPECT_FALSE(found.states.back()["discovering"].asBool());
}

// A second discover during a run keeps the longer duration: 30000 then 10000 stays at 30000, and
// 10000 then 30000 rises to it. The stop in between ends the first run.
TEST(NativeMdnsDiscovererTest, DurationsOnlyGrow) {
  rtc::Thread* thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  // A stand-in whose sockets always open.
  class Opened : public MdnsDiscoverer {
   public:
    using MdnsDiscoverer::MdnsDiscoverer;
    // Does nothing on purpose: the tests pass no networks, and the real startNative would end
    // discovery at once.
    void startNative(const std::vector<kelvaron::NetworkData>&) override {}
    void closeNative() override {}
  } discoverer(thread);
  NetworkShareInfo own;
  own.uuid = kOwnUuid;
  discoverer.discover(30000, own, {}, 0, true);
  discoverer.discover(10000, own, {}, 0, true);
  EXPECT_EQ(30000u, discoverer.duration());
  discoverer.stopDiscovery(true);
  discoverer.discover(10000, own, {}, 0, true);
  discoverer.discover(30000, own, {}, 0, true);
  EXPECT_EQ(30000u, discoverer.duration());
}

}  // namespace
}  // namespace networksharing

/*
 * Drives a port allocator session against networks that the tests add to a manager, then checks
 * which networks end up with a port. A typical test adds networks, starts the session and calls
 * Pump() so that posted work runs before anything is checked. Results come back three ways: the
 * session's current port list, the guids its signals recorded, and the collected log text. The
 * signals are connected before the session starts, so the first pass is counted too. Time is a
 * fake clock, so delayed passes run only when a test advances it.
 */
#include "webrtc/connection/kelvaronportallocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

class KelvaronPortAllocatorTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  KelvaronPortAllocatorTest() : factory_(rtc::CurrentSocketServer()), allocator_(&manager_, &factory_, nullptr) {
    // The lookup reads gateway_ on each call, so a test that changes gateway_ affects the passes
    // that follow.
    allocator_.SetDefaultGatewayLookup([this](const std::string&, int) { return gateway_; });
    std::unique_ptr<cricket::PortAllocatorSession> session =
        allocator_.CreateSession("kelvaron", 0, "user", kTestIcePassword);
    // The cast is unchecked: it holds only while allocator_ creates sessions of this type.
    // Ownership moves from the base pointer to session_.
    session_.reset(static_cast<KelvaronPortAllocatorSession*>(session.release()));
    session_->SignalKelvaronPortReady.connect(this, &KelvaronPortAllocatorTest::OnPortReady);
    session_->SignalPortDeallocating.connect(this, &KelvaronPortAllocatorTest::OnPortDeallocating);
    session_->SignalCandidatesAllocationDone.connect(this, &KelvaronPortAllocatorTest::OnPassDone);
  }
  // The session goes first and Pump() follows, so work its teardown posts can run while the
  // members below still exist.
  ~KelvaronPortAllocatorTest() override {
    session_.reset();
    Pump();
  }

  std::shared_ptr<KelvaronNetwork> AddNetwork(const std::string& guid, const char* ip,
                                              rtc::AdapterType type = rtc::ADAPTER_TYPE_ETHERNET) {
    auto network = LoopbackKelvaronNetwork(guid, ip, type);
    manager_.AddNetwork(network);
    return network;
  }

  // Guids come in the order of GetPorts(), and the tests compare whole vectors, so both the order
  // and the count matter.
  std::vector<std::string> PortNetworks() const {
    std::vector<std::string> guids;
    for (const auto& [port, state] : session_->GetPorts()) guids.push_back(port->network()->guid());
    return guids;
  }

  void OnPortReady(KelvaronPortAllocatorSession*, const std::shared_ptr<KelvaronPort>& port) {
    ready_.push_back(port->network()->guid());
  }
  void OnPortDeallocating(KelvaronPort* port) { deallocating_.push_back(port->network()->guid()); }
  void OnPassDone(cricket::PortAllocatorSession*) { ++passes_; }

  // Declaration order matters here: members are destroyed in reverse, so session_ goes before
  // allocator_, and allocator_ before the manager and socket factory whose addresses it was given.
  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  rtc::BasicPacketSocketFactory factory_;
  KelvaronNetworkManager manager_;
  KelvaronPortAllocator allocator_;
  std::unique_ptr<KelvaronPortAllocatorSession> session_;
  rtc::IPAddress gateway_ = rtc::Ip("192.0.2.1");
  LogCollector log_;
  std::vector<std::string> ready_;
  std::vector<std::string> deallocating_;
  int passes_ = 0;
};

// Of the five networks only guid-a may get a port. Each of the others differs in one respect: a
// share host adapter, a guid ending in "/proxy", a VPN adapter, or being asleep.
TEST_F(KelvaronPortAllocatorTest, OnePortPerUsableNetwork) {
  AddNetwork("guid-a", "127.0.0.1");
  AddNetwork("guid-host", "127.0.0.2", rtc::ADAPTER_TYPE_NETWORK_SHARE_HOST);
  AddNetwork("guid-a/proxy", "127.0.0.3");
  AddNetwork("guid-vpn", "127.0.0.4", rtc::ADAPTER_TYPE_VPN);
  AddNetwork("guid-asleep", "127.0.0.5")->set_sleeping(true);
  session_->StartGettingPorts();
  EXPECT_TRUE(session_->IsGettingPorts());
  Pump();
  EXPECT_EQ(std::vector<std::string>{"guid-a"}, PortNetworks());
  EXPECT_EQ(std::vector<std::string>{"guid-a"}, ready_);
  EXPECT_EQ(KelvaronPortAllocatorSession::STATE_COMPLETE, session_->GetPorts()[0].second);
  EXPECT_TRUE(log_.Contains("Ignored network: "));

  // A second pass keeps the port.
  session_->OnNetworksChanged();
  Pump();
  EXPECT_EQ(1u, PortNetworks().size());
  EXPECT_TRUE(log_.Contains("Port already exists for "));
  // One pass from the start and one from OnNetworksChanged() make 2. The networks added before the
  // start caused none.
  EXPECT_EQ(2, passes_);
}

TEST_F(KelvaronPortAllocatorTest, PassesCoalesceAndStopDropsThem) {
  AddNetwork("guid-a", "127.0.0.1");
  session_->StartGettingPorts();
  Pump();
  // Drops the pass made by the start, so the count below covers only the three requests that
  // follow, which must merge into one.
  passes_ = 0;
  session_->OnNetworksChanged();
  session_->OnNetworksChanged();
  session_->AllocatePorts();
  Pump();
  EXPECT_EQ(1, passes_);

  session_->StopGettingPorts();
  session_->OnNetworksChanged();  // idle: schedules nothing
  // The clock moves 20 ms, beyond this 10 ms delay, so a pass that outlived ClearGettingPorts()
  // would raise passes_ to 2.
  session_->AllocatePortsAfter(10);
  session_->ClearGettingPorts();
  clock_.AdvanceTime(20);
  Pump();
  EXPECT_EQ(1, passes_);
}

TEST_F(KelvaronPortAllocatorTest, NeverPriorityOrAVanishedNetworkLosesItsPort) {
  AddNetwork("guid-a", "127.0.0.1");
  AddNetwork("guid-b", "127.0.0.2");
  session_->StartGettingPorts();
  Pump();
  ASSERT_EQ(2u, PortNetworks().size());

  // Over its data limit with no overlimit rate: it works as NEVER.
  manager_.GetUsageLimit("guid-a")->monthly_usage = 10;
  manager_.SetNetworkLimit("guid-a", 1, 0);
  session_->AllocatePorts();
  Pump();
  EXPECT_EQ(std::vector<std::string>{"guid-a"}, deallocating_);
  EXPECT_EQ(std::vector<std::string>{"guid-b"}, PortNetworks());
  EXPECT_TRUE(log_.Contains("Port no longer has a network, deallocating: "));
  EXPECT_TRUE(log_.Contains("Removed port from allocator (1 remaining)"));
  EXPECT_TRUE(log_.Contains("Removing destroyed ports"));

  // No pass is requested by hand here or after guid-c is added: the change in the manager has to
  // trigger it.
  manager_.RemoveLiveNetwork("guid-b");
  Pump();
  EXPECT_TRUE(PortNetworks().empty());

  // An ignored network loses its port at once.
  AddNetwork("guid-c", "127.0.0.3");
  Pump();
  ASSERT_EQ(1u, PortNetworks().size());
  // There is no Pump() before the check, so the port must leave the list within this call.
  session_->OnNetworkIgnored("guid-c");
  EXPECT_TRUE(PortNetworks().empty());
}

TEST_F(KelvaronPortAllocatorTest, NetworkWithoutDefaultRouteIsIgnoredExceptSharedOnes) {
  // An empty address is how the lookup reports that there is no default route.
  gateway_ = rtc::IPAddress();
  auto plain = AddNetwork("guid-a", "127.0.0.1");
  AddNetwork("guid-share", "127.0.0.2", rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT);
  session_->StartGettingPorts();
  Pump();
  EXPECT_TRUE(plain->ignored());
  EXPECT_EQ(std::vector<std::string>{"guid-share"}, PortNetworks());

  // The flag, once set, is not cleared by a pass.
  gateway_ = rtc::Ip("192.0.2.1");
  session_->AllocatePorts();
  Pump();
  EXPECT_TRUE(plain->ignored());
  EXPECT_EQ(1u, PortNetworks().size());
}

TEST_F(KelvaronPortAllocatorTest, Ipv6NetworksOnlyWhenEnabled) {
  AddNetwork("guid-v6", "::1");
  session_->StartGettingPorts();
  Pump();
  EXPECT_TRUE(PortNetworks().empty());
  EXPECT_TRUE(log_.Contains(", because IPv6 is not enabled"));
  // The test asks for a new pass itself after switching IPv6 on, and does not rely on the setter
  // to start one.
  session_->SetIpv6Enabled(true);
  session_->AllocatePorts();
  Pump();
  EXPECT_EQ(std::vector<std::string>{"guid-v6"}, PortNetworks());
}

TEST_F(KelvaronPortAllocatorTest, FailedCreationRetriesFourTimesThenStops) {
  // No interface holds this address: its socket cannot be bound.
  auto network = AddNetwork("guid-gone", "192.0.2.55");
  session_->StartGettingPorts();
  Pump();
  // Ten steps of 1000 ms leave room for more retries than the four expected. One first pass plus
  // four retries gives 5 passes and 5 errors, and the remaining steps must add nothing.
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceTime(1000);
    Pump();
  }
  EXPECT_EQ(5, passes_);
  EXPECT_EQ(5, network->GetPortCreateErrors());
  EXPECT_EQ(4u, log_.Count("Trying to allocate ports again in 1000"));
  EXPECT_TRUE(log_.Contains("Port create errors at 5, stopping allocation attempt"));
  EXPECT_TRUE(PortNetworks().empty());
}

TEST_F(KelvaronPortAllocatorTest, EndingTheSessionDeallocatesItsPorts) {
  AddNetwork("guid-a", "127.0.0.1");
  session_->StartGettingPorts();
  Pump();
  ASSERT_EQ(1u, session_->GetPorts().size());
  // This extra reference keeps the port alive after the session is gone, so its state can still be
  // read.
  std::shared_ptr<KelvaronPort> port = session_->GetPorts()[0].first;
  session_.reset();
  EXPECT_TRUE(port->IsDeallocating());
}

}  // namespace
}  // namespace kelvaron

#include "net/base/flowmanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "net/base/fake_hostnamelookup.h"
#include "net/base/multiflowcodelqueue.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/trafficrulefilter.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;
using testing::LoadPayload;

// A packet read from the adapter: 10.0.0.2:|localPort| -> |remote|:|port|.
struct Shape {
  uint8_t protocol = 17;
  uint16_t localPort = 40000;
  uint16_t port = 5000;
  std::array<uint8_t, 16> remote{93, 184, 216, 34};
  uint8_t tcpFlags = 0x18;
  uint32_t tcpSeq = 1000;
  uint32_t tcpTimestamp = 0;
  uint8_t trafficClass = 0;
  uint32_t flags = 0;
  size_t dataLength = 100;
};

PacketRef FromAdapter(const Shape& shape) {
  InnerPacket inner;
  inner.protocol = shape.protocol;
  inner.source_port = shape.localPort;
  inner.destination_port = shape.port;
  inner.destination = shape.remote;
  inner.tcp_flags = shape.tcpFlags;
  inner.tcp_seq = shape.tcpSeq;
  inner.tcp_timestamp = shape.tcpTimestamp;
  inner.traffic_class = shape.trafficClass;
  inner.data_length = shape.dataLength;
  std::vector<uint8_t> bytes = BuildInnerPacket(inner);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
  LoadPayload(packet.get(), bytes);
  packet->CacheInnerHeaderFields("");
  packet->GetFlowId(false);
  if (shape.flags) packet->SetFlag(shape.flags, true);
  return packet;
}

// The same flow's packet as it comes back from the tunnel, carrying |flow|.
PacketRef FromTunnel(const Shape& shape, uint16_t flow) {
  InnerPacket inner;
  inner.protocol = shape.protocol;
  inner.source = shape.remote;
  inner.destination = {10, 0, 0, 2};
  inner.source_port = shape.port;
  inner.destination_port = shape.localPort;
  inner.tcp_flags = shape.tcpFlags;
  inner.data_length = shape.dataLength;
  std::vector<uint8_t> bytes = BuildInnerPacket(inner);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
  LoadPayload(packet.get(), bytes);
  packet->SetFlow(flow);
  packet->SetSeqNum(1);
  if (shape.flags) packet->SetFlag(shape.flags, true);
  return packet;
}

// Matches every packet with the fixed_delay action.
class FixedDelayFilter : public packetfiltering::TrafficRuleFilter {
 public:
  packetfiltering::TrafficActions ApplyToPacket(Packet* packet) override {
    ++applied;
    packet->SetFlag(Packet::FIXED_DELAY, true);
    return packetfiltering::TrafficActions(packetfiltering::kTrafficActionFixedDelay);
  }
  int applied = 0;
};

class FlowManagerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  FlowManagerTest() {
    manager_.SetAppBlocker(&blocker_);
    manager_.SignalFlowsClosed.connect(this, &FlowManagerTest::OnFlowsClosed);
    manager_.SignalFlowIdle.connect(this, &FlowManagerTest::OnFlowIdle);
    manager_.SignalPeerPriorityFlow.connect(this, &FlowManagerTest::OnPeerPriorityFlow);
    manager_.SignalPriorityFlowStats.connect(this, &FlowManagerTest::OnPriorityFlowStats);
  }

  // Assigns like the packet handler: a flow, then the count of a good send.
  PacketRef Send(const Shape& shape, PacketKind* kind = nullptr) {
    PacketRef packet = FromAdapter(shape);
    manager_.AssignFlow(packet.get(), packet->GetCachedFlowId(), kind);
    if (packet->GetPayloadLength() != 0) manager_.CountPacket(packet.get(), false, false);
    return packet;
  }

  void OnFlowsClosed(const std::vector<FlowSummary>& flows) {
    ++closed_reports_;
    for (const FlowSummary& flow : flows) closed_.push_back(flow);
  }
  void OnFlowIdle(uint16_t number, uint64_t id) { idle_.push_back(number); }
  void OnPeerPriorityFlow(uint64_t id) { peer_priority_.push_back(id); }
  void OnPriorityFlowStats(uint64_t id, uint64_t start, double out, double in) { priority_stats_.push_back(id); }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  packetfiltering::AppBlocker blocker_;
  FlowManager manager_;
  int closed_reports_ = 0;
  std::vector<FlowSummary> closed_;
  std::vector<uint16_t> idle_;
  std::vector<uint64_t> peer_priority_;
  std::vector<uint64_t> priority_stats_;
};

TEST_F(FlowManagerTest, FirstPacketStartsTheFlow) {
  PacketKind kind;
  PacketRef first = Send({.protocol = 6}, &kind);
  EXPECT_EQ(first->GetFlow(), 1);
  EXPECT_EQ(first->GetSeqNum(), 1);
  EXPECT_TRUE(first->HasFlag(Packet::FLOW_START));
  EXPECT_TRUE(kind.aggregate);
  EXPECT_EQ(kind.compress, PacketKind::kCompress);
  PacketRef second = Send({.protocol = 6, .tcpSeq = 1100});
  EXPECT_EQ(second->GetFlow(), 1);
  EXPECT_EQ(second->GetSeqNum(), 2);
  EXPECT_FALSE(second->HasFlag(Packet::FLOW_START));

  // DNS is never compressed; another flow gets the next number.
  Send({.port = 53}, &kind);
  EXPECT_FALSE(kind.aggregate);
  EXPECT_EQ(kind.compress, PacketKind::kDoNotCompress);
  EXPECT_EQ(manager_.flow_count(), 2u);
  EXPECT_EQ(manager_.numbers_in_use(), 3u);
}

TEST_F(FlowManagerTest, PacketWithNumbersIsLeftAlone) {
  PacketRef packet = FromAdapter({});
  packet->SetFlow(9);
  packet->SetSeqNum(4);
  manager_.AssignFlow(packet.get(), packet->GetCachedFlowId(), nullptr);
  EXPECT_EQ(packet->GetFlow(), 9);
  EXPECT_EQ(packet->GetSeqNum(), 4);
  EXPECT_EQ(manager_.flow_count(), 0u);
}

TEST_F(FlowManagerTest, RefusedSendGivesItsSeqNumAgain) {
  Send({});
  PacketRef refused = FromAdapter({});
  manager_.AssignFlow(refused.get(), refused->GetCachedFlowId(), nullptr);
  EXPECT_EQ(refused->GetSeqNum(), 2);
  refused->SetFlow(0);
  refused->SetSeqNum(0);
  manager_.OnFlowPacketDropped(refused->GetCachedFlowId());
  manager_.AssignFlow(refused.get(), refused->GetCachedFlowId(), nullptr);
  EXPECT_EQ(refused->GetSeqNum(), 2);
}

TEST_F(FlowManagerTest, ModifiedPacketCannotStartAFlow) {
  PacketRef packet = FromAdapter({.flags = Packet::COMPRESSED_PACKET});
  manager_.AssignFlow(packet.get(), packet->GetCachedFlowId(), nullptr);
  EXPECT_EQ(packet->GetPayloadLength(), 0u);
  EXPECT_EQ(manager_.flow_count(), 0u);
}

TEST_F(FlowManagerTest, InitialState) {
  struct Case {
    Shape shape;
    uint32_t state;
  };
  for (const Case& c : {Case{{.port = 5000}, kFlowUnclassified}, Case{{.protocol = 6, .port = 8080}, kFlowExcluded},
                        Case{{.port = 5000, .flags = Packet::PRIORITY_PACKET}, kFlowPriorityStream}}) {
    PacketRef packet = Send(c.shape);
    const FlowRecord* flow = manager_.FindFlow(packet->GetCachedFlowId());
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->state, c.state) << c.shape.port;
    manager_.Reset();
  }
}

TEST_F(FlowManagerTest, NewFlowIsNamedFromTheHostNameLookup) {
  rtc::IPAddress address;
  ASSERT_TRUE(rtc::IPFromString("93.184.216.34", &address));
  FakeHostNameLookup host_names;
  host_names.names[address] = "www.example.org";
  manager_.SetHostNameLookup(&host_names);
  PacketRef packet = Send({.protocol = 6, .port = 443});
  manager_.SetHostNameLookup(nullptr);
  const FlowRecord* flow = manager_.FindFlow(packet->GetCachedFlowId());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->hostName, "www.example.org");
  EXPECT_EQ(packet->GetFlowName(), "www.example.org");
  EXPECT_EQ(manager_.GetFlowName(*flow), "example");
}

// Application retransmissions are TCP segments 64 KiB or more away from the
// highest sequence sent; they get SKIP_PACKET and never FIXED_DELAY.
TEST_F(FlowManagerTest, TcpRetransmissionsAreMarked) {
  manager_.SetTrafficRuleFilterForTesting(std::make_unique<FixedDelayFilter>());
  struct Step {
    uint32_t seq;
    bool skip, fixed_delay;
  };
  const Step steps[] = {
      {100000, false, true},   // first segment: delayed by the rule's own mark
      {101460, false, true},   {102920, false, true},
      {100000, true, false},   // a retransmission a little way back
      {104380, false, true},
      {30000, true, false},    // and one more than 64 KiB back:
      {105840, false, true},   // the next new segment is not taken for one
      {105840, false, true},   // a retransmitted last segment is not seen
      {180000, true, false},   // a jump of more than 64 KiB ahead
      {181460, false, true},
  };
  // The filter marks the packets it matches itself.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seq);
    PacketRef packet = Send({.protocol = 6, .tcpSeq = step.seq});
    EXPECT_EQ(packet->HasFlag(Packet::SKIP_PACKET), step.skip);
    EXPECT_EQ(packet->HasFlag(Packet::FIXED_DELAY), step.fixed_delay);
  }
  const FlowRecord* flow = manager_.FindFlow(FromAdapter({.protocol = 6})->GetCachedFlowId());
  ASSERT_NE(flow, nullptr);
  EXPECT_TRUE(flow->fixedDelay);
  EXPECT_EQ(flow->retransmits, 3u);
  EXPECT_EQ(flow->packets, 10u);
}

// A resent segment with timestamps is counted but keeps its place at the far
// end: passing the segments sent before it that wait there, it would get
// them discarded by the receiver for their older timestamps.
TEST_F(FlowManagerTest, TcpRetransmissionsWithTimestampsKeepTheirPlace) {
  Send({.protocol = 6, .tcpSeq = 100000, .tcpTimestamp = 1});
  Send({.protocol = 6, .tcpSeq = 101460, .tcpTimestamp = 2});
  PacketRef resent = Send({.protocol = 6, .tcpSeq = 20000, .tcpTimestamp = 9});
  EXPECT_FALSE(resent->HasFlag(Packet::SKIP_PACKET));
  const FlowRecord* flow = manager_.FindFlow(resent->GetCachedFlowId());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->retransmits, 1u);
}

TEST_F(FlowManagerTest, IdleFlowsSignalThenClose) {
  PacketRef packet = Send({});
  for (int pass = 1; pass <= 29; ++pass) manager_.UpdateFlows(1);
  EXPECT_EQ(idle_.size(), 20u);  // passes 10 to 29
  EXPECT_EQ(manager_.flow_count(), 1u);
  manager_.UpdateFlows(1);
  EXPECT_EQ(idle_.size(), 21u);
  EXPECT_EQ(manager_.flow_count(), 0u);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].flowNumber, 1);
  EXPECT_EQ(closed_[0].flowId, packet->GetCachedFlowId());
  EXPECT_EQ(closed_reports_, 30);  // every pass reports, also empty lists
  EXPECT_EQ(manager_.numbers_in_use(), 1u);

  // The flow comes back under the next number, not its old one.
  EXPECT_EQ(Send({})->GetFlow(), 2);
}

TEST_F(FlowManagerTest, ActivityKeepsAFlowAndResumingRestartsCompression) {
  Send({});
  for (int pass = 0; pass < 12; ++pass) manager_.UpdateFlows(1);
  PacketKind kind;
  Send({}, &kind);
  EXPECT_EQ(kind.compress, PacketKind::kCompressAfterRestart);
  for (int pass = 0; pass < 25; ++pass) manager_.UpdateFlows(1);
  EXPECT_EQ(manager_.flow_count(), 1u);
}

TEST_F(FlowManagerTest, SleepAgesFlows) {
  Send({});
  manager_.UpdateFlows(1);
  manager_.UpdateFlows(1);
  manager_.AgeFlows(3600);
  EXPECT_EQ(idle_.size(), 1u);
  manager_.UpdateFlows(1);
  EXPECT_EQ(manager_.flow_count(), 0u);
}

TEST_F(FlowManagerTest, FinOrResetClosesTheFlowForGood) {
  struct Case {
    bool from_peer;
    uint8_t flags;
  };
  for (const Case& c : {Case{false, 0x11}, Case{false, 0x04}, Case{true, 0x11}}) {
    SCOPED_TRACE(::testing::Message() << c.from_peer << " " << int{c.flags});
    PacketRef first = Send({.protocol = 6});
    if (c.from_peer) {
      manager_.ReceivedOnFlow(FromTunnel({.protocol = 6, .tcpFlags = c.flags}, first->GetFlow()).get(), false);
    } else {
      Send({.protocol = 6, .tcpFlags = c.flags, .tcpSeq = 1100});
    }
    // A later packet of the closing flow does not revive it: it keeps the
    // flow's number, and the flow goes once a tick passes without a packet.
    PacketRef later = Send({.protocol = 6, .tcpSeq = 1200});
    EXPECT_EQ(later->GetFlow(), first->GetFlow());
    manager_.UpdateFlows(1);
    EXPECT_EQ(manager_.flow_count(), 1u);
    EXPECT_TRUE(closed_.empty());
    manager_.ReceivedOnFlow(FromTunnel({.protocol = 6}, first->GetFlow()).get(), false);
    manager_.UpdateFlows(1);
    EXPECT_EQ(manager_.flow_count(), 1u);
    manager_.UpdateFlows(1);
    EXPECT_EQ(manager_.flow_count(), 0u);
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].flowNumber, first->GetFlow());
    closed_.clear();
    manager_.Reset();
  }
}

TEST_F(FlowManagerTest, AFlowThePeerClosedGoesOnTheNextPassThoughItStillCarries) {
  PacketRef first = Send({.protocol = 6});
  Send({.protocol = 6, .tcpFlags = 0x11, .tcpSeq = 1100});
  ASSERT_TRUE(manager_.CloseFlowByNumber(first->GetFlow()).has_value());
  Send({.protocol = 6, .tcpSeq = 1200});
  manager_.UpdateFlows(1);
  EXPECT_EQ(manager_.flow_count(), 0u);
}

TEST_F(FlowManagerTest, PeerFinForAnotherNumberIsReportedAfterThePacket) {
  Send({.protocol = 6});
  manager_.ReceivedOnFlow(FromTunnel({.protocol = 6, .tcpFlags = 0x11}, 77).get(), false);
  EXPECT_TRUE(closed_.empty());
  thread_.thread()->ProcessMessages(0);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].flowNumber, 77);
  EXPECT_EQ(closed_[0].startTime, 0u);
}

TEST_F(FlowManagerTest, PeerFlowsAreRegistered) {
  const Shape shape{.port = 6000};
  manager_.ReceivedOnFlow(FromTunnel(shape, 300).get(), false);
  PacketRef id_packet = FromAdapter(shape);
  const FlowRecord* flow = manager_.FindFlow(id_packet->GetCachedFlowId());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->flowNumber, 300);
  EXPECT_EQ(flow->port, 6000);
  EXPECT_EQ(flow->state, kFlowUnclassified);
  EXPECT_TRUE(peer_priority_.empty());

  // A priority packet of the peer makes it a stream here too.
  manager_.ReceivedOnFlow(FromTunnel({.port = 6000, .flags = Packet::PRIORITY_PACKET}, 300).get(), false);
  EXPECT_EQ(flow->state, kFlowUnclassified);  // the numbers match: nothing to register
  manager_.ReceivedOnFlow(FromTunnel({.port = 6000, .flags = Packet::PRIORITY_PACKET}, 301).get(), false);
  EXPECT_EQ(flow->state, kFlowPriorityStream);
  EXPECT_EQ(peer_priority_, std::vector<uint64_t>{id_packet->GetCachedFlowId()});

  // Packets of the peer's number are counted on the flow; our own packets
  // of that flow carry the peer's number as well.
  PacketRef received = FromTunnel(shape, 300);
  manager_.CountPacket(received.get(), true, false);
  EXPECT_EQ(flow->rates.receivedAdapterBytes, received->GetLength());
  EXPECT_EQ(Send(shape)->GetFlow(), 300);
}

// Both ends number flows on their own: a peer flow whose number a flow of
// ours holds gets a number of its own here, so neither flow's end frees the
// other's number and the two never share one on the wire.
TEST_F(FlowManagerTest, PeerFlowOnATakenNumberGetsItsOwn) {
  const uint16_t ours = Send({.port = 5000})->GetFlow();
  manager_.ReceivedOnFlow(FromTunnel({.port = 6000}, ours).get(), false);
  const FlowRecord* peer = manager_.FindFlow(FromAdapter({.port = 6000})->GetCachedFlowId());
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(peer->flowNumber, ours);
  EXPECT_NE(peer->flowNumber, 0);
  EXPECT_EQ(Send({.port = 6000})->GetFlow(), peer->flowNumber);
  EXPECT_EQ(Send({.port = 5000})->GetFlow(), ours);
}

TEST_F(FlowManagerTest, CountsPerDirectionLevelAndDscp) {
  PacketRef sent = Send({.protocol = 6, .trafficClass = 46 << 2});
  PacketRef tunnel = FromAdapter({.protocol = 6, .trafficClass = 46 << 2});
  tunnel->SetFlow(sent->GetFlow());
  manager_.CountPacket(tunnel.get(), false, true);
  manager_.CountPacket(tunnel.get(), true, true);
  PacketRef unknown = FromAdapter({});
  unknown->SetFlow(999);
  manager_.CountPacket(unknown.get(), false, false);

  const FlowRecord* flow = manager_.FindFlow(sent->GetCachedFlowId());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->dscp, 46);
  const uint64_t length = sent->GetLength();
  EXPECT_EQ(flow->rates.sentAdapterBytes, length);
  EXPECT_EQ(flow->rates.sentTunnelBytes, length);
  EXPECT_EQ(flow->rates.receivedTunnelBytes, length);
  EXPECT_EQ(flow->rates.receivedAdapterBytes, 0u);

  Json::Value stats(Json::arrayValue);
  manager_.DscpStatsToJson(&stats);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["dscp"].asInt(), 46);
  EXPECT_EQ(stats[0]["sndBytes"].asUInt64(), length);
  EXPECT_EQ(stats[0]["transportRcvBytes"].asUInt64(), length);
  EXPECT_EQ(stats[0]["sndBps"].asDouble(), 8.0 * length);
  EXPECT_EQ(stats[0]["rcvBps"].asDouble(), 0.0);
  Json::Value again(Json::arrayValue);
  manager_.DscpStatsToJson(&again);
  EXPECT_EQ(again[0]["sndBps"].asDouble(), 0.0);
  EXPECT_EQ(again[0]["sndBytes"].asUInt64(), length);
}

TEST_F(FlowManagerTest, PriorityRequests) {
  struct Case {
    Shape shape;
    bool user;
    uint32_t state;
  };
  for (const Case& c :
       {Case{{.port = 5000}, false, kFlowPriorityStream}, Case{{.protocol = 6, .port = 8080}, false, kFlowExcluded},
        Case{{.protocol = 6, .port = 8080}, true, kFlowPriorityStream}}) {
    PacketRef packet = Send(c.shape);
    const FlowRecord* flow = manager_.SetFlowPriority(packet->GetCachedFlowId(), c.user);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->state, c.state);
    EXPECT_EQ(flow->userPriority, c.user);
    manager_.Reset();
  }
  EXPECT_EQ(manager_.SetFlowPriority(12345, true), nullptr);
}

TEST_F(FlowManagerTest, CloseByNumber) {
  PacketRef packet = Send({});
  EXPECT_EQ(manager_.CloseFlowByNumber(2), std::nullopt);
  EXPECT_EQ(manager_.CloseFlowByNumber(1), packet->GetCachedFlowId());
  manager_.UpdateFlows(1);
  EXPECT_EQ(manager_.flow_count(), 0u);
}

TEST_F(FlowManagerTest, ResetReportsEveryFlowAndFreesTheNumbers) {
  Send({.localPort = 1});
  Send({.localPort = 2});
  PacketRef stream = Send({.localPort = 3, .flags = Packet::PRIORITY_PACKET});
  blocker_.AddPriorityFlow(stream->GetCachedFlowId());
  manager_.Reset();
  EXPECT_EQ(closed_.size(), 3u);
  EXPECT_EQ(manager_.flow_count(), 0u);
  EXPECT_EQ(manager_.numbers_in_use(), 1u);
  EXPECT_FALSE(blocker_.IsPriorityFlow(stream->GetCachedFlowId()));
  EXPECT_EQ(Send({.localPort = 4})->GetFlow(), 1);
  EXPECT_EQ(manager_.default_flow().state, kFlowExcluded);
}

// Numbers go round from 65535 to 1, skip those in use, and run out at
// 65534 numbered flows; then new flows share the default flow.
TEST_F(FlowManagerTest, FlowNumbersWrapAndRunOut) {
  auto shape_of = [](uint32_t n) {
    return Shape{.localPort = static_cast<uint16_t>(1 + n % 60000),
                .remote = {10, 9, static_cast<uint8_t>(n / 60000), 1}};
  };
  Send(shape_of(0));                                           // 1
  const uint64_t second = Send(shape_of(1))->GetCachedFlowId();  // 2
  manager_.MarkFlowClosing(second);
  manager_.UpdateFlows(1);  // number 2 is free again
  for (uint32_t n = 2; n <= 65534; ++n) Send(shape_of(n));  // 3 .. 65535
  EXPECT_EQ(manager_.numbers_in_use(), 65535u);
  // 65534 flows hold numbers: the newcomer shares the default flow.
  PacketRef shared = Send(shape_of(70000));
  EXPECT_EQ(shared->GetFlow(), 0);
  EXPECT_EQ(Send(shape_of(70000))->GetSeqNum(), shared->GetSeqNum() + 1);
  manager_.CloseFlowByNumber(5);
  manager_.UpdateFlows(1);
  // After 65535 the search wraps: 1 is taken, 2 is free.
  EXPECT_EQ(Send(shape_of(70001))->GetFlow(), 2);
}

}  // namespace
}  // namespace kelvaron

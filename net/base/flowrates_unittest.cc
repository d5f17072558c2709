/*
 * Drives the flow manager through simulated seconds and checks which flows become candidates,
 * which lapse and what the snapshot reports. The fixture joins a real read queue and application
 * blocker to the manager; Start registers a flow, and Second pushes packets through the queue and
 * runs one pass. Because the rates come from the queue's counters, the packet count and length of
 * a second set the Mbps. The rate window is first checked by itself against a direct calculation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "base/packetinspection.h"
#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "base/timeutils.h"
#include "net/base/fake_hostnamelookup.h"
#include "net/base/flowmanager.h"
#include "net/base/multiflowcodelqueue.h"
#include "net/base/ratewindow.h"
#include "packetfiltering/appblocker.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;
using testing::LoadPayload;

TEST(RateWindowTest, SlidingMeanAndStandardDeviation) {
  struct Case {
    uint32_t window;
    std::vector<float> samples;
  };
  // The cases cover a single sample, whose deviation is 0, windows that are partly or exactly
  // full, and windows that have lost a sample. In the fourth, 1 has left and 2, 3 and 6 remain:
  // mean 3.67, deviation about 2.08.
  for (const Case& c : {Case{3, {1}}, Case{3, {1, 2}}, Case{3, {1, 2, 3}}, Case{3, {1, 2, 3, 6}},
                        Case{10, {1, 1, 1, 1.1f, 0.9f, 1, 1, 1, 1, 1, 5}}, Case{60, {0, 0, 0, 30, 30}}}) {
    RateWindow window(2, c.window);
    for (float sample : c.samples) window.AddSample(sample);
    // The independent reading: the mean and the sample standard deviation
    // (divided by n - 1) of the last |window| samples.
    const size_t first = c.samples.size() > c.window ? c.samples.size() - c.window : 0;
    const std::vector<double> kept(c.samples.begin() + static_cast<long>(first), c.samples.end());
    double mean = 0;
    for (double x : kept) mean += x;
    mean /= static_cast<double>(kept.size());
    double squares = 0;
    for (double x : kept) squares += (x - mean) * (x - mean);
    const double deviation = kept.size() < 2 ? 0 : std::sqrt(squares / static_cast<double>(kept.size() - 1));
    EXPECT_EQ(window.GetCount(), kept.size());
    EXPECT_NEAR(window.GetMean(), mean, 1e-6);
    EXPECT_NEAR(window.GetStandardDeviation(), deviation, 1e-6);
    EXPECT_EQ(window.HasEnoughSamples(), kept.size() >= 2);
  }
  RateWindow window(1, 5);
  window.AddSample(4);
  // Clear drops the samples but leaves the mean at 4; it takes Reset to bring it to 0.
  window.Clear();
  EXPECT_EQ(window.GetCount(), 0u);
  EXPECT_EQ(window.GetMean(), 4);
  window.Reset();
  EXPECT_EQ(window.GetMean(), 0);
}

// The manager holds pointers to the blocker, the queue and the name lookup. It is declared after
// them and so destroyed before them.
class FlowRatesTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  FlowRatesTest() {
    manager_.SetAppBlocker(&blocker_);
    manager_.SetHostNameLookup(&host_names_);
    manager_.SetReadQueue(&queue_);
    manager_.SignalStreamingActive.connect(this, &FlowRatesTest::OnStreamingActive);
  }

  PacketRef MakePacket(uint8_t protocol, uint16_t port, size_t totalLength) {
    // Packet bytes are built once for each protocol, port and length; an empty entry means first
    // use. Later packets are copies of the same bytes, so they belong to the same flow.
    std::vector<uint8_t>& bytes = built_[{protocol, port, totalLength}];
    if (bytes.empty()) {
      InnerPacket inner;
      inner.protocol = protocol;
      inner.destination_port = port;
      // |totalLength| includes the tunnel header, 20 bytes of IP header and 20 of TCP or 8 of UDP.
      // The subtraction is unsigned, so a length below the sum of these would wrap.
      inner.data_length = totalLength - kTunnelHeaderLength - 20 - (protocol == 6 ? 20 : 8);
      bytes = BuildInnerPacket(inner);
    }
    PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
    LoadPayload(packet.get(), bytes);
    packet->CacheInnerHeaderFields("");
    packet->GetFlowId(false);
    return packet;
  }
  // Starts the flow as the adapter path does; answers its id.
  uint64_t Start(uint8_t protocol, uint16_t port) {
    PacketRef packet = MakePacket(protocol, port, 200);
    manager_.AssignFlow(packet.get(), packet->GetCachedFlowId(), nullptr);
    return packet->GetCachedFlowId();
  }
  // One second of |packets| packets of |length| bytes through the read
  // queue, then the once-a-second pass.
  StreamingSnapshot Second(uint8_t protocol, uint16_t port, int packets, size_t length) {
    uint8_t status[4];
    for (int i = 0; i < packets; ++i) queue_.Enqueue(MakePacket(protocol, port, length).get(), status, NowMillis32());
    // The budgets are far above what a test queues and there is no filter, so the queue is emptied
    // within the second. The fake clock does not move here: a flow's lifetime stays 0 however many
    // passes run.
    PacketQueue out;
    while (!queue_.IsEmpty()) queue_.Dequeue(out, 1 << 30, 1 << 20, nullptr, NowMillis32());
    return manager_.GetStreamingStats();
  }
  uint32_t State(uint64_t id) { return manager_.FindFlow(id)->state; }
  void OnStreamingActive(bool active) { streaming_active_.push_back(active); }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  packetfiltering::AppBlocker blocker_;
  FlowCodelQueue queue_;
  FakeHostNameLookup host_names_;
  FlowManager manager_;
  std::vector<bool> streaming_active_;
  std::map<std::tuple<uint8_t, uint16_t, size_t>, std::vector<uint8_t>> built_;
};

// A steady UDP flow below 30 Mbps becomes a candidate after ten passes,
// unless its port is one of web, VPN or calling traffic.
TEST_F(FlowRatesTest, SteadyFlowsBecomeCandidates) {
  struct Case {
    uint16_t port;
    int packets;
    size_t length;
    bool candidate;
  };
  for (const Case& c : {Case{5000, 125, 1000, true},      // 1 Mbps
                        Case{443, 125, 1000, false},      // a port of the set
                        Case{51822, 125, 1000, false},
                        Case{5001, 250, 14950, true},     // 29.9 Mbps
                        Case{5002, 250, 15000, false}}) {  // 30 Mbps
    SCOPED_TRACE(c.port);
    const uint64_t id = Start(kIpProtocolUdp, c.port);
    // Nine passes leave the windows one sample short of the ten they need; the tenth pass decides.
    for (int pass = 1; pass <= 9; ++pass) Second(kIpProtocolUdp, c.port, c.packets, c.length);
    EXPECT_EQ(State(id), kFlowUnclassified);
    Second(kIpProtocolUdp, c.port, c.packets, c.length);
    EXPECT_EQ(State(id), c.candidate ? kFlowPriorityCandidate : kFlowUnclassified);
    EXPECT_EQ(blocker_.IsPriorityFlow(id), c.candidate);
    manager_.Reset();
  }
}

TEST_F(FlowRatesTest, UnsteadyFlowIsNoCandidate) {
  const uint64_t id = Start(kIpProtocolUdp, 5000);
  // The rate alternates between 0.4 and 1.2 Mbps. Over ten passes the mean is 0.8 and the
  // deviation about 0.42, a variation of about 0.53. Two further passes check that the sliding
  // window does not change the verdict.
  for (int pass = 0; pass < 12; ++pass) Second(kIpProtocolUdp, 5000, pass % 2 == 0 ? 50 : 150, 1000);
  EXPECT_EQ(State(id), kFlowUnclassified);
}

TEST_F(FlowRatesTest, TcpQualifiesOnlyAsAStreamingApplication) {
  rtc::IPAddress ingest;
  rtc::IPFromString("93.184.216.34", &ingest);
  const uint64_t plain = Start(kIpProtocolTcp, 5000);
  // The rate is the steady 1 Mbps that makes a UDP flow a candidate, so the protocol alone makes
  // the difference.
  for (int pass = 0; pass < 10; ++pass) Second(kIpProtocolTcp, 5000, 125, 1000);
  EXPECT_EQ(State(plain), kFlowUnclassified);
  manager_.Reset();

  // The name has to be known before Start, since a flow takes its host name when it is created.
  host_names_.names[ingest] = "a.rtmp.youtube.com";
  const uint64_t streaming = Start(kIpProtocolTcp, 1935);
  for (int pass = 0; pass < 10; ++pass) Second(kIpProtocolTcp, 1935, 400, 1000);
  EXPECT_EQ(State(streaming), kFlowPriorityCandidate);
  // Such a flow leaves the priority set once its application is excluded.
  manager_.SetFlowAppNames(streaming, "", "Speedtest");
  EXPECT_EQ(State(streaming), kFlowExcluded);
  EXPECT_FALSE(blocker_.IsPriorityFlow(streaming));
}

TEST_F(FlowRatesTest, CandidatesLapse) {
  struct Case {
    int64_t seconds;
    bool drop_entry;
    uint32_t state;
  };
  // The limit itself still passes: 180 seconds keep the state, 181 exclude the flow. The last case
  // leaves the clock alone, so only the missing blocker entry can exclude it.
  for (const Case& c : {Case{180, false, kFlowUnclassified}, Case{181, false, kFlowExcluded},
                        Case{0, true, kFlowExcluded}}) {
    const uint64_t id = Start(kIpProtocolUdp, 5000);
    if (c.drop_entry) {
      for (int pass = 0; pass < 10; ++pass) Second(kIpProtocolUdp, 5000, 125, 1000);
      ASSERT_EQ(State(id), kFlowPriorityCandidate);
      blocker_.RemovePriorityFlow(id);
    }
    clock_.AdvanceTime(c.seconds * 1000);
    manager_.GetStreamingStats();
    EXPECT_EQ(State(id), c.state) << c.seconds;
    manager_.Reset();
  }
}

TEST_F(FlowRatesTest, PriorityStreamsMakeTheSnapshot) {
  const uint64_t id = Start(kIpProtocolUdp, 7000);
  // The flow becomes a stream without user priority, so it has to earn its place in the report
  // with a second outgoing sample.
  manager_.SetFlowPriority(id, false);
  StreamingSnapshot first = Second(kIpProtocolUdp, 7000, 250, 1000);  // 2 Mbps
  EXPECT_EQ(first.streamCount, 1u);
  EXPECT_DOUBLE_EQ(first.incomingMbps, 2.0);
  EXPECT_DOUBLE_EQ(first.outgoingMbps, 2.0);
  EXPECT_TRUE(first.streams.empty());  // one outgoing sample is not a rate yet
  EXPECT_EQ(streaming_active_, std::vector<bool>{true});

  StreamingSnapshot second = Second(kIpProtocolUdp, 7000, 250, 1000);
  ASSERT_EQ(second.streams.size(), 1u);
  const StreamInfo& stream = second.streams[0];
  EXPECT_EQ(stream.flowId, id);
  EXPECT_EQ(stream.type, "UDP");
  EXPECT_EQ(stream.socketAddress.port(), 7000);
  EXPECT_DOUBLE_EQ(stream.outgoingMbps, 2.0);
  // The long mean is usable after two samples, although the window asks for ten before it counts
  // as full enough.
  EXPECT_DOUBLE_EQ(stream.outgoingLongMean, 2.0);
  EXPECT_EQ(stream.active, 1u);
  EXPECT_FALSE(stream.speedTest);
  EXPECT_EQ(streaming_active_.size(), 1u);  // no news, no signal

  // An overloaded read queue: what the application sent is not known.
  queue_.SetByteLimit(1000);
  StreamingSnapshot overloaded = Second(kIpProtocolUdp, 7000, 250, 1000);
  EXPECT_TRUE(overloaded.overload);
  EXPECT_EQ(overloaded.incomingMbps, 0.0);
  EXPECT_DOUBLE_EQ(overloaded.outgoingMbps, 2.0);

  // Without flows the next pass counts no streams and signals the end of streaming once.
  manager_.Reset();
  manager_.GetStreamingStats();
  EXPECT_EQ(streaming_active_, (std::vector<bool>{true, false}));
}

TEST_F(FlowRatesTest, RateWindowsStartOver) {
  const uint64_t id = Start(kIpProtocolUdp, 5000);
  for (int pass = 0; pass < 9; ++pass) Second(kIpProtocolUdp, 5000, 125, 1000);
  // Without this call the next pass would bring the tenth sample and make the flow a candidate.
  manager_.ResetRateWindows();
  Second(kIpProtocolUdp, 5000, 125, 1000);
  EXPECT_EQ(State(id), kFlowUnclassified);
  EXPECT_EQ(manager_.FindFlow(id)->rates.incoming.GetCount(), 1u);
}

}  // namespace
}  // namespace kelvaron

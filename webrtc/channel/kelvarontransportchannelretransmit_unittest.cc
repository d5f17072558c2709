#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packetpoolmanager.h"
#include "webrtc/channel/channeltestutil.h"
#include "webrtc/channel/inbandmessagetype.h"

namespace kelvaron {
namespace {

using Channel = KelvaronTransportChannel;

TEST(RetransmissionRules, AttemptLimit) {
  const DscpRuleMap rules = {{46, 1}, {10, 5}};
  const struct {
    uint8_t dscp;
    int limit;
  } kCases[] = {{0, 3}, {46, 1}, {10, 5}, {12, 3}};
  for (const auto& c : kCases) {
    EXPECT_EQ(Channel::RetransmitAttemptLimit(c.dscp, rules), c.limit) << int{c.dscp};
  }
  // A rule for DSCP 0 is never consulted.
  EXPECT_EQ(Channel::RetransmitAttemptLimit(0, {{0, 9}}), 3);
}

TEST(RetransmissionRules, RepeatDelayFollowsTheFastestDoubledLatency) {
  const struct {
    uint16_t delay;
    uint16_t latency;
    uint16_t next;
  } kCases[] = {
      {10, 0, 10},     // no latency: nothing known yet
      {10, 40, 80},    // the first latency replaces the placeholder, even when larger
      {80, 30, 60},    // a faster link shortens it
      {60, 100, 60},   // a slower one does not
      {10, 5, 10},     // 10 ms doubled from 5 ms stays the placeholder...
      {10, 300, 600},  // ...so the next link's value still wins
      {60000, 40000, 14464},  // the doubled latency is taken as 16 bits
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Channel::NextRepeatDelay(c.delay, c.latency), c.next) << c.delay << "/" << c.latency;
  }
}

TEST(RetransmissionRules, UnacknowledgedVerdict) {
  const struct {
    uint64_t unacked;
    uint64_t in_flight;
    int64_t silent_ms;
    bool verdict;
  } kCases[] = {
      {700, 1000, 500, true},   // 70 % of at least 1000 bytes, silent a whole time-out
      {699, 1000, 500, false},  // below 70 %
      {700, 999 + 1, 499, false},
      {699, 999, 500, false},  // too little in flight for a verdict
      {0, 5000, 5000, false},
      {5000, 5000, 500, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Channel::IsMostlyUnacked(c.unacked, c.in_flight, c.silent_ms, 500), c.verdict)
        << c.unacked << "/" << c.in_flight << " silent " << c.silent_ms;
  }
}

TEST(RetransmissionRules, ResendTimeoutOfASuspectLink) {
  const struct {
    int64_t send_timeout;
    int64_t bare_rtt;
    bool heard_elsewhere;
    int64_t expected;
  } kCases[] = {
      {501, 2, false, 501},      // nothing proves the far end alive: a whole time-out
      {501, 2, true, 100},       // a fast link waits for the far end's acks all the same
      {560, 60, true, 240},      // four round trips of the bare path
      {800, 300, true, 800},     // never longer than the send time-out
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Channel::ResendTimeout(c.send_timeout, c.bare_rtt, c.heard_elsewhere), c.expected)
        << c.send_timeout << "/" << c.bare_rtt << "/" << c.heard_elsewhere;
  }
}

// The sending end: requests from the server over loopback, answered from
// packets the channel holds in its sent queue.
class RetransmitTest : public ChannelPeerTest {
 protected:
  // The id under which the held packets were sent: no connection of the
  // channel has it, so requests naming it are always served.
  static constexpr uint8_t kOrigin = 200;

  // A 200-byte data packet of (flow, seq) numbered |conn_seq|.
  static PacketRef DataPacket(uint16_t flow, uint16_t seq, uint16_t conn_seq) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(200));
    packet->SetPayloadLength(200);
    packet->SetFlow(flow);
    packet->SetSeqNum(seq);
    packet->SetConnSeqNum(conn_seq);
    return packet;
  }
  // Holds a data packet of (flow, seq) sent as |conn_seq| of kOrigin.
  void Hold(uint16_t flow, uint16_t seq, uint16_t conn_seq, uint8_t dscp = 0) {
    PacketRef packet = DataPacket(flow, seq, conn_seq);
    packet->SetDscp(dscp);
    // As the send path stamps it: the id of the connection it went out on.
    packet->SetReceivedConnId(kOrigin);
    channel_->sent_queue().Add(kOrigin, packet.get(), true, 0);
  }
  // Records |count| data packets from |first_conn_seq| on as sent on the
  // channel's own link, with a held copy unless |hold| is false.
  void HoldOnOwnLink(uint16_t first_conn_seq, uint16_t count, bool hold = true) {
    const uint8_t id = connection()->GetId();
    for (uint16_t conn_seq = first_conn_seq; conn_seq < first_conn_seq + count; ++conn_seq) {
      PacketRef packet = DataPacket(1, conn_seq, conn_seq);
      packet->SetReceivedConnId(id);
      channel_->sent_queue().Add(id, packet.get(), hold, 0);
    }
  }
  // Records a retransmitted copy of |conn_seq| as the send path would (on a
  // link the server does not acknowledge, so the count stays).
  void RecordRetransmission(uint16_t conn_seq) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(200));
    packet->SetPayloadLength(200);
    packet->SetFlow(1);
    packet->SetConnSeqNum(conn_seq);
    packet->SetFlag(Packet::RETRANSMIT_PACKET, true);
    packet->SetRetransmitOriginConnId(kOrigin);
    channel_->sent_queue().Add(kOrigin + 1, packet.get(), false, 0);
  }
  // The server falls silent, and a record of |conn_seq| on the channel's
  // own link (with a held copy when |hold|) times out. Returns the link's id.
  uint8_t TimeOutOnASilentLink(uint16_t conn_seq, bool hold) {
    KelvaronConnection* own = connection();
    peer_.set_silent(true);
    driver_.Run(own->GetSendTimeout());
    HoldOnOwnLink(conn_seq, 1, hold);
    driver_.Run(own->GetSendTimeout() + 20);
    return own->GetId();
  }
  // The channel judges link |id| lost: its records go without
  // acknowledgements.
  void LoseLink(uint8_t id) {
    rtc::Thread::Current()->Post(RTC_FROM_HERE, channel_.get(), Channel::MSG_RETRANSMIT_CONNECTION,
                                 new rtc::TypedMessageData<uint8_t>(id));
    Pump();
  }
  void Request(uint16_t first, uint16_t count, uint8_t id, uint16_t flow = 0) {
    PeerSends(RETRANSMISSION_REQUEST, std::string{static_cast<char>(count >> 8), static_cast<char>(count),
                                                  static_cast<char>(id)},
              flow, first);
  }
  // Data packets of |flow| the server received sent again as fresh packets
  // of a link (marked redundant), as a lost link's held packets go out.
  size_t RedundantCopiesOfFlow(uint16_t flow) {
    Pump();
    size_t copies = 0;
    for (const auto& r : peer_.received()) {
      if (!r.in_band() && (r.flags & Packet::REDUNDANT_PACKET) && r.flow == flow) ++copies;
    }
    return copies;
  }
  // Sends 1000-byte packets of flow 2 until the channel refuses one; false
  // when it never does.
  bool FillWindow() {
    for (uint16_t seq = 1; seq < 2000; ++seq) {
      PacketRef packet(PacketPoolManager::Instance().GetPacket(1000));
      packet->SetPayloadLength(1000);
      packet->SetFlow(2);
      packet->SetSeqNum(seq);
      if (channel_->SendPacket(packet.get()) != Channel::kSent) return true;
    }
    return false;
  }
  // Retransmitted copies the server received of conn seq |conn_seq| of
  // |origin|.
  size_t CopiesOf(uint16_t conn_seq, uint8_t origin = kOrigin) {
    Pump();
    size_t copies = 0;
    for (const auto& r : peer_.received()) {
      if (!r.in_band() && (r.flags & Packet::RETRANSMIT_PACKET) && r.conn_seq == conn_seq) {
        EXPECT_EQ(r.flags >> 24, origin);
        ++copies;
      }
    }
    return copies;
  }
};

TEST_F(RetransmitTest, ARequestIsAnsweredWithCopiesUntilAcknowledged) {
  ConnectToPeer();
  Hold(1, 10, 100);
  Hold(1, 11, 101);
  const uint64_t retransmitted = channel_->tunnel_stats()->retransmitted_packets;
  Request(100, 2, kOrigin);
  EXPECT_EQ(CopiesOf(100), 1u);
  EXPECT_EQ(CopiesOf(101), 1u);
  EXPECT_EQ(channel_->tunnel_stats()->retransmitted_packets, retransmitted + 2);

  // A second request sends nothing new: the copy is under way or already
  // acknowledged.
  Request(100, 1, kOrigin);
  EXPECT_EQ(CopiesOf(100), 1u);
  // The server acknowledged the copies: the repetition finds nothing left.
  driver_.Run(200);
  EXPECT_EQ(CopiesOf(100), 1u);
  EXPECT_TRUE(channel_->peer_requests().empty());
}

TEST_F(RetransmitTest, ARepeatOfARequestTheFarEndHasSinceAcknowledgedSendsNoCopy) {
  // The far end repeats its request on every link until a copy arrives;
  // repeats sent before that still come in after its acknowledgement.
  ConnectToPeer();
  Hold(1, 10, 100);
  Request(100, 1, kOrigin);
  ASSERT_EQ(CopiesOf(100), 1u);
  for (int i = 0; i < 20 && !channel_->peer_requests().empty(); ++i) driver_.Run(100);
  ASSERT_TRUE(channel_->peer_requests().empty());  // the server acknowledged the copy
  const size_t copies = CopiesOf(100);
  Request(100, 1, kOrigin);
  EXPECT_EQ(CopiesOf(100), copies);
  // A round trip on, the number is answered again: it may name a new
  // packet by then.
  driver_.Run(KelvaronTransportChannel::kRequestRepeatWindowMaxMs);
  Request(100, 1, kOrigin);
  EXPECT_GT(CopiesOf(100), copies);
}

TEST_F(RetransmitTest, ACopyNeverTimesTheRoundOfTheLinkItGoesOn) {
  // The far end acknowledges the copy under its first number, as soon as
  // any copy arrives: it says nothing of when this link delivered it.
  ConnectToPeer();
  Hold(1, 10, 100);
  Request(100, 1, kOrigin);
  ASSERT_EQ(CopiesOf(100), 1u);
  const MultiFlowSentQueue::RecordRef copy = channel_->sent_queue().FrontRecord(connection()->GetId());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->conn_seq_num(), 100);
  EXPECT_EQ(copy->send_mark(), 0);
}

TEST_F(RetransmitTest, ACopysAcknowledgementIsNoDeliveryOfTheLinkItWentOn) {
  // The far end acknowledges a copy's number once any copy arrives, most
  // often the one on a quicker link: the acknowledgement does not say that
  // this link delivered the copy at all.
  peer_.options().acknowledge_data = true;
  ConnectToPeer();
  const uint8_t id = connection()->GetId();
  const int64_t before = connection()->GetLastAckMs();
  const auto acknowledged = [&] { return !channel_->sent_queue().FrontRecord(id); };
  Hold(1, 10, 100);
  Request(100, 1, kOrigin);
  ASSERT_EQ(CopiesOf(100), 1u);
  driver_.RunUntil(acknowledged, 2000);
  ASSERT_FALSE(channel_->sent_queue().FrontRecord(id)) << "the server acknowledges the copy";
  EXPECT_EQ(connection()->GetLastAckMs(), before);

  // The link's own packets measure it as before (the channel numbers them).
  PacketRef packet = DataPacket(2, 1, 0);
  ASSERT_EQ(channel_->SendPacket(packet.get()), Channel::kSent);
  driver_.RunUntil(acknowledged, 2000);
  EXPECT_GT(connection()->GetLastAckMs(), before);
}

TEST_F(RetransmitTest, PastTheLimitThePacketIsUnavailable) {
  ConnectToPeer();
  Hold(1, 10, 100);
  Hold(1, 11, 101, 46);
  channel_->SetDscpRetransmissionRules({{46, 1}}, false);
  for (int i = 0; i < 3; ++i) RecordRetransmission(100);
  RecordRetransmission(101);
  ASSERT_EQ(channel_->sent_queue().GetRetransmitCount(kOrigin, 100), 3u);
  ASSERT_EQ(channel_->sent_queue().GetRetransmitCount(kOrigin, 101), 1u);
  Request(100, 2, kOrigin);
  EXPECT_EQ(CopiesOf(100), 0u);
  EXPECT_EQ(CopiesOf(101), 0u);
  const std::vector<std::string> bodies = Bodies(PACKET_UNAVAILABLE);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (std::string{0, 1, 0, 10, 0, 100, static_cast<char>(kOrigin)}));
  EXPECT_EQ(bodies[1], (std::string{0, 1, 0, 11, 0, 101, static_cast<char>(kOrigin)}));
  // Nothing was attempted: no repetition.
  driver_.Run(1000);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE).size(), 2u);
}

TEST_F(RetransmitTest, ARecordWithoutItsPacketIsUnavailableAtOnce) {
  ConnectToPeer();
  PacketRef packet(PacketPoolManager::Instance().GetPacket(200));
  packet->SetPayloadLength(200);
  packet->SetFlow(3);
  packet->SetSeqNum(30);
  packet->SetConnSeqNum(300);
  channel_->sent_queue().Add(kOrigin, packet.get(), false, 0);
  Request(300, 2, kOrigin);  // 301: nothing left, ignored
  ASSERT_EQ(Bodies(PACKET_UNAVAILABLE).size(), 1u);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE)[0], (std::string{0, 3, 0, 30, 0x01, 0x2C, static_cast<char>(kOrigin)}));
  EXPECT_TRUE(channel_->peer_requests().empty());
}

// The far end repeats its request every few milliseconds until the answer
// reaches it: one answer per packet within a round trip, and again for a
// request that comes after it (the answer was lost).
TEST_F(RetransmitTest, ARepeatedRequestIsAnsweredOncePerRoundTrip) {
  ConnectToPeer();
  channel_->sent_queue().Add(kOrigin, DataPacket(3, 30, 300).get(), false, 0);
  channel_->sent_queue().Add(kOrigin, DataPacket(3, 31, 301).get(), false, 0);
  for (int i = 0; i < 5; ++i) Request(300, 2, kOrigin);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE).size(), 2u);
  driver_.Run(Channel::kRequestRepeatWindowMaxMs);
  Request(300, 1, kOrigin);
  ASSERT_EQ(Bodies(PACKET_UNAVAILABLE).size(), 3u);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE)[2], (std::string{0, 3, 0, 30, 0x01, 0x2C, static_cast<char>(kOrigin)}));
}

// The link's list also carries a copy of another link's packet under the
// same number: the far end must hear which of the link's own packets is
// gone, and not be told to give up on the other link's packet.
TEST_F(RetransmitTest, UnavailableNamesTheLinksOwnPacketNotACopyUnderItsNumber) {
  ConnectToPeer();
  PacketRef copy = DataPacket(3, 30, 300);
  copy->SetFlag(Packet::RETRANSMIT_PACKET, true);
  copy->SetRetransmitOriginConnId(kOrigin + 1);
  channel_->sent_queue().Add(kOrigin, copy.get(), false, 0);
  channel_->sent_queue().Add(kOrigin, DataPacket(4, 40, 300).get(), false, 0);
  Request(300, 1, kOrigin);
  ASSERT_EQ(Bodies(PACKET_UNAVAILABLE).size(), 1u);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE)[0], (std::string{0, 4, 0, 40, 0x01, 0x2C, static_cast<char>(kOrigin)}));
}

// A timed-out record that holds no copy (not kept at a high tunnel rate, or
// given up) is resent by nothing; the far end asking for it must hear
// "packet unavailable" at once, as for any record without its packet, and
// not wait out its reordering time for a resend that never comes.
TEST_F(RetransmitTest, ATimedOutRecordWithoutItsPacketIsStillUnavailableAtOnce) {
  ConnectToPeer();
  const uint8_t id = TimeOutOnASilentLink(900, false);
  peer_.set_silent(false);
  Request(900, 1, id);
  ASSERT_EQ(Bodies(PACKET_UNAVAILABLE).size(), 1u);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE)[0], (std::string{0, 1, 0x03, static_cast<char>(0x84), 0x03,
                                                        static_cast<char>(0x84), static_cast<char>(id)}));
}

// A silent link's timed-out records go out again on their own. When the
// link is then judged lost its records go without acknowledgements, and the
// resends they started must go with them: the link lives on under its id,
// and once its numbers come round (every 65536 packets) the far end's
// requests for the new packets were taken as under way and never answered.
TEST_F(RetransmitTest, ALostLinkServesItsNumbersAgainWhenTheyComeRound) {
  ConnectToPeer();
  const uint8_t id = TimeOutOnASilentLink(900, true);
  ASSERT_EQ(channel_->peer_requests().size(), 1u);
  LoseLink(id);
  peer_.set_silent(false);

  HoldOnOwnLink(900, 1);
  const size_t copies = CopiesOf(900, id);
  Request(900, 1, id);
  EXPECT_EQ(CopiesOf(900, id), copies + 1);
}

// A flow's number goes to a new flow once the old one ends: the far end's
// requests for the old flow must not hold the new one's Seq Nums as under
// way.
TEST_F(RetransmitTest, AFlowNumberTakenAgainIsServedAfresh) {
  ConnectToPeer();
  Hold(5, 50, 500);
  Request(50, 1, 0, 5);
  ASSERT_EQ(CopiesOf(500), 1u);
  // The flow ends while its copy is still unacknowledged.
  channel_->RemoveFlow(5);
  // A new flow has the number, and the far end asks for its Seq Num 50.
  Hold(5, 50, 600);
  Request(50, 1, 0, 5);
  EXPECT_EQ(CopiesOf(600), 1u);
}

// Copies of an earlier packet that left without an acknowledgement must
// not count against the next packet under its number: it was answered
// "unavailable" without ever being sent again, a loss for the inner flow.
TEST_F(RetransmitTest, ALinksNumberThatComesRoundAgainIsServedAfresh) {
  enum class Gone { kWithTheLink, kExpired };
  const struct {
    Gone gone;
    uint16_t conn_seq;
    const char* name;
  } kCases[] = {
      {Gone::kWithTheLink, 100, "the link's records were dropped when it was lost"},
      {Gone::kExpired, 300, "the records expired"},
  };
  ConnectToPeer();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The earlier packet under the number: asked for and sent again, and
    // more copies on a link that never acknowledged them, up to the limit.
    Hold(1, 10, c.conn_seq);
    Request(c.conn_seq, 1, kOrigin);
    ASSERT_EQ(CopiesOf(c.conn_seq), 1u);
    for (int i = 0; i < 3; ++i) RecordRetransmission(c.conn_seq);
    if (c.gone == Gone::kWithTheLink) {
      LoseLink(kOrigin);
    } else {
      driver_.Run(Channel::kSentRecordExpiryMs + 2000);
    }
    ASSERT_FALSE(channel_->sent_queue().FindRecord(kOrigin, c.conn_seq, false));

    // The link's numbers came round: a new packet went out under it.
    Hold(1, 20, c.conn_seq);
    const size_t unavailable = Bodies(PACKET_UNAVAILABLE).size();
    Request(c.conn_seq, 1, kOrigin);
    EXPECT_EQ(CopiesOf(c.conn_seq), 2u);
    EXPECT_EQ(Bodies(PACKET_UNAVAILABLE).size(), unavailable);
  }
}

TEST_F(RetransmitTest, FlowLevelRequests) {
  ConnectToPeer();
  Hold(5, 50, 500);
  Request(50, 1, 0, 5);
  EXPECT_EQ(CopiesOf(500), 1u);
  EXPECT_EQ(channel_->peer_flow_requests().size(), 1u);
}

TEST_F(RetransmitTest, RequestsNamingAConnectionCountAsItsLosses) {
  ConnectToPeer();
  KelvaronConnection* own = connection();
  const uint64_t lost = own->GetSentLostPackets();
  PacketRef packet(PacketPoolManager::Instance().GetPacket(200));
  packet->SetPayloadLength(200);
  packet->SetFlow(1);
  packet->SetConnSeqNum(2);
  channel_->sent_queue().Add(own->GetId(), packet.get(), true, 0);
  Request(1, 4, own->GetId());
  EXPECT_EQ(own->GetSentLostPackets(), lost + 4);
  // A UDP link may carry the copy of its own packet; with send-side
  // retransmission off the request would only have been counted.
  EXPECT_EQ(channel_->peer_requests().size(), own->IsSendRetransmitEnabled() ? 1u : 0u);
}

// The count of a request comes from the wire: a huge one is answered like
// a fitting one, and searches the sent queue no more often than it holds
// records.
TEST_F(RetransmitTest, AHugeRequestCostsWhatIsHeld) {
  ConnectToPeer();
  Hold(1, 10, 100);
  Hold(1, 11, 101);
  const uint64_t held = channel_->sent_queue().GetSize() + channel_->sent_queue().GetFlowRecordCount();
  const uint64_t before = channel_->sent_queue().GetLookupCount();
  Request(100, 65535, kOrigin);
  EXPECT_EQ(CopiesOf(100), 1u);
  EXPECT_EQ(CopiesOf(101), 1u);
  EXPECT_LE(channel_->sent_queue().GetLookupCount() - before, 4 * held);
}

TEST_F(RetransmitTest, GlobalRetransmissionOffAnswersNothing) {
  env_.settings["retransmission_enabled"] = false;
  channel_->UpdateGlobalRetransmission();
  ConnectToPeer();
  Hold(1, 10, 100);
  Hold(5, 50, 500);
  Request(100, 1, kOrigin);
  Request(50, 1, 0, 5);
  driver_.Run(10);
  EXPECT_EQ(CopiesOf(100) + CopiesOf(500), 0u);
  EXPECT_TRUE(channel_->peer_requests().empty());
  EXPECT_TRUE(channel_->peer_flow_requests().empty());
}

// The receiving end: numbers this end is missing are asked for until they
// arrive or are declared unavailable.
TEST_F(RetransmitTest, RequestsRepeatWhileTheNumbersAreMissing) {
  ConnectToPeer();
  channel_->requested_flow_packets().insert((7u << 16) | 70);
  channel_->requested_flow_packets().insert((7u << 16) | 71);
  EXPECT_EQ(channel_->GetPendingRetransmissionRequests(), 2u);
  const uint16_t delay = channel_->SendRetransmissionRequest(70, 9, 2, 7);
  EXPECT_EQ(delay, 10);  // no latency sample on loopback yet
  Pump();
  const auto requests = peer_.ReceivedOfType(RETRANSMISSION_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flow, 7);
  EXPECT_EQ(requests[0].conn_seq, 70);
  EXPECT_EQ(Bodies(RETRANSMISSION_REQUEST)[0], (std::string{0, 2, 9}));

  // The server says 70 and 71 are gone: the flow stops waiting for them.
  PeerSends(PACKET_UNAVAILABLE, std::string{0, 7, 0, 70, 0, 1, 9});
  PeerSends(PACKET_UNAVAILABLE, std::string{0, 7, 0, 71, 0, 2, 9});
  EXPECT_EQ(channel_->GetPendingRetransmissionRequests(), 0u);
}

TEST_F(RetransmitTest, NothingToRetryWhenAllIsAcknowledged) {
  ConnectToPeer();
  // Keys whose requests are no longer under way: the retry finds nothing
  // to do and succeeds.
  EXPECT_TRUE(channel_->RetransmitLostPacket(0, 100, 1, false, kOrigin));
  EXPECT_TRUE(channel_->RetryFailedRetransmissions());
  EXPECT_TRUE(channel_->SendQueuedRetransmissions());
  EXPECT_TRUE(channel_->RetransmitLostPacket(0, 100, 0, true, kOrigin));
}

TEST_F(RetransmitTest, PacketsOfALostLinkGoOutAgainOnAnother) {
  ConnectToPeer();
  Hold(1, 10, 100);
  Hold(1, 11, 101);
  channel_->RetransmitPacketsFromConnection(kOrigin);
  // Fresh copies of the connection, marked redundant for the receiver.
  EXPECT_EQ(RedundantCopiesOfFlow(1), 2u);
  EXPECT_TRUE(log_.Contains("Retransmitting packets from connection 200 from sent buffer with 1 connections"));
}

// Records of a link that has heard nothing for a send time-out are sent
// again by the sending end on its own.
TEST_F(RetransmitTest, TimedOutRecordsOfASilentLinkGoOutAgain) {
  ConnectToPeer();
  KelvaronConnection* own = connection();
  ASSERT_TRUE(own->IsSendRetransmitEnabled());
  peer_.set_silent(true);
  driver_.Run(own->GetSendTimeout());
  HoldOnOwnLink(900, 5);
  channel_->CheckUnacknowledgedPackets();
  // Not timed out yet: the check comes back when the oldest would be.
  EXPECT_TRUE(channel_->peer_requests().empty());
  EXPECT_TRUE(rtc::Thread::Current()->HasPendingMessage(channel_.get(), KelvaronTransportChannel::MSG_CHECK_UNACKED));
  const uint64_t retransmitted = channel_->tunnel_stats()->retransmitted_packets;
  driver_.Run(own->GetSendTimeout() + 20);
  EXPECT_EQ(channel_->peer_requests().size(), 5u);
  // The only link is UDP, so it may carry its own packets again (the
  // silent server drops them).
  EXPECT_EQ(channel_->tunnel_stats()->retransmitted_packets, retransmitted + 5);
}

// A link whose records stay unacknowledged is judged whatever its estimate:
// the estimate is the best delivery of the last rounds, and a link that
// delivered nothing in them (a new one, or one that lost everything) reads
// 0, against which no send rate is ever low enough; the link then kept its
// window full of lost records and carried nothing for good.
TEST_F(RetransmitTest, ASilentLinkWithoutAnEstimateIsJudgedUnacknowledged) {
  ConnectToPeer();
  KelvaronConnection* own = connection();
  peer_.set_silent(true);
  driver_.Run(own->GetSendTimeout());
  ASSERT_EQ(own->GetWeightedSendBandwidthEstimate(), 0.0);
  HoldOnOwnLink(900, 5);
  channel_->CheckUnacknowledgedPackets();
  EXPECT_FALSE(own->HasUnackedPackets());
  driver_.Run(own->GetSendTimeout() + 20);
  EXPECT_TRUE(own->HasUnackedPackets());
}

// A requested copy that found the window full goes out as soon as an
// acknowledgement frees it, not only with the next packet to send: the flow
// it holds up may send nothing until its own time-out.
TEST_F(RetransmitTest, ACopyThatFoundTheWindowFullGoesOutWithTheNextAcknowledgement) {
  peer_.options().acknowledge_data = true;
  // The acknowledgements come a while after the data they answer.
  peer_.options().path_delay_ms = 50;
  ConnectToPeer();
  Hold(1, 10, 100);
  // Fill the window without letting an acknowledgement in.
  ASSERT_TRUE(FillWindow()) << "the window never filled";
  // The request arrives while the window is full: its copy fails and waits.
  Request(100, 1, kOrigin);
  ASSERT_EQ(channel_->failed_retransmissions().size(), 1u);
  ASSERT_EQ(CopiesOf(100), 0u);
  // Nothing more is sent; the acknowledgements of the data free the window.
  driver_.Run(200);
  EXPECT_TRUE(channel_->failed_retransmissions().empty());
  EXPECT_GE(CopiesOf(100), 1u);
}

// The far end answers on the link but acknowledges none of the data it was
// sent: the link lost the end of what it sent, so the far end asks for none
// of it, and the full window lets nothing out that would show the gap. The
// window is freed once its records are a send time-out old and the far end
// has answered since; before that a full window is only a busy one.
TEST_F(RetransmitTest, AWindowFullOfRecordsTheFarEndPassedOverIsFreed) {
  ConnectToPeer();
  KelvaronConnection* own = connection();
  ASSERT_TRUE(FillWindow()) << "the window never filled";
  // This end asks for feedback; the far end answers on the link.
  auto far_end_answers = [&] {
    const size_t asked = peer_.CountOfType(FEEDBACK);
    own->SendFeedbackPacket();
    ASSERT_TRUE(driver_.RunUntil([&] { return peer_.CountOfType(FEEDBACK) > asked; }, 1000));
    driver_.Run(20);
  };

  far_end_answers();
  channel_->CheckUnacknowledgedPackets();
  EXPECT_GE(own->GetBytesInFlight(), own->GetCongestionWindow()) << "freed before its send time-out";

  driver_.Run(own->GetSendTimeout());
  far_end_answers();
  channel_->CheckUnacknowledgedPackets();
  EXPECT_TRUE(log_.Contains("Window full of records the far end passed over"));
  // The held packets go out again, as fresh packets of the link.
  EXPECT_GT(RedundantCopiesOfFlow(2), 0u);
  EXPECT_LT(own->GetBytesInFlight(), own->GetCongestionWindow());
}

// The same window, answered by the far end two round trips after it was
// sent: long before the send time-out, one copy of its newest packet goes
// out beyond the window under a new number, which shows the far end the
// numbers it never got; one a round trip at most, and the verdict on the
// window still waits for the time-out.
TEST_F(RetransmitTest, AWindowWhoseEndWasLostShowsTheFarEndTheGap) {
  ConnectToPeer();
  KelvaronConnection* own = connection();
  ASSERT_TRUE(FillWindow()) << "the window never filled";
  Pump();
  uint16_t newest_seq = 0, newest_conn_seq = 0;
  for (const auto& r : peer_.received()) {
    if (!r.in_band() && r.flow == 2) {
      newest_seq = r.seq;
      newest_conn_seq = r.conn_seq;
    }
  }
  const uint64_t in_flight = own->GetBytesInFlight();
  auto probes = [&] {
    Pump();
    std::vector<testpeers::TunnelPeer::Received> sent;
    for (const auto& r : peer_.received()) {
      if (!r.in_band() && r.flow == 2 && (r.flags & Packet::REDUNDANT_PACKET)) sent.push_back(r);
    }
    return sent;
  };
  auto far_end_answers = [&] {
    const size_t asked = peer_.CountOfType(FEEDBACK);
    own->SendFeedbackPacket();
    ASSERT_TRUE(driver_.RunUntil([&] { return peer_.CountOfType(FEEDBACK) > asked; }, 1000));
  };

  channel_->CheckUnacknowledgedPackets();
  EXPECT_TRUE(probes().empty()) << "a window just sent is only a busy one";

  driver_.Run(std::max<int64_t>(2 * own->GetLatency(), own->GetLatency() + 20));
  far_end_answers();
  channel_->CheckUnacknowledgedPackets();
  const auto first = probes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, newest_seq) << "a copy of the newest packet";
  EXPECT_TRUE(IsSeqNewer(first[0].conn_seq, newest_conn_seq)) << "under a number the far end has not seen";
  EXPECT_FALSE(first[0].flags & Packet::RETRANSMIT_PACKET);
  EXPECT_GT(own->GetBytesInFlight(), in_flight) << "beyond the full window";
  EXPECT_TRUE(log_.Contains("Tail probe"));

  channel_->CheckUnacknowledgedPackets();
  EXPECT_EQ(probes().size(), 1u) << "one a round trip";
  driver_.Run(std::max<int64_t>(own->GetLatency(), 20));
  far_end_answers();
  channel_->CheckUnacknowledgedPackets();
  EXPECT_EQ(probes().size(), 2u);
  EXPECT_FALSE(log_.Contains("Window full of records the far end passed over"));
}

// The far end lists what it has of a UDP link beyond its in-order point;
// a number three or more behind the newest it lists was lost on the way and
// goes out again before the far end's own loss verdict asks for it.
TEST_F(RetransmitTest, AUdpLinksPacketTheFarEndsAcknowledgementsPassByGoesOutAgainUnasked) {
  ConnectToPeer();
  const uint8_t id = connection()->GetId();
  HoldOnOwnLink(100, 10);
  // The far end's in-order point and the numbers it has beyond it.
  auto acknowledge = [&](uint16_t in_order, std::vector<uint16_t> ahead) {
    peer_.SendPacket([&](std::string* bytes) {
      Packet ack(kTunnelHeaderLength + 300);
      ack.SetFlag(Packet::MESSAGE_PACKET, true);
      ack.SetSeqNum(SEQUENCE_ACK);
      ack.SetLastRxSeqNum(in_order);
      ASSERT_TRUE(ack.WriteSequenceList({}, {{id, std::move(ahead)}}, 300));
      ack.UpdateChecksum();
      *bytes = std::string(reinterpret_cast<const char*>(ack.GetBuffer()), ack.GetLength());
    });
  };

  // 100 is passed by five, 104 by one: only 100 counts as lost.
  const uint64_t lost_before = connection()->GetSentLostPackets();
  acknowledge(99, {101, 102, 103, 105});
  EXPECT_EQ(CopiesOf(100, id), 1u);
  EXPECT_EQ(CopiesOf(104, id), 0u);
  EXPECT_EQ(connection()->GetSentLostPackets(), lost_before + 1);

  // The far end's request for it, still on its way, sends nothing more.
  Request(100, 1, id);
  EXPECT_EQ(CopiesOf(100, id), 1u);

  // The in-order point the same packet carries has passed 104, five behind
  // the newest listed: it arrived. Of the rest only 106, three behind, is
  // sent again.
  acknowledge(104, {107, 109});
  EXPECT_EQ(CopiesOf(104, id), 0u);
  EXPECT_EQ(CopiesOf(106, id), 1u);
  EXPECT_EQ(CopiesOf(108, id), 0u);
}

TEST_F(RetransmitTest, WithoutAnActiveConnectionTheLostLinkWaits) {
  Hold(1, 10, 100);
  channel_->RetransmitPacketsFromConnection(kOrigin);
  EXPECT_TRUE(log_.Contains("No usable connections, not retransmitting packets from 200"));
  EXPECT_FALSE(channel_->sent_queue().HasRetransmits());
  EXPECT_TRUE(rtc::Thread::Current()->HasPendingMessage(channel_.get(), KelvaronTransportChannel::MSG_RETRANSMIT_CONNECTION));
}

}  // namespace
}  // namespace kelvaron

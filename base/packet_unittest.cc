/*
 * Checks Packet through its public methods: the tunnel header and checksum, length limits,
 * feedback messages, cached inner-packet facts, sequence order and small payload helpers. Cases
 * typically drive the setters and then compare either the getters or the raw bytes. The two hex
 * constants pin the byte layout, so a setter and getter that agree with each other but not with
 * the wire still fail. Inner IP packets come from the shared testing helpers. Each case builds its
 * own packets, so they do not depend on the order in which they run.
 */
#include "base/packet.h"

#include <gtest/gtest.h>

#include <set>

#include "base/packettestutil.h"

namespace kelvaron {
namespace {

using testing::FromHex;
using testing::ToHex;

// Written by tests/packet_vectors.py from the wire layout (struct, hashlib).
constexpr char kHeaderVector[] = "12340007beef0102fffe01f407000088abcd57a3";
// 26 bytes, which with the 20-byte tunnel header make the 46-byte packet that the feedback case
// expects.
constexpr char kFeedbackPayloadVector[] = "000004d3ffffffff010203040506070800fa007b090311010201";

TEST(PacketTest, HeaderFieldsAndChecksumMatchTheWireVector) {
  Packet packet(1600);
  packet.SetTimestamp(0x1234);
  packet.SetFlow(7);
  packet.SetSeqNum(0xBEEF);
  packet.SetConnSeqNum(0x0102);
  packet.SetLastRxSeqNum(0xFFFE);
  packet.SetLastRxTxTime(500);
  packet.SetFlag(Packet::RETRANSMIT_PACKET | Packet::REDUNDANT_PACKET, true);
  // The id goes into the top byte of the flags word, above the two flag bits set before:
  // 0x07000000 and 0x88 give the 0x07000088 read back below.
  packet.SetRetransmitOriginConnId(7);
  packet.SetTunReadTime(0xABCD);
  // Must follow the last setter, since a later change to a covered field would leave the stored
  // checksum stale.
  packet.UpdateChecksum();
  EXPECT_EQ(ToHex(packet.GetBuffer(), kTunnelHeaderLength), kHeaderVector);
  EXPECT_TRUE(packet.IsChecksumValid());

  // And back: the getters read the vector's fields.
  Packet received(1600);
  std::vector<uint8_t> header = FromHex(kHeaderVector);
  std::memcpy(received.GetBuffer(), header.data(), header.size());
  EXPECT_TRUE(received.IsChecksumValid());
  EXPECT_EQ(received.GetTimestamp(), 0x1234);
  EXPECT_EQ(received.GetFlow(), 7);
  EXPECT_EQ(received.GetSeqNum(), 0xBEEF);
  EXPECT_EQ(received.GetConnSeqNum(), 0x0102);
  EXPECT_EQ(received.GetLastRxSeqNum(), 0xFFFE);
  EXPECT_EQ(received.GetLastRxTxTime(), 500);
  EXPECT_EQ(received.GetFlags(), 0x07000088u);
  EXPECT_EQ(received.GetTunReadTime(), 0xABCD);
  // The received id is 2, yet the origin stays 7: on a retransmitted packet the origin is read
  // from the flags word and not from the connection it arrived on.
  received.SetReceivedConnId(2);
  EXPECT_EQ(received.GetOriginConnId(), 7);
}

TEST(PacketTest, ChecksumCoversTunReadTimeButNotItself) {
  Packet packet(300);
  packet.SetFlow(3);
  packet.SetTunReadTime(1);
  packet.UpdateChecksum();
  ASSERT_TRUE(packet.IsChecksumValid());
  // Bytes 16 and 17 hold the tun read time in big-endian order, so this turns the stored 1 into 0.
  // The second flip restores it and with it the match.
  packet.GetBuffer()[17] ^= 1;
  EXPECT_FALSE(packet.IsChecksumValid());
  packet.GetBuffer()[17] ^= 1;
  packet.GetPayload()[0] = 0x55;  // payload bytes are not covered
  EXPECT_TRUE(packet.IsChecksumValid());
}

TEST(PacketTest, SetLengthAcceptsCapacityAndEmptiesBeyondIt) {
  Packet packet(300);
  packet.SetLength(300);
  EXPECT_EQ(packet.GetLength(), 300u);
  EXPECT_EQ(packet.GetPayloadLength(), 280u);
  // One byte over capacity gives length 0; the value is not clamped to 300.
  packet.SetLength(301);
  EXPECT_EQ(packet.GetLength(), 0u);
  EXPECT_EQ(packet.GetPayloadLength(), 0u);
  // 10 is less than the 20-byte header, so the payload length has to come out as 0 and not as a
  // wrapped 10 - 20.
  packet.SetLength(10);
  EXPECT_EQ(packet.GetLength(), 10u);
  EXPECT_EQ(packet.GetPayloadLength(), 0u);
  // Setting the payload length also sets the total: 280 + 20 = 300.
  packet.SetPayloadLength(280);
  EXPECT_EQ(packet.GetLength(), 300u);
}

TEST(PacketTest, UsablePayloadCapacityKeepsRoomForTrailers) {
  // 1621 - 20 = 1601 payload bytes, just over the limit, so 200 are held back and 1401 remain.
  EXPECT_EQ(Packet(1621).GetUsablePayloadCapacity(), 1401u);  // above 1600: 200 kept
  // 1620 - 20 = 1600 is not over the limit, so only 50 are held back. One byte less of buffer thus
  // gives 149 bytes more of usable payload.
  EXPECT_EQ(Packet(1620).GetUsablePayloadCapacity(), 1550u);
  EXPECT_EQ(Packet(70).GetUsablePayloadCapacity(), 0u);        // 50 payload bytes: 0
  // 49 payload bytes are fewer than the 50 held back; the result must stop at 0 and not wrap
  // around.
  EXPECT_EQ(Packet(69).GetUsablePayloadCapacity(), 0u);        // below 50
  EXPECT_EQ(Packet(71).GetUsablePayloadCapacity(), 1u);
}

TEST(PacketTest, RetransmitOriginKeepsTheOtherFlagBits) {
  Packet packet(300);
  packet.SetFlag(Packet::RETRANSMIT_PACKET | Packet::REDUNDANT_PACKET, true);
  packet.SetReceivedConnId(9);
  packet.SetRetransmitOriginConnId(7);
  EXPECT_EQ(packet.GetFlags(), 0x07000088u);
  EXPECT_EQ(packet.GetOriginConnId(), 7);
  packet.SetFlag(Packet::RETRANSMIT_PACKET, false);
  // With the retransmit flag cleared the origin falls back to the received id, 9, while the 7
  // stays stored in the flags word.
  EXPECT_EQ(packet.GetOriginConnId(), 9);
  EXPECT_EQ(packet.GetRetransmitOriginConnId(), 7);
}

TEST(PacketTest, FeedbackPayloadMatchesTheWireVector) {
  Packet packet(300);
  packet.SetFlag(Packet::MESSAGE_PACKET, true);
  packet.SetSeqNum(Packet::kFeedbackMessageType);
  // The rate is kept as a whole number of hundredths: 12.346 becomes 1234.6, rounds to 1235, and
  // reads back as 12.35.
  packet.SetFeedbackRate(12.346);
  // Larger than 32 bits can hold, so it is stored as 4294967295 and not cut to its low bits.
  packet.SetFeedbackBandwidth(5e9);
  packet.SetFeedbackSessionValue(0x0102030405060708ull);
  packet.SetFeedbackLatency(250);
  // Stored in units of 1/10000, here 123.
  packet.SetFeedbackRatio(0.0123);
  packet.SetFeedbackByte40(9);
  packet.SetFeedbackConnId(3);
  // The two encryption modes share payload byte 22: this one takes the low nibble and the observed
  // one the high nibble, giving 0x11.
  packet.SetFeedbackEncryptionMode(1);
  packet.SetFeedbackObservedEncryptionMode(1);
  packet.SetFeedbackByte43(1);
  packet.SetFeedbackByte44(2);
  packet.SetFeedbackBits(0x01, true);
  // Nothing above sets a length; the feedback setters themselves extend the packet to 20 + 26
  // bytes.
  EXPECT_EQ(packet.GetLength(), 46u);
  EXPECT_EQ(testing::PayloadHex(packet), kFeedbackPayloadVector);
  EXPECT_DOUBLE_EQ(packet.GetFeedbackRate(), 12.35);
  EXPECT_EQ(packet.GetFeedbackRateRaw(), 1235u);
  EXPECT_EQ(packet.GetFeedbackBandwidth(), 4294967295u);
  EXPECT_EQ(packet.GetFeedbackSessionValue(), 0x0102030405060708ull);
  EXPECT_DOUBLE_EQ(packet.GetFeedbackRatio(), 0.0123);
  EXPECT_EQ(packet.GetFeedbackConnId(), 3);
}

TEST(PacketTest, FeedbackClampsAndKeepsTheOtherNibble) {
  Packet packet(300);
  packet.SetFlag(Packet::MESSAGE_PACKET, true);
  // A negative value must become 0; converted straight to unsigned it would turn into a huge or
  // undefined bandwidth.
  packet.SetFeedbackBandwidth(-3);
  EXPECT_EQ(packet.GetFeedbackBandwidth(), 0u);
  // Puts 1 in the observed-mode nibble by hand, so the next setter can be seen to leave it alone.
  packet.GetPayload()[22] = 0x10;
  packet.SetFeedbackEncryptionMode(1);
  EXPECT_EQ(packet.GetPayload()[22], 0x11);
  EXPECT_EQ(packet.GetFeedbackObservedEncryptionMode(), 1);
  packet.SetFeedbackBits(0x01, false);
  EXPECT_EQ(packet.GetFeedbackBits(), 0);
}

TEST(PacketTest, FeedbackNeedsAMessagePacket) {
  Packet packet(300);
  packet.SetPayloadLength(100);
  packet.SetFeedbackLatency(250);
  packet.SetFeedbackConnId(3);
  // On a packet without the message flag the setters do nothing, so the length is still 100 + 20
  // and the latency reads as 0.
  EXPECT_EQ(packet.GetLength(), 120u);
  EXPECT_EQ(packet.GetFeedbackLatency(), 0);
  EXPECT_EQ(packet.GetPayload()[16], 0);
  // A buffer too small for the payload is never written past.
  Packet tiny(30);
  // A 30-byte buffer has 10 payload bytes, too few for the 26 of a feedback message. The session
  // value would cover payload bytes 8 to 15, beyond the end.
  tiny.SetFlag(Packet::MESSAGE_PACKET, true);
  tiny.SetFeedbackSessionValue(1);
  EXPECT_EQ(tiny.GetLength(), 0u);
  EXPECT_EQ(tiny.GetFeedbackSessionValue(), 0u);
}

TEST(PacketTest, ResetClearsStateAndTheStartOfTheBuffer) {
  Packet packet(300);
  std::vector<uint8_t> inner = testing::BuildInnerPacket({});
  testing::LoadPayload(&packet, inner);
  packet.SetFlow(5);
  packet.SetVerbose(true);
  packet.SetUserBytes(1400);
  packet.SetFlowName("example.com");
  // Fills the flow cache, so that the zero id and empty facts expected after Reset show a real
  // change.
  uint64_t flow_id = packet.GetFlowId(false);
  ASSERT_NE(flow_id, 0u);
  packet.Reset();
  // 50 bytes print as 100 hex digits: the 20 header bytes and the first 30 of the payload.
  EXPECT_EQ(ToHex(packet.GetBuffer(), 50), std::string(100, '0'));
  // A reset packet counts as a bare header, with length 20 and not 0.
  EXPECT_EQ(packet.GetLength(), 20u);
  EXPECT_FALSE(packet.IsVerbose());
  EXPECT_EQ(packet.GetUserBytes(), 0u);
  EXPECT_EQ(packet.GetFlowName(), "");
  EXPECT_EQ(packet.GetCachedFlowId(), 0u);
  EXPECT_EQ(packet.GetFlowFacts(), packetfiltering::FlowKey());
  // The flow id is computed again from the new contents.
  testing::LoadPayload(&packet, inner);
  EXPECT_EQ(packet.GetFlowId(false), flow_id);
}

TEST(PacketTest, CopyStateFromTakesTheInnerFactsAndOrigin) {
  Packet source(1600);
  testing::InnerPacket spec;
  // 0x11 is FIN together with ACK.
  spec.tcp_flags = 0x11;
  spec.tcp_seq = 777;
  testing::LoadPayload(&source, testing::BuildInnerPacket(spec));
  source.SetReceivedConnId(4);
  source.SetDscp(46);
  source.SetReceiveTime(9);
  source.SetEncrypted(true);
  // Called for its side effect: it fills the cached id and flow facts that the copy is compared
  // against.
  source.GetFlowId(true);
  Packet copy(1600);
  copy.CopyStateFrom(source);
  EXPECT_EQ(copy.GetLength(), source.GetLength());
  EXPECT_EQ(copy.GetReceivedConnId(), 4);
  EXPECT_EQ(copy.GetDscp(), 46);
  EXPECT_EQ(copy.GetReceiveTime(), 9);
  EXPECT_TRUE(copy.WasEncrypted());
  EXPECT_EQ(copy.GetCachedFlowId(), source.GetCachedFlowId());
  EXPECT_EQ(copy.GetFlowFacts(), source.GetFlowFacts());
  // For a packet that is not an aggregate the largest inner length is simply its payload length.
  EXPECT_EQ(copy.GetLargestInnerLength(), source.GetPayloadLength());
  // Cached TCP facts come from the source's header; the copy's own buffer is
  // still empty and it answers from the cache once it counts as modified.
  copy.SetFlag(Packet::COMPRESSED_PACKET, true);
  EXPECT_EQ(copy.GetTcpFlags(), 0x11);
  EXPECT_EQ(copy.GetTcpSeqNum(), 777u);
}

TEST(PacketTest, PriorityFlagSetsTrafficClassMarks) {
  // The table holds TCP to port 443, UDP to port 53 and ICMP; the ICMP packet is expected to get
  // both marks.
  struct Case {
    uint8_t protocol;
    uint16_t destination_port;
    bool user_activity;
    bool ping_or_dns;
  } cases[] = {{6, 443, true, false}, {17, 53, false, true}, {1, 0, true, true}};
  for (const Case& c : cases) {
    Packet packet(300);
    testing::InnerPacket spec;
    spec.protocol = c.protocol;
    spec.destination_port = c.destination_port;
    // Loaded before the flag is set, because the marks depend on the protocol and port of the
    // inner packet.
    testing::LoadPayload(&packet, testing::BuildInnerPacket(spec));
    packet.SetFlag(Packet::PRIORITY_PACKET, true);
    // The cast makes a failure print the protocol as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(packet.IsUserActivity(), c.user_activity) << int(c.protocol);
    EXPECT_EQ(packet.IsPingOrDns(), c.ping_or_dns) << int(c.protocol);
    packet.SetFlag(Packet::PRIORITY_PACKET, false);
    EXPECT_FALSE(packet.IsUserActivity());
    EXPECT_FALSE(packet.IsPingOrDns());
  }
}

// a is newer than b when a - b, taken modulo 65536, lies between 1 and 32767. So 0 is newer than
// 65535 (difference 1), while 0 and 32768 are exactly half the range apart and neither is newer.
TEST(PacketTest, SeqOrderIsSerialArithmetic) {
  struct Case {
    uint16_t a, b;
    bool newer;
  } cases[] = {{1, 0, true},      {0, 1, false},     {0, 65535, true}, {65535, 0, false},
               {5, 5, false},     {32768, 0, false}, {0, 32768, false}, {32767, 0, true}};
  for (const Case& c : cases) EXPECT_EQ(IsSeqNewer(c.a, c.b), c.newer) << c.a << " " << c.b;
  Packet x(300), y(300);
  x.SetSeqNum(65535);
  y.SetSeqNum(2);
  // From 65535 to 2 is 3 steps forward across the wrap, so x is the older packet and sorts first.
  EXPECT_TRUE(ComparePacketSeq(&x, &y));
  EXPECT_FALSE(ComparePacketSeq(&y, &x));
}

TEST(PacketTest, StrDataAndRandomPayload) {
  Packet packet(70);
  packet.SetStrData("hello");
  EXPECT_EQ(packet.GetPayloadLength(), 5u);
  packet.SetStrData(std::string(51, 'x'));  // over the 50-byte payload: unchanged
  EXPECT_EQ(packet.GetPayloadLength(), 5u);
  // Fills the payload exactly: 70 - 20 = 50 bytes.
  packet.SetRandomPayload(50);
  // An assert and not an expect, because the loop below reads 50 payload bytes.
  ASSERT_EQ(packet.GetPayloadLength(), 50u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < 50; ++i) EXPECT_NE(alphabet.find(char(packet.GetPayload()[i])), std::string::npos);
}

TEST(PacketTest, FragmentIndexIsTheFirstPayloadByte) {
  Packet packet(300);
  packet.SetPayloadLength(10);
  packet.GetPayload()[0] = 17;
  // Without the fragment flag the first byte is ordinary payload, so the index is 0 although the
  // byte holds 17.
  EXPECT_EQ(packet.GetFragmentIndex(), 0);
  packet.SetFlag(Packet::FRAGMENT_PACKET, true);
  EXPECT_EQ(packet.GetFragmentIndex(), 17);
}

}  // namespace
}  // namespace kelvaron

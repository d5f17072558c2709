#include "base/headercompressor.h"

#include <gtest/gtest.h>

#include <random>

#include "base/packettestutil.h"
#include "rtc/byte_order.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::FromHex;
using testing::InnerPacket;
using testing::PayloadHex;
using testing::ToHex;
using testing::V6;

// Written by tests/packet_vectors.py.
constexpr char kIPv4Tcp[] =
    "45b800481c4640004006ddd50a0000025db8d8229c4001bb000003e8000007d05018ffffd51b0000000102030405060708090a0b0c0d"
    "0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv4TcpFull[] =
    "80b800481c4640004006ddd50a0000025db8d8229c4001bb000003e8000007d05018ffffd51b0000000102030405060708090a0b0c0d"
    "0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv4TcpCompressedFeedback[] =
    "e0000003e8000007d05018ffffd51b0000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv6Udp[] =
    "6b8123450028114020010db80000000000000000000000022001db8000000000000000000000005314e923280028acfc00010203040506"
    "0708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv6UdpFull[] =
    "0b8123450028114020010db80000000000000000000000022001db8000000000000000000000005314e923280028acfc00010203040506"
    "0708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv6UdpCompressedFeedback[] = "6b000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

constexpr uint16_t kFlow = 7;

PacketRef NewPacket(const std::vector<uint8_t>& inner, uint16_t flow) {
  PacketRef packet(new Packet(1600));
  testing::LoadPayload(packet.get(), inner);
  packet->SetFlow(flow);
  packet->CacheInnerHeaderFields("");
  return packet;
}

// The bytes the far end receives: the header (flags included) and payload.
PacketRef OverTheWire(const Packet& sent) {
  PacketRef received(new Packet(1600));
  std::memcpy(received->GetBuffer(), sent.GetBuffer(), sent.GetLength());
  received->SetLength(sent.GetLength());
  return received;
}

// What the far end restores of an IPv4 packet may differ from what was sent
// only in the identification and with it the header checksum.
std::string WithoutIdentification(std::vector<uint8_t> bytes) {
  if (!bytes.empty() && (bytes[0] >> 4) == 4) bytes[4] = bytes[5] = bytes[10] = bytes[11] = 0;
  return ToHex(bytes.data(), bytes.size());
}

std::vector<uint8_t> Payload(const Packet& packet) {
  return std::vector<uint8_t>(packet.GetPayload(), packet.GetPayload() + packet.GetPayloadLength());
}

// Two ends of the tunnel; |near| reads from its adapter what |far|'s adapter
// sees reversed.
class CompressionPair {
 public:
  // Sends |inner| from |from| to |to|; gives the decompression result and
  // what |to| would write to its adapter in |restored|.
  int Send(HeaderCompressor& from, HeaderCompressor& to, const std::vector<uint8_t>& inner,
           std::vector<uint8_t>* restored = nullptr, PacketRef* sent_out = nullptr, uint16_t flow = kFlow) {
    PacketRef sent = NewPacket(inner, flow);
    from.Compress(sent.get());
    if (sent_out) *sent_out = sent;
    PacketRef received = OverTheWire(*sent);
    int result = to.DecompressPacketWithoutAgingFlows(received.get());
    if (restored) *restored = Payload(*received);
    return result;
  }

  HeaderCompressor near;
  HeaderCompressor far;
};

InnerPacket Reverse(InnerPacket spec) {
  std::swap(spec.source, spec.destination);
  if (spec.protocol == 6 || spec.protocol == 17) std::swap(spec.source_port, spec.destination_port);
  spec.icmp_type = spec.protocol == 58 ? 129 : 0;
  return spec;
}

TEST(HeaderCompressorTest, IPv4TcpGoesFullThenCompressedOnFeedback) {
  CompressionPair ends;
  std::vector<uint8_t> outgoing = FromHex(kIPv4Tcp);
  InnerPacket reply;
  reply.source = {93, 184, 216, 34};
  reply.destination = {10, 0, 0, 2};
  reply.source_port = 443;
  reply.destination_port = 40000;

  PacketRef sent;
  std::vector<uint8_t> restored;
  EXPECT_EQ(ends.Send(ends.near, ends.far, outgoing, &restored, &sent), HeaderCompressor::kNothingToRestore);
  EXPECT_EQ(PayloadHex(*sent), kIPv4TcpFull);
  EXPECT_TRUE(sent->HasFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE));
  EXPECT_EQ(ToHex(restored.data(), restored.size()), kIPv4Tcp);

  // The far end's first packet of the flow tells that it holds ours.
  EXPECT_EQ(ends.Send(ends.far, ends.near, BuildInnerPacket(reply), &restored, &sent),
            HeaderCompressor::kNothingToRestore);
  EXPECT_EQ(sent->GetPayload()[0], 0xC0);

  // Now compressed, 23 bytes shorter (24 removed, a marker added), with the
  // feedback bit since this end holds the far end's headers too.
  EXPECT_EQ(ends.Send(ends.near, ends.far, outgoing, &restored, &sent), HeaderCompressor::kRestored);
  EXPECT_EQ(PayloadHex(*sent), kIPv4TcpCompressedFeedback);
  EXPECT_EQ(sent->GetPayloadLength(), outgoing.size() - 23);
  EXPECT_EQ(WithoutIdentification(restored), WithoutIdentification(outgoing));
  EXPECT_EQ(rtc::GetBE16(&restored[4]), 0x1c47);  // the saved identification + 1
  EXPECT_EQ(ends.far.GetRestoredHeaderLength(*OverTheWire(*sent)), 24u);

  // Having restored one of ours, the far end drops its marker...
  EXPECT_EQ(ends.Send(ends.far, ends.near, BuildInnerPacket(reply), &restored, &sent), HeaderCompressor::kRestored);
  EXPECT_TRUE(sent->HasFlag(Packet::COMPRESSED_PACKET));
  EXPECT_FALSE(sent->HasFlag(Packet::COMPRESSION_BASE));
  EXPECT_EQ(sent->GetPayloadLength(), BuildInnerPacket(reply).size() - 24);
  // ...and so does this end once it has restored one of the far end's.
  EXPECT_EQ(ends.Send(ends.near, ends.far, outgoing, &restored, &sent), HeaderCompressor::kRestored);
  EXPECT_FALSE(sent->HasFlag(Packet::COMPRESSION_BASE));
  EXPECT_EQ(rtc::GetBE16(&restored[4]), 0x1c48);
}

TEST(HeaderCompressorTest, CompressedMarkerWithoutFeedback) {
  // After a restart this end no longer claims to hold the far end's headers,
  // while the far end's feedback says it still holds this end's: 0xA0.
  CompressionPair ends;
  InnerPacket out;
  InnerPacket fin = out;
  fin.tcp_flags = 0x11;
  PacketRef sent;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out));
  ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(out)));
  ends.Send(ends.near, ends.far, BuildInnerPacket(fin), nullptr, &sent);
  EXPECT_EQ(sent->GetPayload()[0], 0x80);  // the FIN restarts with full headers
  ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(out)), nullptr, &sent);
  EXPECT_EQ(sent->GetPayload()[0], 0xC0);
  ends.Send(ends.near, ends.far, BuildInnerPacket(out), nullptr, &sent);
  EXPECT_EQ(sent->GetPayload()[0], 0xA0);
}

TEST(HeaderCompressorTest, IPv6UdpKeepsItsMarker) {
  CompressionPair ends;
  std::vector<uint8_t> outgoing = FromHex(kIPv6Udp);
  InnerPacket reply;
  reply.version = 6;
  reply.protocol = 17;
  reply.source = V6("2001db80000000000000000000000053");
  reply.destination = V6("20010db8000000000000000000000002");
  reply.source_port = 9000;
  reply.destination_port = 5353;
  PacketRef sent;
  std::vector<uint8_t> restored;
  ends.Send(ends.near, ends.far, outgoing, &restored, &sent);
  EXPECT_EQ(PayloadHex(*sent), kIPv6UdpFull);
  EXPECT_EQ(restored, outgoing);
  ends.Send(ends.far, ends.near, BuildInnerPacket(reply));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ends.Send(ends.near, ends.far, outgoing, &restored, &sent), HeaderCompressor::kRestored);
    EXPECT_EQ(PayloadHex(*sent), kIPv6UdpCompressedFeedback);
    EXPECT_EQ(restored, outgoing);  // UDP length and checksum rebuilt exactly
    EXPECT_EQ(ends.Send(ends.far, ends.near, BuildInnerPacket(reply)), HeaderCompressor::kRestored);
  }
  EXPECT_EQ(ends.far.GetRestoredHeaderLength(*OverTheWire(*sent)), 48u);
}

// Flows of every kind, both directions, random sizes: every byte comes back,
// the IPv4 identification excepted.
TEST(HeaderCompressorTest, RoundTripRestoresEveryByte) {
  std::mt19937 rng(5);
  struct Kind {
    int version;
    uint8_t protocol;
  } kinds[] = {{4, 6}, {4, 17}, {4, 1}, {6, 6}, {6, 17}, {6, 58}};
  for (const Kind& kind : kinds) {
    CompressionPair ends;
    InnerPacket out;
    out.version = kind.version;
    out.protocol = kind.protocol;
    out.icmp_type = kind.protocol == 58 ? 128 : 8;
    if (kind.version == 6) {
      out.source = V6("fd000000000000000000000000000002");
      out.destination = V6("2a00145040010800000000000000200e");
    }
    int compressed = 0;
    for (int i = 0; i < 40; ++i) {
      bool outbound = rng() % 3 != 0;
      InnerPacket spec = outbound ? out : Reverse(out);
      spec.data_length = rng() % 1200;
      spec.data_seed = static_cast<uint8_t>(rng());
      spec.tcp_seq = static_cast<uint32_t>(rng());
      spec.identification = static_cast<uint16_t>(rng());
      std::vector<uint8_t> inner = BuildInnerPacket(spec);
      std::vector<uint8_t> restored;
      PacketRef sent;
      int result = outbound ? ends.Send(ends.near, ends.far, inner, &restored, &sent)
                            : ends.Send(ends.far, ends.near, inner, &restored, &sent);
      ASSERT_TRUE(result == HeaderCompressor::kRestored || result == HeaderCompressor::kNothingToRestore)
          << result << " kind " << kind.version << "/" << int(kind.protocol) << " packet " << i;
      EXPECT_EQ(WithoutIdentification(restored), WithoutIdentification(inner)) << i;
      if (result == HeaderCompressor::kRestored) ++compressed;
    }
    EXPECT_GT(compressed, 20) << kind.version << "/" << int(kind.protocol);
  }
}

TEST(HeaderCompressorTest, RestartsOnTrafficClassFlowOrEnd) {
  struct Case {
    const char* name;
    uint8_t tos;
    uint16_t flow;
    uint8_t tcp_flags;
    bool sent_full;
  } cases[] = {
      {"tos change", 0x28, kFlow, 0x18, false},  // differs from what the far end saved: sent as it is
      {"other flow number", 0, kFlow + 1, 0x18, false},
      {"fin", 0, kFlow, 0x11, true},
      {"rst", 0, kFlow, 0x14, true},
  };
  for (const Case& c : cases) {
    CompressionPair ends;
    InnerPacket out;
    ends.Send(ends.near, ends.far, BuildInnerPacket(out));
    ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(out)));
    InnerPacket changed = out;
    changed.traffic_class = c.tos;
    changed.tcp_flags = c.tcp_flags;
    PacketRef packet = NewPacket(BuildInnerPacket(changed), c.flow);
    ends.near.Compress(packet.get());
    EXPECT_EQ(packet->HasFlag(Packet::COMPRESSED_PACKET), c.sent_full) << c.name;
    if (c.sent_full) {
      EXPECT_EQ(packet->GetPayload()[0], 0x80) << c.name;
    }
    // The next ordinary packet starts over with full headers.
    PacketRef next;
    ends.Send(ends.near, ends.far, BuildInnerPacket(out), nullptr, &next);
    EXPECT_TRUE(next->HasFlag(Packet::COMPRESSION_BASE)) << c.name;
    EXPECT_EQ(next->GetPayload()[0] & 0x20, 0) << c.name;
  }
}

// Packets the far end could not restore exactly travel uncompressed: IPv4
// options, later fragments, another protocol or address behind the same
// flow id, lengths that disagree with the packet, no UDP checksum.
TEST(HeaderCompressorTest, PacketsThatCannotBeRestoredTravelUncompressed) {
  InnerPacket tcp;
  InnerPacket udp;
  udp.protocol = 17;
  std::vector<uint8_t> options = BuildInnerPacket(tcp);
  options.insert(options.begin() + 20, {1, 1, 1, 0});  // NOP NOP NOP EOL
  options[0] = 0x46;
  rtc::SetBE16(&options[2], static_cast<uint16_t>(options.size()));
  InnerPacket fragment = tcp;
  fragment.flags_fragment = 0x0020;
  std::vector<uint8_t> padded = BuildInnerPacket(tcp);
  padded.push_back(0);  // one byte beyond the IP total length
  std::vector<uint8_t> no_checksum = BuildInnerPacket(udp);
  no_checksum[26] = no_checksum[27] = 0;
  InnerPacket other_protocol = udp;
  other_protocol.source_port = tcp.source_port;
  other_protocol.destination_port = tcp.destination_port;

  struct Case {
    const char* name;
    InnerPacket base;
    std::vector<uint8_t> odd;
  } cases[] = {
      {"ipv4 options", tcp, options},
      {"later fragment", tcp, BuildInnerPacket(fragment)},
      {"bytes after the ip length", tcp, padded},
      {"udp without checksum", udp, no_checksum},
      {"udp behind a tcp flow id", tcp, BuildInnerPacket(other_protocol)},
  };
  for (const Case& c : cases) {
    CompressionPair ends;
    ends.Send(ends.near, ends.far, BuildInnerPacket(c.base));
    ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(c.base)));
    std::vector<uint8_t> restored;
    ASSERT_EQ(ends.Send(ends.near, ends.far, BuildInnerPacket(c.base)), HeaderCompressor::kRestored) << c.name;
    PacketRef sent;
    EXPECT_EQ(ends.Send(ends.near, ends.far, c.odd, &restored, &sent), HeaderCompressor::kNothingToRestore)
        << c.name;
    EXPECT_FALSE(sent->HasFlag(Packet::COMPRESSED_PACKET)) << c.name;
    EXPECT_EQ(restored, c.odd) << c.name;
    // The flow itself goes on compressed.
    EXPECT_EQ(ends.Send(ends.near, ends.far, BuildInnerPacket(c.base)), HeaderCompressor::kRestored) << c.name;
  }
}

// Two UDP flows to two hosts of one IPv6 /32 with the same ports share a flow
// id (and so a flow number): the far end must never restore the first host's
// address on the second's packets.
TEST(HeaderCompressorTest, FlowIdCollisionsNeverMixAddresses) {
  CompressionPair ends;
  InnerPacket first;
  first.version = 6;
  first.protocol = 17;
  first.source = V6("fd000000000000000000000000000002");
  first.destination = V6("20010db8000000000000000000000001");
  InnerPacket second = first;
  second.destination = V6("20010db8000000000000000000000002");
  Packet probe(1600);
  testing::LoadPayload(&probe, BuildInnerPacket(second));
  ASSERT_EQ(NewPacket(BuildInnerPacket(first), kFlow)->GetFlowId(false), probe.GetFlowId(false));

  ends.Send(ends.near, ends.far, BuildInnerPacket(first));
  ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(first)));
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> restored;
    EXPECT_EQ(ends.Send(ends.near, ends.far, BuildInnerPacket(first), &restored), HeaderCompressor::kRestored);
    EXPECT_EQ(restored, BuildInnerPacket(first));
    EXPECT_EQ(ends.Send(ends.near, ends.far, BuildInnerPacket(second), &restored),
              HeaderCompressor::kNothingToRestore);
    EXPECT_EQ(restored, BuildInnerPacket(second));
  }
}

// Each end numbers its own flows, so one number can carry a flow of each end
// at once. Whatever the order of their first packets, every packet must come
// out with its own flow's headers.
TEST(HeaderCompressorTest, AFlowNumberCarryingTwoFlowsNeverMixesThem) {
  CompressionPair ends;
  InnerPacket ours;  // started by the near end
  InnerPacket theirs = ours;  // started by the far end, to another host
  theirs.destination = {198, 51, 100, 7};
  theirs.source_port = 41000;
  const std::vector<std::vector<uint8_t>> near_sends = {BuildInnerPacket(ours), BuildInnerPacket(theirs)};
  const std::vector<std::vector<uint8_t>> far_sends = {BuildInnerPacket(Reverse(ours)),
                                                       BuildInnerPacket(Reverse(theirs))};
  std::vector<uint8_t> restored;
  ends.Send(ends.near, ends.far, near_sends[0], &restored);
  ends.Send(ends.far, ends.near, far_sends[1], &restored);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 2; ++i) {
      ends.Send(ends.far, ends.near, far_sends[i], &restored);
      EXPECT_EQ(WithoutIdentification(restored), WithoutIdentification(far_sends[i])) << round << " far " << i;
      ends.Send(ends.near, ends.far, near_sends[i], &restored);
      EXPECT_EQ(WithoutIdentification(restored), WithoutIdentification(near_sends[i])) << round << " near " << i;
    }
  }
}

// One end starting a flow over on its own (a reset request, compression
// switched off and on) may send other header values: the far end must
// restore with those, not with what it saved before.
TEST(HeaderCompressorTest, AFarEndStartingOverIsRestoredWithItsNewHeaders) {
  CompressionPair ends;
  InnerPacket out;
  const InnerPacket reply = Reverse(out);
  std::vector<uint8_t> restored;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out));
  ends.Send(ends.far, ends.near, BuildInnerPacket(reply));
  ASSERT_EQ(ends.Send(ends.near, ends.far, BuildInnerPacket(out)), HeaderCompressor::kRestored);

  // The far end asked this end to start the flow over; its own packets of
  // the flow go out whole again once the flow has idled.
  ends.near.ForgetFlow(kFlow, 0);
  out.ttl = 63;
  out.traffic_class = 0x28;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out));
  ends.far.ResetFlow(NewPacket(BuildInnerPacket(reply), kFlow)->GetFlowId(false));
  ends.Send(ends.far, ends.near, BuildInnerPacket(reply));
  ASSERT_EQ(ends.Send(ends.near, ends.far, BuildInnerPacket(out), &restored), HeaderCompressor::kRestored);
  EXPECT_EQ(WithoutIdentification(restored), WithoutIdentification(BuildInnerPacket(out)));
}

TEST(HeaderCompressorTest, LaterPacketsOfABatchGetTheirFlowAfterwards) {
  // Only the batch's first packet has its flow number when the batch is
  // compressed; the others are stamped right after.
  CompressionPair ends;
  InnerPacket out;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out));
  ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(out)));
  PacketRef later = NewPacket(BuildInnerPacket(out), 0);
  ends.near.Compress(later.get());
  later->SetFlow(kFlow);
  PacketRef received = OverTheWire(*later);
  EXPECT_EQ(ends.far.DecompressPacketWithoutAgingFlows(received.get()), HeaderCompressor::kRestored);
  EXPECT_EQ(WithoutIdentification(Payload(*received)), WithoutIdentification(BuildInnerPacket(out)));
  // A new flow's packet without a number starts no state.
  InnerPacket other = out;
  other.source_port = 1234;
  PacketRef unnumbered = NewPacket(BuildInnerPacket(other), 0);
  ends.near.Compress(unnumbered.get());
  EXPECT_FALSE(unnumbered->HasFlag(Packet::COMPRESSED_PACKET));
}

TEST(HeaderCompressorTest, LeavesAloneWhatItMustNotTouch) {
  HeaderCompressor compressor;
  InnerPacket large;
  large.data_length = 1501 - 40;
  InnerPacket unreachable;
  unreachable.protocol = 1;
  unreachable.icmp_type = 3;
  for (const std::vector<uint8_t>& inner : {BuildInnerPacket(large), BuildInnerPacket(unreachable),
                                             std::vector<uint8_t>{0x00, 0x11, 0x22}}) {
    PacketRef packet = NewPacket(inner, kFlow);
    compressor.Compress(packet.get());
    EXPECT_FALSE(packet->HasFlag(Packet::COMPRESSED_PACKET));
    EXPECT_EQ(Payload(*packet), inner);
  }
  EXPECT_EQ(compressor.compressor_state_count(), 0u);
}

TEST(HeaderCompressorTest, DecompressionRefusals) {
  HeaderCompressor decompressor;
  struct Case {
    const char* name;
    uint16_t flow;
    uint32_t flags;
    std::vector<uint8_t> payload;
    int result;
  } cases[] = {
      {"not compressed", kFlow, 0, {0x45}, HeaderCompressor::kNothingToRestore},
      {"flow 0", 0, Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, {0x80, 0, 0}, HeaderCompressor::kFlowZero},
      {"unknown flow, no marker", kFlow, Packet::COMPRESSED_PACKET, {1, 2, 3}, HeaderCompressor::kFailed},
      {"unknown flow, empty", kFlow, Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, {},
       HeaderCompressor::kFailed},
      {"unknown flow, compressed", kFlow, Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, {0xA0, 1, 2},
       HeaderCompressor::kFailed},
      {"unknown flow, short ipv4 header", kFlow, Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE,
       std::vector<uint8_t>(19, 0x80), HeaderCompressor::kFailed},
      {"unknown ipv6 flow, compressed", kFlow, Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, {0x20, 1},
       HeaderCompressor::kFailed},
  };
  for (const Case& c : cases) {
    PacketRef packet(new Packet(1600));
    testing::LoadPayload(packet.get(), c.payload);
    packet->SetFlow(c.flow);
    packet->SetFlag(c.flags, true);
    EXPECT_EQ(decompressor.DecompressPacketWithoutAgingFlows(packet.get()), c.result) << c.name;
    if (c.result == HeaderCompressor::kFailed) {
      EXPECT_EQ(packet->GetPayloadLength(), 0u) << c.name;
    }
  }
  EXPECT_EQ(decompressor.decompressor_state_count(), 0u);

  // A FIN of an unknown flow is delivered but not saved.
  InnerPacket fin;
  fin.tcp_flags = 0x11;
  PacketRef packet = NewPacket(BuildInnerPacket(fin), kFlow);
  packet->GetPayload()[0] = 0x80;
  packet->SetFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, true);
  EXPECT_EQ(decompressor.DecompressPacketWithoutAgingFlows(packet.get()), HeaderCompressor::kUnknownFinOrRst);
  EXPECT_EQ(Payload(*packet), BuildInnerPacket(fin));
  EXPECT_EQ(decompressor.decompressor_state_count(), 0u);
}

TEST(HeaderCompressorTest, CompressedPacketsTooLongToRestoreFail) {
  CompressionPair ends;
  InnerPacket out;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out));
  // A compressed packet filling a small buffer: its headers no longer fit.
  PacketRef packet(new Packet(300));
  packet->SetPayloadLength(280);
  packet->GetPayload()[0] = 0xA0;
  packet->SetFlow(kFlow);
  packet->SetFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, true);
  EXPECT_EQ(ends.far.DecompressPacketWithoutAgingFlows(packet.get()), HeaderCompressor::kFailed);
  EXPECT_EQ(packet->GetPayloadLength(), 0u);
}

class ResetRequestTest : public ::testing::Test {
 protected:
  PacketRef Unrestorable() {
    PacketRef packet(new Packet(300));
    testing::LoadPayload(packet.get(), {1, 2, 3, 4});
    packet->SetFlow(kFlow);
    packet->SetFlag(Packet::COMPRESSED_PACKET, true);
    return packet;
  }
  void Decompress(HeaderCompressor& compressor) {
    PacketQueue queue{Unrestorable(), Unrestorable()};
    compressor.DecompressPackets(queue, [this](uint16_t flow) { requests.push_back(flow); });
    for (const PacketRef& packet : queue) EXPECT_EQ(packet->GetPayloadLength(), 0u);
  }

  rtc::AutoThread thread;
  rtc::ScopedFakeClock clock;
  std::vector<uint16_t> requests;
};

TEST_F(ResetRequestTest, OnePerFlowUntilAQuietGap) {
  HeaderCompressor compressor;
  Decompress(compressor);
  EXPECT_EQ(requests, std::vector<uint16_t>{kFlow});
  clock.AdvanceTime(1000);
  Decompress(compressor);
  EXPECT_EQ(requests.size(), 1u);
  clock.AdvanceTime(2999);
  Decompress(compressor);
  EXPECT_EQ(requests.size(), 1u);
  clock.AdvanceTime(3000);
  Decompress(compressor);
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ResetRequestTest, PruningForgetsOldRequestsAndStopsWithItsOwner) {
  HeaderCompressor compressor;
  Decompress(compressor);
  EXPECT_EQ(compressor.reset_request_count(), 1u);
  clock.AdvanceTime(3000);  // exactly the interval: kept
  EXPECT_EQ(compressor.reset_request_count(), 1u);
  clock.AdvanceTime(3000);
  EXPECT_EQ(compressor.reset_request_count(), 0u);

  // A pending pruning task must not touch a destroyed compressor.
  auto doomed = std::make_unique<HeaderCompressor>();
  Decompress(*doomed);
  doomed.reset();
  clock.AdvanceTime(7000);
}

TEST(HeaderCompressorTest, ForgettingFlows) {
  CompressionPair ends;
  InnerPacket out;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out));
  ends.Send(ends.far, ends.near, BuildInnerPacket(Reverse(out)));
  EXPECT_EQ(ends.near.compressor_state_count(), 1u);
  EXPECT_EQ(ends.near.decompressor_state_count(), 1u);
  // The peer's reset request names only the flow number.
  ends.near.ForgetFlow(kFlow, 0);
  EXPECT_EQ(ends.near.compressor_state_count(), 0u);
  EXPECT_EQ(ends.near.decompressor_state_count(), 0u);
  PacketRef sent;
  ends.Send(ends.near, ends.far, BuildInnerPacket(out), nullptr, &sent);
  EXPECT_EQ(sent->GetPayload()[0], 0x80);
  ends.far.Reset();
  EXPECT_EQ(ends.far.compressor_state_count(), 0u);
  EXPECT_EQ(ends.far.decompressor_state_count(), 0u);
  ends.near.ResetFlow(NewPacket(BuildInnerPacket(out), kFlow)->GetFlowId(false));
}

}  // namespace
}  // namespace kelvaron

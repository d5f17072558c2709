/*
 * Tests cutting and joining first on packets built in memory, then through a real tun adapter in a
 * network namespace. The in-memory tests compare results byte for byte with packets built one by
 * one, and feed joined bursts back through the segmenter to get the original segments. The
 * namespace tests let kernel sockets produce or receive the bursts, with the test itself playing
 * the far end of the connection.
 */
#include "base/offloadsegmenter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ipchecksum.h"
#include "base/packettestutil.h"
#include "platform/iphelper.h"
#include "platform/tundevice.h"
#include "rtc/byte_order.h"
#include "tests/support/netns.h"

#ifndef UDP_SEGMENT
// Lets the file build where the system headers do not define this Linux socket option.
#define UDP_SEGMENT 103
#endif

namespace kelvaron {
namespace {

using platform::TunOffload;
using testing::BuildInnerPacket;
using testing::InnerPacket;
using testing::ToHex;
using testing::V6;

// Runs a started segmenter dry, giving each packet a buffer of exactly its length. The burst's
// buffer must still be alive; after a failed Start the result is empty.
std::vector<std::vector<uint8_t>> Cut(OffloadSegmenter& segmenter) {
  std::vector<std::vector<uint8_t>> out;
  while (size_t length = segmenter.NextLength()) {
    out.emplace_back(length);
    segmenter.WriteNext(out.back().data());
  }
  return out;
}

// Describes a burst whose IP header is 20 bytes (IPv4) or 40 (IPv6), with nothing between it and
// the transport header. The checksum field lies 6 bytes into a UDP header and 16 into a TCP
// header.
TunOffload Burst(int version, uint8_t protocol, uint16_t segment_size) {
  TunOffload offload;
  offload.flags = TunOffload::kNeedsChecksum;
  offload.gso_type = protocol == 17 ? TunOffload::kGsoUdpL4 : version == 4 ? TunOffload::kGsoTcpV4 : TunOffload::kGsoTcpV6;
  offload.gso_size = segment_size;
  offload.checksum_start = version == 4 ? 20 : 40;
  offload.checksum_offset = protocol == 17 ? 6 : 16;
  return offload;
}

// A burst cuts into exactly the packets the sender would have made one by
// one: same bytes, every checksum right.
TEST(OffloadSegmenterTest, CutsBurstsIntoThePacketsOfTheSegmentSize) {
  struct Case {
    int version;
    uint8_t protocol;
    size_t payload;
    uint16_t segment;
  };
  // The sizes cover a short last segment (3500 = 3 x 1000 + 500), an exact fit (2 x 1200), a last
  // segment of a single byte (2401), and a payload smaller than one segment (700), which must come
  // out as one packet.
  const Case cases[] = {
      {4, 6, 3500, 1000}, {6, 6, 3500, 1000}, {4, 17, 2400, 1200}, {6, 17, 2401, 1200}, {4, 6, 700, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "IPv" << c.version << " protocol " << int{c.protocol} << " " << c.payload);
    InnerPacket spec;
    spec.version = c.version;
    spec.protocol = c.protocol;
    if (c.version == 6) {
      spec.source = V6("fd000000000000000000000000000002");
      spec.destination = V6("fd000000000000000000000000000001");
    }
    spec.tcp_flags = 0x80 | 0x18 | 0x01;  // CWR, PSH, ACK, FIN
    spec.data_length = c.payload;
    std::vector<uint8_t> burst = BuildInnerPacket(spec);

    OffloadSegmenter segmenter;
    ASSERT_TRUE(segmenter.Start(Burst(c.version, c.protocol, c.segment), burst.data(), burst.size()));
    std::vector<std::vector<uint8_t>> packets = Cut(segmenter);
    ASSERT_EQ(packets.size(), (c.payload + c.segment - 1) / c.segment);
    EXPECT_EQ(segmenter.NextLength(), 0u);

    for (size_t i = 0; i < packets.size(); ++i) {
      InnerPacket one = spec;
      one.data_length = std::min<size_t>(c.segment, c.payload - i * c.segment);
      // The seed moves on by 13 for each payload byte skipped, modulo 256, so that the packet's
      // data carries on inside the burst's pattern. Segment 1 at offset 1000 adds 13000, which is
      // 200 modulo 256.
      one.data_seed = static_cast<uint8_t>(spec.data_seed + i * c.segment * 13);
      one.identification = static_cast<uint16_t>(spec.identification + i);
      // The first segment keeps the burst's own number, and each later one is ahead by the payload
      // bytes before it.
      one.tcp_seq = spec.tcp_seq + static_cast<uint32_t>(i * c.segment);
      const bool last = i + 1 == packets.size();
      // ACK goes on every segment, CWR (0x80) on the first, and PSH with FIN (0x09) on the last. A
      // burst of one packet is first and last at once and keeps all of them: 0x99, the value the
      // burst was built with.
      one.tcp_flags = static_cast<uint8_t>(0x10 | (i == 0 ? 0x80 : 0) | (last ? 0x09 : 0));
      std::vector<uint8_t> expected = BuildInnerPacket(one);
      if (c.protocol == 6) {
        // The acknowledgement number is the burst's in every segment.
        const size_t tcp = c.version == 4 ? 20 : 40;
        std::memcpy(&expected[tcp + 8], &burst[tcp + 8], 4);
        if (c.version == 4) {
          // The TCP checksum covers the acknowledgement number just copied in, so it has to be
          // computed again before the comparison.
          UpdateTcpChecksumV4(expected.data(), &expected[tcp], expected.size());
        } else {
          UpdateTcpChecksumV6(expected.data(), &expected[tcp], expected.size());
        }
      }
      EXPECT_EQ(ToHex(packets[i].data(), packets[i].size()), ToHex(expected.data(), expected.size())) << "packet " << i;
    }
  }
}

// Without segmentation the kernel may still leave the checksum: the field
// holds the pseudo header's folded sum and the rest is ours.
TEST(OffloadSegmenterTest, CompletesAPartialChecksum) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    InnerPacket spec;
    spec.version = version;
    spec.protocol = 17;
    if (version == 6) {
      spec.source = V6("fd000000000000000000000000000002");
      spec.destination = V6("fd000000000000000000000000000001");
    }
    spec.data_length = 333;
    const std::vector<uint8_t> expected = BuildInnerPacket(spec);
    // The finished packet is the expected result; only the checksum field of the copy is set back
    // to the partial value.
    std::vector<uint8_t> partial = expected;
    const size_t udp = version == 4 ? 20 : 40;
    // The UDP length, header included: 8 + 333 = 341. The pseudo header contains it, so it has to
    // match what the segmenter sums up.
    const size_t covered = partial.size() - udp;
    uint64_t pseudo = version == 4 ? IPv4PseudoHeaderSum(partial.data(), covered)
                                   : IPv6PseudoHeaderSum(partial.data(), covered, 17);
    while (pseudo >> 16) pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
    // Folded to 16 bits but not inverted, the same form that OffloadCoalescer::Finish writes.
    rtc::SetBE16(&partial[udp + 6], static_cast<uint16_t>(pseudo));

    TunOffload offload;
    // The segmentation type keeps its default, which Start must read as no segmentation, so the
    // packet comes back whole.
    offload.flags = TunOffload::kNeedsChecksum;
    offload.checksum_start = static_cast<uint16_t>(udp);
    offload.checksum_offset = 6;
    OffloadSegmenter segmenter;
    ASSERT_TRUE(segmenter.Start(offload, partial.data(), partial.size()));
    std::vector<std::vector<uint8_t>> packets = Cut(segmenter);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(ToHex(packets[0].data(), packets[0].size()), ToHex(expected.data(), expected.size()));
  }
}

// What the kernel would never send must be dropped, not cut out of bounds.
TEST(OffloadSegmenterTest, RefusesBurstsWhoseHeadersDisagree) {
  InnerPacket spec;
  spec.data_length = 3000;
  const std::vector<uint8_t> good = BuildInnerPacket(spec);
  // |spoil| changes the description, the packet or both. It works on fresh copies of a pair that
  // Start would accept, so the refusal comes from that change.
  struct Case {
    const char* name;
    std::function<void(TunOffload&, std::vector<uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"no segment size", [](TunOffload& o, std::vector<uint8_t>&) { o.gso_size = 0; }},
      {"IPv6 burst type on IPv4", [](TunOffload& o, std::vector<uint8_t>&) { o.gso_type = TunOffload::kGsoTcpV6; }},
      {"UDP burst of a TCP packet", [](TunOffload& o, std::vector<uint8_t>&) { o.gso_type = TunOffload::kGsoUdpL4; }},
      {"fragmentation offload", [](TunOffload& o, std::vector<uint8_t>&) { o.gso_type = 3; }},
      {"IP length longer than read", [](TunOffload&, std::vector<uint8_t>& p) { p.pop_back(); }},
      {"checksum start past the end", [](TunOffload& o, std::vector<uint8_t>& p) {
         // Equal to the length is already too far, because the transport header would begin where
         // the buffer ends.
         o.checksum_start = static_cast<uint16_t>(p.size());
       }},
      {"TCP header past the end", [](TunOffload&, std::vector<uint8_t>& p) {
         // The IP length is set to 30 as well, so the packet passes the length check and fails at
         // the TCP one: 20 + 20 is more than 30.
         p.resize(30);
         rtc::SetBE16(&p[2], 30);
       }},
      {"checksum field past the end", [](TunOffload& o, std::vector<uint8_t>&) {
         // Without segmentation the TCP header is not examined, so the check left to catch this is
         // the one on the checksum field: 20 + 4000 + 2 lies beyond the packet.
         o.gso_type = TunOffload::kGsoNone;
         o.checksum_offset = 4000;
       }},
      {"not IP", [](TunOffload&, std::vector<uint8_t>& p) { p[0] = 0x25; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunOffload offload = Burst(4, 6, 1000);
    std::vector<uint8_t> packet = good;
    c.spoil(offload, packet);
    OffloadSegmenter segmenter;
    EXPECT_FALSE(segmenter.Start(offload, packet.data(), packet.size()));
    // A refused burst must also leave nothing pending, or a caller that goes on to NextLength
    // would write from the refused packet.
    EXPECT_EQ(segmenter.NextLength(), 0u);
  }
}

// A data segment of one flow: seq |seq|, |size| bytes, the flow's one
// acknowledgement number.
std::vector<uint8_t> FlowSegment(int version, uint32_t seq, size_t size, uint8_t flags = 0x10) {
  InnerPacket spec;
  spec.version = version;
  if (version == 6) {
    spec.source = V6("fd000000000000000000000000000002");
    spec.destination = V6("fd000000000000000000000000000001");
  }
  spec.tcp_seq = seq;
  spec.tcp_flags = flags;
  spec.data_length = size;
  // Seeding from the sequence number makes every payload a slice of one continuous pattern, so
  // neighbouring segments join into the data a single larger packet would hold.
  spec.data_seed = static_cast<uint8_t>(seq * 13);
  std::vector<uint8_t> packet = BuildInnerPacket(spec);
  const size_t tcp = version == 4 ? 20 : 40;
  // Append compares the acknowledgement number, so segments need the same one to join. It goes in
  // after the packet is built, which is why the checksum is computed again.
  rtc::SetBE32(&packet[tcp + 8], 424242);
  if (version == 4) {
    UpdateTcpChecksumV4(packet.data(), &packet[tcp], packet.size());
  } else {
    UpdateTcpChecksumV6(packet.data(), &packet[tcp], packet.size());
  }
  return packet;
}

// Puts the pieces one after the other into one buffer, as a gathering write to the adapter would,
// so that the segmenter can read the burst.
std::vector<uint8_t> Joined(const std::vector<OffloadCoalescer::Piece>& pieces) {
  std::vector<uint8_t> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.data, piece.data + piece.length);
  return out;
}

// What the kernel would join is joined, and nothing else; a joined burst
// cut again gives back exactly the segments that went in.
TEST(OffloadCoalescerTest, JoinsWhatTheKernelWouldJoin) {
  struct Case {
    const char* name;
    int version;
    // Changes segment |index| (1 on) of five 1000-byte segments.
    std::function<void(size_t index, std::vector<uint8_t>& packet)> change;
    // Segments expected in the burst, the leading one included; 1 means that nothing could be
    // appended.
    size_t joined;
  };
  // Limits a change to one segment. The index and the function are captured by copy because the
  // result runs later, from the table.
  auto at = [](size_t which, std::function<void(std::vector<uint8_t>&)> fn) {
    return [which, fn](size_t index, std::vector<uint8_t>& packet) {
      if (index == which) fn(packet);
    };
  };
  // Rebuilds one segment with other flags but the sequence number and size it had, so the flags
  // alone decide whether it joins.
  auto flags = [](int version, size_t index, uint8_t value) {
    return [=](size_t i, std::vector<uint8_t>& packet) {
      if (i == index) packet = FlowSegment(version, 1000 + static_cast<uint32_t>(i) * 1000, 1000, value);
    };
  };
  // The shorter segment at index 3 is itself accepted and then ends the burst, which gives 4; the
  // push at index 2 likewise gives 3. The segment after the gap starts at 3001 where 3000 is due,
  // so it is refused and 2 remain. A segment of 1001 bytes exceeds the first one's 1000 and cannot
  // join at all.
  const Case cases[] = {
      {"a run of equal segments", 4, [](size_t, std::vector<uint8_t>&) {}, 5},
      {"IPv6", 6, [](size_t, std::vector<uint8_t>&) {}, 5},
      {"shorter segment ends the run", 4,
       at(3, [](std::vector<uint8_t>& p) { p = FlowSegment(4, 4000, 600); }), 4},
      {"push ends the run", 4, flags(4, 2, 0x18), 3},
      {"a gap", 4, at(2, [](std::vector<uint8_t>& p) { p = FlowSegment(4, 3001, 1000); }), 2},
      {"a longer segment", 4, at(1, [](std::vector<uint8_t>& p) { p = FlowSegment(4, 2000, 1001); }), 1},
      {"FIN", 4, flags(4, 1, 0x11), 1},
      {"another window", 4,
       at(1,
          [](std::vector<uint8_t>& p) {
            // Byte 34 belongs to the TCP window. The checksum is set right again, so the refusal
            // has to come from comparing the headers.
            p[34] ^= 1;
            UpdateTcpChecksumV4(p.data(), &p[20], p.size());
          }),
       1},
      {"another port", 4,
       at(2,
          [](std::vector<uint8_t>& p) {
            // Byte 21 is the low half of the source port, so the segment now belongs to another
            // flow.
            p[21] ^= 1;
            UpdateTcpChecksumV4(p.data(), &p[20], p.size());
          }),
       2},
      {"another TTL", 4,
       at(1,
          [](std::vector<uint8_t>& p) {
            p[8] ^= 1;
            // The TTL is outside the TCP checksum, so the IPv4 header checksum is the one to
            // renew.
            UpdateIPv4HeaderChecksum(p.data(), p.size());
          }),
       1},
      {"a wrong checksum", 4, at(1, [](std::vector<uint8_t>& p) { p[60] ^= 0xFF; }), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < 5; ++i) {
      packets.push_back(FlowSegment(c.version, 1000 + static_cast<uint32_t>(i) * 1000, 1000));
      // The change may replace the whole packet, so it comes before the identifier is written; the
      // other way round the number would be lost.
      c.change(i, packets.back());
      if (c.version == 4) {
        // Numbered on as a sender's segments are, which is what cutting gives.
        rtc::SetBE16(&packets.back()[4], static_cast<uint16_t>(0x1c46 + i));
        UpdateIPv4HeaderChecksum(packets.back().data(), packets.back().size());
      }
    }
    OffloadCoalescer coalescer;
    ASSERT_TRUE(coalescer.Start(packets[0].data(), packets[0].size()));
    for (size_t i = 1; i < packets.size(); ++i) {
      // The run ends at the first refusal, as it would for a caller that writes the burst and
      // starts a new one with the refused packet.
      if (!coalescer.Append(packets[i].data(), packets[i].size())) break;
    }
    ASSERT_EQ(coalescer.count(), c.joined);
    TunOffload offload;
    const std::vector<uint8_t> burst = Joined(coalescer.Finish(&offload));
    // A single segment comes back as the original packet with an empty description, so there is
    // nothing to cut. Start would refuse it.
    if (c.joined == 1) {
      EXPECT_TRUE(offload.complete());
      EXPECT_EQ(burst, packets[0]);
      continue;
    }
    OffloadSegmenter segmenter;
    // The way back checks the header that Finish built: lengths, sequence, flags and partial
    // checksum must all be right for the cut segments to equal the originals. The identifiers
    // match because both sides count up by one.
    ASSERT_TRUE(segmenter.Start(offload, burst.data(), burst.size()));
    std::vector<std::vector<uint8_t>> cut = Cut(segmenter);
    ASSERT_EQ(cut.size(), c.joined);
    for (size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(ToHex(cut[i].data(), cut[i].size()), ToHex(packets[i].data(), packets[i].size())) << "segment " << i;
    }
  }
}

TEST(OffloadCoalescerTest, OnlyPlainDataSegmentsLeadABurst) {
  // The SYN lacks the ACK flag and has no data, the second packet is ruled out by its FIN, the
  // bare ACK has no payload to join, and the datagram is not TCP.
  const std::vector<uint8_t> syn = FlowSegment(4, 1, 0, 0x02);
  const std::vector<uint8_t> fin = FlowSegment(4, 1, 100, 0x11);
  const std::vector<uint8_t> bare_ack = FlowSegment(4, 1, 0, 0x10);
  InnerPacket udp;
  udp.protocol = 17;
  const std::vector<uint8_t> datagram = BuildInnerPacket(udp);
  OffloadCoalescer coalescer;
  for (const auto* packet : {&syn, &fin, &bare_ack, &datagram}) {
    EXPECT_FALSE(coalescer.Start(packet->data(), packet->size()));
    EXPECT_EQ(coalescer.count(), 0u);
  }
}

// The kernel's own bursts through a real adapter with offloads: what comes
// out, finished, is what the sockets sent, in packets no larger than the MTU
// and with checksums a receiver accepts.
class OffloadSegmenterNetnsTest : public ::testing::Test {
 protected:
  // The link's MTU, and so the upper bound for every finished packet. A burst that slipped through
  // uncut would exceed it.
  static constexpr int kMtu = 1400;

  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    netns_ = std::make_unique<testing::ScopedNetns>("offload");
    ASSERT_TRUE(netns_->ok());
    int error = 0;
    device_ = platform::OpenTunDeviceWithOffloads("kvoff0", &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_TRUE(device_->offloads());
    platform::IpHelper& ip = platform::IpHelper::Default();
    ASSERT_EQ(ip.SetMtu(device_->index(), kMtu), 0);
    ASSERT_EQ(ip.SetLinkUp(device_->index(), true), 0);
    rtc::IPAddress local;
    rtc::IPFromString("10.97.0.1", &local);
    ASSERT_EQ(ip.AddAddress({device_->index(), local, 24}), 0);
  }

  // Reads and finishes packets until |done| says so or nothing comes for a
  // while; *bursts counts reads the kernel left to be cut.
  std::vector<std::vector<uint8_t>> ReadFinished(const std::function<bool(const std::vector<uint8_t>&)>& keep,
                                                 const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& done,
                                                 int* bursts) {
    std::vector<std::vector<uint8_t>> packets;
    // Large enough for the biggest IPv4 packet, 65535 bytes, which is also the limit for a burst.
    std::vector<uint8_t> buffer(65536);
    OffloadSegmenter segmenter;
    // |done| is asked between waits, after the device has been read empty, so the result can hold
    // more packets than |done| needed.
    while (!done(packets)) {
      // A bound against a hang, not a timing check.
      if (device_->Wait(5000) != platform::TunDevice::WaitResult::kReadable) break;
      int error = 0;
      platform::TunOffload offload;
      ssize_t n;
      while ((n = device_->ReadOffloaded(buffer.data(), buffer.size(), &offload, &error)) > 0) {
        std::vector<std::vector<uint8_t>> finished;
        // A packet with nothing left to finish is taken as read; Start returns false for those.
        if (offload.complete()) {
          finished.emplace_back(buffer.begin(), buffer.begin() + n);
        } else {
          // The ECN bit can accompany a segmentation type, so it is masked off. Packets that
          // merely lack their checksum do not count as bursts.
          if ((offload.gso_type & ~TunOffload::kGsoEcn) != TunOffload::kGsoNone) ++*bursts;
          EXPECT_TRUE(segmenter.Start(offload, buffer.data(), static_cast<size_t>(n)));
          // Cut before the next read: the segmenter points into |buffer|, which that read
          // overwrites.
          finished = Cut(segmenter);
        }
        for (auto& packet : finished) {
          // |keep| sees each finished packet once and in order, and may keep a tally as it goes.
          // It also sorts out unrelated traffic the kernel sends over the link.
          if (keep(packet)) packets.push_back(std::move(packet));
        }
      }
    }
    return packets;
  }

  // The packet's checksums as a receiver computes them.
  static void ExpectSound(const std::vector<uint8_t>& packet) {
    // Recomputing on a copy leaves a correct packet unchanged, so equality proves the checksums.
    // The offsets assume IPv4 without options.
    std::vector<uint8_t> copy = packet;
    UpdateIPv4HeaderChecksum(copy.data(), copy.size());
    if (copy[9] == 6) UpdateTcpChecksumV4(copy.data(), &copy[20], copy.size());
    if (copy[9] == 17) UpdateUdpChecksumV4(copy.data(), &copy[20], copy.size());
    EXPECT_EQ(ToHex(copy.data(), copy.size()), ToHex(packet.data(), packet.size()));
    EXPECT_LE(packet.size(), static_cast<size_t>(kMtu));
  }

  // Declared before the device and therefore destroyed after it, so the adapter is closed while
  // its namespace still exists.
  std::unique_ptr<testing::ScopedNetns> netns_;
  std::unique_ptr<platform::TunDevice> device_;
};

TEST_F(OffloadSegmenterNetnsTest, UdpSegmentsComeOutAsTheirDatagrams) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int segment = 1000;
  // With this option one send becomes a run of datagrams: 4500 bytes make four of 1000 and one of
  // 500, the five packets awaited below.
  ASSERT_EQ(setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  inet_pton(AF_INET, "10.97.0.2", &to.sin_addr);
  std::string sent(4500, '\0');
  // The pattern repeats every 256 bytes, and 1000 x 7 is 88 modulo 256, so neighbouring datagrams
  // start with different bytes and a swap would show.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  ASSERT_EQ(sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(sent.size()));
  close(fd);

  int bursts = 0;
  // Byte 9 is the IPv4 protocol and bytes 22 and 23 are the UDP destination port, which picks out
  // this test's datagrams.
  std::vector<std::vector<uint8_t>> packets =
      ReadFinished([](const std::vector<uint8_t>& p) { return p[9] == 17 && rtc::GetBE16(&p[22]) == 9000; },
                   [](const auto& so_far) { return so_far.size() >= 5; }, &bursts);
  ASSERT_EQ(packets.size(), 5u);
  std::string received;
  for (const auto& packet : packets) {
    ExpectSound(packet);
    // Skips 20 bytes of IPv4 header and 8 of UDP.
    received.append(packet.begin() + 28, packet.end());
  }
  EXPECT_EQ(received, sent);
}

TEST_F(OffloadSegmenterNetnsTest, TcpBurstsComeOutAsTheSegmentsOfTheStream) {
  // Non-blocking, because the same thread has to answer the handshake: a blocking connect would
  // wait for a reply that is only written further down.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5001);
  inet_pton(AF_INET, "10.97.0.2", &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));

  // This test is the far end: it answers the SYN itself.
  int bursts = 0;
  std::vector<std::vector<uint8_t>> syn =
      ReadFinished([](const std::vector<uint8_t>& p) { return p[9] == 6 && (p[33] & 0x02); },
                   [](const auto& so_far) { return !so_far.empty(); }, &bursts);
  ASSERT_EQ(syn.size(), 1u);
  // A SYN uses up one sequence number, so the stream's first byte comes one later. The reply
  // acknowledges this same number.
  const uint32_t first_byte = rtc::GetBE32(&syn[0][24]) + 1;
  // 20 bytes of IPv4 header, 20 of TCP and 4 for the one TCP option.
  std::vector<uint8_t> reply(44, 0);
  reply[0] = 0x45;
  rtc::SetBE16(&reply[2], 44);
  reply[8] = 64;
  reply[9] = 6;
  // Addresses and, below, ports trade places, since the reply travels the other way.
  std::memcpy(&reply[12], &syn[0][16], 4);
  std::memcpy(&reply[16], &syn[0][12], 4);
  std::memcpy(&reply[20], &syn[0][22], 2);
  std::memcpy(&reply[22], &syn[0][20], 2);
  rtc::SetBE32(&reply[24], 7777);
  rtc::SetBE32(&reply[28], first_byte);
  // Six 32-bit words: the 20-byte header and the 4-byte option.
  reply[32] = 6 << 4;
  reply[33] = 0x12;  // SYN, ACK
  rtc::SetBE16(&reply[34], 65535);
  // The largest payload that fits the link: 1400 - 20 - 20 = 1360 (0x0550). With no other option
  // in the reply none is agreed on, so full segments really carry 1360 bytes.
  const uint8_t mss[4] = {2, 4, 0x05, 0x50};  // 1360
  std::memcpy(&reply[40], mss, 4);
  UpdateIPv4HeaderChecksum(reply.data(), reply.size());
  UpdateTcpChecksumV4(reply.data(), &reply[20], reply.size());
  int error = 0;
  ASSERT_TRUE(device_->Write(reply.data(), reply.size(), &error)) << error;

  // The socket becomes writable once the kernel has accepted the reply and the connection stands.
  pollfd writable{fd, POLLOUT, 0};
  ASSERT_EQ(poll(&writable, 1, 5000), 1);
  std::string sent(30000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 11 + 3);
  // A non-blocking send may take less than it is offered, so the test asks for a good part of the
  // data and later compares just the prefix that arrived.
  ASSERT_GT(send(fd, sent.data(), sent.size(), 0), 10000);

  // Without acknowledgements the kernel sends its first window: ten
  // segments, which it hands over as bursts.
  size_t payload = 0;
  std::vector<std::vector<uint8_t>> packets = ReadFinished(
      [&](const std::vector<uint8_t>& p) {
        // Payload is what remains after the IPv4 header and the TCP header, whose length is in the
        // upper half of byte 32. Pure acknowledgements come to 0 and are left out.
        const size_t data = p.size() - 20 - (p[32] >> 4) * 4;
        if (p[9] != 6 || data == 0) return false;
        // Counted here so that the stop condition, which looks at bytes and not at packets, can
        // use it.
        payload += data;
        return true;
      },
      [&](const auto&) { return payload >= 10 * 1360; }, &bursts);
  close(fd);
  ASSERT_GE(payload, 10u * 1360);
  EXPECT_GT(bursts, 0) << "the kernel sent no burst: offloads off?";
  std::string received;
  for (const auto& packet : packets) {
    ExpectSound(packet);
    // Each segment must start where the data received so far ends, which rules out gaps, repeats
    // and wrong numbering by the segmenter.
    EXPECT_EQ(rtc::GetBE32(&packet[24]), first_byte + received.size()) << "segments must follow each other";
    received.append(packet.begin() + 20 + (packet[32] >> 4) * 4, packet.end());
  }
  EXPECT_EQ(received, sent.substr(0, received.size()));
}

// A joined burst written to a real adapter reaches a local socket whole.
TEST_F(OffloadSegmenterNetnsTest, AJoinedBurstReachesTheLocalSocket) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(6000);
  inet_pton(AF_INET, "10.97.0.1", &local.sin_addr);
  // Bound to the adapter's own address, so that packets written to the device for it are delivered
  // to this socket.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  // This test is the far end (10.97.0.2:40000) and opens the connection.
  auto segment = [](uint32_t seq, uint32_t ack, uint8_t flags, const std::string& data) {
    // 20 bytes each for the IPv4 and TCP headers, without options, followed by the data.
    std::vector<uint8_t> p(40 + data.size(), 0);
    p[0] = 0x45;
    rtc::SetBE16(&p[2], static_cast<uint16_t>(p.size()));
    // Don't-fragment is set; the coalescer's fragment check lets that bit pass.
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    inet_pton(AF_INET, "10.97.0.2", &p[12]);
    inet_pton(AF_INET, "10.97.0.1", &p[16]);
    rtc::SetBE16(&p[20], 40000);
    rtc::SetBE16(&p[22], 6000);
    rtc::SetBE32(&p[24], seq);
    rtc::SetBE32(&p[28], ack);
    p[32] = 5 << 4;
    p[33] = flags;
    rtc::SetBE16(&p[34], 65535);
    std::memcpy(&p[40], data.data(), data.size());
    // The kernel takes the handshake segments through the plain Write, so the checksums have to be
    // complete; Start and Append check the TCP one as well.
    UpdateIPv4HeaderChecksum(p.data(), p.size());
    UpdateTcpChecksumV4(p.data(), &p[20], p.size());
    return p;
  };
  int error = 0;
  const std::vector<uint8_t> syn = segment(1000, 0, 0x02, "");
  ASSERT_TRUE(device_->Write(syn.data(), syn.size(), &error)) << error;
  int bursts = 0;
  std::vector<std::vector<uint8_t>> answer =
      ReadFinished([](const std::vector<uint8_t>& p) { return p[9] == 6 && (p[33] & 0x12) == 0x12; },
                   [](const auto& so_far) { return !so_far.empty(); }, &bursts);
  ASSERT_EQ(answer.size(), 1u);
  // Their SYN counts as one sequence number, so the acknowledgement is one more. The test's own
  // SYN used 1000, which is why its data starts at 1001.
  const uint32_t their_seq = rtc::GetBE32(&answer[0][24]) + 1;
  const std::vector<uint8_t> ack = segment(1001, their_seq, 0x10, "");
  ASSERT_TRUE(device_->Write(ack.data(), ack.size(), &error)) << error;

  std::string sent;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 8; ++i) {
    std::string data(1000, static_cast<char>('a' + i));
    // The last of the eight segments has PSH added. Placed any earlier it would end the burst, and
    // the Append after it would fail.
    packets.push_back(segment(1001 + static_cast<uint32_t>(sent.size()), their_seq, i == 7 ? 0x18 : 0x10, data));
    sent += data;
  }
  OffloadCoalescer coalescer;
  ASSERT_TRUE(coalescer.Start(packets[0].data(), packets[0].size()));
  for (size_t i = 1; i < packets.size(); ++i) ASSERT_TRUE(coalescer.Append(packets[i].data(), packets[i].size()));
  TunOffload offload;
  // The pieces point into |coalescer| and |packets|, so both must stay as they are until the write
  // is done.
  const std::vector<OffloadCoalescer::Piece>& pieces = coalescer.Finish(&offload);
  std::vector<iovec> iov;
  // The cast is needed because iovec has no const form; a write only reads from it.
  for (const auto& piece : pieces) iov.push_back({const_cast<uint8_t*>(piece.data), piece.length});
  // Nine pieces go out in one write: the joined header and eight payloads of 1000 bytes.
  ASSERT_TRUE(device_->WriteOffloaded(offload, iov.data(), iov.size(), &error)) << error;

  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  timeval limit{30, 0};  // a bound against a hang, not a timing check
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string received;
  char chunk[4096];
  while (received.size() < sent.size()) {
    // TCP keeps no message borders, and a chunk holds 4096 of the 8000 bytes, so it takes at least
    // two reads. A timeout or a closed connection ends the loop early and the comparison below
    // then fails.
    ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, sent);
  close(connection);
  close(listener);
}

}  // namespace
}  // namespace kelvaron

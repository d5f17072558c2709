/*
 * Cuts TCP and UDP bursts into single packets and joins TCP segments into bursts. For cutting,
 * Start checks the headers against the offload description and works out the offsets, then
 * NextLength and WriteNext take turns until the length is 0. For joining, Start takes a leading
 * segment, Append adds those that continue it, and Finish builds one header and the description
 * that goes with it. Both classes keep pointers into the caller's buffers, which must stay
 * unchanged until the output is written.
 */
#include "base/offloadsegmenter.h"

#include <algorithm>
#include <cstring>

#include "base/ipchecksum.h"
#include "base/packetinspection.h"
#include "rtc/byte_order.h"

namespace kelvaron {

namespace {

constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;

// Where a packet's TCP header and payload lie, for joining: IPv4 without
// options or fragments, IPv6 without extension headers, lengths that agree
// with the buffer, and a checksum that holds.
struct TcpSegment {
  bool ipv6 = false;
  size_t transport = 0;
  size_t headers = 0;
  size_t payload = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
};

// Offsets count from the start of the IP header: a 1040-byte IPv4 packet with a 20-byte TCP header
// gives transport 20, headers 40 and payload 1000. On false, |out| may be partly filled.
bool ParseSegment(const uint8_t* p, size_t length, TcpSegment* out) {
  if (length < kIPv4HeaderLength) return false;
  if ((p[0] >> 4) == 4) {
    if (p[0] != 0x45 || p[9] != kIpProtocolTcp || rtc::GetBE16(p + 2) != length) return false;
    // The mask covers the more-fragments bit and the 13-bit offset; a packet marked don't-fragment
    // (0x4000) still passes.
    if (rtc::GetBE16(p + 6) & 0x3FFF) return false;  // a fragment
    out->ipv6 = false;
    out->transport = kIPv4HeaderLength;
  } else if ((p[0] >> 4) == 6) {
    if (length < kIPv6HeaderLength || p[6] != kIpProtocolTcp) return false;
    if (kIPv6HeaderLength + rtc::GetBE16(p + 4) != length) return false;
    out->ipv6 = true;
    out->transport = kIPv6HeaderLength;
  } else {
    return false;
  }
  if (out->transport + kTcpHeaderLength > length) return false;
  // The upper four bits count 32-bit words, so 5 means 20 bytes and 15, the largest, 60.
  const size_t tcp_header = static_cast<size_t>(p[out->transport + 12] >> 4) * 4;
  if (tcp_header < kTcpHeaderLength || out->transport + tcp_header > length) return false;
  out->headers = out->transport + tcp_header;
  out->payload = length - out->headers;
  out->flags = p[out->transport + 13];
  out->seq = rtc::GetBE32(p + out->transport + 4);
  return true;
}

}  // namespace

// Clearing |pending_| first and setting it last means that any early return leaves nothing to
// write, even though other fields may already have changed.
bool OffloadSegmenter::Start(const platform::TunOffload& offload, const uint8_t* packet, size_t length) {
  pending_ = 0;
  if (length < kIPv4HeaderLength) return false;
  const int version = packet[0] >> 4;
  if (version != 4 && version != 6) return false;
  ipv6_ = version == 6;
  if (ipv6_ ? length < kIPv6HeaderLength : false) return false;
  // The IP lengths must describe exactly what was read.
  const size_t ip_length = ipv6_ ? kIPv6HeaderLength + rtc::GetBE16(packet + 4) : rtc::GetBE16(packet + 2);
  if (ip_length != length) return false;
  const size_t ip_header = ipv6_ ? kIPv6HeaderLength : static_cast<size_t>(packet[0] & 0x0F) * 4;
  // With a partial checksum the kernel says where the transport header starts, which also leads
  // past IPv6 extension headers; otherwise it is taken to follow the IP header directly.
  transport_ = (offload.flags & platform::TunOffload::kNeedsChecksum) ? offload.checksum_start : ip_header;
  if (transport_ < ip_header || transport_ >= length) return false;

  const uint8_t gso = offload.gso_type & ~platform::TunOffload::kGsoEcn;
  // Behind IPv6 extension headers the fixed header's next-header byte does not name the transport,
  // so 0 stands for unknown and the TCP and UDP cases below accept it.
  const uint8_t protocol = ipv6_ ? (transport_ == kIPv6HeaderLength ? packet[6] : 0) : packet[9];
  switch (gso) {
    case platform::TunOffload::kGsoNone:
      if (!(offload.flags & platform::TunOffload::kNeedsChecksum)) return false;  // nothing to do
      kind_ = Kind::kChecksumOnly;
      checksum_offset_ = offload.checksum_offset;
      if (transport_ + checksum_offset_ + 2 > length) return false;
      headers_ = length;
      payload_ = 0;
      segment_size_ = 0;
      count_ = 1;
      break;
    case platform::TunOffload::kGsoTcpV4:
    case platform::TunOffload::kGsoTcpV6: {
      if (ipv6_ != (gso == platform::TunOffload::kGsoTcpV6)) return false;
      if (protocol != kIpProtocolTcp && !(ipv6_ && protocol == 0)) return false;
      if (transport_ + kTcpHeaderLength > length) return false;
      const size_t tcp_header = static_cast<size_t>(packet[transport_ + 12] >> 4) * 4;
      if (tcp_header < kTcpHeaderLength || transport_ + tcp_header > length) return false;
      kind_ = Kind::kTcp;
      headers_ = transport_ + tcp_header;
      break;
    }
    case platform::TunOffload::kGsoUdpL4:
      if (protocol != kIpProtocolUdp && !(ipv6_ && protocol == 0)) return false;
      if (transport_ + kUdpHeaderLength > length) return false;
      kind_ = Kind::kUdp;
      headers_ = transport_ + kUdpHeaderLength;
      break;
    default:
      return false;  // IP fragmentation offload is never asked for
  }
  if (kind_ != Kind::kChecksumOnly) {
    // Zero must be refused before it becomes the divisor below.
    segment_size_ = offload.gso_size;
    if (segment_size_ == 0) return false;
    payload_ = length - headers_;
    // Rounds up: 3500 bytes in segments of 1000 make (3500 + 999) / 1000 = 4 packets. A burst
    // without payload still makes one, of headers alone.
    count_ = std::max<size_t>(1, (payload_ + segment_size_ - 1) / segment_size_);
  }
  packet_ = packet;
  next_ = 0;
  pending_ = count_;
  return true;
}

size_t OffloadSegmenter::NextLength() const {
  if (pending_ == 0) return 0;
  if (kind_ == Kind::kChecksumOnly) return headers_;
  // The last packet takes what is left: with 3500 bytes in segments of 1000, index 3 gets 3500 -
  // 3000 = 500.
  return headers_ + std::min(segment_size_, payload_ - next_ * segment_size_);
}

// Every segment starts from the burst's untouched headers, so its fields are computed from the
// original values and its index, not from the segment before.
void OffloadSegmenter::WriteNext(uint8_t* out) {
  // NextLength reads |next_|, so the length has to be taken before the index moves on.
  const size_t length = NextLength();
  if (length == 0) return;
  const size_t index = next_++;
  --pending_;
  if (kind_ == Kind::kChecksumOnly) {
    std::memcpy(out, packet_, length);
    CompletePartialChecksum(out, length, transport_, checksum_offset_);
    return;
  }
  const size_t body = length - headers_;
  std::memcpy(out, packet_, headers_);
  std::memcpy(out + headers_, packet_ + headers_ + index * segment_size_, body);
  if (ipv6_) {
    // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one below counts
    // the whole packet.
    rtc::SetBE16(out + 4, static_cast<uint16_t>(length - kIPv6HeaderLength));
  } else {
    rtc::SetBE16(out + 2, static_cast<uint16_t>(length));
    // Each segment is a datagram of its own, numbered on from the burst's.
    rtc::SetBE16(out + 4, static_cast<uint16_t>(rtc::GetBE16(packet_ + 4) + index));
    UpdateIPv4HeaderChecksum(out, length);
  }
  uint8_t* transport = out + transport_;
  if (kind_ == Kind::kTcp) {
    // The 32-bit sum wraps as TCP sequence numbers do, so a burst may run across the end of the
    // sequence space.
    rtc::SetBE32(transport + 4, rtc::GetBE32(packet_ + transport_ + 4) + static_cast<uint32_t>(index * segment_size_));
    // The burst's congestion-window mark belongs to its first segment, its
    // end and push to its last.
    if (index > 0) transport[13] &= static_cast<uint8_t>(~kTcpCwr);
    // |pending_| is already lowered for this packet, so above 0 means that more follow. The flags
    // must be final here, since the checksum below covers them.
    if (pending_ > 0) transport[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (ipv6_) {
      UpdateTcpChecksumV6(out, transport, length);
    } else {
      UpdateTcpChecksumV4(out, transport, length);
    }
  } else {
    rtc::SetBE16(transport + 4, static_cast<uint16_t>(kUdpHeaderLength + body));
    if (ipv6_) {
      UpdateUdpChecksumV6(out, transport, length);
    } else {
      UpdateUdpChecksumV4(out, transport, length);
    }
  }
}

// |count_| stays 0 on refusal, which makes Append refuse too. The limit on the headers keeps
// Finish's copy inside |header_|.
bool OffloadCoalescer::Start(const uint8_t* packet, size_t length) {
  count_ = 0;
  TcpSegment segment;
  if (!ParseSegment(packet, length, &segment) || segment.payload == 0) return false;
  // Plain data segments only: anything else is written as it is.
  if ((segment.flags & ~kTcpPsh) != kTcpAck || segment.headers > kMaxHeaderLength) return false;
  if (!IsTcpChecksumValid(packet, length, segment.transport)) return false;
  ipv6_ = segment.ipv6;
  headers_ = segment.headers;
  segment_size_ = segment.payload;
  payload_ = segment.payload;
  first_ = packet;
  count_ = 1;
  pushed_ = segment.flags & kTcpPsh;
  ended_ = pushed_;
  pieces_.clear();
  // The first piece is the whole packet, headers included, so a burst that never grows can be
  // handed out as it is.
  pieces_.push_back({packet, length});
  return true;
}

// Every check comes before the first change, which is what leaves the burst intact on refusal.
bool OffloadCoalescer::Append(const uint8_t* packet, size_t length) {
  if (count_ == 0 || ended_ || count_ >= kMaxSegments) return false;
  TcpSegment segment;
  if (!ParseSegment(packet, length, &segment) || segment.ipv6 != ipv6_ || segment.headers != headers_) return false;
  if (segment.payload == 0 || segment.payload > segment_size_) return false;
  if ((segment.flags & ~kTcpPsh) != kTcpAck) return false;
  // Total length is a 16-bit field, and IPv6 does not count its fixed header in it. Over IPv4 with
  // 40 header bytes, 44 segments of 1460 make 64280 bytes; a 45th would make 65740 and is refused.
  if (headers_ + payload_ + segment.payload > 65535 + (ipv6_ ? kIPv6HeaderLength : 0)) return false;
  // The next segment must start where the payload so far ends; the cast keeps the comparison right
  // when sequence numbers wrap.
  if (segment.seq != static_cast<uint32_t>(rtc::GetBE32(first_ + segment.transport + 4) + payload_)) return false;
  // The IP headers alike but for length, identifier and checksum (IPv4) or
  // length (IPv6); the TCP headers alike but for sequence, flags and
  // checksum.
  if (ipv6_) {
    if (std::memcmp(packet, first_, 4) != 0 || std::memcmp(packet + 6, first_ + 6, 34) != 0) return false;
  } else {
    if (std::memcmp(packet, first_, 2) != 0 || std::memcmp(packet + 6, first_ + 6, 4) != 0 ||
        std::memcmp(packet + 12, first_ + 12, 8) != 0) {
      return false;
    }
  }
  const uint8_t* tcp = packet + segment.transport;
  const uint8_t* first_tcp = first_ + segment.transport;
  // Compared are the ports, then acknowledgement and header length (bytes 8 to 12), the window (14
  // and 15), and the urgent pointer with the options from byte 18 on.
  if (std::memcmp(tcp, first_tcp, 4) != 0 || std::memcmp(tcp + 8, first_tcp + 8, 5) != 0 ||
      std::memcmp(tcp + 14, first_tcp + 14, 2) != 0 || std::memcmp(tcp + 18, first_tcp + 18, headers_ - segment.transport - 18) != 0) {
    return false;
  }
  // Finish puts one partial sum in place of the segments' own checksums, so damage not noticed
  // here could not be noticed later.
  if (!IsTcpChecksumValid(packet, length, segment.transport)) return false;
  pieces_.push_back({packet + headers_, segment.payload});
  payload_ += segment.payload;
  ++count_;
  pushed_ = segment.flags & kTcpPsh;
  // A shorter or pushed segment is where the kernel would stop joining.
  ended_ = pushed_ || segment.payload < segment_size_;
  return true;
}

// Call it once for each burst: joining rewrites |pieces_| in place, and a second call would insert
// the first payload again.
const std::vector<OffloadCoalescer::Piece>& OffloadCoalescer::Finish(platform::TunOffload* offload) {
  *offload = platform::TunOffload();
  if (count_ <= 1) return pieces_;
  const size_t transport = ipv6_ ? kIPv6HeaderLength : kIPv4HeaderLength;
  std::memcpy(header_, first_, headers_);
  const size_t total = headers_ + payload_;
  const size_t tcp_length = total - transport;
  if (ipv6_) {
    rtc::SetBE16(header_ + 4, static_cast<uint16_t>(total - kIPv6HeaderLength));
  } else {
    rtc::SetBE16(header_ + 2, static_cast<uint16_t>(total));
    UpdateIPv4HeaderChecksum(header_, headers_);
  }
  // The header is a copy of the first segment's, which has no push when others were joined to it,
  // so the last segment's push is carried over here.
  if (pushed_) header_[transport + 13] |= kTcpPsh;
  // A partial checksum, as the kernel hands them over: the pseudo header's
  // folded sum, the rest for the receiver's stack to take as checked.
  uint64_t pseudo = ipv6_ ? IPv6PseudoHeaderSum(header_, tcp_length, kIpProtocolTcp)
                          : IPv4PseudoHeaderSum(header_, tcp_length);
  while (pseudo >> 16) pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
  // Stored folded but not inverted: 0x2ABCD becomes 0xABCD + 2 = 0xABCF. Inverting is left to
  // whoever completes the sum.
  rtc::SetBE16(header_ + transport + 16, static_cast<uint16_t>(pseudo));
  // The whole first packet gives way to the new header, and its payload goes in as the second
  // piece, so n segments make n + 1 pieces.
  pieces_[0] = {header_, headers_};
  pieces_.insert(pieces_.begin() + 1, {first_ + headers_, segment_size_});
  offload->flags = platform::TunOffload::kNeedsChecksum;
  offload->gso_type = ipv6_ ? platform::TunOffload::kGsoTcpV6 : platform::TunOffload::kGsoTcpV4;
  offload->header_length = static_cast<uint16_t>(headers_);
  offload->gso_size = static_cast<uint16_t>(segment_size_);
  offload->checksum_start = static_cast<uint16_t>(transport);
  offload->checksum_offset = 16;
  return pieces_;
}

}  // namespace kelvaron

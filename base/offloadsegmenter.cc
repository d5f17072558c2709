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

}  // namespace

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
  transport_ = (offload.flags & platform::TunOffload::kNeedsChecksum) ? offload.checksum_start : ip_header;
  if (transport_ < ip_header || transport_ >= length) return false;

  const uint8_t gso = offload.gso_type & ~platform::TunOffload::kGsoEcn;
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
    segment_size_ = offload.gso_size;
    if (segment_size_ == 0) return false;
    payload_ = length - headers_;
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
  return headers_ + std::min(segment_size_, payload_ - next_ * segment_size_);
}

void OffloadSegmenter::WriteNext(uint8_t* out) {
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
    rtc::SetBE16(out + 4, static_cast<uint16_t>(length - kIPv6HeaderLength));
  } else {
    rtc::SetBE16(out + 2, static_cast<uint16_t>(length));
    // Each segment is a datagram of its own, numbered on from the burst's.
    rtc::SetBE16(out + 4, static_cast<uint16_t>(rtc::GetBE16(packet_ + 4) + index));
    UpdateIPv4HeaderChecksum(out, length);
  }
  uint8_t* transport = out + transport_;
  if (kind_ == Kind::kTcp) {
    rtc::SetBE32(transport + 4, rtc::GetBE32(packet_ + transport_ + 4) + static_cast<uint32_t>(index * segment_size_));
    // The burst's congestion-window mark belongs to its first segment, its
    // end and push to its last.
    if (index > 0) transport[13] &= static_cast<uint8_t>(~kTcpCwr);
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

}  // namespace kelvaron

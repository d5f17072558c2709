/*
 * Implements the reference-counted tunnel packet: a single buffer with a 20-byte big-endian header
 * in front of the payload, plus cached state that stays outside the buffer. Header accessors read
 * and write the buffer directly, so a flag change takes effect there at once, and several methods
 * choose their behaviour from those flags. SetLength is the gate for payload sizes: text, random
 * and feedback writers go through it, and a refused length leaves the packet empty. The checksum
 * is not kept up to date by the setters, so UpdateChecksum has to follow the last header change.
 * When the last reference goes, the packet passes to PacketPoolManager, and Reset prepares it for
 * its next use.
 */
#include "base/packet.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "base/md5digest.h"
#include "base/packetpoolmanager.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

// Tunnel header layout.
constexpr size_t kTimestampOffset = 0;
constexpr size_t kFlowOffset = 2;
constexpr size_t kSeqNumOffset = 4;
constexpr size_t kConnSeqNumOffset = 6;
constexpr size_t kLastRxSeqNumOffset = 8;
constexpr size_t kLastRxTxTimeOffset = 10;
constexpr size_t kFlagsOffset = 12;
constexpr size_t kTunReadTimeOffset = 16;
constexpr size_t kChecksumOffset = 18;
// Bytes 0-17 are hashed, which ends just after the tunnel read time (16 + 2) and leaves out the
// checksum's own two bytes at 18-19.
constexpr size_t kChecksumCoverage = 18;

// Feedback payload layout (buffer offsets).
constexpr size_t kFeedbackRateOffset = 20;
constexpr size_t kFeedbackBandwidthOffset = 24;
constexpr size_t kFeedbackSessionValueOffset = 28;
constexpr size_t kFeedbackLatencyOffset = 36;
constexpr size_t kFeedbackRatioOffset = 38;
constexpr size_t kFeedbackByte40Offset = 40;
constexpr size_t kFeedbackConnIdOffset = 41;
// One byte holds two 4-bit modes: the encryption mode in the low half and the observed one in the
// high half.
constexpr size_t kFeedbackEncryptionOffset = 42;
constexpr size_t kFeedbackByte43Offset = 43;
constexpr size_t kFeedbackByte44Offset = 44;
constexpr size_t kFeedbackBitsOffset = 45;
// 20 + 26 = 46, so the last feedback byte is the bits byte at offset 45.
constexpr size_t kFeedbackPacketLength = kTunnelHeaderLength + Packet::kFeedbackPayloadLength;

// Bytes a pooled packet clears on reuse: the header and the start of the
// payload, where markers, trailers and messages are built.
constexpr size_t kResetClearLength = 50;

// Holds exactly 64 characters, which lets a 6-bit index (0-63) pick one without a range check.
constexpr char kRandomAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds |value| to the nearest integer within [0, max]; NaN gives 0.
uint64_t RoundClamped(double value, uint64_t max) {
  // Written as a negated comparison because NaN fails every comparison; negative values and zero
  // leave here too.
  if (!(value > 0)) return 0;
  double rounded = std::round(value);
  // Clamping before the cast matters: converting a double that the integer type cannot hold is
  // undefined behaviour. Infinity also ends up as max.
  if (rounded >= static_cast<double>(max)) return max;
  return static_cast<uint64_t>(rounded);
}

}  // namespace

// With the present constants this logs length 60000, mtu 15000 - 200 = 14800 and max encaps 60000
// - 200 = 59800.
void UpdateJumboPacketSize() {
  RTC_LOG(LS_INFO) << "UpdateJumboPacketSize: length = " << kJumboPacketLength << ", mtu = " << kJumboMtu
                   << ", max encaps = " << kJumboMaxEncapsulatedLength;
}

// The members are initialised in declaration order, so max_length_ must stay declared before
// max_payload_ and buffer_, which are computed from it. A request for 10 bytes becomes a 20-byte
// buffer with room for no payload. A failed allocation leaves buffer_ null instead of throwing.
Packet::Packet(size_t max_length)
    : max_length_(std::max(max_length, kTunnelHeaderLength)),
      max_payload_(max_length_ - kTunnelHeaderLength),
      buffer_(new (std::nothrow) uint8_t[max_length_]()) {}

Packet::~Packet() = default;

// Relaxed order is enough because the count alone is changed here; handing the packet to another
// thread needs its own synchronisation. A new packet starts at 0, so its first holder must take a
// reference too.
int32_t Packet::AddRef() { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t Packet::Release() {
  int32_t count = ref_count_.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so the loop retries with the current value. The
  // acquire-release order makes writes by earlier holders visible to the one that drops the last
  // reference.
  while (!ref_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
  }
  // Only the holder that moves the count from 1 to 0 gets here. The packet may be reused or freed
  // during this call, so the return below uses the local count and no member.
  if (count - 1 == 0) PacketPoolManager::Instance().ReturnPacket(this);
  return count - 1;
}

// Overwrites the count without looking at it, so nobody may still hold a reference. pooled_ is
// deliberately not among the cleared fields, since it records where the packet came from and not
// how it was used.
void Packet::Reset() {
  ref_count_.store(0, std::memory_order_relaxed);
  receive_time_ = 0;
  one_way_latency_ = 0;
  // A reset packet is a bare header of 20 bytes, unlike an emptied one, whose length is 0.
  length_ = kTunnelHeaderLength;
  payload_length_ = 0;
  user_bytes_ = 0;
  largest_inner_length_ = 0;
  queue_entry_time_ = 0;
  queued_repair_ = false;
  local_port_ = 0;
  mtu_probe_ = verbose_ = encrypted_ = tcp_ack_ = tcp_timestamps_ = false;
  dscp_ = tcp_flags_ = 0;
  user_activity_ = ping_or_dns_ = flushed_from_flow_ = speed_test_ = false;
  flow_id_ = 0;
  flow_key_.ipVersion = 0;
  flow_key_.protocol = 0;
  flow_key_.remoteAddress.fill(0);
  flow_key_.localPort = flow_key_.remotePort = 0;
  flow_key_.hostName.clear();
  flow_key_.exact = false;
  flow_name_.clear();
  tcp_seq_ = 0;
  received_conn_id_ = 0;
  // Also zeroes the Flags word, so no flag of the previous use survives. Payload bytes from offset
  // 50 on keep their old contents, and the minimum keeps the clear inside buffers shorter than
  // that.
  if (buffer_) std::memset(buffer_.get(), 0, std::min(kResetClearLength, max_length_));
}

// The reference count and pooled_ stay the copy's own. If the length does not fit this buffer, the
// copy is left empty but still receives the remaining state.
void Packet::CopyStateFrom(const Packet& other) {
  SetLength(other.length_);
  receive_time_ = other.receive_time_;
  one_way_latency_ = other.one_way_latency_;
  local_port_ = other.local_port_;
  mtu_probe_ = other.mtu_probe_;
  verbose_ = other.verbose_;
  encrypted_ = other.encrypted_;
  user_activity_ = other.user_activity_;
  ping_or_dns_ = other.ping_or_dns_;
  flushed_from_flow_ = other.flushed_from_flow_;
  speed_test_ = other.speed_test_;
  tcp_ack_ = other.tcp_ack_;
  tcp_timestamps_ = other.HasTcpTimestampOption();
  dscp_ = other.GetDscp();
  tcp_flags_ = other.GetTcpFlags();
  tcp_seq_ = other.GetTcpSeqNum();
  flow_id_ = other.flow_id_;
  flow_key_ = other.flow_key_;
  flow_name_ = other.flow_name_;
  user_bytes_ = other.user_bytes_;
  // For a retransmitted packet this stores the id from the top byte of the other's flags, not the
  // connection it arrived on, so the copy knows the origin even before its own header is filled.
  received_conn_id_ = other.GetOriginConnId();
  // An unset value (0) is replaced by the other's payload length, so the copy keeps that size even
  // if its own payload later grows.
  largest_inner_length_ = other.largest_inner_length_ ? other.largest_inner_length_ : other.payload_length_;
  // A copy that goes back to the read queue in its original's place (an
  // aggregate the tunnel refused) has waited as long as the original: with
  // no time of its own the queue would take it for ages old and drop it.
  queue_entry_time_ = other.queue_entry_time_;
  queued_repair_ = other.queued_repair_;
}

// Lengths below 20 are accepted and count as no payload. For a 1500-byte packet, 1500 gives a
// payload of 1480, while 1501 is refused and leaves both lengths 0.
void Packet::SetLength(size_t length) {
  size_t payload = length > kTunnelHeaderLength ? length - kTunnelHeaderLength : 0;
  if (length > max_length_ || payload > max_payload_) {
    RTC_LOG(LS_ERROR) << "Tried to set packet length to " << length << ", max_length = " << max_length_
                      << ", max payload = " << max_payload_;
    // Runs before the lengths are zeroed, so the log shows the length the packet had until now.
    Dump();
    length_ = 0;
    payload_length_ = 0;
    return;
  }
  length_ = length;
  payload_length_ = payload;
}

void Packet::Empty() {
  length_ = 0;
  payload_length_ = 0;
  largest_inner_length_ = 0;
}

// Keeps a reserve below the real maximum: a payload limit of 59980 gives 59780, 1480 gives 1430,
// and anything under 50 gives 0.
size_t Packet::GetUsablePayloadCapacity() const {
  if (max_payload_ > 1600) return max_payload_ - 200;
  if (max_payload_ < 50) return 0;
  return max_payload_ - 50;
}

// Text that is too long is logged and leaves payload and length as they were. The size check must
// precede the copy, which has no bound of its own.
void Packet::SetStrData(const std::string& text) {
  if (text.size() > max_payload_) {
    RTC_LOG(LS_ERROR) << "Tried to set strData of length " << text.size()
                      << ", which exceeds the maximum payload length of " << max_payload_;
    RTC_LOG(LS_ERROR) << text;
    return;
  }
  std::memcpy(GetPayload(), text.data(), text.size());
  SetPayloadLength(text.size());
}

void Packet::SetRandomPayload(size_t length) {
  std::string text(length, '\0');
  if (length > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(length)) != 1) {
    RTC_LOG(LS_ERROR) << "SetRandomPayload: no random bytes available";
    return;
  }
  // Since 256 is a multiple of 64, keeping the low 6 bits makes every character equally likely.
  // Byte 200 becomes 200 & 63 = 8, which selects 'I'.
  for (char& c : text) c = kRandomAlphabet[static_cast<uint8_t>(c) & 63];
  SetStrData(text);
}

// These accessors check neither the buffer pointer nor the current length. They need a packet for
// which IsValid() holds; the 20-byte minimum then keeps every header field inside the buffer.
uint16_t Packet::GetTimestamp() const { return rtc::GetBE16(Header() + kTimestampOffset); }
void Packet::SetTimestamp(uint16_t value) { rtc::SetBE16(Header() + kTimestampOffset, value); }
uint16_t Packet::GetFlow() const { return rtc::GetBE16(Header() + kFlowOffset); }
void Packet::SetFlow(uint16_t value) { rtc::SetBE16(Header() + kFlowOffset, value); }
uint16_t Packet::GetSeqNum() const { return rtc::GetBE16(Header() + kSeqNumOffset); }
void Packet::SetSeqNum(uint16_t value) { rtc::SetBE16(Header() + kSeqNumOffset, value); }
uint16_t Packet::GetConnSeqNum() const { return rtc::GetBE16(Header() + kConnSeqNumOffset); }
void Packet::SetConnSeqNum(uint16_t value) { rtc::SetBE16(Header() + kConnSeqNumOffset, value); }
uint16_t Packet::GetLastRxSeqNum() const { return rtc::GetBE16(Header() + kLastRxSeqNumOffset); }
void Packet::SetLastRxSeqNum(uint16_t value) { rtc::SetBE16(Header() + kLastRxSeqNumOffset, value); }
uint16_t Packet::GetLastRxTxTime() const { return rtc::GetBE16(Header() + kLastRxTxTimeOffset); }
void Packet::SetLastRxTxTime(uint16_t value) { rtc::SetBE16(Header() + kLastRxTxTimeOffset, value); }
uint16_t Packet::GetTunReadTime() const { return rtc::GetBE16(Header() + kTunReadTimeOffset); }
void Packet::SetTunReadTime(uint16_t value) { rtc::SetBE16(Header() + kTunReadTimeOffset, value); }
uint32_t Packet::GetFlags() const { return rtc::GetBE32(Header() + kFlagsOffset); }
void Packet::SetFlags(uint32_t flags) { rtc::SetBE32(Header() + kFlagsOffset, flags); }

// Works on the whole 32-bit word, so bits outside mask, including the connection id in the top
// byte, are preserved.
void Packet::SetFlag(uint32_t mask, bool on) {
  uint32_t flags = GetFlags();
  SetFlags(on ? flags | mask : flags & ~mask);
  // Matches only when PRIORITY_PACKET is set or cleared alone. A combined mask changes the bits
  // but leaves the two traffic class fields untouched.
  if (mask == PRIORITY_PACKET) {
    if (on) {
      UpdateTrafficClass();
    } else {
      user_activity_ = false;
      ping_or_dns_ = false;
    }
  }
}

// Needs a readable inner IP header, so it must run after the payload is in place; for other
// packets the earlier classification stays. Protocols 1 and 58 are ICMP and ICMPv6. A ping
// therefore sets both fields, DNS sets only ping_or_dns_, and other traffic sets only
// user_activity_.
void Packet::UpdateTrafficClass() {
  if (!HasFlag(PRIORITY_PACKET) || HasFlag(MESSAGE_PACKET | COMPRESSED_PACKET | AGGREGATED_PACKET)) return;
  bool dns = IsDns();
  uint8_t protocol = GetIPProtocol();
  user_activity_ = !dns;
  ping_or_dns_ = protocol == 1 || protocol == 58 || dns;
}

void Packet::SetRetransmitOriginConnId(uint8_t id) {
  if (!HasFlag(RETRANSMIT_PACKET)) {
    RTC_LOG(LS_ERROR) << "SetRetransmitOriginConnId called without RETRANSMIT_PACKET flag set";
  }
  // The id takes bits 24-31, above the highest flag (0x00080000). Id 3 with flags 0x0000000A gives
  // 0x0300000A. The log above is only a notice: the id is written either way.
  SetFlags((GetFlags() & 0x00FFFFFFu) | (static_cast<uint32_t>(id) << 24));
}

uint8_t Packet::GetRetransmitOriginConnId() const { return static_cast<uint8_t>(GetFlags() >> 24); }

// A retransmitted packet carries its first connection in the header, which takes precedence over
// the connection it was received on.
uint8_t Packet::GetOriginConnId() const {
  return HasFlag(RETRANSMIT_PACKET) ? GetRetransmitOriginConnId() : received_conn_id_;
}

uint8_t Packet::GetFragmentIndex() const {
  return HasFlag(FRAGMENT_PACKET) && payload_length_ > 0 ? GetPayload()[0] : 0;
}

// Later changes to any header field make the stored bytes stale, so this belongs after the last
// one.
void Packet::UpdateChecksum() {
  uint8_t digest[kMd5DigestLength];
  Md5Digest(Header(), kChecksumCoverage, digest);
  Header()[kChecksumOffset] = digest[0];
  Header()[kChecksumOffset + 1] = digest[1];
}

bool Packet::IsChecksumValid() const {
  uint8_t digest[kMd5DigestLength];
  Md5Digest(Header(), kChecksumCoverage, digest);
  return Header()[kChecksumOffset] == digest[0] && Header()[kChecksumOffset + 1] == digest[1];
}

// Tests the buffer's capacity, not the current length: a buffer of at least 46 bytes keeps every
// feedback offset in range.
bool Packet::CanReadFeedback() const { return HasFlag(MESSAGE_PACKET) && max_length_ >= kFeedbackPacketLength; }

// Callers must set MESSAGE_PACKET first, or their value is dropped. In a buffer too small for 46
// bytes SetLength empties the packet, the comparison fails and nothing is written.
bool Packet::PrepareFeedbackWrite() {
  if (!HasFlag(MESSAGE_PACKET)) return false;
  SetLength(kFeedbackPacketLength);
  return length_ == kFeedbackPacketLength;
}

double Packet::GetFeedbackRate() const { return GetFeedbackRateRaw() / 100.0; }

// Carried as hundredths: 12.5 is stored as 1250 and read back as 12.5. Negative rates become 0.
void Packet::SetFeedbackRate(double mbps) {
  SetFeedbackRateRaw(static_cast<uint32_t>(RoundClamped(mbps * 100, std::numeric_limits<uint32_t>::max())));
}

uint32_t Packet::GetFeedbackRateRaw() const {
  return CanReadFeedback() ? rtc::GetBE32(Header() + kFeedbackRateOffset) : 0;
}

void Packet::SetFeedbackRateRaw(uint32_t raw) {
  if (PrepareFeedbackWrite()) rtc::SetBE32(Header() + kFeedbackRateOffset, raw);
}

uint32_t Packet::GetFeedbackBandwidth() const {
  return CanReadFeedback() ? rtc::GetBE32(Header() + kFeedbackBandwidthOffset) : 0;
}

void Packet::SetFeedbackBandwidth(double rate) {
  if (PrepareFeedbackWrite()) {
    rtc::SetBE32(Header() + kFeedbackBandwidthOffset,
                 static_cast<uint32_t>(RoundClamped(rate, std::numeric_limits<uint32_t>::max())));
  }
}

uint64_t Packet::GetFeedbackSessionValue() const {
  return CanReadFeedback() ? rtc::GetBE64(Header() + kFeedbackSessionValueOffset) : 0;
}

void Packet::SetFeedbackSessionValue(uint64_t value) {
  if (PrepareFeedbackWrite()) rtc::SetBE64(Header() + kFeedbackSessionValueOffset, value);
}

uint16_t Packet::GetFeedbackLatency() const {
  return CanReadFeedback() ? rtc::GetBE16(Header() + kFeedbackLatencyOffset) : 0;
}

void Packet::SetFeedbackLatency(uint16_t ms) {
  if (PrepareFeedbackWrite()) rtc::SetBE16(Header() + kFeedbackLatencyOffset, ms);
}

double Packet::GetFeedbackRatio() const {
  return CanReadFeedback() ? rtc::GetBE16(Header() + kFeedbackRatioOffset) / 10000.0 : 0;
}

// Carried as ten-thousandths in 16 bits: 0.0123 is stored as 123, and anything from 6.5535 up is
// held at 65535.
void Packet::SetFeedbackRatio(double ratio) {
  if (PrepareFeedbackWrite()) {
    rtc::SetBE16(Header() + kFeedbackRatioOffset,
                 static_cast<uint16_t>(RoundClamped(ratio * 10000, std::numeric_limits<uint16_t>::max())));
  }
}

// Generates accessors for fields that fill a whole byte; fields that share a byte need masking and
// are written out below.
#define KELVARON_FEEDBACK_BYTE(Name, kOffset)                              \
  uint8_t Packet::GetFeedback##Name() const {                              \
    return CanReadFeedback() ? Header()[kOffset] : 0;                      \
  }                                                                        \
  void Packet::SetFeedback##Name(uint8_t value) {                          \
    if (PrepareFeedbackWrite()) Header()[kOffset] = value;                 \
  }
KELVARON_FEEDBACK_BYTE(Byte40, kFeedbackByte40Offset)
KELVARON_FEEDBACK_BYTE(ConnId, kFeedbackConnIdOffset)
KELVARON_FEEDBACK_BYTE(Byte43, kFeedbackByte43Offset)
KELVARON_FEEDBACK_BYTE(Byte44, kFeedbackByte44Offset)
#undef KELVARON_FEEDBACK_BYTE

uint8_t Packet::GetFeedbackEncryptionMode() const {
  return CanReadFeedback() ? Header()[kFeedbackEncryptionOffset] & 0x0F : 0;
}

void Packet::SetFeedbackEncryptionMode(uint8_t mode) {
  if (PrepareFeedbackWrite()) {
    uint8_t& byte = Header()[kFeedbackEncryptionOffset];
    // Keeps the observed mode in the upper half. With observed mode 1, setting mode 2 gives 0x12;
    // bits of mode above the low four are discarded.
    byte = static_cast<uint8_t>((byte & 0xF0) | (mode & 0x0F));
  }
}

uint8_t Packet::GetFeedbackObservedEncryptionMode() const {
  return CanReadFeedback() ? Header()[kFeedbackEncryptionOffset] >> 4 : 0;
}

void Packet::SetFeedbackObservedEncryptionMode(uint8_t mode) {
  if (PrepareFeedbackWrite()) {
    uint8_t& byte = Header()[kFeedbackEncryptionOffset];
    // Shifts into the upper half and keeps the lower one, so the two modes can be set in either
    // order.
    byte = static_cast<uint8_t>((byte & 0x0F) | ((mode & 0x0F) << 4));
  }
}

uint8_t Packet::GetFeedbackBits() const { return CanReadFeedback() ? Header()[kFeedbackBitsOffset] : 0; }

// Changes only the bits in mask, so several callers can each own some bits of the byte.
void Packet::SetFeedbackBits(uint8_t mask, bool on) {
  if (PrepareFeedbackWrite()) {
    uint8_t& byte = Header()[kFeedbackBitsOffset];
    byte = on ? (byte | mask) : (byte & ~mask);
  }
}

void Packet::DumpHeader() const {
  RTC_LOG(LS_INFO) << "----- Packet Header 0x" << std::hex << reinterpret_cast<uintptr_t>(this) << std::dec
                   << ", refcount = " << RefCount() << " -----";
  RTC_LOG(LS_INFO) << "Timestamp: " << GetTimestamp();
  RTC_LOG(LS_INFO) << "Flow: " << GetFlow();
  RTC_LOG(LS_INFO) << "Seq Num: " << GetSeqNum();
  RTC_LOG(LS_INFO) << "Conn Seq Num: " << GetConnSeqNum();
  RTC_LOG(LS_INFO) << "Last RX Seq Num: " << GetLastRxSeqNum();
  RTC_LOG(LS_INFO) << "Last Rx Tx Time: " << GetLastRxTxTime();
  RTC_LOG(LS_INFO) << "Flags: " << std::hex << GetFlags();
  // Combined with the first byte as the low one, unlike the big-endian fields above: stored bytes
  // 0x12 0x34 are logged as the value 0x3412.
  RTC_LOG(LS_INFO) << "Checksum: " << (Header()[kChecksumOffset] | (Header()[kChecksumOffset + 1] << 8))
                   << ", Valid: " << (IsChecksumValid() ? 1 : 0);
  RTC_LOG(LS_INFO) << "----- End Packet Header -----";
}

// Reads the header through DumpHeader, so the buffer must exist. Of the payload only the packet's
// total length is logged, not its bytes.
void Packet::Dump() const {
  DumpHeader();
  RTC_LOG(LS_ERROR) << "-------Packet Data--------";
  RTC_LOG(LS_ERROR) << "Length = " << length_;
  RTC_LOG(LS_ERROR) << "---------------------";
  RTC_LOG(LS_ERROR) << "----End-Of-Packet----";
}

}  // namespace kelvaron

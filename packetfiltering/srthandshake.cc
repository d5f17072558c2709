/*
 * Recognizes an SRT handshake by big-endian fields at fixed offsets. IsSrtHandshake finds the UDP
 * payload of the inner packet and hands it to IsSrtHandshakePayload, which checks the length
 * before it reads.
 */
#include "packetfiltering/srthandshake.h"

#include "base/packet.h"
#include "base/packetinspection.h"
#include "rtc/byte_order.h"

namespace kelvaron::packetfiltering {

namespace {

// Covers the last field read, the four bytes of the type at offset 36.
constexpr size_t kMinHandshakeLength = 40;
constexpr uint16_t kSrtExtensionMagic = 0x4A17;

}  // namespace

bool IsSrtHandshakePayload(const uint8_t* payload, size_t length) {
  if (payload == nullptr || length < kMinHandshakeLength) return false;
  // Control bit set, control type 0 (handshake), subtype 0.
  if (rtc::GetBE32(payload) != 0x80000000u) return false;
  const uint32_t version = rtc::GetBE32(payload + 16);
  if (version != 4 && version != 5) return false;
  if (rtc::GetBE16(payload + 22) == kSrtExtensionMagic) return true;
  // Signed, so 0xFFFFFFFF reads as -1 and passes, while 0xFFFFFFFD reads as -3 and fails.
  const int32_t type = static_cast<int32_t>(rtc::GetBE32(payload + 36));
  return type >= -2 && type <= 1;
}

bool IsSrtHandshake(const Packet& packet) {
  if (packet.IsCompressedOrAggregated()) return false;
  const uint8_t* data = packet.GetPayload();
  const size_t length = packet.GetPayloadLength();
  const TransportHeader transport = FindTransportHeader(data, length);
  if (!transport || transport.protocol != kIpProtocolUdp) return false;
  const size_t offset = transport.offset + kUdpHeaderLength;
  // Without this, the unsigned length - offset below could wrap to a huge length.
  if (offset >= length) return false;
  return IsSrtHandshakePayload(data + offset, length - offset);
}

}  // namespace kelvaron::packetfiltering

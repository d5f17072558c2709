// Inner IP packets come from local applications and from the far end: every
// reader must stay inside the packet whatever its headers claim, and what the
// rewriting helpers accept must come out with valid checksums.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ipchecksum.h"
#include "base/packet.h"
#include "base/packetinspection.h"
#include "base/packetpoolmanager.h"
#include "rtc/byte_order.h"

namespace {

using kelvaron::Packet;
using kelvaron::PacketRef;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A packet whose buffer ends exactly where the input ends, so that a read
// past the payload is a read past the allocation.
PacketRef ExactPacket(const uint8_t* data, size_t size) {
  PacketRef packet(new Packet(kelvaron::kTunnelHeaderLength + size));
  if (size) std::memcpy(packet->GetPayload(), data, size);
  packet->SetPayloadLength(size);
  return packet;
}

uint16_t Fold(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i < length; ++i) sum += (i % 2 == 0) ? data[i] << 8 : data[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvaron::PacketPoolManager::Instance().Initialize(true, kelvaron::kPacketPoolSizeSmall);
  PacketRef packet = ExactPacket(data, size);
  packet->CacheInnerHeaderFields("192.0.2.1");
  packet->IsIPv4Packet();
  packet->IsIPv6Packet();
  packet->GetIPLength();
  packet->IsDns();
  packet->IsTcpAck();
  packet->IsTcpSynAck();
  packet->GetSrtRetransmitBit();
  packet->GetSrcStr();
  packet->GetDestStr();
  const uint64_t adapter_id = packet->PopulatePacketFlowIdUInt(false);
  packet->PopulatePacketFlowIdUInt(true);
  Check(packet->GetFlowId(false) == packet->GetCachedFlowId());
  // The same packet the other way round, seen from the tunnel, has the same id.
  const kelvaron::TransportHeader t = kelvaron::FindTransportHeader(data, size);
  if (t && (t.protocol == kelvaron::kIpProtocolTcp || t.protocol == kelvaron::kIpProtocolUdp) &&
      t.offset + 4 <= size) {
    PacketRef reversed = ExactPacket(data, size);
    uint8_t* p = reversed->GetPayload();
    const size_t address = (p[0] >> 4) == 6 ? 8 : 12;
    const size_t width = (p[0] >> 4) == 6 ? 16 : 4;
    std::swap_ranges(p + address, p + address + width, p + address + width);
    std::swap_ranges(p + t.offset, p + t.offset + 2, p + t.offset + 2);
    Check(reversed->PopulatePacketFlowIdUInt(true) == adapter_id);
  }
  packet->SetFlag(Packet::PRIORITY_PACKET, true);

  kelvaron::GetIPv6ExtensionHeadersLength(data, size);
  kelvaron::GetSrtRetransmitBitFromHeader(data, size);
  kelvaron::IsTcpSynAckHeader(data, size);

  PacketRef reply;
  if (kelvaron::BuildIcmpUnreachable(*packet, &reply)) Check(reply->GetPayloadLength() >= 28);

  PacketRef reset = ExactPacket(data, size);
  if (kelvaron::ConvertToTcpReset(reset.get())) {
    Check(reset->GetPayload()[0] >> 4 == 4 || reset->GetPayload()[0] >> 4 == 6);
    if (reset->IsIPv4Packet()) Check(Fold(reset->GetPayload(), (reset->GetPayload()[0] & 0x0F) * 4, 0) == 0xFFFF);
  }
  PacketRef answer = ExactPacket(data, size);
  kelvaron::ConvertToDnsResponse(answer.get(), size % 2 == 0);

  // Checksum routines with a transport header anywhere in the packet.
  if (size > 0) {
    PacketRef scratch = ExactPacket(data, size);
    uint8_t* ip = scratch->GetPayload();
    uint8_t* transport = ip + data[0] % size;
    kelvaron::UpdateIPv4HeaderChecksum(ip, size);
    kelvaron::UpdateUdpChecksumV4(ip, transport, size);
    kelvaron::UpdateTcpChecksumV6(ip, transport, size);
    kelvaron::UpdateIcmpChecksum(ip, transport, size);
    kelvaron::UpdateIcmpv6Checksum(ip, transport, size);
  }
  return 0;
}

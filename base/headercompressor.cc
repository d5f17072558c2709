/*
 * Removes the IP header and the ports or UDP header from packets of a known flow, and rebuilds
 * them on arrival from headers saved earlier. Compress first sends a flow's headers in full under
 * a marker byte, and strips them once the far end has confirmed with the feedback bit that it
 * saved them. The restoring half saves headers in decompressor_states_ by flow number, and raises
 * flags in compressor_states_ by flow id, where Compress reads them. A packet that cannot be
 * restored is emptied, and DecompressPackets asks through its callback for the flow to start over.
 * Nothing here takes a lock, so calls on one object must not overlap.
 */
#include "base/headercompressor.h"

#include <algorithm>
#include <cstring>

#include "base/ipchecksum.h"
#include "base/packetinspection.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

// The marker replaces or precedes the first payload byte. A full IPv4 packet with feedback starts
// with 0xC0 and a stripped one with 0xE0. A full IPv6 packet that began with 0x6B starts with 0x4B
// when it carries feedback.
constexpr uint8_t kMarkerIPv4 = 0x80;
constexpr uint8_t kMarkerFeedback = 0x40;
constexpr uint8_t kMarkerCompressed = 0x20;
// For IPv6 the low four bits keep the upper half of the traffic class, which shares byte 0 with
// the version. Without them the first byte of a full-header packet could not be put back.
constexpr uint8_t kMarkerTrafficClass = 0x0F;
constexpr uint8_t kIPv4VersionAndIhl = 0x45;

// The largest value that fits the 16-bit length fields of both IP versions.
constexpr size_t kMaxIPLength = 0xFFFF;

// Transport bytes stripped after the IP header, by protocol.
size_t TransportStrip(uint8_t protocol) {
  // Of a TCP header only the two ports stay constant within a flow; sequence numbers, flags and
  // checksum must travel. A UDP header can go whole, since its length and checksum are computable.
  if (protocol == kIpProtocolTcp) return 4;
  if (protocol == kIpProtocolUdp) return kUdpHeaderLength;
  return 0;
}

uint8_t TrafficClass(const uint8_t* ip) {
  // In IPv6 the class straddles two bytes: 0x6B 0x80 gives 0xB0 | 0x08 = 0xB8.
  return (ip[0] >> 4) == 4 ? ip[1] : static_cast<uint8_t>(((ip[0] & 0x0F) << 4) | (ip[1] >> 4));
}

uint8_t Protocol(const uint8_t* ip) { return (ip[0] >> 4) == 4 ? ip[9] : ip[6]; }

// The fields an IPv4 compressor state may be started from: a 20-byte header
// and a first (or only) fragment.
bool IsStartableIPv4(const uint8_t* ip) {
  // The mask covers the fragment offset alone, so a first fragment with "more fragments" set
  // (0x2000) passes here. CanBeBase is stricter and turns it down.
  return (ip[0] & 0x0F) == 5 && (rtc::GetBE16(ip + 6) & 0x1FFF) == 0;
}

}  // namespace

HeaderCompressor::HeaderCompressor() = default;
HeaderCompressor::~HeaderCompressor() = default;

// Compressor.

HeaderCompressor::CompressorState* HeaderCompressor::FindOrCreateCompressorState(uint64_t flow_id,
                                                                                 const Packet& packet) {
  // An existing state is returned even when the packet's flow number is still 0. Only a new state
  // needs the number, because the far end files the saved headers under it.
  auto it = compressor_states_.find(flow_id);
  if (it != compressor_states_.end()) return &it->second;
  const uint8_t* ip = packet.GetPayload();
  uint8_t version = ip[0] >> 4;
  if (packet.GetFlow() == 0 || flow_id == 0 || (version == 4 && !IsStartableIPv4(ip))) return nullptr;
  CompressorState& state = compressor_states_[flow_id];
  state.flow_number = packet.GetFlow();
  state.traffic_class = TrafficClass(ip);
  state.ip_version = version;
  return &state;
}

// Tells whether the packet's headers may become the flow's base, the copy that later packets are
// compared with. The mask 0x3FFF covers "more fragments" and the offset but leaves out "don't
// fragment", so 0x4000 passes while 0x2000 does not.
bool HeaderCompressor::CanBeBase(const Packet& packet) const {
  const uint8_t* ip = packet.GetPayload();
  const size_t length = packet.GetPayloadLength();
  uint8_t protocol = Protocol(ip);
  size_t header = (ip[0] >> 4) == 4 ? kIPv4HeaderLength : kIPv6HeaderLength;
  if ((ip[0] >> 4) == 4) {
    // Only a 20-byte header comes back as 0x45, and only a whole datagram
    // gets its length fields right.
    if (ip[0] != kIPv4VersionAndIhl || (rtc::GetBE16(ip + 6) & 0x3FFF) != 0) return false;
  }
  if (protocol == kIpProtocolTcp) return length >= header + kTcpHeaderLength;
  if (protocol == kIpProtocolUdp) return length >= header + kUdpHeaderLength;
  return true;
}

// True when the far end, holding the base, would rebuild this packet's headers. The IPv4
// identification (bytes 4 and 5) and header checksum (10 and 11) are deliberately not compared:
// the decompressor counts the first up by itself and computes the second.
bool HeaderCompressor::MatchesBase(const CompressorState& state, const Packet& packet) const {
  const uint8_t* ip = packet.GetPayload();
  const size_t length = packet.GetPayloadLength();
  const uint8_t* base = state.base.data();
  const uint8_t protocol = state.base_protocol;
  // Four bytes for UDP too, although eight are stripped: its length and checksum differ between
  // packets and are checked separately below.
  const size_t ports = TransportStrip(protocol) ? 4 : 0;
  const size_t header = state.ip_version == 4 ? kIPv4HeaderLength : kIPv6HeaderLength;
  const size_t transport = protocol == kIpProtocolTcp   ? kTcpHeaderLength
                           : protocol == kIpProtocolUdp ? kUdpHeaderLength
                                                        : 0;
  // Must precede the comparisons, which read the ports and the UDP length and checksum without
  // checking the length again.
  if (length < header + transport) return false;
  if (state.ip_version == 4) {
    // Restored from the base: TOS, flags and fragment offset, TTL, protocol,
    // addresses, ports. Rebuilt from the length: total length, UDP length.
    if (ip[0] != kIPv4VersionAndIhl || ip[1] != base[1] || std::memcmp(ip + 6, base + 6, 4) != 0 ||
        std::memcmp(ip + 12, base + 12, 8 + ports) != 0 || rtc::GetBE16(ip + 2) != length) {
      return false;
    }
  } else {
    // Version, traffic class and flow label, next header, hop limit,
    // addresses, ports from the base; the payload length rebuilt.
    if (std::memcmp(ip, base, 4) != 0 || std::memcmp(ip + 6, base + 6, 34 + ports) != 0 ||
        kIPv6HeaderLength + rtc::GetBE16(ip + 4) != length) {
      return false;
    }
  }
  // A zero (absent) UDP checksum would come back computed.
  if (protocol == kIpProtocolUdp) {
    // The far end derives the UDP length from what arrives, so a datagram followed by extra bytes,
    // or one that announces a wrong length, has to go out whole.
    return rtc::GetBE16(ip + header + 4) == length - header && rtc::GetBE16(ip + header + 6) != 0;
  }
  return true;
}

// Rewrites the packet in place, or leaves it unflagged and untouched when its headers cannot be
// shed. A flow passes through three forms: full headers with a marked first byte, stripped with a
// marker byte, and stripped without one.
void HeaderCompressor::Compress(Packet* packet) {
  if (packet->HasFlag(Packet::COMPRESSED_PACKET) || packet->GetPayloadLength() > kMaxCompressedPayload) return;
  if (packet->HasFlag(Packet::MESSAGE_PACKET | Packet::AGGREGATED_PACKET | Packet::FRAGMENT_PACKET)) return;
  const bool ipv4 = packet->IsIPv4Packet();
  if (!ipv4 && !packet->IsIPv6Packet()) {
    RTC_LOG(LS_ERROR) << "not ipv 4 or 6";
    return;
  }
  const uint64_t flow_id = packet->GetFlowId(false);
  if (flow_id == 0) return;
  CompressorState* state = FindOrCreateCompressorState(flow_id, *packet);
  if (!state) return;

  uint8_t* ip = packet->GetPayload();
  const uint16_t flow = packet->GetFlow();
  // Packets of the batch after its first get their flow number only after
  // compression: 0 here means "not yet known", not another flow.
  const bool other_flow = flow != 0 && flow != state->flow_number;
  // A state the decompressor made holds the far end's traffic class until
  // this end sends its own first packet of the flow.
  if (!state->has_base) state->traffic_class = TrafficClass(ip);
  // The effect outlasts this packet: the next matching one carries full headers again until the
  // far end confirms once more. A FIN or RST therefore travels with its headers, which lets a far
  // end without a state recognize it in RestoreIPv4.
  if (TrafficClass(ip) != state->traffic_class || other_flow || packet->IsTcpFinOrRst()) {
    state->peer_holds_base = false;
    state->send_feedback = false;
    state->marker_off = false;
  }
  // The far end keeps the first headers it saved for a flow number for as
  // long as the flow lives, so only packets that match them may shed them.
  if (other_flow || (ipv4 ? 4 : 6) != state->ip_version) return;
  if (!state->has_base) {
    // A packet refused here leaves has_base false, so a later packet of the flow can still become
    // the base.
    if (!CanBeBase(*packet)) return;
    state->has_base = true;
    state->base_protocol = Protocol(ip);
    // Copies the IP header and the four port bytes after it: 20 + 4 or 40 + 4. The minimum guards
    // a packet that ends sooner; for protocols without ports MatchesBase does not look at those
    // last four bytes.
    std::memcpy(state->base.data(), ip, std::min<size_t>(packet->GetPayloadLength(), ipv4 ? 24 : 44));
  }
  // A packet that differs goes out uncompressed and does not replace the base, because the far end
  // would go on restoring from the headers it already has.
  if (!MatchesBase(*state, *packet)) return;

  const size_t length = packet->GetPayloadLength();
  const uint8_t feedback = state->send_feedback ? kMarkerFeedback : 0;
  const uint8_t family = ipv4 ? kMarkerIPv4 : static_cast<uint8_t>(ip[0] & kMarkerTrafficClass);
  if (!state->peer_holds_base) {
    // The length stays the same, as the marker takes the place of a byte the far end can work out:
    // 0x45 for IPv4, 0x60 plus the low four bits for IPv6.
    ip[0] = family | feedback;
    packet->SetFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, true);
    return;
  }
  // For UDP over IPv4 this is 20 + 8 = 28, so a 128-byte packet leaves as 101 bytes with the
  // marker and 100 without it.
  const size_t strip = (ipv4 ? kIPv4HeaderLength : kIPv6HeaderLength) + TransportStrip(state->base_protocol);
  const size_t marker = state->marker_off ? 0 : 1;
  const uint8_t marker_byte = family | feedback | kMarkerCompressed;
  // The regions may overlap, hence memmove. The marker can be written only afterwards and fits
  // into the room the headers left; feedback and family were read from the old first byte above.
  std::memmove(ip + marker, ip + strip, length - strip);
  if (marker) ip[0] = marker_byte;
  packet->SetPayloadLength(length - strip + marker);
  packet->SetFlag(marker ? Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE : Packet::COMPRESSED_PACKET, true);
}

// Makes the next matching packet carry its headers again. The base is kept, so the flow goes back
// to stripping as soon as the far end confirms.
void HeaderCompressor::ResetFlow(uint64_t flow_id) {
  auto it = compressor_states_.find(flow_id);
  if (it != compressor_states_.end()) it->second.peer_holds_base = false;
}

// Decompressor.

void HeaderCompressor::DecompressPackets(PacketQueue& queue, ResetCallback reset) {
  const int64_t now = rtc::TimeMillis();
  // A set, so several failures of one flow in a batch lead to at most one reset request.
  failed_flows_.clear();
  for (const PacketRef& packet : queue) {
    PacketRef hold(packet);
    if (DecompressPacketWithoutAgingFlows(hold.get()) == kFailed) failed_flows_.insert(hold->GetFlow());
  }
  // Has to be checked before the loop below fills the map: an empty map means that no pruning task
  // is under way, and a second one would double the chain.
  if (reset_request_times_.empty() && !failed_flows_.empty()) postPruneWhileMissingTask();
  for (uint16_t flow : failed_flows_) {
    auto [it, inserted] = reset_request_times_.try_emplace(flow, now);
    if (inserted) {
      if (reset) reset(flow);
      continue;
    }
    int64_t previous = it->second;
    // Each failing batch moves the time forward, even when no request goes out. A repeated request
    // thus needs at least kResetIntervalMs between two failing batches.
    it->second = now;
    if (now - previous >= kResetIntervalMs && reset) reset(flow);
  }
}

void HeaderCompressor::postPruneWhileMissingTask() {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  // The safety flag keeps the task from touching this object after task_safety_ is gone.
  thread->PostDelayedTask(webrtc::SafeTask(task_safety_.flag(), [this] { PruneResetRequests(); }),
                          static_cast<int>(kResetIntervalMs));
}

void HeaderCompressor::PruneResetRequests() {
  const int64_t now = rtc::TimeMillis();
  // An entry exactly kResetIntervalMs old stays for another round. The task posts itself again
  // while entries remain; once the map is empty, the next failure starts it anew.
  std::erase_if(reset_request_times_, [now](const auto& entry) { return now - entry.second > kResetIntervalMs; });
  if (!reset_request_times_.empty()) {
    RTC_LOG(LS_INFO) << reset_request_times_.size() << " aging flows left";
    postPruneWhileMissingTask();
  }
}

// Empties the packet so that bytes without their headers are not taken for a datagram. kFailed is
// the one result for which DecompressPackets considers a reset request.
int HeaderCompressor::Fail(Packet* packet) {
  packet->SetPayloadLength(0);
  return kFailed;
}

void HeaderCompressor::SetPeerHoldsBase(uint64_t flow_id) {
  auto it = compressor_states_.find(flow_id);
  if (it != compressor_states_.end()) it->second.peer_holds_base = true;
}

void HeaderCompressor::SetMarkerOff(uint64_t flow_id) {
  auto it = compressor_states_.find(flow_id);
  if (it != compressor_states_.end()) it->second.marker_off = true;
}

// A stripped packet without a marker says nothing about its IP version, so a saved state decides
// the path. Without a state the marker has to tell, and a packet lacking one cannot be restored.
int HeaderCompressor::DecompressPacketWithoutAgingFlows(Packet* packet) {
  if (!packet->HasFlag(Packet::COMPRESSED_PACKET)) return kNothingToRestore;
  const uint16_t flow = packet->GetFlow();
  auto it = decompressor_states_.find(flow);
  if (it != decompressor_states_.end()) {
    return it->second.ipv6 ? RestoreIPv6(packet, &it->second) : RestoreIPv4(packet, &it->second);
  }
  if (!packet->HasFlag(Packet::COMPRESSION_BASE)) {
    RTC_LOG(LS_ERROR) << "packet with flow number " << flow << " has no message and is not saved";
    return Fail(packet);
  }
  if (packet->GetPayloadLength() == 0) {
    RTC_LOG(LS_ERROR) << "Compressed packet payload too small for embedded feedback in "
                         "DecompressPacketWithoutAgingFlows ("
                      << 0 << " bytes)";
    return Fail(packet);
  }
  return (packet->GetPayload()[0] & kMarkerIPv4) ? RestoreIPv4(packet, nullptr) : RestoreIPv6(packet, nullptr);
}

int HeaderCompressor::RestoreIPv4(Packet* packet, DecompressorState* state) {
  const uint16_t flow = packet->GetFlow();
  if (flow == 0) {
    RTC_LOG(LS_ERROR) << "Not decompressing packet with flow number 0";
    return kFlowZero;
  }
  const bool with_marker = packet->HasFlag(Packet::COMPRESSION_BASE);
  uint8_t* payload = packet->GetPayload();
  size_t length = packet->GetPayloadLength();
  if (with_marker && length == 0) {
    RTC_LOG(LS_ERROR) << "Compressed packet payload too small for embedded feedback (" << 0 << " bytes, need " << 1
                      << ")";
    return Fail(packet);
  }
  // A packet without a marker counts as stripped and as carrying no feedback.
  const uint8_t marker = with_marker ? payload[0] : kMarkerCompressed;
  const bool feedback = (marker & kMarkerFeedback) != 0;

  if (!(marker & kMarkerCompressed)) {
    // Full headers: only the first byte was replaced.
    payload[0] = kIPv4VersionAndIhl;
    packet->SetFlag(Packet::COMPRESSION_BASE | Packet::COMPRESSED_PACKET, false);
    // A connection that is ending gets no state. The packet is already whole at this point, with
    // its first byte and flags put back.
    if (!state && packet->IsTcpFinOrRst()) return kUnknownFinOrRst;
    uint8_t protocol = length >= kIPv4HeaderLength ? payload[9] : 0;
    const char* what = nullptr;
    if (length < kIPv4HeaderLength) {
      what = "IPv4 header";
    } else if (protocol == kIpProtocolUdp && length < kIPv4HeaderLength + kUdpHeaderLength) {
      what = "IPv4 UDP header";
    } else if (protocol == kIpProtocolTcp && length < kIPv4HeaderLength + kTcpHeaderLength) {
      what = "IPv4 TCP header";
    }
    if (what) {
      if (state) return kNothingToRestore;  // the packet is whole; the saved headers stay
      RTC_LOG(LS_ERROR) << "Compressed packet payload too small for " << what << ", flow " << flow << ", length "
                        << length;
      return Fail(packet);
    }
    DecompressorState saved;
    saved.flow_id = packet->GetFlowId(true);
    saved.ipv6 = false;
    saved.tos = payload[1];
    // The identification stays in network byte order, which is why it is read and written through
    // GetBE16 and SetBE16 later.
    std::memcpy(&saved.identification, payload + 4, 2);
    saved.flags_fragment = rtc::GetBE16(payload + 6);
    saved.ttl = payload[8];
    saved.protocol = protocol;
    std::memcpy(saved.source.data(), payload + 12, 4);
    std::memcpy(saved.destination.data(), payload + 16, 4);
    if (TransportStrip(protocol)) std::memcpy(saved.ports.data(), payload + kIPv4HeaderLength, 4);
    return SaveFullHeaders(packet, flow, saved, state, feedback);
  }

  const uint8_t* data = payload + (with_marker ? 1 : 0);
  const size_t data_length = length - (with_marker ? 1 : 0);
  if (!state) {
    RTC_LOG(LS_ERROR) << "could not save header values for compressed packet with flow number " << flow;
    return Fail(packet);
  }
  if (feedback) SetPeerHoldsBase(state->flow_id);
  // A far end using Compress strips only after feedback from this side has reached it. Its first
  // stripped packet therefore proves that the feedback arrived, and this side's own packets can
  // drop the marker that carried it.
  if (!state->seen) {
    state->seen = true;
    SetMarkerOff(state->flow_id);
  }
  const size_t header = kIPv4HeaderLength + TransportStrip(state->protocol);
  // Checked before anything moves, as restoring makes the packet longer. The total must fit both
  // the buffer and the 16-bit IPv4 length, which includes the header.
  if (data_length + header > packet->GetMaxPayloadLength() || data_length + header > kMaxIPLength) {
    RTC_LOG(LS_ERROR) << "Compressed packet of flow " << flow << " too long to restore, length " << data_length;
    return Fail(packet);
  }
  // The data lies where the headers will be written, so it has to move out of the way first.
  std::memmove(payload + header, data, data_length);
  if (state->protocol == kIpProtocolUdp) {
    std::memcpy(payload + kIPv4HeaderLength, state->ports.data(), 4);
    // With 100 data bytes the UDP length becomes 108 and the IPv4 total length 128.
    rtc::SetBE16(payload + kIPv4HeaderLength + 4, static_cast<uint16_t>(data_length + kUdpHeaderLength));
    rtc::SetBE16(payload + kIPv4HeaderLength + 6, 0);
  } else if (state->protocol == kIpProtocolTcp) {
    std::memcpy(payload + kIPv4HeaderLength, state->ports.data(), 4);
  }
  // Counts up by one for each restored packet and wraps from 65535 to 0. The value need not equal
  // the one the sender wrote.
  uint16_t identification = static_cast<uint16_t>(rtc::GetBE16(&state->identification) + 1);
  rtc::SetBE16(&state->identification, identification);
  payload[0] = kIPv4VersionAndIhl;
  payload[1] = state->tos;
  rtc::SetBE16(payload + 2, static_cast<uint16_t>(header + data_length));
  rtc::SetBE16(payload + 4, identification);
  rtc::SetBE16(payload + 6, state->flags_fragment);
  payload[8] = state->ttl;
  payload[9] = state->protocol;
  payload[10] = payload[11] = 0;
  std::memcpy(payload + 12, state->source.data(), 4);
  std::memcpy(payload + 16, state->destination.data(), 4);
  const size_t restored = header + data_length;
  packet->SetPayloadLength(restored);
  // Runs after the addresses, ports and length are in place, since the UDP checksum covers them
  // all. The TCP checksum travelled with the data and is left alone.
  if (state->protocol == kIpProtocolUdp) UpdateUdpChecksumV4(payload, payload + kIPv4HeaderLength, restored);
  UpdateIPv4HeaderChecksum(payload, restored);
  packet->SetFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, false);
  return kRestored;
}

int HeaderCompressor::RestoreIPv6(Packet* packet, DecompressorState* state) {
  const uint16_t flow = packet->GetFlow();
  if (flow == 0) {
    RTC_LOG(LS_ERROR) << "Not decompressing packet with flow number 0";
    return kFlowZero;
  }
  uint8_t* payload = packet->GetPayload();
  const size_t length = packet->GetPayloadLength();
  const uint8_t* data = payload;
  size_t data_length = length;
  bool full_headers = false;

  if (packet->HasFlag(Packet::COMPRESSION_BASE)) {
    uint8_t marker = kMarkerCompressed;
    if (length == 0) {
      RTC_LOG(LS_ERROR) << "Compressed IPv6 packet payload too small for feedback (" << 0 << " bytes)";
    } else {
      marker = payload[0];
      if (!(marker & kMarkerCompressed)) {
        full_headers = true;
        // Done before any values are read, because first_word and the version check in
        // FindOrCreateCompressorState both take byte 0 from the packet.
        payload[0] = static_cast<uint8_t>((marker & kMarkerTrafficClass) | 0x60);
        packet->SetFlag(Packet::COMPRESSION_BASE | Packet::COMPRESSED_PACKET, false);
      } else {
        data = payload + 1;
        data_length = length - 1;
      }
    }
    if (!state) {
      int result = SaveInitialValuesIPv6(packet, marker);
      if (result != kRestored) {
        RTC_LOG(LS_ERROR) << "could not save initial header values for packet";
        return result;
      }
      // Finds the entry SaveInitialValuesIPv6 has just stored. Its kRestored means that the values
      // were saved; the packet itself came whole and leaves through the full_headers return below.
      state = &decompressor_states_[flow];
    } else if (full_headers) {
      DecompressorState saved;
      if (!ReadIPv6Values(*packet, &saved)) return kNothingToRestore;  // whole; the saved headers stay
      saved.flow_id = packet->GetFlowId(true);
      return SaveFullHeaders(packet, flow, saved, state, (marker & kMarkerFeedback) != 0);
    }
    if (marker & kMarkerFeedback) SetPeerHoldsBase(state->flow_id);
  } else if (!state) {
    RTC_LOG(LS_ERROR) << "Decompressor could not save initial values for compressed IPv6 packet, flow " << flow;
    return Fail(packet);
  }
  if (!state->seen) {
    state->seen = true;
    SetMarkerOff(state->flow_id);
  }
  if (full_headers) return kNothingToRestore;

  const size_t strip = TransportStrip(state->protocol);
  const size_t header = kIPv6HeaderLength + strip;
  // The IPv6 length field leaves out the 40-byte header, so only the data and the stripped
  // transport bytes count against the 16-bit limit.
  if (data_length + header > packet->GetMaxPayloadLength() || data_length + strip > kMaxIPLength) {
    RTC_LOG(LS_ERROR) << "Compressed packet of flow " << flow << " too long to restore, length " << data_length;
    return Fail(packet);
  }
  std::memmove(payload + header, data, data_length);
  if (state->protocol == kIpProtocolUdp) {
    std::memcpy(payload + kIPv6HeaderLength, state->ports.data(), 4);
    rtc::SetBE16(payload + kIPv6HeaderLength + 4, static_cast<uint16_t>(data_length + kUdpHeaderLength));
    rtc::SetBE16(payload + kIPv6HeaderLength + 6, 0);
  } else if (state->protocol == kIpProtocolTcp) {
    std::memcpy(payload + kIPv6HeaderLength, state->ports.data(), 4);
  }
  rtc::SetBE32(payload, state->first_word);
  rtc::SetBE16(payload + 4, static_cast<uint16_t>(data_length + strip));
  payload[6] = state->protocol;
  payload[7] = state->hop_limit;
  std::memcpy(payload + 8, state->source.data(), 16);
  std::memcpy(payload + 24, state->destination.data(), 16);
  const size_t restored = header + data_length;
  packet->SetPayloadLength(restored);
  if (state->protocol == kIpProtocolUdp) UpdateUdpChecksumV6(payload, payload + kIPv6HeaderLength, restored);
  packet->SetFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, false);
  return kRestored;
}

int HeaderCompressor::SaveInitialValuesIPv6(Packet* packet, uint8_t marker) {
  // A stripped packet carries no headers to learn from, so it cannot open a flow.
  if (marker & kMarkerCompressed) return Fail(packet);
  const uint64_t flow_id = packet->GetFlowId(true);
  if (flow_id == 0) {
    RTC_LOG(LS_ERROR) << "decompressor will not save initial values for packet with flow id " << 0;
    return kFlowZero;
  }
  DecompressorState saved;
  if (!ReadIPv6Values(*packet, &saved)) return Fail(packet);
  saved.flow_id = flow_id;
  decompressor_states_[packet->GetFlow()] = saved;
  CompressorState* compressor = FindOrCreateCompressorState(flow_id, *packet);
  if (!compressor) return kFailed;
  // Makes Compress set the feedback bit on this flow's outgoing packets, which in turn allows the
  // far end to strip its headers.
  compressor->send_feedback = true;
  return kRestored;
}

// Fills `saved` except for its flow id, which the callers set. The packet must have its true first
// byte back; when it is too short for its headers, `saved` stays unchanged.
bool HeaderCompressor::ReadIPv6Values(const Packet& packet, DecompressorState* saved) {
  const uint8_t* ip = packet.GetPayload();
  const size_t length = packet.GetPayloadLength();
  const uint8_t protocol = length >= kIPv6HeaderLength ? ip[6] : 0;
  if (length < kIPv6HeaderLength || (protocol == kIpProtocolUdp && length < kIPv6HeaderLength + kUdpHeaderLength) ||
      (protocol == kIpProtocolTcp && length < kIPv6HeaderLength + kTcpHeaderLength)) {
    return false;
  }
  saved->seen = true;
  saved->ipv6 = true;
  saved->first_word = rtc::GetBE32(ip);
  saved->protocol = protocol;
  saved->hop_limit = ip[7];
  std::memcpy(saved->source.data(), ip + 8, 16);
  std::memcpy(saved->destination.data(), ip + 24, 16);
  if (TransportStrip(protocol)) std::memcpy(saved->ports.data(), ip + kIPv6HeaderLength, 4);
  return true;
}

// A full-header packet names its own flow, so its feedback bit and the
// headers it carries belong to that flow, whatever the flow number holds.
int HeaderCompressor::SaveFullHeaders(Packet* packet, uint16_t flow, const DecompressorState& saved,
                                      DecompressorState* state, bool feedback) {
  if (state && state->flow_id != saved.flow_id) {
    // Another flow of the far end already holds this number. Its compressed
    // packets are restored from the saved headers, so they stay, and this
    // flow gets no feedback: the far end keeps sending it whole.
    RTC_LOG(LS_WARNING) << "Flow number " << flow << " carries a second flow, not compressing it";
    if (feedback) SetPeerHoldsBase(saved.flow_id);
    return kNothingToRestore;
  }
  if (state) {
    // The far end may have started the flow over (its compression switched
    // off and on, a reset request) with other header values: restore with
    // the ones it sends now.
    DecompressorState refreshed = saved;
    // Keeps the flow's progress: the new headers replace the values, but the flow does not count
    // as new.
    refreshed.seen = state->seen;
    *state = refreshed;
  } else {
    state = &(decompressor_states_[flow] = saved);
    CompressorState* compressor = FindOrCreateCompressorState(state->flow_id, *packet);
    if (!compressor) return kFailed;  // delivered as restored; the peer is asked to start over
    compressor->send_feedback = true;
  }
  if (feedback) SetPeerHoldsBase(state->flow_id);
  return kNothingToRestore;
}

// With a flow id both maps are searched for that flow, whatever number it travels under. With id 0
// only the number is known, and everything filed under it goes.
void HeaderCompressor::ForgetFlow(uint16_t flow_number, uint64_t flow_id) {
  if (flow_id != 0) {
    // The far end may name the flow by a number of its own, and this number
    // may carry another flow of the far end: forget what is this flow's.
    std::erase_if(decompressor_states_, [flow_id](const auto& entry) { return entry.second.flow_id == flow_id; });
    compressor_states_.erase(flow_id);
    return;
  }
  decompressor_states_.erase(flow_number);
  std::erase_if(compressor_states_,
                [flow_number](const auto& entry) { return entry.second.flow_number == flow_number; });
}

// The times of earlier reset requests stay, so flows that fail right after this are still held to
// the same interval.
void HeaderCompressor::Reset() {
  compressor_states_.clear();
  decompressor_states_.clear();
}

// To be asked before decompression, which clears the flag and thereby makes the answer 0. The
// marker byte is not deducted: a UDP flow gives 28 over IPv4 and 48 over IPv6, a TCP flow 24 and
// 44.
size_t HeaderCompressor::GetRestoredHeaderLength(const Packet& packet) const {
  if (!packet.HasFlag(Packet::COMPRESSED_PACKET)) return 0;
  auto it = decompressor_states_.find(packet.GetFlow());
  if (it == decompressor_states_.end()) return 0;
  return (it->second.ipv6 ? kIPv6HeaderLength : kIPv4HeaderLength) + TransportStrip(it->second.protocol);
}

}  // namespace kelvaron

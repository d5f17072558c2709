#ifndef BASE_HEADERCOMPRESSOR_H_
#define BASE_HEADERCOMPRESSOR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/packet.h"
#include "rtc/pending_task_safety_flag.h"

namespace kelvaron {

// Strips the inner IP header and the TCP/UDP ports from the packets of a flow
// once the far end holds a copy of them, and puts them back on packets from
// the far end. One object plays both roles: the compressor (packets from the
// adapter, by flow id) and the decompressor (packets from the tunnel, by the
// peer's flow number). Each end tells the other with one bit of a marker byte
// whether it holds the other's headers.
//
// Wire forms (COMPRESSED_PACKET set; COMPRESSION_BASE when a marker leads):
//   full headers: the inner packet with its first byte replaced by the marker
//   compressed:   [marker] + the inner packet without IPv4 20 / IPv6 40 bytes,
//                 plus 4 (TCP) or 8 (UDP) transport bytes
// Marker: bit 7 IPv4, bit 6 feedback, bit 5 compressed, bits 3-0 the IPv6
// traffic class's upper nibble.
//
// The compressor only strips what the far end restores to the same bytes:
// it keeps the headers of the full-header packets it sent as the flow's base
// and sends any packet that differs from it (options, fragments, another
// protocol or address behind the same flow id, length fields that do not
// match the packet) without compression. Only the IPv4 identification is
// restored differently (the base's, counted up).
//
// Threads: the main thread only; the pruning task runs there too.
class HeaderCompressor {
 public:
  using ResetCallback = std::function<void(uint16_t flow_number)>;

  enum DecompressResult {
    kRestored = 0,
    kNothingToRestore = 1,
    kFlowZero = 2,
    kUnknownFinOrRst = 3,
    kFailed = 4,
  };

  // Least gap between reset requests for one flow, and the pruning period.
  static constexpr int64_t kResetIntervalMs = 3000;
  // Larger payloads are never compressed.
  static constexpr size_t kMaxCompressedPayload = 1500;

  HeaderCompressor();
  ~HeaderCompressor();
  HeaderCompressor(const HeaderCompressor&) = delete;
  HeaderCompressor& operator=(const HeaderCompressor&) = delete;

  // Compresses one packet read from the adapter, in place.
  void Compress(Packet* packet);
  // The flow goes back to full headers until the peer's feedback returns.
  void ResetFlow(uint64_t flow_id);
  // Restores every packet of |queue| in place; a packet that cannot be
  // restored is left with payload length 0, and |reset| asks the peer to
  // start its flow over (at most once per flow every 3000 ms).
  void DecompressPackets(PacketQueue& queue, ResetCallback reset);
  int DecompressPacketWithoutAgingFlows(Packet* packet);
  // Flow id 0: every compressor state of that flow number.
  void ForgetFlow(uint16_t flow_number, uint64_t flow_id);
  void Reset();
  // Bytes a compressed packet of a known flow gets back, else 0.
  size_t GetRestoredHeaderLength(const Packet& packet) const;

  size_t compressor_state_count() const { return compressor_states_.size(); }
  size_t decompressor_state_count() const { return decompressor_states_.size(); }
  size_t reset_request_count() const { return reset_request_times_.size(); }

 private:
  struct CompressorState {
    uint16_t flow_number = 0;
    uint8_t traffic_class = 0;
    uint8_t ip_version = 0;
    bool peer_holds_base = false;
    bool send_feedback = false;
    bool marker_off = false;
    // The headers of the full-header packets this end sent, which the far
    // end restores: IPv4 bytes 0-23, IPv6 bytes 0-43.
    bool has_base = false;
    uint8_t base_protocol = 0;
    std::array<uint8_t, 44> base{};
  };

  struct DecompressorState {
    uint64_t flow_id = 0;
    bool seen = false;
    bool ipv6 = false;
    uint8_t protocol = 0;  // IPv4 protocol or IPv6 next header
    // IPv4: TOS, identification (wire order), flags and fragment offset, TTL.
    uint8_t tos = 0;
    uint16_t identification = 0;
    uint16_t flags_fragment = 0;
    uint8_t ttl = 0;
    // IPv6: version, traffic class, flow label; hop limit.
    uint32_t first_word = 0;
    uint8_t hop_limit = 0;
    // IPv4: the first 4 bytes.
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> destination{};
    // As on the wire.
    std::array<uint8_t, 4> ports{};
  };

  // The compressor state of |flow_id|, made from |packet|'s header when it
  // is missing and the packet may start one; nullptr otherwise.
  CompressorState* FindOrCreateCompressorState(uint64_t flow_id, const Packet& packet);
  bool MatchesBase(const CompressorState& state, const Packet& packet) const;
  bool CanBeBase(const Packet& packet) const;

  int RestoreIPv4(Packet* packet, DecompressorState* state);
  int RestoreIPv6(Packet* packet, DecompressorState* state);
  int SaveInitialValuesIPv6(Packet* packet, uint8_t marker);
  static bool ReadIPv6Values(const Packet& packet, DecompressorState* saved);
  int SaveFullHeaders(Packet* packet, uint16_t flow, const DecompressorState& saved, DecompressorState* state,
                      bool feedback);
  int Fail(Packet* packet);
  void SetPeerHoldsBase(uint64_t flow_id);
  void SetMarkerOff(uint64_t flow_id);

  void postPruneWhileMissingTask();
  void PruneResetRequests();

  std::unordered_map<uint64_t, CompressorState> compressor_states_;
  std::unordered_map<uint16_t, DecompressorState> decompressor_states_;
  std::unordered_map<uint16_t, int64_t> reset_request_times_;
  std::set<uint16_t> failed_flows_;
  webrtc::ScopedTaskSafety task_safety_;
};

}  // namespace kelvaron

#endif  // BASE_HEADERCOMPRESSOR_H_

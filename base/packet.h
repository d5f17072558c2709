#ifndef BASE_PACKET_H_
#define BASE_PACKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packetfiltering/flowkey.h"
#include "rtc/ip_address.h"

namespace kelvaron {

// Size of the tunnel header that starts every tunnel packet's buffer.
constexpr size_t kTunnelHeaderLength = 20;

// Process-wide packet sizes. They never change at run time; UpdateJumboPacketSize
// only reports them, as the controller expects at start-up.
constexpr size_t kJumboPacketLength = 60000;
constexpr size_t kJumboFrameSize = 15000;
constexpr size_t kJumboMtu = kJumboFrameSize - 200;
constexpr size_t kAlternateJumboMtu = 9000;
constexpr size_t kJumboMaxPayload = kJumboPacketLength - kTunnelHeaderLength;
constexpr size_t kJumboMaxEncapsulatedLength = kJumboPacketLength - 200;

// A tunnel end acknowledges what it received once more than kAckDueBytes
// came, in kAckDuePackets packets or more, since it last sent on the link;
// otherwise kAckDelayMs after.
constexpr uint64_t kAckDueBytes = 6000;
constexpr uint32_t kAckDuePackets = 2;
constexpr int kAckDelayMs = 10;

void UpdateJumboPacketSize();

// Entries of an acknowledgement trailer: flow number -> highest Seq Num, and
// connection id -> connection sequence numbers received on that connection.
using FlowSequenceMap = std::unordered_map<uint16_t, uint16_t>;
using ConnectionSequenceGroups = std::map<uint8_t, std::vector<uint16_t>>;

// Bytes the non-empty groups take in a trailer (2 + 2 per entry each).
size_t GetConnectionGroupsLength(const ConnectionSequenceGroups& groups);

// (offset from the payload start, length) of one inner packet of an aggregate.
using AggregatedOffset = std::pair<size_t, size_t>;

// A tunnel packet: one buffer holding the 20-byte tunnel header followed by the
// payload. Every multi-byte header field is big-endian on the wire.
//
// Threads: a packet is used by one thread at a time and handed between
// threads by queues; only the reference count is shared (atomic). The last
// Release hands the packet back to the process-wide PacketPoolManager.
class Packet {
 public:
  // Flag bits of the tunnel header's Flags word (host-order values).
  enum Flag : uint32_t {
    COMPRESSED_PACKET = 0x00000001,
    PRIORITY_PACKET = 0x00000002,
    AGGREGATED_PACKET = 0x00000004,
    RETRANSMIT_PACKET = 0x00000008,
    REPLY_REQUESTED = 0x00000010,
    SEQUENCE_LIST_PACKET = 0x00000020,
    MESSAGE_PACKET = 0x00000040,
    REDUNDANT_PACKET = 0x00000080,
    TRANSPORT_BLOCKED = 0x00000100,
    LINK_UTILIZED = 0x00000200,
    FEEDBACK_REQUESTED = 0x00000400,
    RETRANSMIT_ENABLED = 0x00000800,
    FRAGMENT_PACKET = 0x00001000,
    LAST_FRAGMENT = 0x00002000,
    FLOW_START = 0x00004000,
    COMPRESSION_BASE = 0x00008000,
    FIXED_DELAY = 0x00010000,
    SKIP_PACKET = 0x00020000,
    NO_CONN_SEQ = 0x00080000,
  };

  // In-band message type of the feedback message and its fixed payload size.
  static constexpr uint16_t kFeedbackMessageType = 4;
  static constexpr size_t kFeedbackPayloadLength = 26;

  // Makes a packet with a zero-filled buffer of |max_length| bytes (at least
  // the header). Check IsValid(): the buffer may not have been allocated.
  explicit Packet(size_t max_length);
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  bool IsValid() const { return buffer_ != nullptr; }

  // Reference counting; the holder that brings the count to 0 gives the
  // packet back to the pools.
  int32_t AddRef();
  int32_t Release();
  int32_t RefCount() const { return ref_count_.load(std::memory_order_relaxed); }

  // Readies a pooled packet for reuse (clears the state and the first 50 bytes).
  void Reset();
  // Copies the per-packet state (not the buffer) of |other|.
  void CopyStateFrom(const Packet& other);

  // Lengths. SetLength refuses (empties the packet) when |length| does not fit.
  size_t GetLength() const { return length_; }
  void SetLength(size_t length);
  size_t GetPayloadLength() const { return payload_length_; }
  void SetPayloadLength(size_t payload_length) { SetLength(payload_length + kTunnelHeaderLength); }
  size_t GetMaxLength() const { return max_length_; }
  size_t GetMaxPayloadLength() const { return max_payload_; }
  size_t GetUsablePayloadCapacity() const;
  uint8_t* GetBuffer() { return buffer_.get(); }
  const uint8_t* GetBuffer() const { return buffer_.get(); }
  uint8_t* GetPayload() { return buffer_.get() + kTunnelHeaderLength; }
  const uint8_t* GetPayload() const { return buffer_.get() + kTunnelHeaderLength; }

  void SetStrData(const std::string& text);
  void SetRandomPayload(size_t length);

  // Tunnel header fields, converted from and to the big-endian wire order.
  uint16_t GetTimestamp() const;
  void SetTimestamp(uint16_t value);
  uint16_t GetFlow() const;
  void SetFlow(uint16_t value);
  uint16_t GetSeqNum() const;
  void SetSeqNum(uint16_t value);
  uint16_t GetConnSeqNum() const;
  void SetConnSeqNum(uint16_t value);
  uint16_t GetLastRxSeqNum() const;
  void SetLastRxSeqNum(uint16_t value);
  uint16_t GetLastRxTxTime() const;
  void SetLastRxTxTime(uint16_t value);
  uint16_t GetTunReadTime() const;
  void SetTunReadTime(uint16_t value);
  uint32_t GetFlags() const;

  bool HasFlag(uint32_t mask) const { return (GetFlags() & mask) != 0; }
  void SetFlag(uint32_t mask, bool on);
  void UpdateTrafficClass();
  bool IsCompressedOrAggregated() const { return HasFlag(COMPRESSED_PACKET | AGGREGATED_PACKET); }
  void SetRetransmitOriginConnId(uint8_t id);
  uint8_t GetRetransmitOriginConnId() const;
  uint8_t GetOriginConnId() const;
  uint8_t GetFragmentIndex() const;

  // Header checksum: the first two bytes of MD5 over header bytes 0-17.
  void UpdateChecksum();
  bool IsChecksumValid() const;

  // Per-packet state.
  void SetReceiveTime(uint16_t ms) { receive_time_ = ms; }
  uint16_t GetReceiveTime() const { return receive_time_; }
  void SetOneWayLatency(uint16_t ms) { one_way_latency_ = ms; }
  uint16_t GetOneWayLatency() const { return one_way_latency_; }
  void SetLocalPort(uint16_t port) { local_port_ = port; }
  uint16_t GetLocalPort() const { return local_port_; }
  void SetReceivedConnId(uint8_t id) { received_conn_id_ = id; }
  uint8_t GetReceivedConnId() const { return received_conn_id_; }
  void SetMtuProbe(bool on) { mtu_probe_ = on; }
  bool IsMtuProbe() const { return mtu_probe_; }
  void SetEncrypted(bool on) { encrypted_ = on; }
  bool WasEncrypted() const { return encrypted_; }
  void SetVerbose(bool on) { verbose_ = on; }
  bool IsVerbose() const { return verbose_; }
  void SetDscp(uint8_t dscp) { dscp_ = dscp; }
  uint8_t GetDscp() const { return dscp_; }
  void SetFlushedFromFlow(bool on) { flushed_from_flow_ = on; }
  bool IsFlushedFromFlow() const { return flushed_from_flow_; }
  bool IsUserActivity() const { return user_activity_; }
  bool IsPingOrDns() const { return ping_or_dns_; }
  bool IsSpeedTestTraffic() const { return speed_test_; }
  void SetFlowName(const std::string& name) { flow_name_ = name; }
  std::string GetFlowName() const { return flow_name_; }
  packetfiltering::FlowKey GetFlowFacts() const { return flow_key_; }
  void SetUserBytes(size_t bytes) { user_bytes_ = bytes; }
  size_t GetUserBytes() const { return user_bytes_; }
  size_t GetLargestInnerLength() const { return largest_inner_length_ ? largest_inner_length_ : payload_length_; }
  // When the packet entered the adapter's read queue (the queue's wrapping
  // 32-bit millisecond clock); 0 until then. Not part of the tunnel header.
  void SetQueueEntryTime(uint32_t ms) { queue_entry_time_ = ms; }
  uint32_t GetQueueEntryTime() const { return queue_entry_time_; }
  // Set by the read queue for a TCP segment that resends data its flow sent
  // before: the queue's drop law passes such a segment over.
  void SetQueuedRepair(bool on) { queued_repair_ = on; }
  bool IsQueuedRepair() const { return queued_repair_; }

  // Feedback message payload (MESSAGE_PACKET, type 4). Without MESSAGE_PACKET
  // setters write nothing and getters read 0; every setter makes the length 46.
  double GetFeedbackRate() const;
  void SetFeedbackRate(double mbps);
  uint32_t GetFeedbackRateRaw() const;
  void SetFeedbackRateRaw(uint32_t raw);
  uint32_t GetFeedbackBandwidth() const;
  void SetFeedbackBandwidth(double rate);
  uint64_t GetFeedbackSessionValue() const;
  void SetFeedbackSessionValue(uint64_t value);
  uint16_t GetFeedbackLatency() const;
  void SetFeedbackLatency(uint16_t ms);
  double GetFeedbackRatio() const;
  void SetFeedbackRatio(double ratio);
  uint8_t GetFeedbackByte40() const;
  void SetFeedbackByte40(uint8_t value);
  uint8_t GetFeedbackConnId() const;
  void SetFeedbackConnId(uint8_t id);
  uint8_t GetFeedbackEncryptionMode() const;
  void SetFeedbackEncryptionMode(uint8_t mode);
  uint8_t GetFeedbackObservedEncryptionMode() const;
  void SetFeedbackObservedEncryptionMode(uint8_t mode);
  uint8_t GetFeedbackByte43() const;
  void SetFeedbackByte43(uint8_t value);
  uint8_t GetFeedbackByte44() const;
  void SetFeedbackByte44(uint8_t value);
  uint8_t GetFeedbackBits() const;
  void SetFeedbackBits(uint8_t mask, bool on);

  void DumpHeader() const;
  void Dump() const;

  // Acknowledgement trailer (packetsequencelist.cc).
  size_t GetSequenceListLength() const;
  size_t GetLengthWithoutSequenceList() const;
  bool ValidateSequenceList();
  void ReadFlowSequenceList(FlowSequenceMap* flows) const;
  void ReadConnectionSequenceGroups(ConnectionSequenceGroups* groups) const;
  void RemoveSequenceList();
  bool WriteSequenceList(const FlowSequenceMap& flows, const ConnectionSequenceGroups& groups,
                         size_t length_limit);
  bool AddFlowSequenceList(const FlowSequenceMap& flows, size_t length_limit);
  bool AddConnectionSequenceGroup(uint8_t conn_id, const std::vector<uint16_t>& entries,
                                  size_t length_limit);
  size_t GetSequenceListSpace(size_t length_limit) const;
  size_t GetMaxSequenceEntries(size_t length_limit) const;

  // Aggregation (packetaggregation.cc).
  bool AggregatePacket(const Packet& other);
  std::vector<AggregatedOffset> GetAggregatedOffsets();
  // The same, into |offsets| (cleared first), so a caller can reuse its list.
  void GetAggregatedOffsets(std::vector<AggregatedOffset>* offsets);
  bool ExtractAggregatedPacket(Packet* new_packet, const AggregatedOffset& offset) const;

  // Inner IP packet inspection (packetinspection.cc).
  bool IsIPv6Packet() const;
  bool IsIPv4Packet() const;
  uint8_t GetIPProtocol() const;
  bool IsTcp() const { return GetIPProtocol() == 6; }
  size_t GetIPLength() const;
  bool HasConsistentIPLength() const { return GetIPLength() == payload_length_; }
  uint16_t SourcePort() const;
  uint16_t DestinationPort() const;
  bool IsDns() const { return SourcePort() == 53 || DestinationPort() == 53; }
  bool IsNotDns() const { return !IsDns(); }
  rtc::IPAddress SrcIp() const;
  rtc::IPAddress DstIp() const;
  std::string GetSrcStr() const;
  std::string GetDestStr() const;
  uint8_t GetTcpFlags() const;
  uint32_t GetTcpSeqNum() const;
  bool IsTcpAck() const;
  bool HasTcpTimestampOption() const;
  bool IsTcpFinOrRst() const;
  bool IsTcpSyn() const;
  bool IsTcpSynAck() const;
  uint8_t GetSrtRetransmitBit() const;
  uint8_t ExtractDscp() const;

  // The 64-bit flow id (same for both directions of a connection). Packets
  // read from the adapter pass false, packets from the tunnel true.
  uint64_t PopulatePacketFlowIdUInt(bool from_tunnel);
  uint64_t GetFlowId(bool from_tunnel);
  uint64_t GetCachedFlowId() const { return flow_id_; }

  void CheckVerbosePacket();
  void MarkSpeedTestTraffic(const std::string& server_address);
  void CacheInnerHeaderFields(const std::string& speed_test_server);

 private:
  friend class PacketPoolManager;
  friend class PacketPool;

  uint8_t* Header() { return buffer_.get(); }
  const uint8_t* Header() const { return buffer_.get(); }
  void SetFlags(uint32_t flags);
  bool IsPlain() const { return !HasFlag(COMPRESSED_PACKET | AGGREGATED_PACKET | MESSAGE_PACKET); }
  // Feedback access: the byte at |offset| when the packet is a message whose
  // buffer reaches that far.
  bool CanReadFeedback() const;
  bool PrepareFeedbackWrite();
  // Trailer length L as stored, or 0 with the log lines of an invalid one.
  size_t ReadTrailerLength(bool* payload_too_small) const;
  void Empty();

  std::atomic<int32_t> ref_count_{0};
  uint16_t receive_time_ = 0;
  uint16_t one_way_latency_ = 0;
  size_t length_ = kTunnelHeaderLength;
  size_t payload_length_ = 0;
  size_t user_bytes_ = 0;
  size_t largest_inner_length_ = 0;
  size_t max_length_;
  size_t max_payload_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint16_t local_port_ = 0;
  bool mtu_probe_ = false;
  bool verbose_ = false;
  bool encrypted_ = false;
  bool tcp_ack_ = false;
  bool tcp_timestamps_ = false;
  uint8_t dscp_ = 0;
  uint8_t tcp_flags_ = 0;
  bool user_activity_ = false;
  bool ping_or_dns_ = false;
  bool flushed_from_flow_ = false;
  bool speed_test_ = false;
  uint64_t flow_id_ = 0;
  packetfiltering::FlowKey flow_key_;
  std::string flow_name_;
  uint32_t tcp_seq_ = 0;
  uint8_t received_conn_id_ = 0;
  uint32_t queue_entry_time_ = 0;
  bool queued_repair_ = false;
  // Made by a pool: only such packets go back to one (heap packets are freed).
  bool pooled_ = false;
};

// 16-bit serial order: true when |a| comes after |b|.
inline bool IsSeqNewer(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(a - b) < static_cast<uint16_t>(b - a);
}
// Orders packets by Seq Num: true when |x| comes before |y|.
inline bool ComparePacketSeq(const Packet* x, const Packet* y) {
  return IsSeqNewer(y->GetSeqNum(), x->GetSeqNum());
}

// A counted reference to a packet: takes a reference on construction and
// gives it back on destruction.
class PacketRef {
 public:
  PacketRef() = default;
  explicit PacketRef(Packet* packet) : packet_(packet) {
    if (packet_) packet_->AddRef();
  }
  PacketRef(const PacketRef& other) : PacketRef(other.packet_) {}
  PacketRef(PacketRef&& other) noexcept : packet_(std::exchange(other.packet_, nullptr)) {}
  PacketRef& operator=(PacketRef other) noexcept {
    std::swap(packet_, other.packet_);
    return *this;
  }
  ~PacketRef() { reset(); }

  void reset() {
    if (Packet* p = std::exchange(packet_, nullptr)) p->Release();
  }
  Packet* get() const { return packet_; }
  Packet* operator->() const { return packet_; }
  Packet& operator*() const { return *packet_; }
  explicit operator bool() const { return packet_ != nullptr; }
  bool operator==(const PacketRef& other) const { return packet_ == other.packet_; }

 private:
  Packet* packet_ = nullptr;
};

// A batch of packets in order (the adapter's read batches, the receive list).
using PacketQueue = std::deque<PacketRef>;

}  // namespace kelvaron

#endif  // BASE_PACKET_H_

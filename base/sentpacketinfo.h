#ifndef BASE_SENTPACKETINFO_H_
#define BASE_SENTPACKETINFO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/packet.h"

namespace kelvaron {

// What the sent queue hands back for each removed sent packet.
struct SentPacketSummary {
  uint16_t flow = 0;
  uint16_t seq_num = 0;
  uint16_t conn_seq_num = 0;
  uint16_t timestamp = 0;
  uint32_t length = 0;
  uint16_t local_port = 0;
  uint8_t conn_id = 0;
  uint8_t origin_conn_id = 0;
  bool redundant = false;
  bool retransmit = false;
  uint8_t send_mark = 0;
};

class SentPacketInfoPool;

// The record kept for one sent data packet until it is acknowledged or given
// up, shared by the sent queue's indexes through its own 16-bit count.
//
// Threads: main thread only (not thread-safe), like the transport channel and
// the sent queue that use it.
class SentPacketInfo {
 public:
  // A record filled from |packet|, taken from the process-wide slabs, with
  // reference count 0 (the creator takes the first reference); with |hold|
  // it keeps a reference to the packet. nullptr when no memory is left.
  static SentPacketInfo* Create(Packet* packet, uint8_t conn_id, bool hold);

  uint16_t AddRef() { return ++ref_count_; }
  // At 0 the held packet is released and the record goes back to its slab.
  uint16_t Release();
  uint16_t RefCount() const { return ref_count_; }

  bool HasFlag(uint32_t mask) const { return (flags_ & mask) != 0; }
  SentPacketSummary GetSummary() const;

  uint16_t conn_seq_num() const { return conn_seq_num_; }
  uint64_t length() const { return length_; }
  uint64_t length_without_trailer() const { return length_without_trailer_; }
  uint16_t timestamp() const { return timestamp_; }
  bool verbose() const { return verbose_; }
  uint32_t flags() const { return flags_; }
  uint16_t seq_num() const { return seq_num_; }
  uint16_t flow() const { return flow_; }
  uint16_t local_port() const { return local_port_; }
  bool tcp_ack() const { return tcp_ack_; }
  bool tcp_close() const { return tcp_close_; }
  uint8_t send_mark() const { return send_mark_; }
  void set_send_mark(uint8_t mark) { send_mark_ = mark; }
  uint8_t conn_id() const { return conn_id_; }
  uint8_t origin_conn_id() const { return origin_conn_id_; }
  uint8_t fragment_index() const { return fragment_index_; }
  Packet* held_packet() const { return held_packet_.get(); }

 private:
  friend class SentPacketInfoPool;
  SentPacketInfo() = default;
  void Fill(Packet* packet, uint8_t conn_id, bool hold);

  uint16_t conn_seq_num_ = 0;
  uint64_t length_ = 0;
  uint64_t length_without_trailer_ = 0;
  uint16_t timestamp_ = 0;
  bool verbose_ = false;
  uint32_t flags_ = 0;
  uint16_t seq_num_ = 0;
  uint16_t flow_ = 0;
  uint16_t local_port_ = 0;
  bool tcp_ack_ = false;
  bool tcp_close_ = false;
  uint8_t send_mark_ = 0;
  uint8_t conn_id_ = 0;
  uint8_t origin_conn_id_ = 0;
  uint8_t fragment_index_ = 0;
  PacketRef held_packet_;
  uint16_t ref_count_ = 0;
  // The slab the record lives in, so that freeing needs no search.
  void* slab_ = nullptr;
};

// Slabs of records that are reused and never given back while the process
// runs: the pool's size is the high-water mark of records in use, in steps
// of 128, and a record costs no heap allocation once its slab exists.
//
// Threads: main thread only.
class SentPacketInfoPool {
 public:
  static constexpr size_t kSlabRecords = 128;

  static SentPacketInfoPool& Instance();

  SentPacketInfoPool() = default;
  SentPacketInfoPool(const SentPacketInfoPool&) = delete;
  SentPacketInfoPool& operator=(const SentPacketInfoPool&) = delete;

  // A free record from the first slab (in list order) that has one; a new
  // slab is added at the end when none has. nullptr without memory.
  SentPacketInfo* Allocate();
  void Free(SentPacketInfo* record);
  size_t SlabCount() const { return slabs_.size(); }
  size_t FreeCount() const;

  class Slab {
   public:
    explicit Slab(size_t records);
    // The first free record from the cursor on (wrapping), or nullptr.
    SentPacketInfo* Allocate();
    void Free(SentPacketInfo* record);
    size_t free_count() const { return free_count_; }
    size_t IndexOf(const SentPacketInfo* record) const { return static_cast<size_t>(record - records_.get()); }
    bool IsValid() const { return bitmap_ && records_; }

   private:
    size_t count_;
    size_t free_count_;
    size_t cursor_ = 0;
    // Bit i set: record i in use, least significant bit first.
    std::unique_ptr<uint8_t[]> bitmap_;
    std::unique_ptr<SentPacketInfo[]> records_;
  };

 private:
  std::vector<std::unique_ptr<Slab>> slabs_;
};

}  // namespace kelvaron

#endif  // BASE_SENTPACKETINFO_H_

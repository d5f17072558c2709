#ifndef NET_BASE_PACKETFRAGMENTER_H_
#define NET_BASE_PACKETFRAGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/packet.h"

namespace kelvaron {

// Splits a tunnel packet that is too long for its connection into up to 255
// fragment packets, and joins received fragments back into whole packets.
//
// A fragment is a tunnel packet: a copy of the whole packet's header with
// FRAGMENT_PACKET set (and LAST_FRAGMENT on the last one), then a one-byte
// index, then the next part of the whole payload. Fragments of one packet are
// collected in a set named by the header's Flow and Seq Num. An in-band
// message names its type in Seq Num, so two messages of one type can be in
// flight at once: their fragments carry a tag of the message's body in the
// header's Tun Read Time (unused on messages), which names their set too.
//
// Thread: the channel's network thread; no locking. Fragments are shared with
// other holders through their reference counts.
class PacketFragmenter {
 public:
  // Header, index byte, and at least one data byte.
  static constexpr size_t kFragmentOverhead = kTunnelHeaderLength + 1;
  static constexpr size_t kMaxFragments = 255;
  // A set that received nothing for longer than this is given up.
  static constexpr int64_t kSetTimeoutMs = 3000;

  PacketFragmenter() = default;
  ~PacketFragmenter();
  PacketFragmenter(const PacketFragmenter&) = delete;
  PacketFragmenter& operator=(const PacketFragmenter&) = delete;

  // Appends the fragments of |whole|, each at most |max_length| bytes long,
  // to |out|. |whole| is left untouched. Produces nothing when the packet
  // would need more than 255 fragments, when the pools give no packet, or
  // when |max_length| leaves no room for data.
  void MakeFragments(const Packet& whole, std::vector<PacketRef>* out, size_t max_length);

  // Stores a received fragment; true when its set is complete: the last
  // fragment arrived and every index up to it is held.
  bool AddFragment(Packet* fragment);

  // Takes the set of (|flow|, |seq|) out and joins it into |out|, an empty
  // packet able to hold the whole payload. The set is gone afterwards; |out|
  // has length 0 when the data did not fit.
  void AssembleInto(uint16_t flow, uint16_t seq, Packet* out);
  // The same for the set that |fragment| (just added) belongs to.
  void AssembleInto(const Packet& fragment, Packet* out);
  // Moves the set's fragments into |out| (emptied first), in index order, and
  // erases the set. Of a set whose last fragment arrived, only the indexes up
  // to the last one are taken.
  void TakeFragments(uint16_t flow, uint16_t seq, std::vector<PacketRef>* out);
  void TakeFragments(const Packet& fragment, std::vector<PacketRef>* out);
  // Joins |fragments| in list order into |out|.
  void Assemble(const std::vector<PacketRef>& fragments, Packet* out);

  // Gives up sets that received nothing for more than 3000 ms.
  void ExpireSets();
  // Gives up the oldest sets, one at a time, while the packet pools are low.
  void DropOldestWhilePoolsLow();
  bool DropOldestSet();
  void DropSet(uint64_t key);

  void LogStats() const;
  // Drops every set; the counters stay.
  void Clear();

  static uint64_t MakeKey(uint16_t flow, uint16_t seq, uint16_t message_tag = 0) {
    return (static_cast<uint64_t>(seq) << 32) | (static_cast<uint64_t>(flow) << 16) | message_tag;
  }
  // The key of the set a received fragment belongs to.
  static uint64_t KeyOf(const Packet& fragment);
  // What names an in-band message's fragments besides its type: a 16-bit
  // digest of the body (acknowledgements left out), so that copies of one
  // message still join and two messages almost never do.
  static uint16_t MessageTag(const Packet& whole);

  uint64_t packets_fragmented() const { return packets_fragmented_; }
  uint64_t packets_assembled() const { return packets_assembled_; }
  uint64_t fragments_sent() const { return fragments_sent_; }
  uint64_t fragments_received() const { return fragments_received_; }
  uint64_t packets_dropped() const { return packets_dropped_; }
  uint64_t fragments_dropped() const { return fragments_dropped_; }
  size_t set_count() const { return sets_.size(); }
  size_t held_fragment_count() const;

 private:
  struct FragmentSet {
    bool last_seen = false;
    // Monotonic milliseconds of the newest stored fragment: a wider clock
    // than the 16-bit receive stamp, so stalls longer than 65.5 s still
    // count as stale.
    int64_t last_arrival_ms = 0;
    uint64_t expected = 0;
    std::map<uint8_t, PacketRef> fragments;
  };

  bool IsComplete(const FragmentSet& set) const;

  void TakeSet(uint64_t key, std::vector<PacketRef>* out);

  // Ordered by Seq Num, then Flow (then message tag).
  std::map<uint64_t, FragmentSet> sets_;
  uint64_t packets_fragmented_ = 0;
  uint64_t packets_assembled_ = 0;
  uint64_t fragments_sent_ = 0;
  uint64_t fragments_received_ = 0;
  uint64_t packets_dropped_ = 0;
  uint64_t fragments_dropped_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_PACKETFRAGMENTER_H_

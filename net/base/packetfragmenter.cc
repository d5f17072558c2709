/*
 * Cuts long tunnel packets into indexed fragments on the sending side, and collects received
 * fragments in sets until a whole packet can be joined. MakeFragments writes straight to the
 * caller's list and keeps nothing but counters. AddFragment files a fragment under its key and
 * reports when that set is complete; the caller then uses AssembleInto or TakeFragments, which
 * both go through TakeSet and remove the set. A set nobody takes stays in sets_, holding its
 * packets, until it is expired, shed, dropped or cleared. AddFragment does not run ExpireSets, so
 * the owner has to call it.
 */
#include "net/base/packetfragmenter.h"

#include <algorithm>
#include <cstring>

#include "base/packetpoolmanager.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

constexpr size_t kIndexOffset = 0;
constexpr size_t kDataOffset = 1;

}  // namespace

PacketFragmenter::~PacketFragmenter() { Clear(); }

void PacketFragmenter::MakeFragments(const Packet& whole, std::vector<PacketRef>* out,
                                     size_t max_length) {
  // At exactly the overhead the data size below would be 0 and the division undefined; a smaller
  // limit would wrap the unsigned subtraction.
  if (max_length <= kFragmentOverhead) {
    RTC_LOG(LS_ERROR) << "Fragment length limit " << max_length << " leaves no room for data";
    return;
  }
  const size_t payload = whole.GetPayloadLength();
  const size_t data_per_fragment = max_length - kFragmentOverhead;
  // Rounds up: with 100 data bytes per fragment, 100 payload bytes give 199 / 100 = 1 and 101 give
  // 200 / 100 = 2. An empty payload gives 0, so the loop below makes nothing.
  const size_t count = (payload + data_per_fragment - 1) / data_per_fragment;
  if (count > kMaxFragments) {
    RTC_LOG(LS_INFO) << "Not able to make " << count << " fragments";
    return;
  }

  // |out| may already hold packets of the caller; this mark keeps them out of the rollback and out
  // of the count of fragments sent.
  const size_t first = out->size();
  const uint16_t tag = whole.HasFlag(Packet::MESSAGE_PACKET) ? MessageTag(whole) : 0;
  const uint8_t* data = whole.GetPayload();
  size_t offset = 0;
  for (size_t index = 0; offset < payload; ++index) {
    Packet* fragment = PacketPoolManager::Instance().GetPacket(max_length);
    if (!fragment) {
      RTC_LOG(LS_ERROR) << "Not able to get a packet object to make fragments";
      out->erase(out->begin() + first, out->end());  // releases what was made
      return;
    }
    PacketRef ref(fragment);
    // The header copy comes first, since the flags and the tag set below are header fields and
    // would be overwritten by it.
    std::memcpy(fragment->GetBuffer(), whole.GetBuffer(), kTunnelHeaderLength);
    fragment->SetFlag(Packet::FRAGMENT_PACKET, true);
    size_t taken = std::min(payload - offset, data_per_fragment);
    if (offset + taken == payload) fragment->SetFlag(Packet::LAST_FRAGMENT, true);
    uint8_t* fragment_payload = fragment->GetPayload();
    fragment_payload[kIndexOffset] = static_cast<uint8_t>(index);
    std::memcpy(fragment_payload + kDataOffset, data + offset, taken);
    fragment->SetPayloadLength(taken + kDataOffset);
    // The payload is no IP packet any more: carry the whole packet's class,
    // and count its user bytes once.
    if (whole.HasFlag(Packet::MESSAGE_PACKET)) fragment->SetTunReadTime(tag);
    fragment->SetDscp(whole.GetDscp());
    if (index == 0) fragment->SetUserBytes(whole.GetUserBytes());
    out->push_back(std::move(ref));
    offset += taken;
  }
  if (out->size() > first) {
    ++packets_fragmented_;
    fragments_sent_ += out->size() - first;
  }
}

bool PacketFragmenter::AddFragment(Packet* fragment) {
  // Shedding comes before the set is looked up, because it may erase sets, even the one this
  // fragment belongs to; a reference taken earlier could dangle.
  DropOldestWhilePoolsLow();
  if (!fragment->HasFlag(Packet::FRAGMENT_PACKET)) {
    RTC_LOG(LS_ERROR) << "Got a fragment without fragment flag, length = " << fragment->GetLength();
    return false;
  }
  FragmentSet& set = sets_[KeyOf(*fragment)];
  // A fragment with no payload has no index byte to read and is filed as index 0.
  const uint8_t index = fragment->GetPayloadLength() ? fragment->GetPayload()[kIndexOffset] : 0;
  set.last_arrival_ms = rtc::TimeMillis();
  // A repeated fragment replaces the held copy: the later one wins.
  set.fragments[index] = PacketRef(fragment);
  ++fragments_received_;
  if (fragment->HasFlag(Packet::LAST_FRAGMENT)) {
    set.last_seen = true;
    // Widened before adding: a received index of 255 gives 256, which a byte could not hold.
    set.expected = uint64_t{index} + 1;
  } else if (!set.last_seen) {
    return false;
  }
  return IsComplete(set);
}

// Complete means every index from 0 to the last is held. Counting distinct
// indexes is not enough: a stray index above the last one (another packet
// that shares the key, or a corrupt fragment) would let a set with a gap
// pass as complete and be joined with data missing.
bool PacketFragmenter::IsComplete(const FragmentSet& set) const {
  if (!set.last_seen || set.fragments.size() < set.expected) return false;
  // Held indexes 0, 2 and 5 with 3 expected pass the size test and find index 2 here, but its
  // position gives 1 + 1 = 2, not 3, so the set stays incomplete.
  auto end = set.fragments.lower_bound(static_cast<uint8_t>(set.expected - 1));
  if (end == set.fragments.end() || end->first != set.expected - 1) return false;
  // Keys are distinct and ordered: expected keys up to index expected - 1
  // are exactly 0 .. expected - 1.
  return static_cast<uint64_t>(std::distance(set.fragments.begin(), end)) + 1 == set.expected;
}

void PacketFragmenter::AssembleInto(uint16_t flow, uint16_t seq, Packet* out) {
  std::vector<PacketRef> fragments;
  TakeFragments(flow, seq, &fragments);
  if (!fragments.empty()) Assemble(fragments, out);
}

void PacketFragmenter::AssembleInto(const Packet& fragment, Packet* out) {
  std::vector<PacketRef> fragments;
  TakeFragments(fragment, &fragments);
  if (!fragments.empty()) Assemble(fragments, out);
}

// Looks only under tag 0, so a message's set is normally reached through the overload that takes a
// fragment, which carries the tag.
void PacketFragmenter::TakeFragments(uint16_t flow, uint16_t seq, std::vector<PacketRef>* out) {
  TakeSet(MakeKey(flow, seq), out);
}

void PacketFragmenter::TakeFragments(const Packet& fragment, std::vector<PacketRef>* out) {
  TakeSet(KeyOf(fragment), out);
}

uint64_t PacketFragmenter::KeyOf(const Packet& fragment) {
  const uint16_t tag = fragment.HasFlag(Packet::MESSAGE_PACKET) ? fragment.GetTunReadTime() : 0;
  return MakeKey(fragment.GetFlow(), fragment.GetSeqNum(), tag);
}

uint16_t PacketFragmenter::MessageTag(const Packet& whole) {
  // FNV-1a over the body, folded to 16 bits; the acknowledgement trailer
  // differs from copy to copy and is left out.
  size_t length = whole.GetPayloadLength();
  // The clamp keeps a list length larger than the payload from wrapping |length|.
  if (whole.HasFlag(Packet::SEQUENCE_LIST_PACKET)) length -= std::min(length, whole.GetSequenceListLength());
  uint32_t hash = 2166136261u;
  const uint8_t* body = whole.GetPayload();
  for (size_t i = 0; i < length; ++i) hash = (hash ^ body[i]) * 16777619u;
  return static_cast<uint16_t>(hash ^ (hash >> 16));
}

void PacketFragmenter::TakeSet(uint64_t key, std::vector<PacketRef>* out) {
  out->clear();
  auto it = sets_.find(key);
  if (it == sets_.end()) return;
  FragmentSet& set = it->second;
  for (auto& [index, fragment] : set.fragments) {
    // Before the last fragment is seen |expected| is still 0 and says nothing, so all held
    // fragments are taken then. Strays above the last index are released by the erase below.
    if (set.last_seen && index >= set.expected) break;
    out->push_back(std::move(fragment));
  }
  sets_.erase(it);
}

void PacketFragmenter::Assemble(const std::vector<PacketRef>& fragments, Packet* out) {
  if (!out || fragments.empty()) return;
  std::memcpy(out->GetBuffer(), fragments.front()->GetBuffer(), kTunnelHeaderLength);
  out->SetFlag(Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT, false);
  out->SetPayloadLength(0);
  size_t total = 0;
  for (const PacketRef& fragment : fragments) {
    size_t length = fragment->GetPayloadLength();
    // Only an index byte, or nothing: there is no data to add, and the subtraction below must not
    // wrap.
    if (length <= kDataOffset) continue;
    size_t data = length - kDataOffset;
    if (total + data > out->GetMaxPayloadLength()) {
      RTC_LOG(LS_ERROR) << "Fragment total length " << total + data
                        << " exceeded target max length of " << out->GetMaxLength();
      out->SetLength(0);
      return;
    }
    std::memcpy(out->GetPayload() + total, fragment->GetPayload() + kDataOffset, data);
    total += data;
    out->SetPayloadLength(total);
  }
  ++packets_assembled_;
}

void PacketFragmenter::ExpireSets() {
  const int64_t now = rtc::TimeMillis();
  // Keys are gathered first because DropSet erases from sets_, which would invalidate the iterator
  // of a loop over it.
  std::vector<uint64_t> stale;
  for (const auto& [key, set] : sets_) {
    if (!set.fragments.empty() && now - set.last_arrival_ms > kSetTimeoutMs) stale.push_back(key);
  }
  for (uint64_t key : stale) DropSet(key);
}

void PacketFragmenter::DropOldestWhilePoolsLow() {
  // Also stops when DropOldestSet finds nothing to drop, as pools can stay low because of packets
  // held elsewhere.
  while (!sets_.empty() && PacketPoolManager::Instance().IsAnyPoolLow() && DropOldestSet()) {
  }
}

bool PacketFragmenter::DropOldestSet() {
  const int64_t now = rtc::TimeMillis();
  int64_t oldest_age = 0;
  auto oldest = sets_.end();
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    if (it->second.fragments.empty()) continue;
    int64_t age = now - it->second.last_arrival_ms;
    // The comparison starts from 0 and is strict, so a set that got a fragment in this same
    // millisecond is not picked; of equal ages the lowest key wins.
    if (age > oldest_age) {
      oldest_age = age;
      oldest = it;
    }
  }
  if (oldest == sets_.end()) return false;
  DropSet(oldest->first);
  return true;
}

void PacketFragmenter::DropSet(uint64_t key) {
  auto it = sets_.find(key);
  if (it == sets_.end()) return;
  ++packets_dropped_;
  fragments_dropped_ += it->second.fragments.size();
  sets_.erase(it);
}

size_t PacketFragmenter::held_fragment_count() const {
  size_t held = 0;
  for (const auto& [key, set] : sets_) held += set.fragments.size();
  return held;
}

void PacketFragmenter::LogStats() const {
  RTC_LOG(LS_INFO) << "Fragmented: " << packets_fragmented_ << ", Assembled: " << packets_assembled_;
  RTC_LOG(LS_INFO) << "Fragments Sent: " << fragments_sent_ << ", Recv: " << fragments_received_;
  RTC_LOG(LS_INFO) << "Dropped Packets: " << packets_dropped_ << ", Fragments: " << fragments_dropped_;
  RTC_LOG(LS_INFO) << "Current Fragments: " << held_fragment_count() << ", Packets: " << sets_.size();
}

void PacketFragmenter::Clear() { sets_.clear(); }

}  // namespace kelvaron

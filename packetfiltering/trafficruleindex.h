#ifndef PACKETFILTERING_TRAFFICRULEINDEX_H_
#define PACKETFILTERING_TRAFFICRULEINDEX_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packetfiltering/trafficrule.h"

namespace kelvaron::packetfiltering {

// Narrows the rules a packet has to be tried against. Every rule is filed
// under the keys a matching packet must carry: the protocol and port of its
// port entries, the network of its subnets (one table per prefix length),
// the domains of its domain entries and its DSCP values. An OR rule is filed
// under the keys of all its conditions (any of them can make it match), an
// AND rule under those of its most selective condition only (that one has to
// match). A rule that cannot be filed, such as an OR rule with a domain no
// key can stand for (one holding a NUL or non-ASCII byte, where the name
// comparison's own rules apply), is tried for every packet.
//
// The candidates are only a superset of the matching rules: each one must
// still be tried in full, and rules outside it never match.
//
// A port range is listed in every segment it covers, so many wide ranges
// of one protocol that overlap cost memory as ranges times segments; rule
// sets as people write them hold a few.
//
// Threads: the owner's (see TrafficRuleFilter); the candidate walk is const
// and keeps its scratch on the stack (up to 4096 rules; beyond, in a buffer
// of the calling thread's own).
class TrafficRuleIndex {
 public:
  void Build(const std::vector<TrafficRule>& rules);

  // Calls |visit|(rule index) once for every candidate rule of |facts|, from
  // the lowest index up, so that rules keep their order; stops when |visit|
  // returns false.
  template <typename F>
  void ForEachCandidate(const TrafficMatchFacts& facts, F&& visit) const;

 private:
  // A run of rule indexes in |ids_|.
  struct IdList {
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  // The ports of one protocol cut into segments at every range's edges;
  // segment i covers starts[i] up to the next start.
  struct PortTable {
    std::vector<uint32_t> starts;
    std::vector<IdList> segments;
  };
  struct V4Table {
    uint32_t mask = 0;
    std::vector<uint32_t> networks;  // sorted
    std::vector<IdList> lists;
  };
  struct V6Table {
    int prefixLength = 0;
    std::vector<std::array<uint8_t, 16>> networks;  // sorted, host bits cleared
    std::vector<IdList> lists;
  };
  // Domains by a hash of their lower-case text read from the end, so that
  // one backward pass over a host name yields the hash of each of its
  // suffixes in turn; an open-addressed table of entry positions + 1.
  struct DomainEntry {
    uint64_t hash = 0;
    std::string domain;  // lower case
    IdList rules;
  };
  // Rules beyond this many take a heap scratch of their own thread's.
  static constexpr size_t kStackWords = 64;

  class Builder;

  // Sets the bit of every candidate of |facts| in |bits|.
  void Collect(const TrafficMatchFacts& facts, uint64_t* bits) const;
  void CollectDomains(std::string_view name, uint64_t* bits) const;
  // Lists are in rule order, so a run of ids in one word is gathered in a
  // register and stored once, rather than each id waiting on the last store.
  void Mark(IdList list, uint64_t* bits) const {
    for (uint32_t i = list.begin; i < list.end;) {
      const uint32_t word = ids_[i] >> 6;
      uint64_t add = 0;
      for (; i < list.end && ids_[i] >> 6 == word; ++i) add |= uint64_t{1} << (ids_[i] & 63);
      bits[word] |= add;
    }
  }
  static uint64_t* HeapScratch(size_t words);

  size_t ruleCount_ = 0;
  std::vector<uint32_t> ids_;
  IdList always_;
  std::array<int16_t, 256> protocolTable_{};  // -1: no port entry of that protocol
  std::vector<PortTable> portTables_;
  std::vector<V4Table> v4Tables_;
  std::vector<V6Table> v6Tables_;
  std::vector<DomainEntry> domains_;
  std::vector<uint32_t> domainSlots_;  // size a power of two, or empty
  std::array<IdList, 64> dscp_{};
};

template <typename F>
void TrafficRuleIndex::ForEachCandidate(const TrafficMatchFacts& facts, F&& visit) const {
  if (ruleCount_ == 0) return;
  const size_t words = (ruleCount_ + 63) / 64;
  uint64_t stack[kStackWords];
  uint64_t* bits = words <= kStackWords ? stack : HeapScratch(words);
  for (size_t w = 0; w < words; ++w) bits[w] = 0;
  Collect(facts, bits);
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      if (!visit(w * 64 + static_cast<size_t>(std::countr_zero(word)))) return;
    }
  }
}

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULEINDEX_H_

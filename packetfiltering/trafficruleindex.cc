#include "packetfiltering/trafficruleindex.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "packetfiltering/addressbytes.h"

namespace kelvaron::packetfiltering {

namespace {

constexpr uint32_t kPortCount = 65536;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a over the lower-case bytes, taken from the last byte back.
constexpr uint64_t kHashStart = 0xcbf29ce484222325ull;
uint64_t HashBack(uint64_t hash, char c) { return (hash ^ static_cast<unsigned char>(LowerAscii(c))) * 0x100000001b3ull; }

uint64_t HashFromEnd(std::string_view text) {
  uint64_t hash = kHashStart;
  for (size_t i = text.size(); i > 0; --i) hash = HashBack(hash, text[i - 1]);
  return hash;
}

// |lower| is in lower case already.
bool EqualsIgnoringCase(std::string_view lower, std::string_view text) {
  if (lower.size() != text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

// A domain the lookup can stand for: the name comparison ignores case by
// the C library's rules and stops at a NUL byte, which only plain
// printable ASCII without NUL is sure to agree with.
bool IsIndexableDomain(std::string_view domain) {
  for (char c : domain) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

uint32_t V4Mask(int prefixLength) { return prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength); }

void MaskV6(const uint8_t* address, int prefixLength, uint8_t* out) {
  for (int i = 0; i < 16; ++i) {
    const int bits = std::clamp(prefixLength - i * 8, 0, 8);
    out[i] = static_cast<uint8_t>(address[i] & (0xFF00 >> bits));
  }
}

// How narrowly a condition picks packets, for choosing the one an AND rule
// is filed under; 0: it cannot be filed.
int Selectivity(const TrafficCondition& condition) {
  switch (condition.conditionType()) {
    case TrafficCondition::kIps:
      for (const IpSubnet& subnet : condition.ips()) {
        if (subnet.prefixLength() == 0) return 1;
      }
      return 5;
    case TrafficCondition::kDomains:
      for (const std::string& domain : condition.domains()) {
        if (!IsIndexableDomain(domain)) return 0;
      }
      return 4;
    case TrafficCondition::kPorts:
      for (const PortRange& range : condition.ports()) {
        if (range.port == 0 && range.end == 0) return 1;
      }
      return 3;
    case TrafficCondition::kDscp:
      return 2;
    default:
      // Never matches: filing the rule nowhere is right for AND.
      return 6;
  }
}

}  // namespace

// Collects each key's rules while the rules are read, then lays them out
// flat.
class TrafficRuleIndex::Builder {
 public:
  explicit Builder(TrafficRuleIndex* index) : index_(index) {}

  // False when |condition| has an entry no key can stand for.
  bool CanFile(const TrafficCondition& condition) const { return Selectivity(condition) != 0; }

  void File(const TrafficCondition& condition, uint32_t rule) {
    switch (condition.conditionType()) {
      case TrafficCondition::kPorts:
        for (const PortRange& range : condition.ports()) {
          uint32_t first = range.port;
          uint32_t last = range.end == 0 ? range.port : range.end;
          if (range.port == 0 && range.end == 0) last = kPortCount - 1;
          if (last < first) continue;  // admits nothing
          ports_[range.protocol].push_back({first, last, rule});
        }
        break;
      case TrafficCondition::kIps:
        for (const IpSubnet& subnet : condition.ips()) {
          const int length = subnet.prefixLength();
          if (subnet.address().family() == AF_INET) {
            const uint32_t network = subnet.address().v4AddressAsHostOrderInteger() & V4Mask(length);
            v4_[length][network].push_back(rule);
          } else {
            std::array<uint8_t, 16> bytes{};
            IPAddressToBytes(subnet.address(), bytes.data());
            std::array<uint8_t, 16> network{};
            MaskV6(bytes.data(), length, network.data());
            v6_[length][network].push_back(rule);
          }
        }
        break;
      case TrafficCondition::kDomains:
        for (const std::string& domain : condition.domains()) {
          if (domain.empty()) continue;  // matches no name
          std::string key(domain);
          for (char& c : key) c = LowerAscii(c);
          domains_[key].push_back(rule);
        }
        break;
      case TrafficCondition::kDscp:
        for (uint8_t value : condition.dscp()) {
          if (value < 64) dscp_[value].push_back(rule);
        }
        break;
      default:
        break;
    }
  }

  void Always(uint32_t rule) { always_.push_back(rule); }

  void Finish() {
    TrafficRuleIndex& index = *index_;
    index.always_ = Append(always_);
    index.protocolTable_.fill(-1);
    for (auto& [protocol, ranges] : ports_) {
      index.protocolTable_[protocol] = static_cast<int16_t>(index.portTables_.size());
      index.portTables_.push_back(PortSegments(ranges));
    }
    for (auto& [length, networks] : v4_) {
      V4Table table;
      table.mask = V4Mask(length);
      for (auto& [network, rules] : networks) {
        table.networks.push_back(network);
        table.lists.push_back(Append(rules));
      }
      index.v4Tables_.push_back(std::move(table));
    }
    for (auto& [length, networks] : v6_) {
      V6Table table;
      table.prefixLength = length;
      for (auto& [network, rules] : networks) {
        table.networks.push_back(network);
        table.lists.push_back(Append(rules));
      }
      index.v6Tables_.push_back(std::move(table));
    }
    for (auto& [domain, rules] : domains_) index.domains_.push_back({HashFromEnd(domain), domain, Append(rules)});
    if (!index.domains_.empty()) {
      // At most half full, so that a miss, the common case, ends soon.
      size_t slots = 4;
      while (slots < 2 * index.domains_.size()) slots *= 2;
      index.domainSlots_.assign(slots, 0);
      for (size_t i = 0; i < index.domains_.size(); ++i) {
        size_t slot = index.domains_[i].hash & (slots - 1);
        while (index.domainSlots_[slot] != 0) slot = (slot + 1) & (slots - 1);
        index.domainSlots_[slot] = static_cast<uint32_t>(i + 1);
      }
    }
    for (size_t value = 0; value < dscp_.size(); ++value) index.dscp_[value] = Append(dscp_[value]);
  }

 private:
  struct Range {
    uint32_t first;
    uint32_t last;
    uint32_t rule;
  };

  IdList Append(const std::vector<uint32_t>& rules) {
    IdList list;
    list.begin = static_cast<uint32_t>(index_->ids_.size());
    index_->ids_.insert(index_->ids_.end(), rules.begin(), rules.end());
    list.end = static_cast<uint32_t>(index_->ids_.size());
    return list;
  }

  PortTable PortSegments(const std::vector<Range>& ranges) {
    PortTable table;
    table.starts.push_back(0);
    for (const Range& range : ranges) {
      table.starts.push_back(range.first);
      if (range.last + 1 < kPortCount) table.starts.push_back(range.last + 1);
    }
    std::sort(table.starts.begin(), table.starts.end());
    table.starts.erase(std::unique(table.starts.begin(), table.starts.end()), table.starts.end());
    std::vector<std::vector<uint32_t>> segments(table.starts.size());
    for (const Range& range : ranges) {
      const size_t from = std::lower_bound(table.starts.begin(), table.starts.end(), range.first) - table.starts.begin();
      const size_t to = std::upper_bound(table.starts.begin(), table.starts.end(), range.last) - table.starts.begin();
      for (size_t i = from; i < to; ++i) segments[i].push_back(range.rule);
    }
    for (const std::vector<uint32_t>& rules : segments) table.segments.push_back(Append(rules));
    return table;
  }

  TrafficRuleIndex* index_;
  std::vector<uint32_t> always_;
  std::map<uint8_t, std::vector<Range>> ports_;
  std::map<int, std::map<uint32_t, std::vector<uint32_t>>> v4_;
  std::map<int, std::map<std::array<uint8_t, 16>, std::vector<uint32_t>>> v6_;
  std::map<std::string, std::vector<uint32_t>> domains_;
  std::array<std::vector<uint32_t>, 64> dscp_;
};

void TrafficRuleIndex::Build(const std::vector<TrafficRule>& rules) {
  ruleCount_ = rules.size();
  ids_.clear();
  portTables_.clear();
  v4Tables_.clear();
  v6Tables_.clear();
  domains_.clear();
  domainSlots_.clear();
  Builder builder(this);
  for (size_t i = 0; i < rules.size(); ++i) {
    const TrafficRule& rule = rules[i];
    const uint32_t id = static_cast<uint32_t>(i);
    if (rule.logic == TrafficRule::kAnd) {
      // With no condition at all an AND rule matches everything.
      const TrafficCondition* best = nullptr;
      for (const TrafficCondition& condition : rule.conditions) {
        if (best == nullptr || Selectivity(condition) > Selectivity(*best)) best = &condition;
      }
      if (best == nullptr || !builder.CanFile(*best)) {
        builder.Always(id);
      } else {
        builder.File(*best, id);
      }
      continue;
    }
    const bool fileable = std::all_of(rule.conditions.begin(), rule.conditions.end(),
                                      [&](const TrafficCondition& condition) { return builder.CanFile(condition); });
    if (!fileable) {
      builder.Always(id);
      continue;
    }
    for (const TrafficCondition& condition : rule.conditions) builder.File(condition, id);
  }
  builder.Finish();
}

void TrafficRuleIndex::Collect(const TrafficMatchFacts& facts, uint64_t* bits) const {
  Mark(always_, bits);
  const int16_t protocol = protocolTable_[facts.protocol];
  if (protocol >= 0) {
    const PortTable& table = portTables_[protocol];
    const size_t segment =
        std::upper_bound(table.starts.begin(), table.starts.end(), uint32_t{facts.port}) - table.starts.begin() - 1;
    Mark(table.segments[segment], bits);
  }
  if (facts.ipVersion == 4) {
    for (const V4Table& table : v4Tables_) {
      const uint32_t network = facts.v4Address & table.mask;
      auto it = std::lower_bound(table.networks.begin(), table.networks.end(), network);
      if (it != table.networks.end() && *it == network) Mark(table.lists[it - table.networks.begin()], bits);
    }
  } else if (facts.ipVersion == 6 && facts.v6Address != nullptr) {
    std::array<uint8_t, 16> network;
    for (const V6Table& table : v6Tables_) {
      MaskV6(facts.v6Address, table.prefixLength, network.data());
      auto it = std::lower_bound(table.networks.begin(), table.networks.end(), network);
      if (it != table.networks.end() && *it == network) Mark(table.lists[it - table.networks.begin()], bits);
    }
  }
  if (!facts.hostName.empty() && !domainSlots_.empty()) CollectDomains(facts.hostName, bits);
  if (facts.dscp < dscp_.size()) Mark(dscp_[facts.dscp], bits);
}

void TrafficRuleIndex::CollectDomains(std::string_view name, uint64_t* bits) const {
  // A domain matches the name itself and every part after one of its dots:
  // hash from the end and look up at each such start.
  const size_t mask = domainSlots_.size() - 1;
  uint64_t hash = kHashStart;
  for (size_t start = name.size(); start > 0; --start) {
    hash = HashBack(hash, name[start - 1]);
    if (start - 1 != 0 && name[start - 2] != '.') continue;
    const std::string_view suffix = name.substr(start - 1);
    for (size_t slot = hash & mask; domainSlots_[slot] != 0; slot = (slot + 1) & mask) {
      const DomainEntry& entry = domains_[domainSlots_[slot] - 1];
      if (entry.hash == hash && EqualsIgnoringCase(entry.domain, suffix)) {
        Mark(entry.rules, bits);
        break;
      }
    }
  }
}

uint64_t* TrafficRuleIndex::HeapScratch(size_t words) {
  // Grows with the largest rule set seen, not per packet.
  thread_local std::vector<uint64_t> scratch;
  if (scratch.size() < words) scratch.resize(words);
  return scratch.data();
}

}  // namespace kelvaron::packetfiltering

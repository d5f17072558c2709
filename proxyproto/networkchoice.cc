/*
 * Chooses the network a flow leaves through, from the known networks, their measured quality, the
 * routing mode and per-address rules. getNetworkForDestination tries a local or rule match, then
 * the captive interface, then the mode's own choice, then the default interface. Setters that can
 * change the outcome store their value under the lock, release it and call ReevaluateBestNetwork,
 * which compares the best network with the one last announced, tells the observer and has flows
 * reset where they should move. All of it shares one process-wide State, and a NetworkData with an
 * empty guid means that no network was found.
 */
#include "proxyproto/networkchoice.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"

namespace proxyproto {

namespace {

// Values of getRoutingMode(). kSingle goes by the default interface and ignores quality, kFailover
// keeps to the best network, kRoundRobin spreads flows over equally good ones.
constexpr int kSingle = 0;
constexpr int kFailover = 1;
constexpr int kRoundRobin = 2;
// Priorities are compared as unsigned, so a negative one becomes a huge number and is unusable
// too.
constexpr int kUnusablePriority = 100;

using kelvaron::NetworkData;

// The lock is recursive because functions that hold it call public ones that take it again, as
// ReevaluateBestNetwork does with getBestNetwork. lastBest and lastBestQuality hold what was last
// announced, not necessarily what would be chosen now.
struct State {
  std::recursive_mutex lock;
  std::vector<NetworkData> networks;
  std::map<std::string, NetworkQuality> qualities;
  std::map<rtc::IPAddress, std::vector<NetworkData>> mappingRules;
  std::string defaultInterface;
  std::string captiveInterface;
  uint8_t rotation = 0;
  NetworkData lastBest;
  NetworkQuality lastBestQuality;
  NetworkChoiceObserver* observer = nullptr;
};

// Never deleted, so calls made while the process exits still find it.
State& S() {
  static State* state = new State();
  return *state;
}

// Unknown counts as Initial.
int Group(int level) {
  // The numbers are only compared for equality. A move between Initial and Unknown is thus no
  // change, while one from Stable to Failing is.
  switch (level) {
    case kStable:
      return 0;
    case kFailing:
      return 2;
    case kFailed:
      return 3;
    default:
      return 1;
  }
}

// Adds a default entry for a guid not seen before, the empty one included. References stay good
// when later calls add entries, since std::map does not move its nodes; ChooseFailoverNetwork
// holds two at once. The caller holds the lock.
NetworkQuality& QualityOf(const std::string& guid) { return S().qualities[guid]; }

bool HasAddress(const NetworkData& network) { return network.local_address.family() != AF_UNSPEC; }

// An empty guid matches any network and family 0 any family; the first match in list order wins.
NetworkData FindNetworkByName(const std::string& guid, int family) {
  for (const NetworkData& network : S().networks) {
    if ((guid.empty() || network.guid == guid) && (family == 0 || network.local_address.family() == family)) {
      return network;
    }
  }
  return NetworkData();
}

// Empty strings and type 0 in the pattern are wildcards, so a pattern with none of the three set
// matches every network.
bool RuleMatchesNetwork(const NetworkData& pattern, const NetworkData& network) {
  if (!pattern.guid.empty() && pattern.guid != network.guid) return false;
  if (!pattern.isp.empty() && pattern.isp != network.isp) return false;
  if (pattern.type != 0 && pattern.type != network.type) return false;
  return true;
}

bool NetworkContainsAddress(const rtc::IPAddress& address, const NetworkData& network) {
  if (address.family() != AF_INET || network.local_address.family() != AF_INET) return false;
  const uint32_t mask = network.GetNetmask().v4AddressAsHostOrderInteger();
  return (address.v4AddressAsHostOrderInteger() & mask) ==
         (network.local_address.v4AddressAsHostOrderInteger() & mask);
}

// Rules are found by the exact address, not by prefix. The result is the given network itself, or
// null when no rule for the address fits it.
const NetworkData* MatchingRuleNetwork(const rtc::IPAddress& address, const NetworkData& network) {
  auto rules = S().mappingRules.find(address);
  if (rules == S().mappingRules.end()) return nullptr;
  for (const NetworkData& pattern : rules->second) {
    if (RuleMatchesNetwork(pattern, network)) return &network;
  }
  return nullptr;
}

// Walks the list once and makes all tests on each network in turn, so an earlier network whose
// subnet holds the address wins over a later one named by a rule.
NetworkData FindLocalNetwork(const rtc::IPAddress& destination) {
  // getBestNetwork asks with an empty address, which must not match any network here.
  if (destination.family() == AF_UNSPEC) return NetworkData();
  const int mode = getRoutingMode();
  for (const NetworkData& network : S().networks) {
    // Outside kSingle a failed network is passed over even for its own subnet. The lookup uses
    // find, so a network without a quality entry is kept and none is added.
    if (mode != kSingle) {
      auto quality = S().qualities.find(network.guid);
      if (quality != S().qualities.end() && quality->second.level == kFailed) continue;
    }
    if (MatchingRuleNetwork(destination, network)) {
      RTC_LOG(LS_INFO) << "Matched custom rule for network for " << destination.ToString() << ", " << network.guid;
      return network;
    }
    if (destination.family() == AF_INET && NetworkContainsAddress(destination, network)) {
      RTC_LOG(LS_INFO) << "choosing " << network.guid << " (" << network.local_address.ToString() << ") for "
                       << destination.ToString();
      return network;
    }
    // A prefix of 0 would cut both addresses down to nothing and match every IPv6 destination, so
    // it is excluded.
    const int prefix = network.prefix_length;
    if (destination.family() == AF_INET6 && network.local_address.family() == AF_INET6 && prefix > 0 &&
        rtc::TruncateIP(destination, prefix) == rtc::TruncateIP(network.local_address, prefix)) {
      RTC_LOG(LS_INFO) << "choosing " << network.guid << " (" << network.local_address.ToString() << ") for "
                       << destination.ToString() << " (prefix len " << prefix << ")";
      return network;
    }
  }
  return NetworkData();
}

using Buckets = std::vector<NetworkData>[3];

// Tries the quality groups from best to worst and stops at the first that places a network, so
// groups never mix: with a Stable network of priority 2 and an Initial one of priority 0, only the
// Stable one is collected. Failed networks are in no group, which can leave all buckets empty.
void CollectCandidates(int family, Buckets& buckets) {
  static const std::vector<std::vector<int>> kGroups = {{kStable}, {kInitial, kUnknown}, {kFailing}};
  for (const std::vector<int>& group : kGroups) {
    bool placed = false;
    for (const NetworkData& network : S().networks) {
      if (!HasAddress(network) || (family != 0 && network.local_address.family() != family)) continue;
      const unsigned priority = static_cast<unsigned>(network.priority);
      if (priority >= kUnusablePriority) continue;
      const int level = QualityOf(network.guid).level;
      if (std::find(group.begin(), group.end(), level) == group.end()) continue;
      // Priorities 0 and 1 have their own buckets; 2 to 99 share the last.
      buckets[priority == 0 ? 0 : priority == 1 ? 1 : 2].push_back(network);
      placed = true;
    }
    if (placed) return;
  }
}

// The pointer leads into the caller's buckets and is good only as long as they are. Null means no
// candidate.
const std::vector<NetworkData>* FirstBucket(const Buckets& buckets) {
  for (int i = 0; i < 3; ++i) {
    if (!buckets[i].empty()) return &buckets[i];
  }
  return nullptr;
}

// A latency of 0 (none measured) sorts after every measured one.
bool LatencyBelow(uint16_t a, uint16_t b) {
  // Subtracting 1 wraps 0 to 65535: 20 against 0 compares 19 < 65535 and is true, the reverse is
  // false. Two equal values give false, as sorting requires.
  return static_cast<uint16_t>(a - 1) < static_cast<uint16_t>(b - 1);
}

bool CompareByLatency(const NetworkData& a, const NetworkData& b) {
  const uint16_t la = QualityOf(a.guid).latency;
  const uint16_t lb = QualityOf(b.guid).latency;
  // Matters in the last bucket, the one that can hold different priorities.
  if (la == lb) return static_cast<unsigned>(a.priority) < static_cast<unsigned>(b.priority);
  return LatencyBelow(la, lb);
}

// Without preferLatency each successful call advances the rotation, also when it comes through
// getBestNetwork just to look at the quality. With preferLatency the rotation stays as it is.
NetworkData ChooseRoundRobinNetwork(int family, bool preferLatency) {
  Buckets buckets;
  CollectCandidates(family, buckets);
  const std::vector<NetworkData>* bucket = FirstBucket(buckets);
  if (!bucket) return NetworkData();
  if (preferLatency) {
    std::vector<NetworkData> ordered = *bucket;
    std::stable_sort(ordered.begin(), ordered.end(), CompareByLatency);
    return ordered.front();
  }
  // Rotation 4 over three networks gives index 1, and the next call index 2.
  const NetworkData chosen = (*bucket)[S().rotation % bucket->size()];
  ++S().rotation;
  return chosen;
}

// One pass that keeps the best network so far: lower level first, then lower priority, then
// latency if asked for. The comparisons are strict, so the earlier network wins a tie. A failed
// network can still be chosen when nothing better has an address of the family.
NetworkData ChooseFailoverNetwork(int family, bool preferLatency) {
  const NetworkData* choice = nullptr;
  for (const NetworkData& network : S().networks) {
    if (!HasAddress(network) || (family != 0 && network.local_address.family() != family)) continue;
    if (!choice) {
      choice = &network;
      continue;
    }
    const NetworkQuality& mine = QualityOf(network.guid);
    const NetworkQuality& theirs = QualityOf(choice->guid);
    const unsigned my_priority = static_cast<unsigned>(network.priority);
    const unsigned their_priority = static_cast<unsigned>(choice->priority);
    // Levels are compared as numbers here, not through Group, so this relies on better levels
    // having smaller values.
    if (mine.level < theirs.level || (mine.level == theirs.level && my_priority < their_priority) ||
        (preferLatency && mine.level == theirs.level && my_priority == their_priority &&
         LatencyBelow(mine.latency, theirs.latency))) {
      choice = &network;
    }
  }
  return choice ? *choice : NetworkData();
}

// |reason| is handed to the observer: 1 after a quality change, 0 after a change of networks or
// interfaces. Guids to reset are gathered under the lock and handled after its release.
// OnBestNetworkChanged does run under the lock, so the observer must not wait there for another
// thread that needs it.
void ReevaluateBestNetwork(int reason) {
  std::vector<std::string> reset;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    State& s = S();
    // While a captive interface is set, nothing is announced and the last best network is kept for
    // the comparison after it is cleared.
    if (!s.captiveInterface.empty()) return;
    const int mode = getRoutingMode();
    const NetworkData best = getBestNetwork(false);
    const NetworkQuality quality = QualityOf(best.guid);
    if (mode == kRoundRobin) {
      // Rotation makes the best guid differ from call to call, so in round robin only a change of
      // quality group counts.
      if (Group(quality.level) != Group(s.lastBestQuality.level)) {
        RTC_LOG(LS_INFO) << "best network changed to quality level " << qualityLevelToString(quality.level);
        if (s.observer) s.observer->OnBestNetworkChanged(mode, s.lastBest, best, reason, s.lastBestQuality, quality);
        // When the best goes from Failing to Stable, the networks still Failing have their flows
        // reset so that these can move. From Initial or Unknown to Stable no flows are reset, as
        // the remaining networks may just not be measured yet.
        const bool warming_up = quality.level == kStable && Group(s.lastBestQuality.level) == Group(kInitial);
        if (!warming_up) {
          for (const NetworkData& network : s.networks) {
            if (Group(QualityOf(network.guid).level) == Group(s.lastBestQuality.level)) reset.push_back(network.guid);
          }
        }
        s.lastBest = best;
        s.lastBestQuality = quality;
      }
    } else if (best.guid != s.lastBest.guid) {
      RTC_LOG(LS_INFO) << "best network changed to " << best.guid << " (" << best.local_address.ToString() << ")";
      if (s.observer) s.observer->OnBestNetworkChanged(mode, s.lastBest, best, reason, s.lastBestQuality, quality);
      // Only failover moves existing flows off the old network. The first time lastBest is empty,
      // and resetFlowsOnNetwork ignores an empty guid.
      if (mode == kFailover) reset.push_back(s.lastBest.guid);
      s.lastBest = best;
      s.lastBestQuality = quality;
    }
  }
  for (const std::string& guid : reset) resetFlowsOnNetwork(guid);
}

}  // namespace

std::string qualityLevelToString(int level) {
  switch (level) {
    case kStable:
      return "Stable";
    case kInitial:
      return "Initial";
    case kFailing:
      return "Failing";
    case kFailed:
      return "Failed";
    default:
      return "Unknown";
  }
}

// The observer is not owned. Some calls go through a copy of the pointer after the lock is
// released, so one under way can still reach the previous observer after this returns.
void setNetworkChoiceObserver(NetworkChoiceObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  S().observer = observer;
}

void setNetworks(const std::vector<NetworkData>& networks, std::vector<std::string>* removed) {
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    for (const NetworkData& current : S().networks) {
      const bool kept = std::any_of(networks.begin(), networks.end(), [&](const NetworkData& next) {
        return next.guid == current.guid && next.local_address == current.local_address;
      });
      if (!kept && removed) removed->push_back(current.guid);
    }
    S().networks = networks;
  }
  ReevaluateBestNetwork(0);
}

void setDefaultInterface(const std::string& guid) {
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    S().defaultInterface = guid;
  }
  RTC_LOG(LS_INFO) << "default interface set to " << guid;
  ReevaluateBestNetwork(0);
}

std::string getDefaultInterface() {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  return S().defaultInterface;
}

void setCaptiveInterface(const std::string& guid) {
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    S().captiveInterface = guid;
  }
  RTC_LOG(LS_INFO) << "captive interface set to " << guid;
  ReevaluateBestNetwork(0);
}

std::string getCaptiveInterface() {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  return S().captiveInterface;
}

// Uses find, so asking about an unrated network adds no entry.
int getNetworkQuality(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  auto it = S().qualities.find(guid);
  return it == S().qualities.end() ? kUnknown : it->second.level;
}

// An unchanged level returns early and causes no notification. The observer hears of the new level
// before any flow is reset, and is called without the lock.
void setNetworkQuality(const std::string& guid, int level) {
  NetworkChoiceObserver* observer;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    NetworkQuality& quality = QualityOf(guid);
    if (quality.level == level) return;
    quality.level = level;
    observer = S().observer;
  }
  if (observer) observer->OnQualityChanged(guid, level);
  if (getRoutingMode() == kRoundRobin) {
    int best_level;
    {
      std::lock_guard<std::recursive_mutex> lock(S().lock);
      best_level = QualityOf(getBestNetwork(false).guid).level;
    }
    // If this network falls to Failing while another is Stable, the groups are 2 and 0 and its
    // flows are reset. If it still belongs to the best group, they stay.
    if (Group(level) != Group(best_level)) resetFlowsOnNetwork(guid);
  }
  ReevaluateBestNetwork(1);
}

// No re-evaluation is needed, because ReevaluateBestNetwork chooses without regard to latency.
void setNetworkLatency(const std::string& guid, uint16_t latency) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  QualityOf(guid).latency = latency;
}

void clearNetworkQualities() {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  S().qualities.clear();
}

// The visitor runs under the lock. It must not call setNetworks: the recursive lock would let it
// in to replace the list being walked.
void forEachNetworkQuality(const std::function<void(const NetworkData&, const NetworkQuality&)>& visit) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  for (const NetworkData& network : S().networks) visit(network, QualityOf(network.guid));
}

NetworkData getNetworkForDestination(const rtc::SocketAddress& destination, bool preferLatency) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  const int family = destination.family();
  NetworkData local = FindLocalNetwork(destination.ipaddr());
  if (!local.guid.empty()) return local;
  // A captive interface without an address of the destination's family does not block the flow;
  // the choice goes on below.
  if (!S().captiveInterface.empty()) {
    NetworkData captive = FindNetworkByName(S().captiveInterface, family);
    if (!captive.guid.empty()) {
      RTC_LOG(LS_INFO) << "choosing captive interface " << captive.guid << " ("
                       << captive.local_address.ToString() << ") for " << destination.ipaddr().ToString();
      return captive;
    }
  }
  const int mode = getRoutingMode();
  if (mode == kRoundRobin || mode == kFailover) {
    NetworkData chosen = mode == kRoundRobin ? ChooseRoundRobinNetwork(family, preferLatency)
                                             : ChooseFailoverNetwork(family, preferLatency);
    if (!chosen.guid.empty()) return chosen;
  }
  // An unset default matches the first network of the family. With a default set, kSingle never
  // goes beyond it, while the other modes take any network of the family as a last resort, as
  // round robin does when all are failed.
  NetworkData fallback = FindNetworkByName(S().defaultInterface, family);
  if (fallback.guid.empty() && mode != kSingle) fallback = FindNetworkByName("", family);
  return fallback;
}

// The empty destination has family 0, so no local match applies and networks of both families
// compete.
NetworkData getBestNetwork(bool preferLatency) { return getNetworkForDestination(rtc::SocketAddress(), preferLatency); }

// Gives the whole round-robin bucket, not just the next pick, and leaves the rotation alone. Rules
// and the captive interface play no part; with no candidate the default interface is returned.
std::set<std::string> getNetworksInUse(const rtc::IPAddress& address) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  std::set<std::string> guids;
  const int mode = getRoutingMode();
  if (mode == kRoundRobin) {
    Buckets buckets;
    CollectCandidates(address.family(), buckets);
    if (const std::vector<NetworkData>* bucket = FirstBucket(buckets)) {
      for (const NetworkData& network : *bucket) guids.insert(network.guid);
    }
  } else if (mode == kFailover) {
    const NetworkData chosen = ChooseFailoverNetwork(address.family(), false);
    if (!chosen.guid.empty()) guids.insert(chosen.guid);
  }
  if (guids.empty()) guids.insert(S().defaultInterface);
  return guids;
}

bool isNetworkInUse(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  // Asking getBestNetwork in this mode would name just one network of the bucket and advance the
  // rotation.
  if (getRoutingMode() == kRoundRobin) {
    Buckets buckets;
    CollectCandidates(0, buckets);
    const std::vector<NetworkData>* bucket = FirstBucket(buckets);
    return bucket && std::any_of(bucket->begin(), bucket->end(),
                                 [&](const NetworkData& network) { return network.guid == guid; });
  }
  return getBestNetwork(false).guid == guid;
}

// Quality is not considered: a failed network with an address and a priority from 0 to 99 is still
// usable.
bool isUsableNetwork(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  return std::any_of(S().networks.begin(), S().networks.end(), [&](const NetworkData& network) {
    return network.guid == guid && HasAddress(network) && static_cast<unsigned>(network.priority) < kUnusablePriority;
  });
}

bool isLocalDestination(const rtc::IPAddress& address) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  for (const NetworkData& network : S().networks) {
    if (MatchingRuleNetwork(address, network) || NetworkContainsAddress(address, network)) return true;
  }
  return false;
}

void addCustomMappingRule(const rtc::IPAddress& address, const NetworkData& pattern) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  std::vector<NetworkData>& rules = S().mappingRules[address];
  for (const NetworkData& rule : rules) {
    // A new pattern already covered by an earlier rule is dropped: after a rule for an ISP alone,
    // one for the same ISP and a certain type adds nothing. A wider rule after a narrower one is
    // appended.
    if (RuleMatchesNetwork(rule, pattern)) return;
  }
  rules.push_back(pattern);
  RTC_LOG(LS_INFO) << "Added custom mapping rule for " << address.ToString() << " -> " << pattern.isp;
}

// The observer is called after the lock is released, so it can take locks of its own without an
// ordering conflict here.
void resetFlowsOnNetwork(const std::string& guid) {
  if (guid.empty()) return;
  NetworkChoiceObserver* observer;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    observer = S().observer;
  }
  if (observer) observer->ResetFlowsOnNetwork(guid);
}

// Cleared field by field, since State holds the locked mutex and a mutex cannot be assigned.
void resetNetworkChoiceForTesting() {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  State& s = S();
  s.networks.clear();
  s.qualities.clear();
  s.mappingRules.clear();
  s.defaultInterface.clear();
  s.captiveInterface.clear();
  s.rotation = 0;
  s.lastBest = NetworkData();
  s.lastBestQuality = NetworkQuality();
  s.observer = nullptr;
  setRoutingMode(kSingle);
}

void NetworkChoiceLocalNetworks::AddCustomMappingRule(const rtc::IPAddress& address, const std::string& isp) {
  // Guid and type stay unset, so the rule fits any network of that ISP.
  NetworkData pattern;
  pattern.isp = isp;
  addCustomMappingRule(address, pattern);
}

}  // namespace proxyproto

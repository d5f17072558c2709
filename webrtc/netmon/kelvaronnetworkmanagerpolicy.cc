// How much each network may be used: priorities and the working priority,
// the default network, the counts the controller reads, and the pauses of
// networks whose attempts keep failing.

#include <algorithm>
#include <set>

#include "net/starlink/starlinkstats.h"
#include "route/routemanager.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

// Turns the priority stored for a network guid into the one it works at, and keeps the failure
// records that pause a network. GetNetworkPriority gathers facts (usage limit, ignored adapters,
// dish statistics, adapter hint, service data) and leaves the decision to WorkingPriority; the
// default-network choice and the counts ask it with working set to true. SetNetworkPriority
// updates both the table and the settings, so changes of mode and defaults go through it. Failures
// follow their own path: OnNetworkAttemptFail posts a delayed expiry, OnNetworkPauseExpired lowers
// the step, and OnNetworkAttemptSuccess makes pending expiries stale.
constexpr char kPrioritySettings[] = "priority_settings";
constexpr char kConnectionSettings[] = "connection_settings";
constexpr char kMaximumTransportRetry[] = "maximum_transport_retry";

bool IsShareType(int type) {
  return type == kAdapterTypeNetworkShareClient || type == kAdapterTypeNetworkShareHost;
}

}  // namespace

int KelvaronNetworkManager::GetDefaultPriority(const std::string& guid) const {
  return DefaultPriorityForType(GetNetworkType(guid));
}

// With working false this is the stored choice, or for a guid without one AUTOMATIC or ALWAYS
// depending on the mode. With working true the limits and the state of the adapters can override
// that choice.
int KelvaronNetworkManager::GetNetworkPriority(const std::string& guid, bool working) const {
  PriorityFacts facts;
  auto stored = priorities_.find(guid);
  facts.user = stored != priorities_.end() ? stored->second : automatic_priority_ ? int{AUTOMATIC} : int{ALWAYS};
  if (!working) return facts.user;

  facts.overlimit = IsNetworkOverlimit(guid);
  facts.overlimit_rate = GetNetworkOverlimitRate(guid);
  bool any = false;
  bool all_ignored = true;
  for (const NetworkList* list : {&networks_, &share_networks_}) {
    for (const auto& network : *list) {
      if (network->guid() != guid) continue;
      any = true;
      all_ignored = all_ignored && network->ignored();
    }
  }
  // Without the check of any, a guid with no live network would count as ignored, because
  // all_ignored starts out true.
  facts.all_ignored = any && all_ignored;
  // The dish, hint and service facts matter to an automatic priority alone, so an explicit choice
  // skips these lookups.
  if (facts.user == AUTOMATIC) {
    if (UsesDishStats(guid)) {
      facts.dish_stats = GetCachedIspStats(guid);
      facts.dish_inactive = StarlinkStats::IsDishInactive(facts.dish_stats);
    }
    facts.type = GetNetworkType(guid);
    if (std::shared_ptr<KelvaronNetwork> live = FindNetwork(guid)) facts.hint = live->priority_hint();
    const Json::Value dynamic = GetDynamicNetworkData(guid);
    facts.dynamic_cellular = dynamic.isObject() && dynamic["type"].isString() &&
                             dynamic["type"].asString() == "Cellular";
  }
  return WorkingPriority(facts);
}

// The table is written before the signal because the signal carries the working priority, which is
// computed from the table. With automatic mode off, AUTOMATIC is replaced by the type's default
// first, so Bluetooth is stored as BACKUP.
void KelvaronNetworkManager::SetNetworkPriority(const std::string& guid, int priority) {
  if (priority == AUTOMATIC && !automatic_priority_) priority = GetDefaultPriority(guid);
  priorities_[guid] = priority;
  RTC_LOG(LS_INFO) << "Setting network priority for " << guid << " to " << NetworkPriorityName(priority);
  if (priority == NEVER) SignalNetworkIgnored(guid);
  SignalNetworkPriorityChanged(guid, GetNetworkPriority(guid, true));
  UpdateSleepingNetworks();
  scheduleNetworkChangeSignal();
  RefreshRequestNetworks();
  WriteChannelSettings(kPrioritySettings, [&](Json::Value& value) {
    if (!value.isObject()) value = Json::Value(Json::objectValue);
    value[guid] = priority;
  });
}

// Unless forced, a guid that already has an entry in the saved settings keeps it; the settings are
// consulted here, not priorities_.
void KelvaronNetworkManager::SetDefaultPriorityFor(const std::string& guid, bool force) {
  if (!force) {
    const Json::Value stored = ReadChannelSettings(kPrioritySettings);
    if (stored.isObject() && stored.isMember(guid)) return;
  }
  RTC_LOG(LS_INFO) << "SetDefaultPriorityFor(" << guid << ")";
  SetNetworkPriority(guid, automatic_priority_ ? int{AUTOMATIC} : GetDefaultPriority(guid));
}

void KelvaronNetworkManager::SetAutomaticPriorityEnabled(bool enabled) {
  if (automatic_priority_ == enabled) return;
  // The flag must change before the loop: SetNetworkPriority reads it and would turn AUTOMATIC
  // straight back into the default while it is still false.
  automatic_priority_ = enabled;
  // A copy: SetNetworkPriority writes the table while we walk it.
  const std::map<std::string, int> stored = priorities_;
  for (const auto& [guid, priority] : stored) {
    const int fallback = GetDefaultPriority(guid);
    if (enabled && priority == fallback) {
      SetNetworkPriority(guid, AUTOMATIC);
    } else if (!enabled && priority == AUTOMATIC) {
      SetNetworkPriority(guid, fallback);
    }
  }
}

void KelvaronNetworkManager::SetPreferredDefaultNetwork(const std::string& guid_or_name) {
  RTC_LOG(LS_INFO) << "Updating preferred default network to " << guid_or_name;
  preferred_default_network_ = guid_or_name;
  preferred_changed_ = true;
}

std::shared_ptr<KelvaronNetwork> KelvaronNetworkManager::CheckForDefaultNetwork() {
  RTC_LOG(LS_INFO) << "Checking for default network, preferred = " << preferred_default_network_ << ":";
  std::vector<DefaultNetworkCandidate> candidates;
  for (const auto& network : networks_) {
    DefaultNetworkCandidate c;
    c.guid = network->guid();
    c.name = network->name();
    c.type = static_cast<int>(network->type());
    c.ignored = network->ignored();
    c.working_priority = GetNetworkPriority(c.guid, true);
    if (!IsShareType(c.type)) {
      RTC_LOG(LS_INFO) << network->ToString() << ", Ignored: " << c.ignored
                       << ", IP: " << network->GetBestIP().ToSensitiveString()
                       << ", Priority: " << NetworkPriorityName(c.working_priority);
      c.has_ipv4_gateway = !c.ignored && c.working_priority != NEVER &&
                           !RouteManager::GetDefaultGateway(std::to_string(network->interface_index()), AF_INET)
                                .IsNil();
    }
    // Share types are added too, so that an index into candidates is also an index into networks_,
    // which the return below relies on.
    candidates.push_back(c);
  }
  const int chosen = ChooseDefaultNetwork(candidates, preferred_default_network_);
  if (chosen < 0) return nullptr;
  RTC_LOG(LS_INFO) << "default network " << networks_[chosen]->guid();
  return networks_[chosen];
}

int KelvaronNetworkManager::CountActiveNetworks() const {
  RTC_LOG(LS_INFO) << "Got a network list of " << networks_.size() << " networks";
  int count = 0;
  for (const NetworkList* list : {&networks_, &share_networks_}) {
    for (const auto& network : *list) {
      const int type = static_cast<int>(network->type());
      if (type == kAdapterTypeNetworkShareHost) continue;
      if (type == kAdapterTypeNetworkShareClient && network->share_text_b().empty()) continue;
      const int priority = GetNetworkPriority(network->guid(), true);
      RTC_LOG(LS_INFO) << network->ToString() << ", Ignored: " << network->ignored()
                       << ", IP: " << network->GetBestIP().ToSensitiveString()
                       << ", Priority: " << NetworkPriorityName(priority);
      if (!network->ignored() && priority != NEVER) ++count;
    }
  }
  RTC_LOG(LS_INFO) << count << " active networks";
  return count;
}

// Counts distinct guids, so two adapters with the same guid make one usable network;
// CountActiveNetworks counts list entries and takes in shared clients that have a proxy.
int KelvaronNetworkManager::CountUsableNetworks() const {
  std::set<std::string> guids;
  for (const auto& network : networks_) {
    if (IsShareType(static_cast<int>(network->type())) || network->ignored()) continue;
    if (GetNetworkPriority(network->guid(), true) != NEVER) guids.insert(network->guid());
  }
  return static_cast<int>(guids.size());
}

// A network over its limit is counted when it has an overlimit rate and so still works as BACKUP;
// without a rate its working priority is NEVER and CountNeverNetworks has it instead.
int KelvaronNetworkManager::CountOverlimitNetworks() const {
  int count = 0;
  for (const auto& network : networks_) {
    if (IsShareType(static_cast<int>(network->type())) || network->ignored()) continue;
    if (GetNetworkPriority(network->guid(), true) != NEVER && IsNetworkOverlimit(network->guid())) ++count;
  }
  return count;
}

int KelvaronNetworkManager::CountNeverNetworks() const {
  int count = 0;
  for (const auto& network : networks_) {
    if (IsShareType(static_cast<int>(network->type())) || network->ignored()) continue;
    if (GetNetworkPriority(network->guid(), true) == NEVER) ++count;
  }
  return count;
}

// ---- failed attempts and pauses ----

int KelvaronNetworkManager::GetNetworkFailureLevel(const std::string& guid) const {
  auto it = failures_.find(guid);
  const int step = it == failures_.end() ? 0 : it->second.step;
  if (step == 0) return 0;
  return step < kFailuresBeforePause ? 1 : 2;
}

int KelvaronNetworkManager::PauseLengthMs(int repeated_pauses) const {
  // With a 60 s step and a 300 s maximum, 0 earlier pauses give 60 s, 4 give 300 s, and from 5 on
  // the maximum is used. Comparing first keeps the addition and the product from overflowing at a
  // saturated count.
  int64_t length = repeated_pauses < kMaxPauseMs / kPauseStepMs ? int64_t{repeated_pauses + 1} * kPauseStepMs
                                                                 : int64_t{kMaxPauseMs};
  const Json::Value connection = ReadChannelSettings(kConnectionSettings);
  const Json::Value& cap = connection.isObject() ? connection[kMaximumTransportRetry] : Json::Value::nullSingleton();
  // The cap is in seconds and is widened before the multiplication. A missing, negative or
  // non-numeric setting gives 0, which means no cap.
  const int64_t cap_ms = cap.isConvertibleTo(Json::uintValue) ? int64_t{cap.asUInt()} * 1000 : 0;
  if (cap_ms != 0 && length >= cap_ms) length = cap_ms;
  return static_cast<int>(std::min<int64_t>(length, INT32_MAX));
}

void KelvaronNetworkManager::OnNetworkAttemptFail(const std::string& guid) {
  AttemptFailures& entry = failures_[guid];
  if (entry.generation == 0) entry.generation = next_failure_generation_++;
  // Saturates: a network failing for ever must not come back to step 0.
  if (entry.step < INT32_MAX) ++entry.step;
  RTC_LOG(LS_INFO) << "OnNetworkAttemptFail " << guid << ", step = " << entry.step;
  // From the threshold on, a further failure posts another pause even while one is running. The
  // generation stays the same until a success, so both expiries will match.
  if (entry.step < kFailuresBeforePause) return;
  const int length = PauseLengthMs(entry.repeated_pauses);
  // A manager given its networks (no scan, no owner thread yet) still
  // pauses on the thread its callers run on.
  if (!pause_thread_) pause_thread_ = owner_thread_ ? owner_thread_ : rtc::Thread::Current();
  if (pause_thread_) {
    pause_thread_->PostDelayed(RTC_FROM_HERE, length, this, MSG_NETWORK_PAUSE_EXPIRED,
                               new PauseData(guid, entry.generation));
  }
  RTC_LOG(LS_INFO) << "Pausing attempts on " << guid << " for " << length
                   << "ms, repeated pauses = " << entry.repeated_pauses;
}

void KelvaronNetworkManager::OnNetworkPauseExpired(const std::string& guid, uint32_t generation) {
  auto it = failures_.find(guid);
  // A success since the pause began has cleared it already.
  if (it != failures_.end() && it->second.generation == generation) {
    // One step below the threshold, a single new failure pauses the network again, and the raised
    // count makes that pause longer.
    it->second.step = kFailuresBeforePause - 1;
    if (it->second.repeated_pauses < INT32_MAX) ++it->second.repeated_pauses;
  }
  RTC_LOG(LS_INFO) << "Network pause expired for " << guid;
  scheduleNetworkChangeSignal();
}

void KelvaronNetworkManager::OnNetworkAttemptSuccess(const std::string& guid, bool schedule) {
  AttemptFailures& entry = failures_[guid];
  if (entry.step != 0) {
    RTC_LOG(LS_INFO) << "OnNetworkAttemptSuccess " << guid << ", step was " << entry.step
                     << ", repeated pauses was " << entry.repeated_pauses;
  }
  // The entry is kept and given a new generation, so an expiry already posted no longer matches.
  // Otherwise it would put a network that has recovered back to one failure short of a pause.
  entry.generation = next_failure_generation_++;
  entry.step = 0;
  entry.repeated_pauses = 0;
  if (schedule) scheduleNetworkChangeSignal();
}

}  // namespace kelvaron

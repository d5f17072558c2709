/*
 * Narrows a channel's list of connections to those that should carry data and sets how much use
 * the costlier ones get. The filters erase entries from the caller's list and own none of them;
 * some also write flags or usage onto the connections, which later calls read back.
 * UpdateLossyLinks stores a UDP preference that the transport filter then applies, and
 * UpdateBackupUsage sets the cost usage indexes on which the priority and bonding filters base
 * their choice. Two process-wide switches force WebSocket or turn bonding filtering off.
 * Hysteresis lives in the connections' bonding flags and in BackupUsageState, so results depend on
 * earlier calls.
 */
#include "webrtc/channel/connectionfilter.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <set>
#include <sstream>
#include <vector>

#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "webrtc/connection/cricketconnectionwrapper.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

std::atomic<bool> g_force_websocket{false};
std::atomic<bool> g_bonding_filter{true};

// The top of the backup level, which runs from 0 to 4 and is handed on unchanged as a cost usage
// index.
constexpr int kFullUsage = 4;

// Transfer latency.
constexpr uint32_t kFreshLatencySampleTicks = 4;
// Sent and received loss together up to this value cost nothing; beyond it the delay grows in
// proportion, so a sum of 0.2 doubles it.
constexpr double kLossScale = 0.1;
constexpr double kNoUsageSeconds = 999999.0;
constexpr double kMinUsableMbps = 0.01;
// A connection whose transfer time is this many times longer than its path
// delay would hold the bond back.
constexpr double kTransferFactor = 8.5;
constexpr double kThresholdMarginSeconds = 0.1;

// Bonding filter.
constexpr double kUnsetTransferLatency = DBL_MAX / 2;
constexpr uint32_t kMaxTicksSinceAck = 4;
constexpr uint32_t kMaxLatencySampleAge = 5;
// A settled connection carrying at most 1/8.5 of the best one's bandwidth
// adds less than it costs in reordering.
constexpr double kBandwidthRatio = 8.5;

// Backup usage.
constexpr int64_t kLatencyLimitMarginMs = 300;
constexpr double kLossyRatio = 0.05;
constexpr uint32_t kBackupJumpAfterMs = 5001;
// Applies to each step, so coming down from level 4 to 0 takes 16 such updates.
constexpr int32_t kLowerAfterUpdates = 4;

// The exchange returns the old value in the same atomic step, so a change is logged once even if
// two threads set the same value together.
void SetSwitch(std::atomic<bool>& flag, bool value, const char* text) {
  if (flag.exchange(value) != value) {
    RTC_LOG(LS_INFO) << text << (value ? 1 : 0);
  }
}

bool IsPreferred(const CricketConnectionWrapper* c, bool prefer_tcp) {
  return prefer_tcp ? c->IsTcp() : c->IsUdp();
}

bool Contains(const std::set<uint64_t>& keys, uint64_t key) { return keys.count(key) != 0; }

}  // namespace

void SetForceWebSocketTransport(bool force) {
  SetSwitch(g_force_websocket, force, "Setting force WebSocket transport to ");
}

bool IsForceWebSocketTransport() { return g_force_websocket.load(); }

void SetBondingFilterEnabled(bool enabled) {
  SetSwitch(g_bonding_filter, enabled, "Setting bonding filter enabled to ");
}

bool IsBondingFilterEnabled() { return g_bonding_filter.load(); }

// Returns true only when the preference has just turned to UDP. False covers both no change and
// the return to TCP, so it does not mean that TCP is preferred.
bool TransportConnectionFilter::UpdateLossyLinks(const ConnectionList& all) {
  // Runs with every rebuild of the send lists: nothing is allocated, and
  // the networks' UDP links are looked at only beside a lossy TCP link.
  const CricketConnectionWrapper* lossy = nullptr;
  // With automatic_ off no link is looked for, which also ends a UDP preference set earlier.
  if (automatic_) {
    for (const CricketConnectionWrapper* c : all) {
      if (!c->IsReady() || !c->IsTcp() || !c->IsLossyStream()) {
        continue;
      }
      const uint64_t key = c->GetPortId();
      // A lossy TCP link counts only if its own network has a ready UDP link to move to. One such
      // network is enough, and the preference then holds for all networks.
      if (std::any_of(all.begin(), all.end(), [key](const CricketConnectionWrapper* udp) {
            return udp->IsReady() && udp->IsUdp() && udp->GetPortId() == key;
          })) {
        lossy = c;
        break;
      }
    }
  }
  if ((lossy != nullptr) == udp_for_loss_) {
    return false;
  }
  udp_for_loss_ = lossy != nullptr;
  if (lossy != nullptr) {
    RTC_LOG(LS_INFO) << "Preferring UDP, a TCP link keeps losing: " << lossy->ToString();
  } else {
    RTC_LOG(LS_INFO) << "Preferring TCP again";
  }
  return udp_for_loss_;
}

// Pairs each ready UDP connection that has no bandwidth estimate with a ready TCP connection of
// the same network that has one: source first, receiver second. It changes nothing itself. One TCP
// connection can appear in several pairs.
std::vector<std::pair<const CricketConnectionWrapper*, CricketConnectionWrapper*>> TransportHandOvers(
    const ConnectionList& all) {
  std::vector<std::pair<const CricketConnectionWrapper*, CricketConnectionWrapper*>> hand_overs;
  for (CricketConnectionWrapper* udp : all) {
    if (!udp->IsReady() || !udp->IsUdp() || udp->HasBandwidthEstimate()) {
      continue;
    }
    const uint64_t network = udp->GetPortId();
    auto tcp = std::find_if(all.begin(), all.end(), [network](const CricketConnectionWrapper* c) {
      return c->IsReady() && c->IsTcp() && c->GetPortId() == network && c->HasBandwidthEstimate();
    });
    if (tcp != all.end()) {
      hand_overs.emplace_back(*tcp, udp);
    }
  }
  return hand_overs;
}

void TransportConnectionFilter::Filter(ConnectionList& connections, bool prefer_tcp) {
  // A sole connection stays even if it is not ready or has port id 0, so this filter does not
  // empty a list of one.
  if (connections.size() < 2) {
    return;
  }
  prefer_tcp = prefer_tcp && !udp_for_loss_;
  // The sets have to be complete before anything is erased, because whether a connection stays
  // depends on what else its network offers, including entries later in the list.
  std::set<uint64_t> usable_plain;      // networks with a usable UDP or TCP connection
  std::set<uint64_t> usable_preferred;  // ... of the preferred protocol
  std::set<uint64_t> usable_websocket;
  for (const CricketConnectionWrapper* c : connections) {
    if (!c->IsReady()) {
      continue;
    }
    if (c->IsHttps()) {
      usable_websocket.insert(c->GetPortId());
    } else {
      usable_plain.insert(c->GetPortId());
      if (IsPreferred(c, prefer_tcp)) {
        usable_preferred.insert(c->GetPortId());
      }
    }
  }
  const bool force_websocket = IsForceWebSocketTransport();
  std::erase_if(connections, [&](const CricketConnectionWrapper* c) {
    uint64_t key = c->GetPortId();
    // Port id 0 names no network, so the connection cannot be compared with others and is dropped
    // even when ready.
    if (key == 0) {
      return true;
    }
    bool usable = c->IsReady();
    bool keep;
    if (force_websocket) {
      if (c->IsHttps()) {
        // Under force a WebSocket connection is kept before it is ready, unless the network has a
        // usable plain one to bridge the wait. That plain one goes as soon as the WebSocket
        // connection is usable.
        keep = usable || !Contains(usable_plain, key);
      } else {
        keep = usable && !Contains(usable_websocket, key) &&
               (IsPreferred(c, prefer_tcp) || !Contains(usable_preferred, key));
      }
    } else if (c->IsHttps()) {
      keep = usable && !Contains(usable_plain, key);
    } else if (IsPreferred(c, prefer_tcp)) {
      // An unready connection of the preferred protocol stays only while its network has nothing
      // usable. With TCP preferred, a ready UDP and an unready TCP connection leave UDP; once TCP
      // is ready, UDP is the one dropped.
      keep = usable || (!Contains(usable_plain, key) && !Contains(usable_websocket, key));
    } else {
      keep = usable && !Contains(usable_preferred, key);
    }
    return !keep;
  });
}

void PoorConnectionFilter::Filter(ConnectionList& connections) {
  ConnectionList set_aside;
  Filter(connections, set_aside);
}

void PoorConnectionFilter::Filter(ConnectionList& connections, ConnectionList& set_aside) {
  // Cleared before the early return, so the caller does not see entries from an earlier call.
  set_aside.clear();
  if (connections.size() < 2) {
    return;
  }
  // Collected before the erase, which would lose the pointers. Both lists keep their original
  // order.
  for (CricketConnectionWrapper* c : connections) {
    if (c->IsPoor()) {
      set_aside.push_back(c);
    }
  }
  std::erase_if(connections, [](const CricketConnectionWrapper* c) { return c->IsPoor(); });
  if (!connections.empty()) {
    return;
  }
  // All were poor, so the first one able to send goes back to work and the others remain set
  // aside. If none can send, the list stays empty.
  for (auto it = set_aside.begin(); it != set_aside.end(); ++it) {
    if ((*it)->IsAbleToSend(true, false)) {
      connections.push_back(*it);
      set_aside.erase(it);
      // Leaving at once matters: the erase has invalidated the iterator.
      return;
    }
  }
}

void PriorityConnectionFilter::Filter(ConnectionList& connections) {
  if (connections.empty()) {
    return;
  }
  if (connections.size() == 1) {
    // Whatever its priority, a sole connection must carry everything, so a reduced usage from
    // earlier is lifted.
    connections.front()->SetFullCostUsage();
    return;
  }
  int lowest = NEVER;
  int usage_sum = 0;  // cost usage indexes: their fractions sum to 0 exactly when these do
  for (const CricketConnectionWrapper* c : connections) {
    lowest = std::min(lowest, c->GetPriority());
    usage_sum += c->GetCostUsageIndex();
  }
  // A lower number is a higher priority, so here there is nothing better than a backup and none is
  // removed. If no connection has any usage, all get full usage, or nothing could send.
  if (lowest >= BACKUP) {
    if (usage_sum == 0) {
      for (CricketConnectionWrapper* c : connections) {
        c->SetFullCostUsage();
      }
    }
    return;
  }
  // With a better connection present, a backup stays only if it was given usage. If the sum is 0,
  // all backups go and the remaining ones are raised to full usage.
  std::erase_if(connections, [usage_sum](CricketConnectionWrapper* c) {
    if (c->GetPriority() >= BACKUP) {
      return c->GetCostUsageIndex() == 0;
    }
    if (usage_sum == 0) {
      c->SetFullCostUsage();
    }
    return false;
  });
}

// Estimates in seconds how long a packet takes: path delay plus its size at the estimated rate.
// 1500 bytes at 12 Mbit/s take 0.001 s, so with 40 ms delay and no loss the result is 0.041. The
// optional threshold_part is 0.04 + 8.5 * 0.001 + 0.1 = 0.1485, the limit for others if this
// connection turns out fastest.
double BondingConnectionFilter::TransferLatency(CricketConnectionWrapper* c, uint32_t packet_size, bool use_mathis,
                                                double* threshold_part) {
  uint16_t delay_ms = c->GetMinLatency();
  uint16_t jitter = c->GetJitter();
  if (jitter != 0) {
    delay_ms = static_cast<uint16_t>(delay_ms + jitter);  // 16-bit sum, as the values travel
  }
  double base = delay_ms / 1000.0;
  // Without a recent sample, loss and queueing are left out and the delay stays at minimum plus
  // jitter.
  if (c->HasLatencySample() && c->GetTicksSinceLatencySample() <= kFreshLatencySampleTicks) {
    base *= std::max((c->GetSentLoss() + c->GetReceivedLoss()) / kLossScale, 1.0);
    uint16_t latency = c->GetLatency();
    uint16_t packet_rtt = c->GetPacketLatency();
    // Until a link's estimate settles, its packets' round trip counts its
    // own start-up's queue, which drains within those rounds: judged by it,
    // the 20 Mbit/s link of two was set aside for 0.3-1 s just after its
    // start-up in most runs, and the flow's pace met the quick link alone.
    if (latency != 0 && packet_rtt > latency && c->HasSettledBandwidthEstimate()) {
      base = base * packet_rtt / latency;
    }
  }
  double transfer = 0;
  double extra = 0;
  // Without cost usage the time becomes far larger than any real one, so the connection cannot set
  // the standard for others.
  if (c->GetCostUsageIndex() == 0) {
    transfer = kNoUsageSeconds;
    extra = kNoUsageSeconds;
  } else {
    double mbps = c->GetSendBandwidthEstimate();
    // The TCP throughput figure helps out only until there is a bandwidth estimate, and only if it
    // is the higher of the two.
    if (use_mathis && !c->HasBandwidthEstimate()) {
      mbps = std::max(mbps, c->GetTcpThroughputEstimate());
    }
    // At or below this rate the transfer part stays 0, which avoids dividing by zero. Such a
    // connection is judged by its delay alone.
    if (mbps > kMinUsableMbps) {
      transfer = packet_size / (mbps * 1000000.0 * 0.125);
      extra = kTransferFactor * transfer;
    }
  }
  if (threshold_part != nullptr) {
    *threshold_part = extra + base + kThresholdMarginSeconds;
  }
  return base + transfer;
}

void BondingConnectionFilter::Filter(ConnectionList& connections, uint32_t packet_size,
                                     double overflow_threshold_mbps) {
  if (!IsBondingFilterEnabled()) {
    // The flags are cleared too, so turning the filter on again starts without old decisions. The
    // list is left as it is.
    for (CricketConnectionWrapper* c : connections) {
      c->SetBondingFiltered(false);
    }
    return;
  }
  if (connections.empty()) {
    return;
  }
  if (connections.size() == 1) {
    CricketConnectionWrapper* only = connections.front();
    if (only->IsBondingFiltered()) {
      RTC_LOG(LS_INFO) << "No longer bonding filtering connection, only one connection, " << only->ToString();
      only->SetBondingFiltered(false);
    }
    return;
  }

  // Counts connections that are neither filtered nor poor. Only these set the standard in the
  // first pass; the second pass then judges every connection, so one filtered earlier can come
  // back.
  int eligible = 0;
  double min_transfer = kUnsetTransferLatency;
  double min_threshold = kUnsetTransferLatency;
  double max_bandwidth = 0;
  int max_priority = ALWAYS;
  for (CricketConnectionWrapper* c : connections) {
    if (c->IsBondingFiltered() || c->IsPoor()) {
      continue;
    }
    ++eligible;
    double threshold_part = 0;
    double transfer = TransferLatency(c, packet_size, false, &threshold_part);
    if (transfer > 0 && transfer < min_transfer && c->GetCostUsageIndex() > 0 &&
        c->GetTicksSinceAck() <= kMaxTicksSinceAck) {
      // Both values come from the same connection, the fastest one with usage and a recent
      // acknowledgement.
      min_transfer = transfer;
      min_threshold = threshold_part;
    }
    double usable = c->GetWeightedSendBandwidthEstimate();
    if (usable > max_bandwidth) {
      max_bandwidth = usable;
      // Belongs to the connection with the most usable bandwidth, so a value above ALWAYS means
      // that the strongest link is not a primary.
      max_priority = c->GetPriority();
    }
  }
  // Leaving the flags set would keep the filter stuck with no connection to measure against, so
  // all are released and the list stays whole.
  if (eligible == 0) {
    RTC_LOG(LS_INFO) << "All connections are filtered, setting all connections back to unfiltered";
    for (CricketConnectionWrapper* c : connections) {
      c->SetBondingFiltered(false);
    }
    return;
  }

  // With 0.041 s as the best time and 0.1485 from its threshold part, the limit is 0.1485 s; the
  // doubled time takes over on slower paths. If no connection qualified, the doubling gives
  // DBL_MAX, still finite, and no transfer time reaches it.
  const double threshold = std::max(2 * min_transfer, min_threshold);
  const double floor = max_bandwidth / kBandwidthRatio;

  std::erase_if(connections, [&](CricketConnectionWrapper* c) {
    double transfer = TransferLatency(c, packet_size, true, nullptr);
    // If the best has 85 Mbit/s the floor is 10, so a link at 10 is out and one at 11 is not. The
    // check for a maximum above 0 keeps a group without measurements from failing as 0 <= 0.
    bool out_of_ratio = max_bandwidth > 0 && c->HasBandwidthEstimate() && c->GetSendBandwidthEstimate() <= floor;
    bool candidate = out_of_ratio || (threshold <= transfer &&
                                      c->GetTicksSinceLatencySample() <= kMaxLatencySampleAge &&
                                      c->GetCostUsageIndex() != 0);
    // A primary fast enough to carry the overflow stays while a faster
    // non-primary exists: the primary is what the user pays for first.
    if (candidate && c->GetPriority() == ALWAYS && c->GetSendBandwidthEstimate() >= overflow_threshold_mbps &&
        max_priority > ALWAYS) {
      candidate = false;
    }
    // A lambda, so the text is built only when a connection changes state and not for each one on
    // each call.
    auto details = [&]() {
      std::ostringstream text;
      text << ", connTransLat = " << transfer << ", threshold = " << threshold << ", minTransferLat = " << min_transfer
           << ", lat = " << c->GetLatency() << ", bw = " << c->GetSendBandwidthEstimate()
           << ", maxSendBw = " << max_bandwidth << ", withinBwRatio = " << (out_of_ratio ? 0 : 1) << ", "
           << c->ToString();
      return text.str();
    };
    if (!candidate) {
      // While a connection reports this, it stays in the list with its flag untouched, whichever
      // way the flag stands.
      if (c->BondingFilteredChanged()) {
        return false;
      }
      if (c->IsBondingFiltered()) {
        c->EndBondingFilteredTimeCount();
        RTC_LOG(LS_INFO) << "No longer bonding filtering connection, totalTimeSpentBonded = "
                         << c->GetBondingFilteredTotalTime() << details();
      }
      c->SetBondingFiltered(false);
      return false;
    }
    // Already filtered: it is removed again without being counted or timed a second time.
    if (c->IsBondingFiltered()) {
      return true;
    }
    if (c->BondingFilteredChanged() || eligible < 2) {
      return false;
    }
    // Lowered at once, so several candidates in one pass cannot all go: the last eligible one
    // fails the test above. Connections released in this pass are not added back to the count.
    --eligible;
    c->SetBondingFilterCount(c->GetBondingFilterCount() + 1);
    c->StartBondingFilteredTimeCount();
    RTC_LOG(LS_INFO) << "Bonding filtering connection, num times switched on = " << c->GetBondingFilterCount()
                     << details();
    c->SetBondingFiltered(true);
    return true;
  });
}

// Works in three steps: judge each connection, move the backup level in state, then turn the level
// and the targets into cost usage indexes. The list is taken by value, so sorting it leaves the
// caller's order alone.
void UpdateBackupUsage(BackupUsageState& state, ConnectionList connections, bool redundant,
                       double overflow_threshold_mbps) {
  SortConnections(connections);
  const int64_t now = rtc::TimeMillis();

  struct Health {
    bool losing;
    bool poor;
  };
  // Indexed like the sorted list, which therefore must not be reordered below. Storing the
  // verdicts lets both loops work from the same answers.
  std::vector<Health> health(connections.size());
  bool any_healthy_primary = false;
  bool primary_unsettled = false;
  double primary_sum = 0;
  // These two start true and are disproved by a single connection. With no healthy primary they
  // may stay true by default, which is harmless because that case is decided first below.
  bool all_struggling = true;
  bool all_saturated = true;
  bool has_primary_on = false;
  int on_count = 0;

  for (size_t i = 0; i < connections.size(); ++i) {
    CricketConnectionWrapper* c = connections[i];
    health[i].losing = c->IsLosingConnectivity(false, true, true, true);
    health[i].poor = c->IsPoor();
    const bool healthy = c->IsUploadAllowed() && !health[i].losing && !health[i].poor;
    const int priority = c->GetPriority();
    const double estimate = c->GetSendBandwidthEstimate();

    if (healthy && priority == ALWAYS && !c->IsBondingFiltered()) {
      any_healthy_primary = true;
      if (!c->HasBandwidthEstimate()) {
        // A primary still being measured counts as enough bandwidth further down, so backups are
        // not brought in merely because its estimate is still low.
        primary_unsettled = true;
      }
      primary_sum += estimate;
      uint32_t in_flight = c->GetBytesInFlight();
      uint32_t window = c->GetCongestionWindow();
      bool congested = now - c->GetLastSentTime() > c->GetSendTimeout() && c->GetBytesSentThisRound() == 0 &&
                       in_flight >= window;
      // Needs all three: round trips more than 300 ms above the minimum, over a quarter of the
      // window in flight, and an estimate or send rate below the overflow threshold. A queue on a
      // link that is fast enough does not count.
      bool latency_limited = c->GetMinLatency() + kLatencyLimitMarginMs < c->GetLatency() &&
                             in_flight > window / 4 &&
                             (overflow_threshold_mbps > estimate || overflow_threshold_mbps > c->GetSendRate());
      bool lossy = c->GetSentLoss() > kLossyRatio;
      if (!lossy && !congested && !latency_limited) {
        all_struggling = false;
      }
    }
    if (healthy && c->GetDirectionalModes().first == DIRECTIONAL_ON && c->GetCostUsageIndex() > 0) {
      ++on_count;
      if (priority == ALWAYS || priority == SECONDARY) {
        has_primary_on = true;
      }
    }
    // The measurement runs only while the upload stays congested. Any update without congestion
    // stops it.
    if (c->HasBandwidthEstimate() && estimate > 0 && c->IsUploadCongested()) {
      if (!c->IsMeasuringThroughput()) {
        c->StartThroughputMeasurement();
      }
    } else {
      c->StopThroughputMeasurement();
    }
    // Saturation needs a finished measurement on every ALWAYS connection, healthy or not; one
    // without it clears the flag.
    if (priority == ALWAYS && (!c->IsMeasuringThroughput() || !c->IsMeasurementComplete())) {
      all_saturated = false;
    }
  }

  const bool enough = primary_unsettled || primary_sum >= overflow_threshold_mbps;
  // Struggling primaries call for help even if their estimates add up to enough; saturated ones
  // only if they do not.
  const bool need = all_struggling || (all_saturated && !enough);
  const uint32_t now32 = static_cast<uint32_t>(now);
  if (!any_healthy_primary) {
    state.backup_level = kFullUsage;
  } else if (need) {
    if (state.backup_level == kFullUsage) {
      // Already all in.
    } else if (state.backup_level == 0 && now32 - state.level_zero_time >= kBackupJumpAfterMs) {
      // Help is needed again after level 0 has lasted 5001 ms, so the level goes straight to full.
      // Sooner than that it climbs one step an update. The unsigned 32-bit difference stays right
      // when the clock wraps.
      state.backup_level = kFullUsage;
    } else {
      state.lower_count = 0;
      ++state.backup_level;
    }
  } else if (enough) {
    state.backup_level = 0;
    state.lower_count = 0;
    // A zero time makes the wait above look long past for nearly all clock values, so the next
    // need jumps to full instead of climbing.
    state.level_zero_time = 0;
  } else if (state.backup_level > 0) {
    // Neither needed nor enough: the level sinks slowly, so backups do not switch on and off
    // around the threshold.
    if (++state.lower_count >= kLowerAfterUpdates) {
      state.lower_count = 0;
      if (--state.backup_level == 0) {
        state.level_zero_time = now32;
      }
    }
  }

  const int target = state.target_connections;
  // A running count, updated as the loop goes. The list is sorted, so the best-ranked connections
  // are the first to fill the target.
  int sending = on_count;
  int enabled = 0;
  for (size_t i = 0; i < connections.size(); ++i) {
    CricketConnectionWrapper* c = connections[i];
    const int before = c->GetCostUsageIndex();
    const int mode = c->GetDirectionalModes().first;
    const int priority = c->GetPriority();
    const bool unhealthy = health[i].losing || health[i].poor;
    // Checked first, so a strictly disabled connection stays off even when too few others are
    // sending.
    if (mode == DIRECTIONAL_STRICT_OFF) {
      if (before > 0) {
        c->SetCostUsageIndex(0);
      }
    } else if (sending < target && before == 0) {
      RTC_LOG(LS_INFO) << "Enabling sending on connection when only " << sending << "/" << target
                       << " connections available: " << c->ToString();
      c->SetFullCostUsage();
    } else if (priority != BACKUP && mode == DIRECTIONAL_BACKUP_OFF) {
      if (sending >= target && before > 0) {
        RTC_LOG(LS_INFO) << "Setting BACKUP_OFF connection back to 0 usage index: " << c->ToString();
        c->SetCostUsageIndex(0);
      }
    } else if (priority == ALWAYS) {
      c->SetFullCostUsage();
    } else if (priority == SECONDARY) {
      if (redundant) {
        c->SetFullCostUsage();
      } else {
        // A secondary follows the level, so level 2 of 4 gives it half usage, unless the target
        // rule above has already claimed it.
        c->SetCostUsageIndex(state.backup_level);
      }
    } else if (priority == BACKUP && has_primary_on) {
      // At exactly the target a healthy backup stays on, since dropping it would fall below; an
      // unhealthy one goes.
      if (before > 0 && (sending > target || (sending == target && unhealthy))) {
        RTC_LOG(LS_INFO) << "Setting backup connection back to 0 usage index: " << c->ToString();
        c->SetCostUsageIndex(0);
      }
    } else if (priority == BACKUP) {
      if (before == 0) {
        RTC_LOG(LS_INFO) << "Setting backup connection to full usage " << c->ToString();
        c->SetFullCostUsage();
      }
    }
    if (c->GetCostUsageIndex() > 0) {
      ++enabled;
      // A connection in ON mode that already had usage was counted before the loop if healthy, so
      // only newly enabled ones and those in other modes are added here.
      if (before == 0 || mode != DIRECTIONAL_ON) {
        ++sending;
      }
    } else if (before > 0 && mode == DIRECTIONAL_ON && !unhealthy) {
      // An unhealthy connection was not part of the opening count, so switching it off takes
      // nothing away.
      --sending;
    }
  }

  // A separate loop, because the number enabled is final only after the one above. The call also
  // restores the limits on the rest, and on a sole sender as soon as a second one joins.
  for (CricketConnectionWrapper* c : connections) {
    c->SetLimitsDisabled(state.allow_open_window && enabled == 1 && c->GetCostUsageIndex() > 0);
  }
}

// Clears only the level and its counters; the target and the open-window permission stay as set.
// With the zero time, the next need can go straight to full.
void ResetBackupUsage(BackupUsageState& state) {
  state.backup_level = 0;
  state.lower_count = 0;
  state.level_zero_time = 0;
}

}  // namespace kelvaron

#include "webrtc/channel/flowplacement.h"

#include <algorithm>
#include <vector>

#include "net/bbrcongestioncontrol.h"
#include "rtc/logging.h"
#include "webrtc/connection/cricketconnectionwrapper.h"

namespace kelvaron {

namespace {

// Round trips within this of the shortest are alike: what the far end's
// reordering absorbs without the flow noticing.
constexpr int kQuickMarginMs = 20;
constexpr double kBytesPerMbit = 125000.0;
// Arrivals this close are alike: the far end's reordering absorbs them.
constexpr double kArrivalMarginMs = 5.0;
// A path whose round trip stands this much above the quickest one (a
// satellite link beside a line) is no share of one flow's own packets: each
// packet there holds its flow at the far end for that long.
constexpr int kFarMarginMs = 200;

int ShortestRoundTrip(const ConnectionList& connections) {
  int shortest = 0;
  for (const CricketConnectionWrapper* c : connections) {
    const int rtt = c->GetMinLatency();
    if (rtt != 0 && (shortest == 0 || rtt < shortest)) shortest = rtt;
  }
  return shortest;
}

// Whether |c|'s expected round trip stands kFarMarginMs above |shortest|.
bool IsFar(const CricketConnectionWrapper* c, int shortest) {
  return shortest != 0 && c->GetExpectedRoundTrip() > shortest + kFarMarginMs;
}

// A link without a round trip of its own yet counts as quick, whatever its
// connectivity checks measured: judged by them, links that came up under a
// running flow (a reconnect) were slow ones starting up, carried copies
// only, and the flow kept to the quickest for seconds (38 Mbit/s over three
// links, 53 with the new links counted as quick). The checks read those
// paths 20-40 ms long, well within the far margin. A link they find far is
// slow from the start: a 600 ms link that opened under a flow took the
// flow's packets for the 2 s its first acknowledgement took, they waited
// in its socket's slow start, and the flow stood still for a second.
bool IsQuick(const CricketConnectionWrapper* c, int shortest) {
  const int rtt = c->GetMinLatency();
  if (rtt == 0 && IsFar(c, shortest)) return false;
  return rtt == 0 || shortest == 0 || rtt <= shortest + kQuickMarginMs;
}

bool IsStartingSlow(const CricketConnectionWrapper* c, int shortest) {
  return !c->HasBandwidthEstimate() && !IsQuick(c, shortest);
}

// Whether |connections| has slow links and all of them are still in their
// start-ups.
bool SlowOnesAllStarting(const ConnectionList& connections, int shortest) {
  bool any = false;
  for (const CricketConnectionWrapper* c : connections) {
    if (IsQuick(c, shortest)) continue;
    if (!IsStartingSlow(c, shortest)) return false;
    any = true;
  }
  return any;
}

// A quick link still in its start-up that a packet it cannot take now
// waits for, rather than go on a slower link: held only by its pace, whose
// credit renews within a millisecond, or by anything (its window too) when
// |any_hold| (see LeaveOutUnableLinks).
bool WaitedForInStartup(CricketConnectionWrapper* c, uint32_t packet_size, int shortest, bool any_hold) {
  return IsQuick(c, shortest) && !c->HasBandwidthEstimate() && (any_hold || c->IsHeldByPace(packet_size));
}

// When a packet of |packet_size| bytes sent on |c| now would arrive, in ms:
// half the round trip plus the queue ahead of it; -1 when unknown.
double ArrivalMs(const CricketConnectionWrapper* c, uint32_t packet_size) {
  const double rtt = c->GetMinLatency();
  const double rate = c->GetSendBandwidthEstimate() * kBytesPerMbit / 1000.0;  // bytes a ms
  // A link still in its start-up has not found its rate yet: judged by what
  // it carried so far it would be fed no more than that, and never find it.
  if (rtt <= 0 || rate <= 0 || !c->HasBandwidthEstimate()) return -1;
  const double queued = std::max(0.0, c->GetBytesInFlight() + packet_size - rate * rtt);
  return rtt / 2 + queued / rate;
}

// The one way of the quickest slow link of |connections| still in its
// start-up that can take |packet_size| bytes now, when that link is far;
// -1 otherwise.
double FarStartingSlowOneWayMs(const ConnectionList& connections, uint32_t packet_size, int shortest) {
  const CricketConnectionWrapper* quickest = nullptr;
  for (CricketConnectionWrapper* c : connections) {
    if (!IsStartingSlow(c, shortest) || !c->CanSendBytes(packet_size, false)) continue;
    if (quickest == nullptr || c->GetExpectedRoundTrip() < quickest->GetExpectedRoundTrip()) quickest = c;
  }
  if (quickest == nullptr || !IsFar(quickest, shortest)) return -1;
  return quickest->GetExpectedRoundTrip() / 2.0;
}

// A settled quick link that cannot take a packet now, waited for rather
// than put the packet on a far slow link still starting up (one way
// |far_ms|, see FarStartingSlowOneWayMs): sent once the window frees, the
// packet still arrives well before it would there. What the quick link had
// no room for in a flow's start-up went on a 600 ms link, and the flow
// waited at the far end for it (a third second of 15-27 Mbit/s against 37).
// A nearer slow link still takes that overflow, which is how it finds a
// rate above what copies of the quick link show.
bool WaitedForOverFarLink(const CricketConnectionWrapper* c, uint32_t packet_size, int shortest, double far_ms) {
  if (far_ms < 0 || !IsQuick(c, shortest) || !c->HasBandwidthEstimate()) return false;
  const double ms = ArrivalMs(c, packet_size);
  return ms > 0 && ms + kArrivalMarginMs < far_ms;
}

// The links of |connections| for which |keep(link, shortest round trip of
// them all)| holds.
template <typename Keep>
ConnectionList LinksWhere(const ConnectionList& connections, Keep keep) {
  const int shortest = ShortestRoundTrip(connections);
  ConnectionList links;
  for (CricketConnectionWrapper* c : connections) {
    if (keep(c, shortest)) links.push_back(c);
  }
  return links;
}

}  // namespace

ConnectionList QuickLinks(const ConnectionList& connections) { return LinksWhere(connections, IsQuick); }

ConnectionList SlowLinks(const ConnectionList& connections) {
  return LinksWhere(connections, [](const CricketConnectionWrapper* c, int shortest) { return !IsQuick(c, shortest); });
}

bool MarkSlowLinks(const ConnectionList& connections) {
  const int shortest = ShortestRoundTrip(connections);
  bool any = false;
  for (CricketConnectionWrapper* c : connections) {
    const bool slow = !IsQuick(c, shortest);
    c->SetSlowLink(slow);
    any = any || slow;
  }
  return any;
}

int AckDelayMs(const std::vector<int>& round_trips_ms) {
  int quickest = 0;
  for (int rtt : round_trips_ms) {
    if (rtt > 0 && (quickest == 0 || rtt < quickest)) quickest = rtt;
  }
  int delay = 0;
  for (int rtt : round_trips_ms) {
    // Twice the delay, in whole ms: s - 3q over 2.
    const int twice = rtt - 3 * quickest;
    if (rtt > 0 && twice > 0 && twice <= 2 * kMaxAckDelayMs) delay = std::max(delay, (twice + 1) / 2);
  }
  return delay;
}

int AckDelayRoundTrip(const CricketConnectionWrapper* c) {
  const int expected = c->GetExpectedRoundTrip(), latest = c->GetLatency();
  if (expected == 0 || latest == 0) return std::max(expected, latest);
  return std::min(expected, latest);
}

bool AwaitsNetworkRoundTrip(const ConnectionList& links, const ConnectionList& counted) {
  const bool several = std::any_of(links.begin(), links.end(), [&](const CricketConnectionWrapper* link) {
    return link->GetPortId() != links.front()->GetPortId();
  });
  return several && std::any_of(links.begin(), links.end(), [&](const CricketConnectionWrapper* link) {
           return std::none_of(counted.begin(), counted.end(), [&](const CricketConnectionWrapper* c) {
             return c->GetPortId() == link->GetPortId() && (AckDelayRoundTrip(c) != 0 || c->HasLatencySample());
           });
         });
}

ConnectionList StartingSlowLinks(const ConnectionList& connections) { return LinksWhere(connections, IsStartingSlow); }

bool TakesStartupCopy(const CricketConnectionWrapper* c, uint32_t packet_size) {
  // Its controller's first window while it has measured nothing. Fed at its
  // own start-up pace instead, the copies came at the quick link's rate, the
  // path's queue overflowed within two rounds, and the start-up ended at
  // two thirds of the path's rate.
  const double round_trip = c->GetMinLatency();
  const double delivered = c->GetSendBandwidthEstimate() * kBytesPerMbit / 1000.0 * round_trip;
  return c->GetBytesInFlight() + packet_size <=
         std::max<double>(BbrCongestionControl::kInitialWindow, 2 * delivered);
}

bool KeepsCopiesOff(CricketConnectionWrapper* c, const ConnectionList& connections) {
  return IsFar(c, ShortestRoundTrip(connections)) && c->IsHeldBySockets();
}

double QuickLinksCapacity(const ConnectionList& connections, bool* settled) {
  const int shortest = ShortestRoundTrip(connections);
  double sum = 0;
  if (settled) *settled = true;
  for (CricketConnectionWrapper* c : connections) {
    if (!IsQuick(c, shortest)) continue;
    // A link still in its start-up has not found what it carries yet.
    if (!c->HasBandwidthEstimate()) {
      if (settled) *settled = false;
      return 0;
    }
    if (settled && !c->HasSettledBandwidthEstimate()) *settled = false;
    sum += c->GetWeightedSendBandwidthEstimate() * kBytesPerMbit;
  }
  return sum;
}

int EndStalledQuickStartups(const ConnectionList& connections) {
  // A quick link in its start-up takes whatever a flow sends, a settled
  // slow link only what arrives no later there, and a flow whose own
  // controller settled on what the quick link delivered sends no more than
  // that: its probes queue a few milliseconds on the quick link, its
  // start-up is never pressed and never ends, and the slow link idles. An
  // upload after a download sat so at the quick link's 36.4 Mbit/s for the
  // rest of its run, about one run in fifty. Ended, the quick link is
  // paced at its rate, what the flow probes beyond it goes on the slow
  // link, and the flow grows into both; were the path's rate higher, the
  // link's probing finds it.
  const int shortest = ShortestRoundTrip(connections);
  const bool slow_settled = std::any_of(connections.begin(), connections.end(), [shortest](const auto* c) {
    return !IsQuick(c, shortest) && c->HasBandwidthEstimate();
  });
  if (!slow_settled) return 0;
  int ended = 0;
  for (CricketConnectionWrapper* c : connections) {
    if (!IsQuick(c, shortest) || c->HasBandwidthEstimate() || !c->IsStartupStalled()) continue;
    RTC_LOG(LS_INFO) << "A quick link's start-up stalled beside a settled slow link: ended";
    c->EndStalledStartup();
    ++ended;
  }
  return ended;
}

void LeaveOutUnableLinks(ConnectionList& connections, uint32_t packet_size, bool several_flows) {
  // A quick link in its start-up spends its pacing credit a round at a
  // time, and what a round's window left over went on the slow link,
  // itself still starting: a CUBIC flow's packets there crossed in 140-180
  // ms against 21, the flow took the jump for its path's queue and ended
  // its slow start at 30-140 segments. Held for the credit instead, 30 s
  // CUBIC runs over 20 / 60 ms read 51.6 Mbit/s against 46.9. Once the
  // link has found its rate its pace is that rate, and what outruns it is
  // the slow link's share: waiting for that credit idled the other links.
  //
  // Several flows starting together wait for its window as well while the
  // slow links are starting up themselves: four flows outran the quick
  // link's rounds' windows, 130-350 KB of their packets went on the slow
  // link within their first half second, and every flow waited at the far
  // end for its share there. One flow gains by that overflow (it reads 0.3
  // Mbit/s more, three links 0.7), and a slow link that has settled takes
  // what the quick one cannot (a quick link come back under a running flow).
  const int shortest = ShortestRoundTrip(connections);
  const bool any_hold = several_flows && SlowOnesAllStarting(connections, shortest);
  const double far_ms = FarStartingSlowOneWayMs(connections, packet_size, shortest);
  std::erase_if(connections, [&](CricketConnectionWrapper* c) {
    return !c->IsAbleToSend(false, false) && !WaitedForInStartup(c, packet_size, shortest, any_hold) &&
           !WaitedForOverFarLink(c, packet_size, shortest, far_ms);
  });
}

void KeepEarliestArrivals(ConnectionList& connections, uint32_t packet_size, bool several_flows) {
  // A link that cannot take the packet now delivers it later than one that
  // can; when none can, the packet waits for whichever frees first, as the
  // chooser and the send path decide. A link held back only by its pace is
  // judged like one that can send: its budget renews within a millisecond,
  // while a burst that outran the quick link's pace, put on the slow link,
  // arrived 40 ms behind the packets sent after it and made its flow see
  // them lost. (LeaveOutUnableLinks sets a link with no pacing credit at
  // all aside before this, once it has found its rate: waiting for that
  // one idled the quick link more.)
  // Judged by the round trips of every link offered, before any is set aside.
  const int shortest_offered = ShortestRoundTrip(connections);
  const bool any_hold = several_flows && SlowOnesAllStarting(connections, shortest_offered);
  const double far_ms = FarStartingSlowOneWayMs(connections, packet_size, shortest_offered);
  const auto can_send = [&](CricketConnectionWrapper* c) {
    return c->CanSendBytes(packet_size, false) || c->IsHeldByPace(packet_size) ||
           WaitedForInStartup(c, packet_size, shortest_offered, any_hold) ||
           WaitedForOverFarLink(c, packet_size, shortest_offered, far_ms);
  };
  if (std::any_of(connections.begin(), connections.end(), can_send)) {
    std::erase_if(connections, [&](CricketConnectionWrapper* c) { return !can_send(c); });
  }
  // A slow link still in its start-up carries copies of what the quick
  // ones carry, not the flows' own packets: its start-up queue stands
  // hundreds of milliseconds above its path, and every packet of a flow
  // waited at the far end for its share there. Copies let it find its rate
  // all the same, and it takes its share once settled. What the quick links
  // have no room for still goes there: copies of a quick link slower than
  // the slow one could never show the slow one its rate.
  const auto is_starting_slow = [shortest_offered](const CricketConnectionWrapper* c) {
    return IsStartingSlow(c, shortest_offered);
  };
  if (!std::all_of(connections.begin(), connections.end(), is_starting_slow)) {
    std::erase_if(connections, is_starting_slow);
  }
  // Links still in their start-up stay whatever their queues: judged by
  // what they carried so far they would be fed no more than that, and never
  // find their rates. Of those, only the quickest by its one way: fed alike,
  // two slow links starting up side by side each carried too little to
  // leave its start-up, and the slower one's round trip held every packet
  // of the flow at the far end. So each kind is judged against its own
  // earliest.
  // A link that has carried nothing yet goes by what its checks read: judged
  // by no round trip at all it stayed beside every quicker link, and a new
  // flow's first windows went on the slower links too, where its slow
  // start waited for them at the far end (one flow's first second over
  // 20 / 60 ms read 27-29 Mbit/s against 31, three links 56.1 against
  // 58.5; over a link losing a tenth of its packets they took 150-230 ms).
  const auto judged_ms = [packet_size](const CricketConnectionWrapper* c, bool* starting) {
    const double arrival = ArrivalMs(c, packet_size);
    *starting = arrival < 0;
    return *starting ? c->GetExpectedRoundTrip() / 2.0 : arrival;
  };
  // A slow link that has settled is judged against a quick one starting up
  // too, by that one's one way: a flow too small to press the quick link
  // out of its start-up would otherwise wait for every packet the slow link
  // takes.
  double earliest[2] = {-1, -1};  // of the settled links, of those starting up
  for (const CricketConnectionWrapper* c : connections) {
    bool starting;
    const double ms = judged_ms(c, &starting);
    if (ms > 0 && (earliest[starting] < 0 || ms < earliest[starting])) earliest[starting] = ms;
  }
  const double earliest_any =
      earliest[0] < 0 || earliest[1] < 0 ? std::max(earliest[0], earliest[1]) : std::min(earliest[0], earliest[1]);
  const int shortest = ShortestRoundTrip(connections);
  std::erase_if(connections, [&](const CricketConnectionWrapper* c) {
    bool starting;
    const double ms = judged_ms(c, &starting);
    const double against = !starting && !IsQuick(c, shortest) ? earliest_any : earliest[starting];
    return ms > 0 && ms > against + kArrivalMarginMs;
  });
}

FlowLinks FlowPlacement::LinksFor(uint16_t flow, double quick_capacity, int64_t now_ms, bool capacity_settled) {
  if (flow == 0) return FlowLinks::kEvery;
  if (period_start_ms_ < 0) period_start_ms_ = now_ms;
  const int64_t elapsed = now_ms - period_start_ms_;
  bool period_over = elapsed >= kPeriodMs;
  if (!period_over && elapsed >= kPeriodMs / 2 && now_ms >= next_move_check_ms_) {
    next_move_check_ms_ = now_ms + kMoveCheckMs;
    period_over = MoveDue(quick_capacity, now_ms);
  }
  if (period_over) {
    EndPeriod(quick_capacity, capacity_settled, now_ms);
    period_start_ms_ = now_ms;
    next_move_check_ms_ = 0;
  }
  Flow& f = flows_[flow];
  f.last_active_ms = now_ms;
  return f.links;
}

bool FlowPlacement::MoveDue(double quick_capacity, int64_t now_ms) const {
  if (quick_capacity <= 0) return false;
  const double seconds = (now_ms - period_start_ms_) / 1000.0;
  double quick_sum = 0, biggest = 0;
  int busy_flows = 0;
  for (const auto& [id, f] : flows_) {
    if (f.links == FlowLinks::kSlow) return false;
    const double rate = f.bytes / seconds;
    quick_sum += rate;
    if (rate >= kSpreadShare * quick_capacity) ++busy_flows;
    if (MayMove(f, now_ms)) biggest = std::max(biggest, rate);
  }
  return busy_flows >= 2 && FillQuickLinks(quick_sum, biggest, quick_capacity);
}

bool FlowPlacement::SeveralFlowsSending() const {
  // This period so far and the last one whole: a new period starts with
  // nothing counted. Two flows reach the share when the second busiest does.
  const double last_period = kPeriodMs / 1000.0;
  double total = 0, busiest = 0, second = 0;
  for (const auto& [id, f] : flows_) {
    const double sent = f.bytes + f.rate * last_period;
    total += sent;
    if (sent > busiest) {
      second = busiest;
      busiest = sent;
    } else {
      second = std::max(second, sent);
    }
  }
  return second > 0 && second >= kSpreadShare * total;
}

void FlowPlacement::OnSent(uint16_t flow, uint32_t bytes) {
  if (auto it = flows_.find(flow); it != flows_.end()) it->second.bytes += bytes;
}

void FlowPlacement::StartTrial(Flow& flow, FlowLinks links) {
  flow.links = links;
  flow.spread_periods = 0;
  flow.spread_bytes = 0;
  flow.spread_ms = 0;
}

void FlowPlacement::TakeBack(Flow& flow) {
  flow.links = FlowLinks::kQuick;
  // What it carries on the quick links is measured afresh: other flows may
  // share them by now.
  flow.kept_rate = 0;
}

void FlowPlacement::EndPeriod(double quick_capacity, bool capacity_settled, int64_t now_ms) {
  const double seconds = (now_ms - period_start_ms_) / 1000.0;
  const double busy = kSpreadShare * quick_capacity;
  double quick_sum = 0;  // what the flows that use the quick links send
  int busy_flows = 0;    // of those
  Flow* biggest = nullptr;
  uint16_t biggest_flow = 0;
  // At most one flow is moved at a time.
  Flow* moved = nullptr;
  uint16_t moved_flow = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    Flow& f = it->second;
    if (now_ms - f.last_active_ms >= kForgetMs) {
      it = flows_.erase(it);
      continue;
    }
    const double previous = f.rate;
    f.rate = f.bytes / seconds;
    f.bytes = 0;
    if (f.links != FlowLinks::kSlow) {
      quick_sum += f.rate;
      if (quick_capacity > 0 && f.rate >= busy) ++busy_flows;
    }
    if (f.links == FlowLinks::kQuick) {
      // Two periods together, as spread, and no more than the quick links
      // carry: one period's sends may run ahead of what the links deliver
      // (a start-up filling a queue).
      f.kept_rate = std::max(f.kept_rate, (previous + f.rate) / 2);
      if (quick_capacity > 0) f.kept_rate = std::min(f.kept_rate, quick_capacity);
    }
    if (f.links != FlowLinks::kQuick && ++f.spread_periods >= 2) {
      // The first period spread is the flow's adjustment to the longer
      // round trip. A flow whose rate falls by half or so (a window that
      // does not grow with the round trip) is judged on two periods; one
      // that takes time to grow into the new path (a delivery-rate TCP) on
      // the whole trial.
      const double recent = (previous + f.rate) / 2;
      f.spread_bytes += f.rate * seconds;
      f.spread_ms += now_ms - period_start_ms_;
      const bool trial_over = f.spread_periods == kTrialPeriods;
      const bool is_moved = f.links == FlowLinks::kSlow;
      // A spread flow is judged again over each stretch after its trial, on
      // what it sent since the last judgement.
      const bool judged =
          !is_moved && f.spread_periods > kTrialPeriods && (f.spread_periods - kTrialPeriods) % kJudgePeriods == 0;
      const double stretch_rate = f.spread_bytes * 1000 / f.spread_ms;
      // At the trial's end a flow that grew into the path by then passes
      // too: a delivery-rate TCP over the longer path takes seconds to.
      double spread_rate = recent;
      if (trial_over) spread_rate = std::max(stretch_rate, recent);
      if (judged) spread_rate = stretch_rate;
      if (trial_over || judged) {
        f.spread_bytes = 0;
        f.spread_ms = 0;
      }
      // A moved flow is judged from its trial's end and against half its
      // rate on the quick links, so long as it is not starved.
      const double keep_share = is_moved ? kMovedKeepShare : kKeepShare;
      const bool collapsed = recent < (is_moved ? kMovedKeepShare : kCollapseShare) * f.kept_rate &&
                             (!is_moved || f.spread_periods >= kTrialPeriods);
      // A flow spread from its start has no rate on the quick links to be
      // judged against; what they carry stands in for it. It stays while
      // the flows there, itself among them, carry as much as the quick
      // links would: several together fill them, spread or not.
      const bool started_spread = StartedSpread(f);
      // Judged against estimates a start-up's last rounds still hold, a flow
      // went back to a fast link read at 52 Mbit/s on a 40 Mbit/s path and
      // carried what that link alone does for the whole hold: such a flow
      // waits for its next judgement.
      const double baseline = started_spread ? (capacity_settled ? quick_capacity : 0) : f.kept_rate;
      const double carried = started_spread ? std::max(spread_rate, previous_quick_sum_) : spread_rate;
      if (collapsed || ((trial_over || judged) && carried < keep_share * baseline)) {
        RTC_LOG(LS_INFO) << "Flow " << it->first << " back on the quick links: " << carried * 8 / 1e6 << " Mbit/s "
                         << (is_moved ? "on the slow links" : "spread") << " against " << baseline * 8 / 1e6
                         << " there, held " << f.hold_ms << " ms";
        TakeBack(f);
        f.hold_until_ms = now_ms + f.hold_ms;
        f.hold_ms = std::min(2 * f.hold_ms, kLongestHoldMs);
      } else if (trial_over) {
        f.hold_ms = kFirstHoldMs;
      }
    }
    // A flow spread from its start may be moved as well. Chosen after its
    // judgement: a flow just sent back is held there, not spread again by
    // the same period's end (a flow spread over a link losing a tenth of its
    // packets went back and was spread again at once, for another trial).
    if (MayMove(f, now_ms) && (biggest == nullptr || f.rate > biggest->rate)) {
      biggest = &f;
      biggest_flow = it->first;
    }
    if (f.links == FlowLinks::kSlow) {
      moved = &f;
      moved_flow = it->first;
    }
    ++it;
  }
  const double recent_quick_sum = (previous_quick_sum_ + quick_sum) / 2;
  previous_quick_sum_ = quick_sum;
  // Alone on the slow links the moved flow would leave the quick ones idle.
  if (moved != nullptr && moved->spread_periods >= 2 && quick_capacity > 0 &&
      recent_quick_sum < kIdleShare * quick_capacity) {
    RTC_LOG(LS_INFO) << "Flow " << moved_flow << " back on the quick links: the others there carry "
                     << recent_quick_sum * 8 / 1e6 << " Mbit/s of " << quick_capacity * 8 / 1e6;
    TakeBack(*moved);
    return;
  }
  // The flows fill the quick links, those spread included, whose packets
  // still go there first: the busiest kept flow tries the other links, on
  // its own while others stay to fill the quick links, spread otherwise.
  // One flow at a time is moved: two flows whose windows were set by the
  // quick links' round trip fight over the slow links, and one starves.
  if (moved != nullptr || biggest == nullptr || !FillQuickLinks(quick_sum, biggest->rate, quick_capacity)) return;
  if (busy_flows >= 2) {
    RTC_LOG(LS_INFO) << "Flow " << biggest_flow << " moved to the slow links at " << biggest->rate * 8 / 1e6
                     << " Mbit/s; the quick links carry " << quick_capacity * 8 / 1e6 << " for " << busy_flows
                     << " flows";
    // A flow spread from its start is judged against what it carried
    // spread; the other spread flows come back to the quick links.
    if (StartedSpread(*biggest)) biggest->kept_rate = biggest->rate;
    for (auto& [id, f] : flows_) {
      if (f.links == FlowLinks::kEvery && &f != biggest) TakeBack(f);
    }
    StartTrial(*biggest, FlowLinks::kSlow);
    return;
  }
  if (biggest->links != FlowLinks::kQuick) return;
  RTC_LOG(LS_INFO) << "Flow " << biggest_flow << " spread over every link at " << biggest->rate * 8 / 1e6
                   << " Mbit/s; the quick links carry " << quick_capacity * 8 / 1e6;
  StartTrial(*biggest, FlowLinks::kEvery);
}

}  // namespace kelvaron

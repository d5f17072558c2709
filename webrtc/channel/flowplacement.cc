#include "webrtc/channel/flowplacement.h"

#include <algorithm>
#include <vector>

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

int ShortestRoundTrip(const ConnectionList& connections) {
  int shortest = 0;
  for (const CricketConnectionWrapper* c : connections) {
    const int rtt = c->GetMinLatency();
    if (rtt != 0 && (shortest == 0 || rtt < shortest)) shortest = rtt;
  }
  return shortest;
}

bool IsQuick(const CricketConnectionWrapper* c, int shortest) {
  const int rtt = c->GetMinLatency();
  return rtt == 0 || shortest == 0 || rtt <= shortest + kQuickMarginMs;
}

}  // namespace

ConnectionList QuickLinks(const ConnectionList& connections) {
  const int shortest = ShortestRoundTrip(connections);
  ConnectionList quick;
  for (CricketConnectionWrapper* c : connections) {
    if (IsQuick(c, shortest)) quick.push_back(c);
  }
  return quick;
}

bool HasSlowLinks(const ConnectionList& connections) {
  const int shortest = ShortestRoundTrip(connections);
  return std::any_of(connections.begin(), connections.end(),
                     [shortest](const CricketConnectionWrapper* c) { return !IsQuick(c, shortest); });
}

double QuickLinksCapacity(const ConnectionList& connections) {
  const int shortest = ShortestRoundTrip(connections);
  double sum = 0;
  for (CricketConnectionWrapper* c : connections) {
    if (!IsQuick(c, shortest)) continue;
    // A link still in its start-up has not found what it carries yet.
    if (!c->HasBandwidthEstimate()) return 0;
    sum += c->GetWeightedSendBandwidthEstimate() * kBytesPerMbit;
  }
  return sum;
}

void KeepEarliestArrivals(ConnectionList& connections, uint32_t packet_size) {
  std::erase_if(connections,
                [packet_size](CricketConnectionWrapper* c) { return !c->CanSendBytes(packet_size, false); });
  std::vector<double> arrivals;
  double earliest = -1;
  for (CricketConnectionWrapper* c : connections) {
    const double rtt = c->GetMinLatency();
    const double rate = c->GetSendBandwidthEstimate() * kBytesPerMbit / 1000.0;  // bytes a ms
    double arrival = -1;
    if (rtt > 0 && rate > 0) {
      const double queued = std::max(0.0, c->GetBytesInFlight() + packet_size - rate * rtt);
      arrival = rtt / 2 + queued / rate;
      if (earliest < 0 || arrival < earliest) earliest = arrival;
    }
    arrivals.push_back(arrival);
  }
  size_t i = 0;
  std::erase_if(connections, [&](CricketConnectionWrapper*) {
    const double arrival = arrivals[i++];
    return arrival >= 0 && arrival > earliest + kArrivalMarginMs;
  });
}

bool FlowPlacement::KeepOnQuickLinks(uint16_t flow, double quick_capacity, int64_t now_ms) {
  if (flow == 0) return false;
  if (period_start_ms_ < 0) period_start_ms_ = now_ms;
  if (now_ms - period_start_ms_ >= kPeriodMs) {
    EndPeriod(quick_capacity, now_ms);
    period_start_ms_ = now_ms;
  }
  Flow& f = flows_[flow];
  f.last_active_ms = now_ms;
  return f.kept;
}

void FlowPlacement::OnSent(uint16_t flow, uint32_t bytes) {
  if (auto it = flows_.find(flow); it != flows_.end()) it->second.bytes += bytes;
}

void FlowPlacement::Spread(Flow& flow) {
  flow.kept = false;
  flow.spread_periods = 0;
  flow.spread_bytes = 0;
  flow.spread_ms = 0;
}

void FlowPlacement::EndPeriod(double quick_capacity, int64_t now_ms) {
  const double seconds = (now_ms - period_start_ms_) / 1000.0;
  double sum = 0;
  Flow* biggest = nullptr;
  uint16_t biggest_flow = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    Flow& f = it->second;
    if (now_ms - f.last_active_ms >= kForgetMs) {
      it = flows_.erase(it);
      continue;
    }
    const double previous = f.rate;
    f.rate = f.bytes / seconds;
    f.bytes = 0;
    sum += f.rate;
    if (f.kept) {
      // Two periods together, as spread, and no more than the quick links
      // carry: one period's sends may run ahead of what the links deliver
      // (a start-up filling a queue).
      f.kept_rate = std::max(f.kept_rate, (previous + f.rate) / 2);
      if (quick_capacity > 0) f.kept_rate = std::min(f.kept_rate, quick_capacity);
      if (now_ms >= f.hold_until_ms && (biggest == nullptr || f.rate > biggest->rate)) {
        biggest = &f;
        biggest_flow = it->first;
      }
    } else if (++f.spread_periods >= 2) {
      // The first period spread is the flow's adjustment to the longer
      // round trip. A flow whose rate falls by half or so (a window that
      // does not grow with the round trip) is judged on two periods; one
      // that takes time to grow into the new path (a delivery-rate TCP) on
      // the whole trial.
      const double recent = (previous + f.rate) / 2;
      f.spread_bytes += f.rate * seconds;
      f.spread_ms += now_ms - period_start_ms_;
      const bool trial_over = f.spread_periods == kTrialPeriods;
      // At the trial's end a flow that grew into the path by then passes
      // too: a delivery-rate TCP over the longer path takes seconds to.
      const double spread_rate = trial_over ? std::max(f.spread_bytes * 1000 / f.spread_ms, recent) : recent;
      if (recent < kCollapseShare * f.kept_rate || (trial_over && spread_rate < kKeepShare * f.kept_rate)) {
        RTC_LOG(LS_INFO) << "Flow " << it->first << " back on the quick links: " << spread_rate * 8 / 1e6
                         << " Mbit/s spread against " << f.kept_rate * 8 / 1e6 << " there, held " << f.hold_ms << " ms";
        f.kept = true;
        f.hold_until_ms = now_ms + f.hold_ms;
        f.hold_ms = std::min(2 * f.hold_ms, kLongestHoldMs);
        // What it carries on the quick links is measured afresh: other
        // flows may share them by now.
        f.kept_rate = 0;
      } else if (trial_over) {
        f.hold_ms = kFirstHoldMs;
      }
    }
    ++it;
  }
  // The flows fill the quick links, those spread included, whose packets
  // still go there first: the busiest kept flow tries them all.
  if (biggest != nullptr && quick_capacity > 0 && sum >= kFillShare * quick_capacity &&
      biggest->rate >= kSpreadShare * quick_capacity) {
    RTC_LOG(LS_INFO) << "Flow " << biggest_flow << " spread over every link at " << biggest->rate * 8 / 1e6
                     << " Mbit/s; the quick links carry " << quick_capacity * 8 / 1e6;
    Spread(*biggest);
  }
}

}  // namespace kelvaron

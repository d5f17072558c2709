#include "webrtc/channel/flowplacement.h"

#include <algorithm>
#include <vector>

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
    if (IsQuick(c, shortest)) sum += c->GetWeightedSendBandwidthEstimate() * kBytesPerMbit;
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

bool FlowPlacement::KeepOnQuickLinks(uint16_t flow, uint32_t bytes, double quick_capacity, int64_t now_ms) {
  if (flow == 0) return false;
  if (period_start_ms_ < 0) period_start_ms_ = now_ms;
  if (now_ms - period_start_ms_ >= kPeriodMs) {
    EndPeriod(quick_capacity, now_ms);
    period_start_ms_ = now_ms;
  }
  Flow& f = flows_[flow];
  f.bytes += bytes;
  f.last_active_ms = now_ms;
  return f.kept;
}

void FlowPlacement::Spread(Flow& flow) {
  flow.kept = false;
  flow.spread_periods = 0;
}

void FlowPlacement::EndPeriod(double quick_capacity, int64_t now_ms) {
  const double seconds = (now_ms - period_start_ms_) / 1000.0;
  double kept_sum = 0;
  Flow* biggest = nullptr;
  for (auto it = flows_.begin(); it != flows_.end();) {
    Flow& f = it->second;
    if (now_ms - f.last_active_ms >= kForgetMs) {
      it = flows_.erase(it);
      continue;
    }
    const double previous = f.rate;
    f.rate = f.bytes / seconds;
    f.bytes = 0;
    if (f.kept) {
      // Two periods together, as spread: one period's sends may run ahead
      // of what the links deliver (a start-up filling a queue).
      f.kept_rate = std::max(f.kept_rate, (previous + f.rate) / 2);
      kept_sum += f.rate;
      if (now_ms >= f.hold_until_ms && (biggest == nullptr || f.rate > biggest->rate)) biggest = &f;
    } else if (++f.spread_periods >= 2) {
      // The first period spread is the flow's adjustment to the longer
      // round trip; from the second on, two periods together are judged.
      const double spread_rate = (previous + f.rate) / 2;
      if (spread_rate < kKeepShare * f.kept_rate) {
        f.kept = true;
        f.hold_until_ms = now_ms + f.hold_ms;
        f.hold_ms = std::min(2 * f.hold_ms, kLongestHoldMs);
        // What it carries on the quick links is measured afresh: other
        // flows may share them by now.
        f.kept_rate = 0;
      } else if (spread_rate >= f.kept_rate) {
        f.hold_ms = kFirstHoldMs;
      }
    }
    ++it;
  }
  // The kept flows fill the quick links: the busiest one tries them all.
  if (biggest != nullptr && quick_capacity > 0 && kept_sum >= kFillShare * quick_capacity) Spread(*biggest);
}

}  // namespace kelvaron

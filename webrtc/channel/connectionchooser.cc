#include "webrtc/channel/connectionchooser.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "webrtc/connection/cricketconnectionwrapper.h"

namespace kelvaron {

namespace {

struct ChooserTypeInfo {
  const char* code;
  const char* name;
};

constexpr ChooserTypeInfo kChooserTypes[] = {
    {"RR", "Round Robin"}, {"LL", "Lowest Latency"}, {"MM", "Minimax"}, {"VMM", "Variable Minimax"},
    {"RD", "Redundant"},   {"SP", "Speed"},          {"STR", "Streaming"},
};

// Estimates within 10 % of the larger one do not decide: cells of the grid
// are 10/9 wide on a log scale, so two values in one cell are never more
// than 10 % apart.
const double kEstimateCellLog = std::log(10.0 / 9.0);
// MOS and loss differences of up to 0.01 do not decide: cells of 0.01.
constexpr double kScoreCellsPerUnit = 100.0;

// Values of the Variable Minimax draw.
constexpr int kRandomMax = 32767;
constexpr double kUnsettledFloorMbps = 10.0;
constexpr double kUnsettledBoost = 1.2;
constexpr uint32_t kFreshLatencySampleTicks = 4;
constexpr int kLatencyPenaltyMarginMs = 100;
constexpr double kLatencyPenaltyPerMs = 0.0005;
constexpr double kLatencyPenaltyCap = 0.99;
constexpr double kDrawTolerance = 0.0001;
// The range's golden section, odd so that the steps visit every value.
constexpr uint32_t kDrawStep = 20251;

uint32_t ClockSeed() { return static_cast<uint32_t>(rtc::TimeMillis() / 1000); }

// Speed chooser: unsettled weights are scaled by the ratio of minimum RTTs
// within these bounds.
constexpr double kMaxRttScale = 4.0;
constexpr double kMinRttScale = 0.25;
constexpr double kRttScaleFloorMs = 20.0;

// A link still starting up weighs at most what its start-up can grow into
// by the next round, twice what it delivers now, and at least 1 Mbit/s, so
// that a link with no estimate yet is tried. Ranked as the best link
// whatever it delivered, a slow link's start-up took half the packets or
// more for seconds, and its queue and round trip held back every flow it
// carried a share of.
constexpr double kUnsettledGrowth = 2.0;
constexpr double kUnsettledTryMbps = 1.0;

double UnsettledCeiling(double mbps) { return std::max(kUnsettledTryMbps, kUnsettledGrowth * mbps); }

// Below every cell of a positive estimate.
constexpr int kNoEstimateCell = -2000000;

int EstimateCell(double mbps) {
  if (!(mbps > 0)) {
    return kNoEstimateCell;
  }
  double cell = std::floor(std::log(mbps) / kEstimateCellLog);
  return static_cast<int>(std::clamp(cell, -1.0e6, 1.0e6));
}

int ScoreCell(double value) {
  if (!(value > 0)) {
    return 0;
  }
  return static_cast<int>(std::min(std::floor(value * kScoreCellsPerUnit), 1.0e6));
}

// The comparator's keys, smaller first. A link whose estimate has not
// settled yet ranks by what it has measured so far, like a settled one: it
// leads only with a clearly higher estimate, and a link still starting up
// never pushes a proven faster one down. (Ranking every unsettled link
// first, or leaving unsettled pairs unranked, cannot be made a consistent
// order for a sort.)
std::tuple<bool, int, int, int, bool, int, int, uint16_t> RankKey(const CricketConnectionWrapper* c) {
  double mos = c->GetMos();
  bool mos_known = mos > 0;
  return {c->IsPoor(),
          c->GetDirectionalModes().first,
          c->GetPriority(),
          -EstimateCell(c->GetSendBandwidthEstimate()),
          mos_known,
          mos_known ? -ScoreCell(mos) : 0,
          ScoreCell(c->GetSentLoss()),
          c->GetLatency()};
}

}  // namespace

std::string ConnectionChooserTypeCode(int type) {
  if (type < CONNECTION_CHOOSER_ROUND_ROBIN || type > CONNECTION_CHOOSER_STREAMING) {
    return std::string();
  }
  return kChooserTypes[type - 1].code;
}

std::string ConnectionChooserTypeName(int type) {
  if (type < CONNECTION_CHOOSER_ROUND_ROBIN || type > CONNECTION_CHOOSER_STREAMING) {
    return "Unknown";
  }
  return kChooserTypes[type - 1].name;
}

ConnectionChooserType ParseConnectionChooserType(const std::string& code) {
  for (int type = CONNECTION_CHOOSER_ROUND_ROBIN; type <= CONNECTION_CHOOSER_STREAMING; ++type) {
    if (code == kChooserTypes[type - 1].code) {
      return static_cast<ConnectionChooserType>(type);
    }
  }
  return CONNECTION_CHOOSER_NONE;
}

bool CompareConnections(const CricketConnectionWrapper* a, const CricketConnectionWrapper* b) {
  return RankKey(a) < RankKey(b);
}

void SortConnections(ConnectionList& connections) {
  std::sort(connections.begin(), connections.end(), CompareConnections);
}

std::string ConnectionChooser::GetName(bool short_form) const {
  std::string name = short_form ? ConnectionChooserTypeCode(type_) : ConnectionChooserTypeName(type_);
  ConnectionChooserType mode = GetMode();
  if (mode != type_) {
    name += " (" + ConnectionChooserTypeCode(mode) + ")";
  }
  return name;
}

std::unique_ptr<ConnectionChooser> CreateConnectionChooser(int type) {
  switch (type) {
    case CONNECTION_CHOOSER_ROUND_ROBIN:
      return std::make_unique<RoundRobinConnectionChooser>();
    case CONNECTION_CHOOSER_LOWEST_LATENCY:
      return std::make_unique<LowestLatencyConnectionChooser>();
    case CONNECTION_CHOOSER_MINIMAX:
      return std::make_unique<MinimaxConnectionChooser>();
    case CONNECTION_CHOOSER_VARIABLE_MINIMAX:
      return std::make_unique<VariableMinimaxConnectionChooser>();
    case CONNECTION_CHOOSER_REDUNDANT:
      return std::make_unique<RedundantConnectionChooser>();
    case CONNECTION_CHOOSER_SPEED:
      return std::make_unique<SpeedConnectionChooser>();
    default:
      return std::make_unique<StreamingConnectionChooser>();
  }
}

CricketConnectionWrapper* RoundRobinConnectionChooser::Choose(ConnectionList& connections, uint32_t packet_size) {
  if (connections.empty()) {
    return nullptr;
  }
  if (next_index_ >= connections.size()) {
    next_index_ = 0;
  }
  CricketConnectionWrapper* chosen = connections[next_index_];
  if (connections.size() >= 2) {
    next_index_ = (next_index_ + 1) % connections.size();
  }
  return chosen;
}

CricketConnectionWrapper* LowestLatencyConnectionChooser::Choose(ConnectionList& connections,
                                                                 uint32_t packet_size) {
  CricketConnectionWrapper* best = nullptr;
  for (CricketConnectionWrapper* c : connections) {
    if (c->GetCostUsageIndex() == 0) {
      continue;
    }
    if (best == nullptr || c->GetLatency() < best->GetLatency()) {
      best = c;
    }
  }
  return best;
}

CricketConnectionWrapper* MinimaxConnectionChooser::Choose(ConnectionList& connections, uint32_t packet_size) {
  if (connections.size() == 1) {
    return connections.front();
  }
  if (connections.empty()) {
    RTC_LOG(LS_ERROR) << "MinimaxConnectionChooser: No connections to choose";
    return nullptr;
  }
  CricketConnectionWrapper* best = nullptr;
  double best_free = 0;
  for (CricketConnectionWrapper* c : connections) {
    double free_window = static_cast<double>(c->GetInflightLimit()) - static_cast<double>(c->GetBytesInFlight());
    if (free_window > best_free) {
      best_free = free_window;
      best = c;
    }
  }
  return best;
}

VariableMinimaxConnectionChooser::VariableMinimaxConnectionChooser()
    : VariableMinimaxConnectionChooser(CONNECTION_CHOOSER_VARIABLE_MINIMAX, ClockSeed()) {}

VariableMinimaxConnectionChooser::VariableMinimaxConnectionChooser(uint32_t seed)
    : VariableMinimaxConnectionChooser(CONNECTION_CHOOSER_VARIABLE_MINIMAX, seed) {}

VariableMinimaxConnectionChooser::VariableMinimaxConnectionChooser(ConnectionChooserType type, uint32_t seed)
    : ConnectionChooser(type), next_draw_(seed % (kRandomMax + 1)) {}

double VariableMinimaxConnectionChooser::Weight(CricketConnectionWrapper* c, double reference_mbps) {
  if (c->GetCostUsageIndex() == 0) {
    return 0;
  }
  double weight;
  const double estimate = c->GetSendBandwidthEstimate();
  const double usable = c->GetWeightedSendBandwidthEstimate();
  if (c->HasBandwidthEstimate()) {
    weight = usable * c->GetProbeGain();
  } else if (estimate <= kUnsettledFloorMbps) {
    weight = std::min(kUnsettledFloorMbps, UnsettledCeiling(usable));
  } else {
    weight = std::min(std::max(c->GetCostUsage() * reference_mbps * kUnsettledBoost, usable), UnsettledCeiling(usable));
  }
  // A latency well above the path's minimum means a standing queue: the
  // connection gets less the deeper its queue.
  int latency = c->GetLatency();
  int min_rtt = c->GetMinLatency();
  if (c->HasLatencySample() && c->GetTicksSinceLatencySample() <= kFreshLatencySampleTicks && min_rtt != 0 &&
      min_rtt + kLatencyPenaltyMarginMs < latency) {
    double penalty = (latency - min_rtt) * kLatencyPenaltyPerMs;
    if (penalty >= 1.0) {
      penalty = kLatencyPenaltyCap;
    }
    weight *= 1.0 - std::max(0.0, penalty);
  }
  return weight;
}

CricketConnectionWrapper* VariableMinimaxConnectionChooser::Choose(ConnectionList& connections,
                                                                   uint32_t packet_size) {
  if (connections.size() == 1) {
    CricketConnectionWrapper* only = connections.front();
    return only->CanSendBytes(packet_size, false) ? only : nullptr;
  }
  if (connections.empty()) {
    RTC_LOG(LS_ERROR) << "No connections to choose";
    return nullptr;
  }
  double reference = 0;
  for (CricketConnectionWrapper* c : connections) {
    if (c->GetCostUsageIndex() > 0 && c->HasBandwidthEstimate()) {
      reference = std::max(reference, c->GetSendBandwidthEstimate());
    }
  }
  std::vector<double> weights(connections.size(), -1.0);  // -1: cannot send
  double sum = 0;
  for (size_t i = 0; i < connections.size(); ++i) {
    if (connections[i]->CanSendBytes(packet_size, false)) {
      weights[i] = Weight(connections[i], reference);
      sum += weights[i];
    }
  }
  if (sum <= 0) {
    return nullptr;
  }
  double r = next_draw_ / static_cast<double>(kRandomMax);
  next_draw_ = (next_draw_ + kDrawStep) % (kRandomMax + 1);
  for (size_t i = 0; i < connections.size(); ++i) {
    if (weights[i] < 0) {
      continue;
    }
    r -= weights[i] / sum;
    if (r < kDrawTolerance) {
      return connections[i];
    }
  }
  RTC_LOG(LS_ERROR) << "Did not choose a connection from " << connections.size()
                    << " connections. sumOfWeights = " << sum;
  return nullptr;
}

CricketConnectionWrapper* RedundantConnectionChooser::Choose(ConnectionList& connections, uint32_t packet_size) {
  if (connections.empty()) {
    return nullptr;
  }
  SortConnections(connections);
  CricketConnectionWrapper* first = connections.front();
  return first->CanSendBytes(packet_size, false) ? first : nullptr;
}

CricketConnectionWrapper* SpeedConnectionChooser::Choose(ConnectionList& connections, uint32_t packet_size) {
  shares_.clear();
  pending_ = false;

  ConnectionList candidates;
  for (CricketConnectionWrapper* c : connections) {
    if (c->CanSendBytes(packet_size, false) && c->GetCostUsageIndex() > 0) {
      candidates.push_back(c);
    }
  }
  if (candidates.empty()) {
    return nullptr;
  }
  if (candidates.size() == 1) {
    return candidates.front();
  }

  std::erase_if(credits_, [&connections](const std::pair<uint8_t, double>& entry) {
    return std::none_of(connections.begin(), connections.end(),
                        [&entry](CricketConnectionWrapper* c) { return c->GetId() == entry.first; });
  });
  for (CricketConnectionWrapper* c : candidates) {
    uint8_t id = c->GetId();
    if (std::none_of(credits_.begin(), credits_.end(), [id](const auto& entry) { return entry.first == id; })) {
      credits_.emplace_back(id, 0.0);
    }
  }

  std::vector<double> base(candidates.size());
  double largest = 1.0;
  bool any_settled = false;
  int unsettled = 0;
  uint16_t min_rtt = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    CricketConnectionWrapper* c = candidates[i];
    double kept = 1.0 - c->GetSentLoss();
    base[i] = std::max(1.0, c->GetWeightedSendBandwidthEstimate() * c->GetProbeGain() * 1000000.0 * kept * kept * kept);
    largest = std::max(largest, base[i]);
    if (c->HasBandwidthEstimate()) {
      any_settled = true;
    } else {
      ++unsettled;
      uint16_t rtt = c->GetMinLatency();
      if (rtt != 0 && (min_rtt == 0 || rtt < min_rtt)) {
        min_rtt = rtt;
      }
    }
  }
  if (unsettled < 2) {
    min_rtt = 0;
  }

  std::vector<double> weights(candidates.size());
  double sum = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    CricketConnectionWrapper* c = candidates[i];
    double weight = base[i];
    if (!c->HasBandwidthEstimate()) {
      // A growing estimate says little yet: it competes as the best one,
      // nudged by how its round trip compares with the others'.
      weight = std::max(largest, base[i]);
      uint16_t rtt = c->GetMinLatency();
      if (min_rtt != 0 && rtt != 0) {
        // Round trips of a few milliseconds differ by the peer's handling
        // more than by the path: the ratio counts only what lies above a
        // floor both share.
        const double ratio = (min_rtt + kRttScaleFloorMs) / (rtt + kRttScaleFloorMs);
        weight *= std::min(kMaxRttScale, std::max(kMinRttScale, ratio));
      }
      if (any_settled) {
        weight *= kUnsettledBoost;
      }
      weight = std::min(weight, UnsettledCeiling(base[i] / 1000000.0) * 1000000.0);
    }
    weights[i] = weight;
    sum += weight;
  }
  if (sum <= 0) {
    return nullptr;
  }

  CricketConnectionWrapper* best = nullptr;
  double best_total = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    double share = weights[i] / sum;
    uint8_t id = candidates[i]->GetId();
    shares_.emplace_back(id, share);
    double total = share + Credit(id);
    if (best == nullptr || total > best_total) {
      best = candidates[i];
      best_total = total;
    }
  }
  pending_ = true;
  return best;
}

void SpeedConnectionChooser::OnConnectionUsed(CricketConnectionWrapper* connection) {
  if (connection == nullptr || !pending_) {
    return;
  }
  auto credit_of = [this](uint8_t id) -> double& {
    for (auto& entry : credits_) {
      if (entry.first == id) {
        return entry.second;
      }
    }
    credits_.emplace_back(id, 0.0);
    return credits_.back().second;
  };
  for (const auto& [id, share] : shares_) {
    credit_of(id) += share;
  }
  credit_of(connection->GetId()) -= 1.0;
  shares_.clear();
  pending_ = false;
}

double SpeedConnectionChooser::Credit(uint8_t id) const {
  for (const auto& entry : credits_) {
    if (entry.first == id) {
      return entry.second;
    }
  }
  return 0;
}

StreamingConnectionChooser::StreamingConnectionChooser()
    : VariableMinimaxConnectionChooser(CONNECTION_CHOOSER_STREAMING, ClockSeed()) {}

StreamingConnectionChooser::StreamingConnectionChooser(uint32_t seed)
    : VariableMinimaxConnectionChooser(CONNECTION_CHOOSER_STREAMING, seed) {}

}  // namespace kelvaron

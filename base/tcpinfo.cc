#include "base/tcpinfo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr size_t kLossWindowSize = 5;
// Below this many bytes over the window the counters are too coarse for a
// loss fraction.
constexpr uint64_t kMinLossWindowBytes = 10000;
constexpr double kMss = 1460;
// Smallest loss the Mathis model is evaluated at, so no loss does not mean
// infinite throughput.
constexpr double kMinMathisLoss = 0.00001;
// Outlier cut: a sample counts as an outlier above Q3 + 1.5 IQR (at least
// 8 sockets) or above 1.5 x the smallest RTT (fewer); spreads under 10 ms are
// noise.
constexpr size_t kMinSocketsForQuartiles = 8;
constexpr uint32_t kMinSpreadMs = 10;

uint16_t RttMs(const platform::TcpSocketStats& stats) {
  return static_cast<uint16_t>(std::min<uint32_t>(stats.rtt_us / 1000, 65535));
}

}  // namespace

double EstimateMathisThroughput(uint32_t rtt_ms, double loss) {
  if (rtt_ms == 0) return 0;
  return kMss / (rtt_ms / 1000.0 * 0.5 * std::sqrt(std::max(loss, kMinMathisLoss)));
}

TcpInfo::TcpInfo(const platform::TcpStatsReader* reader)
    : reader_(reader ? *reader : platform::TcpStatsReader::Default()),
      supported_(reader_.IsSupported()) {}

void TcpInfo::AddSocket(int socket, bool add_to_filter) {
  sockets_[socket].socket = socket;
  if (add_to_filter) filter_.insert(socket);
}

void TcpInfo::RemoveSocket(int socket) {
  sockets_.erase(socket);
  filter_.erase(socket);
  if (sockets_.empty()) Zero();
}

void TcpInfo::Zero() {
  loss_ = 0;
  rtt_ = 0;
}

bool TcpInfo::Counts(int socket) const { return socket >= 0 && (filter_.empty() || filter_.count(socket)); }

void TcpInfo::Update(uint32_t byte_count, double bandwidth, bool outlier_cut) {
  has_valid_sample_ = false;
  if (!supported_ || sockets_.empty()) {
    Zero();
    return;
  }

  std::vector<int> removals;
  std::vector<Entry*> counted;
  for (auto& [socket, entry] : sockets_) {
    entry.valid = false;
    if (!Counts(socket)) continue;
    platform::TcpSocketStats stats;
    int error = reader_.Read(socket, &stats);
    if (error != 0) {
      RTC_LOG(LS_INFO) << "getsockopt(TCP_INFO) failed " << error << " fd: " << socket;
      // A closed descriptor reads as EBADF on Linux, not only as ENOTSOCK.
      if (error == ENOTSOCK || error == EBADF) removals.push_back(socket);
      continue;
    }
    entry.rtt = RttMs(stats);
    // A counter that went back means the descriptor now names another
    // connection: nothing can be learned from this interval, and what the
    // window held was the other connection's.
    const bool went_back = stats.bytes_retransmitted < entry.retransmitted_last || stats.bytes_out < entry.sent_last;
    const bool fresh = !went_back && stats.bytes_out > entry.sent_last;
    entry.retransmitted_delta =
        static_cast<uint32_t>(stats.bytes_retransmitted - entry.retransmitted_last);
    entry.sent_delta = static_cast<uint32_t>(stats.bytes_out - entry.sent_last);
    entry.retransmitted_last = stats.bytes_retransmitted;
    entry.sent_last = stats.bytes_out;
    if (fresh) {
      UpdateLossWindow(entry, byte_count);
    } else {
      entry.retransmitted_delta = 0;
      entry.sent_delta = 0;
      // A socket that sent nothing since the last update has no new sample
      // and keeps its last reading (see UpdateLossWindow).
      if (went_back) {
        entry.window.clear();
        entry.loss = 0;
      }
    }
    entry.valid = true;
    has_valid_sample_ = true;
    counted.push_back(&entry);
  }
  for (int socket : removals) RemoveSocket(socket);

  if (counted.empty()) {
    Zero();
    return;
  }

  if (outlier_cut) {
    std::vector<uint16_t> rtts;
    for (const Entry* entry : counted) rtts.push_back(entry->rtt);
    std::sort(rtts.begin(), rtts.end());
    size_t n = rtts.size();
    bool has_limit = false;
    uint32_t limit = 0;
    if (n < kMinSocketsForQuartiles) {
      if (rtts.front() >= kMinSpreadMs) {
        has_limit = true;
        limit = rtts.front() * 3 / 2;
      }
    } else {
      uint32_t q1 = rtts[n / 4];
      uint32_t q3 = rtts[3 * n / 4];
      uint32_t spread = q3 - q1;
      if (spread >= kMinSpreadMs) {
        has_limit = true;
        limit = q3 + spread * 3 / 2;
      }
    }
    if (has_limit) {
      counted.erase(std::remove_if(counted.begin(), counted.end(),
                                   [limit](const Entry* entry) { return entry->rtt > limit; }),
                    counted.end());
    }
  }

  // Weights come from the sockets that stay in the averages, so that
  // leaving an outlier out does not pull both figures towards 0.
  uint64_t sent_total = 0;
  for (const Entry* entry : counted) sent_total += entry->sent_delta;
  double loss = 0, rtt = 0;
  for (const Entry* entry : counted) {
    double weight = sent_total ? static_cast<double>(entry->sent_delta) / sent_total
                               : 1.0 / counted.size();
    loss += weight * entry->loss;
    rtt += weight * entry->rtt;
  }
  rtt_ = static_cast<int>(std::lround(rtt));
  loss_ = static_cast<float>(loss);

  // Loss that TCP could not have survived at this rate is a counting
  // artefact: cap it at what the Mathis model allows for the bandwidth.
  uint16_t rtt16 = static_cast<uint16_t>(rtt_);
  if (bandwidth != 0 && rtt16 != 0) {
    double root = kMss / (rtt16 / 1000.0 * 0.5 * bandwidth);
    double cap = std::min(1.0, root * root);
    loss_ = static_cast<float>(std::min<double>(loss_, cap));
  }
}

bool TcpInfo::ReadTotals(Totals* totals) const {
  *totals = Totals();
  if (!supported_) return false;
  bool any = false;
  uint64_t busiest = 0;
  for (const auto& [socket, entry] : sockets_) {
    if (!Counts(socket)) continue;
    platform::TcpSocketStats stats;
    if (reader_.Read(socket, &stats) != 0) continue;
    totals->sent += stats.bytes_out;
    totals->retransmitted += stats.bytes_retransmitted;
    any = true;
    const uint64_t since = stats.bytes_out > entry.sent_last ? stats.bytes_out - entry.sent_last : 0;
    if (since > busiest) {
      busiest = since;
      totals->busiest_rtt_ms = RttMs(stats);
    }
  }
  return any;
}

void TcpInfo::UpdateLossWindow(Entry& entry, uint32_t byte_count) {
  entry.window.push_back({entry.retransmitted_delta, entry.sent_delta, byte_count});
  if (entry.window.size() > kLossWindowSize) {
    entry.window.pop_front();
    ++entry.samples_dropped;
  }
  uint64_t retransmitted = 0, sent = 0, bytes = 0;
  for (const LossSample& sample : entry.window) {
    retransmitted += sample.retransmitted;
    sent += sample.sent;
    bytes += sample.byte_count;
  }
  // Too few bytes to judge is no verdict: the last reading stands. Read as
  // 0, a link marked poor for its loss, and so given little to send, looked
  // clean a moment later, came back, lost as before and was marked again.
  if (sent > 0 && bytes >= kMinLossWindowBytes) {
    entry.loss = retransmitted > sent ? 1.0f : static_cast<float>(retransmitted) / sent;
  }
}

}  // namespace kelvaron

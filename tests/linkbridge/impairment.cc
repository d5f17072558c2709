#include "tests/linkbridge/impairment.h"

#include <algorithm>

namespace kelvaron {
namespace linkbridge {

Impairment::Impairment(const ImpairmentConfig& config, uint64_t seed) : config_(config) {
  std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  rng_.seed(seq);
}

double Impairment::NextUniform() {
  // 53 random bits scaled by hand: the standard distributions may differ
  // between library versions, and a seed must replay the same run anywhere.
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

Verdict Impairment::Admit(int64_t now_ns, size_t wire_bytes, size_t held) {
  Verdict verdict;
  if (held >= config_.limit) {
    verdict.fate = Fate::kOverLimit;
    return verdict;
  }

  int64_t sent_ns = now_ns;
  if (config_.rate_bps > 0) {
    const int64_t start_ns = std::max(now_ns, link_free_ns_);
    if (start_ns - now_ns > config_.backlog_ns) {
      verdict.fate = Fate::kOverBacklog;
      return verdict;
    }
    // Rounded up, so that many small frames never add up to more than the rate.
    const unsigned __int128 bits = static_cast<unsigned __int128>(wire_bytes) * 8 * 1'000'000'000;
    const int64_t serialise_ns =
        static_cast<int64_t>((bits + config_.rate_bps - 1) / config_.rate_bps);
    link_free_ns_ = start_ns + serialise_ns;
    sent_ns = link_free_ns_;
  }

  const double loss_draw = NextUniform();
  const double jitter_draw = NextUniform();
  const double reorder_draw = NextUniform();
  if (loss_draw < config_.loss) {
    verdict.fate = Fate::kLost;
    return verdict;
  }

  int64_t due_ns = sent_ns + config_.delay_ns + static_cast<int64_t>(jitter_draw * config_.jitter_ns);
  if (reorder_draw < config_.reorder) {
    verdict.due_ns = due_ns + config_.reorder_gap_ns;
    verdict.reordered = true;
    return verdict;
  }
  due_ns = std::max(due_ns, last_due_ns_);
  last_due_ns_ = due_ns;
  verdict.due_ns = due_ns;
  return verdict;
}

}  // namespace linkbridge
}  // namespace kelvaron

#include "base/valuehistogram.h"

#include <algorithm>
#include <cmath>

namespace kelvaron {

ValueHistogram::ValueHistogram(uint32_t min, uint32_t max, uint32_t width)
    : min_(min), max_(max), width_(width) {
  if (width_ != 0 && max_ >= min_) buckets_.assign((max_ - min_) / width_, 0);
}

void ValueHistogram::Add(uint32_t sample) {
  if (buckets_.empty()) return;
  largest_ = std::max(largest_, sample);
  smallest_ = std::min(smallest_, sample);
  ++count_;
  sum_ += sample;
  const uint32_t clamped = std::clamp(sample, min_, max_);
  const size_t index = std::min<size_t>((clamped - min_) / width_, buckets_.size() - 1);
  ++buckets_[index];
}

uint32_t ValueHistogram::Percentile(float fraction) const {
  if (count_ == 0) return 0;
  // std::round rounds halves away from zero; a fraction below 0 (or NaN)
  // asks for the first non-empty bucket rather than a wrapped target.
  const double rounded = std::round(static_cast<double>(count_) * static_cast<double>(fraction));
  const uint64_t target = rounded > 0 ? static_cast<uint64_t>(rounded) : 0;
  uint64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i];
    if (total != 0 && total >= target) {
      return static_cast<uint32_t>(min_ + i * width_ + width_ / 2);
    }
  }
  return largest_;
}

uint32_t ValueHistogram::Mean() const {
  return count_ == 0 ? 0 : static_cast<uint32_t>(sum_ / count_);
}

}  // namespace kelvaron

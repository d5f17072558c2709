/*
 * Keeps a running mean from the old mean and its count alone; a zero count cancels whatever mean
 * Clear left behind.
 */
#include "net/base/cumulativeaverage.h"

#include <cmath>

namespace kelvaron {

void CumulativeAverage::AddSample(uint16_t sample) {
  average_ = (static_cast<double>(count_) * average_ + sample) / static_cast<double>(count_ + 1);
  ++count_;
}

uint32_t CumulativeAverage::GetValue() const {
  return static_cast<uint32_t>(std::round(average_));
}

void CumulativeAverage::Reset() {
  Clear();
  average_ = 0;
}

}  // namespace kelvaron

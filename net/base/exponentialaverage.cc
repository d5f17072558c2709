#include "net/base/exponentialaverage.h"

#include <cmath>

namespace kelvaron {

void ExponentialAverage::AddSample(uint16_t sample) {
  if (count_ == 0) {
    value_ = sample;
  } else {
    // std::round rounds halves away from zero; the result stays within the
    // two 16-bit operands, so it fits.
    value_ = static_cast<uint16_t>(std::round(weight_ * sample + (1 - weight_) * value_));
  }
  ++count_;
}

void ExponentialAverage::Reset() {
  Clear();
  value_ = 0;
}

}  // namespace kelvaron

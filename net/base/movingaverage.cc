/*
 * Corrects a running mean with each sample instead of summing the window again; after Clear, the
 * next sample replaces the mean.
 */
#include "net/base/movingaverage.h"

#include <cmath>

namespace kelvaron {

void MovingAverage::AddSample(uint16_t sample) {
  samples_.push_back(sample);
  double n = static_cast<double>(samples_.size());
  if (samples_.size() == 1) {
    average_ = sample;
  } else if (samples_.size() > window_) {
    double oldest = samples_.front();
    samples_.pop_front();
    // n still counts the sample just removed, so n - 1 is the window size.
    average_ += (sample - oldest) / (n - 1);
  } else {
    average_ += (sample - average_) / n;
  }
}

uint32_t MovingAverage::GetAverage() const {
  return static_cast<uint32_t>(std::round(average_));
}

void MovingAverage::Reset() {
  Clear();
  average_ = 0;
}

}  // namespace kelvaron

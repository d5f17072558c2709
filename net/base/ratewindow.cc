/*
 * Updates a running mean from a fixed ring of samples without summing the ring again; the standard
 * deviation is computed on request by walking it.
 */
#include "net/base/ratewindow.h"

#include <cmath>

namespace kelvaron {

void RateWindow::AddSample(float sample) {
  if (window_ == 0) return;
  if (samples_.empty()) samples_.resize(window_);
  if (count_ == window_) {
    // Full: the new sample takes the oldest one's place.
    const float dropped = samples_[oldest_];
    samples_[oldest_] = sample;
    oldest_ = (oldest_ + 1) % window_;
    // With window 3 and mean 4, replacing 3 by 9 adds 6 / 3, giving 6.
    mean_ += (static_cast<double>(sample) - dropped) / static_cast<double>(count_);
    return;
  }
  samples_[(oldest_ + count_) % window_] = sample;
  ++count_;
  if (count_ == 1) {
    // Assigned, not adjusted, because Clear() leaves the old mean in place.
    mean_ = sample;
  } else {
    mean_ += (static_cast<double>(sample) - mean_) / static_cast<double>(count_);
  }
}

void RateWindow::Clear() {
  oldest_ = 0;
  count_ = 0;
}

void RateWindow::Reset() {
  Clear();
  mean_ = 0;
}

double RateWindow::GetStandardDeviation() const {
  if (count_ < 2) return 0;
  double sum = 0;
  for (size_t i = 0; i < count_; ++i) {
    const double deviation = samples_[(oldest_ + i) % window_] - mean_;
    sum += deviation * deviation;
  }
  return std::sqrt(sum / static_cast<double>(count_ - 1));
}

}  // namespace kelvaron

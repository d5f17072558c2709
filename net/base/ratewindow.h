#ifndef NET_BASE_RATEWINDOW_H_
#define NET_BASE_RATEWINDOW_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaron {

// Mean of the last |window| rate samples (Mbps, as floats), kept as a
// running value corrected as samples enter and leave the window: the float
// form of MovingAverage, with the same operations. Meaningful from
// |minSamples| samples on.
//
// Thread: the owner's thread; no locking.
class RateWindow {
 public:
  RateWindow(uint32_t minSamples, uint32_t window) : min_samples_(minSamples), window_(window) {}
  virtual ~RateWindow() = default;
  RateWindow(const RateWindow&) = default;
  RateWindow& operator=(const RateWindow&) = default;

  virtual void AddSample(float sample);
  virtual double GetMean() const { return mean_; }
  virtual size_t GetCount() const { return count_; }
  // Drops the samples; the mean keeps its value until the next sample.
  virtual void Clear();
  virtual bool HasEnoughSamples() const { return count_ >= min_samples_; }
  virtual void Reset();

  // sqrt(sum of (sample - mean)^2 / (count - 1)): the sample standard
  // deviation about the running mean; 0 with fewer than 2 samples.
  double GetStandardDeviation() const;

 private:
  uint32_t min_samples_;
  uint32_t window_;
  double mean_ = 0;
  // A ring of |window_| samples, made with the first sample (most flows
  // never need one); |oldest_| indexes the oldest of |count_|.
  std::vector<float> samples_;
  size_t oldest_ = 0;
  size_t count_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_RATEWINDOW_H_

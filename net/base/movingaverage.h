#ifndef NET_BASE_MOVINGAVERAGE_H_
#define NET_BASE_MOVINGAVERAGE_H_

#include <cstdint>
#include <deque>

namespace kelvaron {

// Mean of the last |window| 16-bit samples, kept as a running value that is
// corrected as samples enter and leave the window. Counts as meaningful from
// |min_samples| samples on.
//
// Thread: the owner's thread; no locking.
class MovingAverage {
 public:
  MovingAverage(uint32_t min_samples, uint32_t window)
      : min_samples_(min_samples), window_(window) {}
  virtual ~MovingAverage() = default;

  virtual void AddSample(uint16_t sample);
  // The mean rounded to the nearest whole number, halves away from zero.
  virtual uint32_t GetAverage() const;
  virtual uint64_t GetSampleCount() const { return samples_.size(); }
  // Drops the samples; the mean keeps its value until the next sample
  // replaces it.
  virtual void Clear() { samples_.clear(); }
  virtual bool HasEnoughSamples() const { return samples_.size() >= min_samples_; }
  virtual void Reset();

  double GetExactAverage() const { return average_; }
  uint32_t GetWindow() const { return window_; }

 private:
  const uint32_t min_samples_;
  const uint32_t window_;
  double average_ = 0;
  std::deque<uint16_t> samples_;
};

}  // namespace kelvaron

#endif  // NET_BASE_MOVINGAVERAGE_H_

#ifndef NET_BASE_CUMULATIVEAVERAGE_H_
#define NET_BASE_CUMULATIVEAVERAGE_H_

#include <cstdint>

namespace kelvaron {

// Mean of every 16-bit sample since the last Clear or Reset.
//
// Thread: the owner's thread (or under the owner's lock); no locking.
class CumulativeAverage {
 public:
  explicit CumulativeAverage(uint64_t min_samples = 1) : min_samples_(min_samples) {}
  virtual ~CumulativeAverage() = default;

  virtual void AddSample(uint16_t sample);
  // The mean rounded to the nearest whole number, halves away from zero.
  virtual uint32_t GetValue() const;
  virtual uint64_t GetCount() const { return count_; }
  // Restarts the count; the next sample replaces the mean.
  virtual void Clear() { count_ = 0; }
  virtual bool HasEnoughSamples() const { return count_ >= min_samples_; }
  virtual void Reset();

  double GetAverage() const { return average_; }

 private:
  const uint64_t min_samples_;
  double average_ = 0;
  uint64_t count_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_CUMULATIVEAVERAGE_H_

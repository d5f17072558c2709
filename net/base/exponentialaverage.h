#ifndef NET_BASE_EXPONENTIALAVERAGE_H_
#define NET_BASE_EXPONENTIALAVERAGE_H_

#include <cstdint>

namespace kelvaron {

// Exponentially weighted average of 16-bit samples: each new sample moves
// the value by |weight| of the difference. Counts as meaningful from
// |min_samples| samples on.
//
// Thread: the owner's thread; no locking.
class ExponentialAverage {
 public:
  ExponentialAverage(uint64_t min_samples, double weight)
      : min_samples_(min_samples), weight_(weight) {}
  virtual ~ExponentialAverage() = default;

  virtual void AddSample(uint16_t sample);
  virtual uint16_t GetValue() const { return value_; }
  virtual uint64_t GetCount() const { return count_; }
  // Forgets how many samples were taken; the value stays until the next
  // sample replaces it.
  virtual void Clear() { count_ = 0; }
  virtual bool HasEnoughSamples() const { return count_ >= min_samples_; }
  virtual void Reset();
  virtual void SetValue(uint16_t value) { value_ = value; }

 private:
  const uint64_t min_samples_;
  const double weight_;
  uint16_t value_ = 0;
  uint64_t count_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_EXPONENTIALAVERAGE_H_

#ifndef BASE_VALUEHISTOGRAM_H_
#define BASE_VALUEHISTOGRAM_H_

#include <cstdint>
#include <vector>

namespace kelvaron {

// Counts unsigned samples in fixed-width buckets over [min, max] and answers
// count-based statistics with memory fixed at construction.
//
// Not thread-safe: owned by one thread (the transport's statistics keep one
// per connection on the main thread).
class ValueHistogram {
 public:
  // Width 0 or max < min makes a histogram without buckets, which records
  // nothing at all.
  ValueHistogram(uint32_t min, uint32_t max, uint32_t width);

  void Add(uint32_t sample);

  // The middle of the first bucket whose running total reaches
  // round(count x fraction); largest when none does, 0 without samples.
  uint32_t Percentile(float fraction) const;
  // Integer mean, 0 without samples.
  uint32_t Mean() const;
  uint32_t Smallest() const { return smallest_; }
  uint32_t Largest() const { return largest_; }
  uint64_t Count() const { return count_; }

 private:
  const uint32_t min_;
  const uint32_t max_;
  const uint32_t width_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint32_t largest_ = 0;
  uint32_t smallest_ = UINT32_MAX;
  std::vector<uint32_t> buckets_;
};

}  // namespace kelvaron

#endif  // BASE_VALUEHISTOGRAM_H_

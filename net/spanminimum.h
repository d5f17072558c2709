#ifndef NET_SPANMINIMUM_H_
#define NET_SPANMINIMUM_H_

#include <cstdint>

namespace kelvaron {

// The smallest of a stream of 16-bit millisecond times (in serial order,
// across the wrap) over the current span and the one before it, so that a
// path that got slower is seen within two spans.
//
// Thread: whichever thread owns the enclosing object; no locking.
class SpanMinimum {
 public:
  explicit SpanMinimum(int64_t span_ms) : span_ms_(span_ms) {}

  void Add(uint16_t value, int64_t now_ms);
  // False until a value was added.
  bool Get(uint16_t* value) const;

 private:
  const int64_t span_ms_;
  uint16_t current_ = 0;
  uint16_t previous_ = 0;
  bool has_current_ = false;
  bool has_previous_ = false;
  int64_t span_start_ms_ = 0;
};

}  // namespace kelvaron

#endif  // NET_SPANMINIMUM_H_

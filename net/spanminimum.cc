#include "net/spanminimum.h"

#include "base/packet.h"

namespace kelvaron {

void SpanMinimum::Add(uint16_t value, int64_t now_ms) {
  if (!has_current_ || now_ms - span_start_ms_ >= span_ms_) {
    has_previous_ = has_current_;
    previous_ = current_;
    current_ = value;
    has_current_ = true;
    span_start_ms_ = now_ms;
  } else if (IsSeqNewer(current_, value)) {
    current_ = value;
  }
}

bool SpanMinimum::Get(uint16_t* value) const {
  if (!has_current_) return false;
  *value = has_previous_ && IsSeqNewer(current_, previous_) ? previous_ : current_;
  return true;
}

}  // namespace kelvaron

#include "tests/linkbridge/delayline.h"

namespace kelvaron {
namespace linkbridge {

void DelayLine::Push(int64_t due_ns, std::span<const uint8_t> frame) {
  Slot slot;
  if (free_.empty()) {
    slot = static_cast<Slot>(buffers_.size());
    buffers_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  buffers_[slot].assign(frame.begin(), frame.end());
  heap_.push(Entry{due_ns, next_order_++, slot});
}

size_t DelayLine::PopDue(int64_t now_ns, Slot* slots, size_t max) {
  size_t count = 0;
  while (count < max && !heap_.empty() && heap_.top().due_ns <= now_ns) {
    slots[count++] = heap_.top().slot;
    heap_.pop();
  }
  return count;
}

}  // namespace linkbridge
}  // namespace kelvaron

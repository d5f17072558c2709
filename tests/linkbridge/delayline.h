#ifndef TESTS_LINKBRIDGE_DELAYLINE_H_
#define TESTS_LINKBRIDGE_DELAYLINE_H_

#include <cstddef>
#include <cstdint>
#include <queue>
#include <span>
#include <vector>

namespace kelvaron {
namespace linkbridge {

// Frames waiting for their departure time: earliest first, and frames due at
// the same time leave in the order they came. Frame buffers are reused, so a
// steady flow allocates nothing once the line has grown to its working size.
//
// Owned by the thread of one direction.
class DelayLine {
 public:
  using Slot = uint32_t;

  void Push(int64_t due_ns, std::span<const uint8_t> frame);

  // Moves up to |max| frames due by |now_ns| out of the line, in departure
  // order, into |slots|; answers how many. Each frame stays readable through
  // Frame() until its slot is released.
  size_t PopDue(int64_t now_ns, Slot* slots, size_t max);
  std::span<const uint8_t> Frame(Slot slot) const { return buffers_[slot]; }
  void Release(Slot slot) { free_.push_back(slot); }

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  int64_t next_due_ns() const { return heap_.top().due_ns; }

 private:
  struct Entry {
    int64_t due_ns;
    uint64_t order;
    Slot slot;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.order > b.order;
    }
  };

  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<Slot> free_;
  uint64_t next_order_ = 0;
};

}  // namespace linkbridge
}  // namespace kelvaron

#endif  // TESTS_LINKBRIDGE_DELAYLINE_H_

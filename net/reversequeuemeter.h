#ifndef NET_REVERSEQUEUEMETER_H_
#define NET_REVERSEQUEUEMETER_H_

#include <cstdint>

#include "net/spanminimum.h"

namespace kelvaron {

// How long the far end's packets on one link waited on their way to us,
// above the least any of them took lately: the queue of the direction we
// receive in. A round trip measured on the link holds that queue as well,
// and a sender that took it for its own (a download filling the way back
// while the link carries only its acknowledgements) settles on the rate of
// those acknowledgements.
//
// A packet's transit is its arrival on our clock less its send stamp on the
// far end's. The clocks' offset is the same in every transit and cancels
// against the least one, kept over two spans so that a path that got
// slower, or a clock that drifted, is followed.
//
// Thread: the owning connection's; no locking.
class ReverseQueueMeter {
 public:
  static constexpr int64_t kSpanMs = 10000;

  // The queue, in ms, met by a packet the far end stamped |sent| and that
  // arrived at |received| (16-bit millisecond clocks, each its own end's);
  // |now_ms| times the spans.
  uint16_t Add(uint16_t sent, uint16_t received, int64_t now_ms) {
    const auto transit = static_cast<uint16_t>(received - sent);
    least_.Add(transit, now_ms);
    uint16_t least = transit;
    least_.Get(&least);
    return static_cast<uint16_t>(transit - least);
  }

 private:
  SpanMinimum least_{kSpanMs};
};

}  // namespace kelvaron

#endif  // NET_REVERSEQUEUEMETER_H_

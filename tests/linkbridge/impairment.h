#ifndef TESTS_LINKBRIDGE_IMPAIRMENT_H_
#define TESTS_LINKBRIDGE_IMPAIRMENT_H_

#include <cstddef>
#include <cstdint>
#include <random>

namespace kelvaron {
namespace linkbridge {

// What one direction of an emulated link does to the frames that cross it.
// Times are in nanoseconds; probabilities are fractions in [0, 1].
struct ImpairmentConfig {
  int64_t delay_ns = 0;   // propagation delay added to every frame
  int64_t jitter_ns = 0;  // extra delay drawn uniformly from [0, jitter]
  double loss = 0;        // a frame is lost on the wire
  double reorder = 0;     // a frame is held back by reorder_gap, so later ones overtake it
  int64_t reorder_gap_ns = 10'000'000;
  uint64_t rate_bps = 0;  // bits per second of Ethernet frame bytes; 0: unlimited
  // The rate limiter's queue, as the longest wait it accepts; a frame that
  // would wait longer is dropped, as a router's tail drop would.
  int64_t backlog_ns = 50'000'000;
  size_t limit = 1000;  // frames held at once, whatever their state
};

enum class Fate { kForward, kLost, kOverLimit, kOverBacklog };

struct Verdict {
  Fate fate = Fate::kForward;
  int64_t due_ns = 0;  // when a forwarded frame leaves
  bool reordered = false;
};

// Decides, frame by frame in arrival order, whether a frame is dropped and
// when it leaves. A frame first waits for the rate limiter (tail drop when
// the queue is full), is then lost on the wire or delayed. Jitter alone never
// reorders: a frame does not leave before the one in front of it, as on a
// real path. Only the frames picked for reordering are held back.
//
// Deterministic: the same config, seed and sequence of calls give the same
// verdicts, since every frame that reaches the random stage draws the same
// three numbers whatever the settings.
//
// Owned by the thread of one direction.
class Impairment {
 public:
  Impairment(const ImpairmentConfig& config, uint64_t seed);

  // |wire_bytes| is what the frame occupies on the link; |held| the frames
  // currently waiting in this direction.
  Verdict Admit(int64_t now_ns, size_t wire_bytes, size_t held);

 private:
  double NextUniform();

  const ImpairmentConfig config_;
  std::mt19937_64 rng_;
  int64_t link_free_ns_ = 0;  // when the rate limiter has sent all it accepted
  int64_t last_due_ns_ = 0;   // departure of the latest frame kept in order
};

}  // namespace linkbridge
}  // namespace kelvaron

#endif  // TESTS_LINKBRIDGE_IMPAIRMENT_H_

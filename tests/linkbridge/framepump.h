#ifndef TESTS_LINKBRIDGE_FRAMEPUMP_H_
#define TESTS_LINKBRIDGE_FRAMEPUMP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/linkbridge/delayline.h"
#include "tests/linkbridge/impairment.h"
#include "tests/linkbridge/packetsocket.h"

namespace kelvaron {
namespace linkbridge {

struct PumpCounters {
  uint64_t received = 0;
  uint64_t received_bytes = 0;  // on the wire
  uint64_t forwarded = 0;
  uint64_t forwarded_bytes = 0;
  uint64_t lost = 0;          // by the loss setting
  uint64_t over_limit = 0;    // more frames held than the limit allows
  uint64_t over_backlog = 0;  // the rate limiter's queue was full
  uint64_t reordered = 0;
  uint64_t offloaded = 0;     // frames still to be segmented, impaired as one
  uint64_t send_errors = 0;
  uint64_t kernel_drops = 0;  // lost before the bridge could read them
  uint64_t pending = 0;       // still held when the pump stopped
};

// Carries the frames of one direction of a link: reads them from |in|,
// applies the direction's impairment and writes them, unchanged, to |out|
// when they are due.
//
// Run() owns the calling thread until |stop_fd| (an eventfd) becomes readable
// or |in|'s interface disappears; it then makes |stop_fd| readable itself, so
// that the other direction and the main thread end too. Counters are read
// once Run() has returned.
class FramePump {
 public:
  FramePump(PacketSocket& in, PacketSocket& out, const ImpairmentConfig& config, uint64_t seed,
            int stop_fd);

  // Answers why it stopped early, or empty when asked to stop.
  std::string Run();
  const PumpCounters& counters() const { return counters_; }

 private:
  static constexpr int kBatch = 64;

  // Both answer an error text, empty when all is well.
  std::string Receive();
  std::string SendDue(int64_t now_ns);

  PacketSocket& in_;
  PacketSocket& out_;
  const int stop_fd_;
  Impairment impairment_;
  DelayLine line_;
  std::vector<uint8_t> receive_room_;  // kBatch frames' worth, made on first use
  PumpCounters counters_;
};

}  // namespace linkbridge
}  // namespace kelvaron

#endif  // TESTS_LINKBRIDGE_FRAMEPUMP_H_

#ifndef WEBRTC_CONNECTION_CONNECTATTEMPTSTEP_H_
#define WEBRTC_CONNECTION_CONNECTATTEMPTSTEP_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/timeutils.h"

namespace kelvaron {

// How one step of a connect attempt went: its state, its result (an error
// type of the controller) once it completed, when it started (UTC text for
// reports, monotonic milliseconds for durations) and when it completed.
//
// A plain value, owned by whoever fills it (the controller, on the main
// thread).
struct ConnectAttemptStep {
  static constexpr int32_t NEVER_STARTED = 0;
  static constexpr int32_t PENDING = 1;
  static constexpr int32_t COMPLETE = 2;

  int32_t state = NEVER_STARTED;
  std::optional<uint32_t> result;
  std::string start_time;
  uint32_t start_tick = 0;
  uint32_t end_tick = 0;

  // Not started, stamped now.
  void Reset() {
    state = NEVER_STARTED;
    result.reset();
    start_time = Iso8601UtcNow();
    start_tick = static_cast<uint32_t>(NowMonotonicMillis());
    end_tick = 0;
  }

  bool IsFinished() const { return state == COMPLETE; }

  // Completes the step with |error| now.
  void Finish(uint32_t error) {
    state = COMPLETE;
    result = error;
    end_tick = static_cast<uint32_t>(NowMonotonicMillis());
  }

  // End minus start for a completed step that did not end before it began.
  std::optional<uint32_t> TookMs() const {
    if (state != COMPLETE || end_tick < start_tick) return std::nullopt;
    return end_tick - start_tick;
  }
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_CONNECTATTEMPTSTEP_H_

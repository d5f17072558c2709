#ifndef NET_WINDOWEDFILTER_H_
#define NET_WINDOWEDFILTER_H_

#include <cstdint>

namespace kelvaron {

// Kathleen Nichols' windowed min/max filter, as BBR uses it: the best,
// second-best and third-best samples of the last |window| time units, so that
// the best can age out without keeping every sample. |Better| says when a new
// sample is as good as a held one (>= for a maximum, <= for a minimum).
//
// |Time| may be a wrapping type: ages are taken as Time(t - then), so a
// 16-bit millisecond clock ages correctly across its wrap.
//
// Thread: whichever thread owns the enclosing object; no locking.
template <typename T, typename Time, typename Better>
class WindowedFilter {
 public:
  struct Sample {
    T value = T();
    Time time = Time();
  };

  explicit WindowedFilter(Time window) : window_(window) {}

  void Update(T value, Time t) {
    last_update_ = t;
    if (estimates_[0].value == T() || better_(value, estimates_[0].value) ||
        Age(t, estimates_[2].time) > window_) {
      Reset(value, t);
      return;
    }
    if (better_(value, estimates_[1].value)) {
      estimates_[1] = estimates_[2] = Sample{value, t};
    } else if (better_(value, estimates_[2].value)) {
      estimates_[2] = Sample{value, t};
    }

    // Age out the best, promoting the runners-up; a stale second is
    // skipped as well.
    if (Age(t, estimates_[0].time) > window_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample{value, t};
      if (Age(t, estimates_[0].time) > window_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // With no distinct runner-up, refresh the second and third from the
    // newest sample after a quarter (second) or half (third) of the window,
    // so they cover the later part of the window.
    if (estimates_[1].value == estimates_[0].value &&
        Age(t, estimates_[1].time) > window_ / 4) {
      estimates_[1] = estimates_[2] = Sample{value, t};
      return;
    }
    if (estimates_[2].value == estimates_[1].value &&
        Age(t, estimates_[2].time) > window_ / 2) {
      estimates_[2] = Sample{value, t};
    }
  }

  void Reset(T value, Time t) {
    estimates_[0] = estimates_[1] = estimates_[2] = Sample{value, t};
    last_update_ = t;
  }

  T GetBest() const { return estimates_[0].value; }
  T GetSecondBest() const { return estimates_[1].value; }
  T GetThirdBest() const { return estimates_[2].value; }
  Time GetLastUpdate() const { return last_update_; }

 private:
  static Time Age(Time now, Time then) { return static_cast<Time>(now - then); }

  const Time window_;
  Better better_;
  Sample estimates_[3];
  Time last_update_ = Time();
};

}  // namespace kelvaron

#endif  // NET_WINDOWEDFILTER_H_

#ifndef PLATFORM_POWEREVENTMONITOR_H_
#define PLATFORM_POWEREVENTMONITOR_H_

#include <functional>
#include <memory>

namespace kelvaron {

// Suspend and resume of the computer, reported with the power-broadcast
// codes that the service's control handler names.
class PowerEventMonitor {
 public:
  static constexpr int kSuspend = 4;           // PBT_APMSUSPEND
  static constexpr int kResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC

  using Callback = std::function<void(int event_type)>;

  virtual ~PowerEventMonitor() = default;

  // The system's source: logind's PrepareForSleep signal on the system bus.
  static std::unique_ptr<PowerEventMonitor> Create();

  // Starts watching; |callback| runs on the monitor's own thread. False when
  // the system offers no source (no system bus, no logind): then no power
  // events are reported at all.
  virtual bool Start(Callback callback) = 0;
  // Stops watching and joins the thread; no callback runs afterwards.
  virtual void Stop() = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_POWEREVENTMONITOR_H_

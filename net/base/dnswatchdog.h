#ifndef NET_BASE_DNSWATCHDOG_H_
#define NET_BASE_DNSWATCHDOG_H_

#include <cstdint>

#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// Notices DNS queries sent into the tunnel that get no answer: from the
// tenth unanswered query on, a window of 90000 ms runs; queries still
// unanswered when it has passed mean DNS is stuck.
//
// Threads: the main thread only (its check is a delayed message there).
class DnsWatchdog : public rtc::MessageHandler {
 public:
  static constexpr int kQueriesBeforeWindow = 10;
  static constexpr int64_t kWindowMs = 90000;
  static constexpr uint64_t kTrafficForReset = 101;

  DnsWatchdog() = default;
  ~DnsWatchdog() override;

  void DnsPacketSent();
  void Reset();
  void CheckTraffic(uint64_t packetsIn, uint64_t packetsOut);
  void OnMessage(rtc::Message* msg) override;

  sigslot::signal<> SignalDnsStuck;

 private:
  void CheckStuck();

  int unanswered_ = 0;
  int64_t window_start_ms_ = 0;
  bool have_traffic_base_ = false;
  uint64_t base_in_ = 0;
  uint64_t base_out_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_DNSWATCHDOG_H_

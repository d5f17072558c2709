#ifndef DATAPATH_DNSWATCHDOG_H_
#define DATAPATH_DNSWATCHDOG_H_

#include <cstdint>

#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// Notices a tunnel on which name resolution has stopped: DNS queries to the
// adapter's DNS server go into the tunnel, no answer comes back for a long
// time, and yet the tunnel carries other traffic. A run starts at the 10th
// unanswered query; a check 90 s later reports DNS as stuck when 11 or more
// queries are still unanswered and the tunnel delivered packets since the
// run began. Queries that keep coming after the window report at once. A DNS
// answer, a burst of 101 packets each way, a counter reset or a sleep of the
// computer clears the watchdog.
//
// Times are monotonic milliseconds (a step of the wall clock is no delay).
//
// Threads: the main thread only (the packet handler's data path and its
// periodic message run there, and the check is posted there); no lock.
class DnsWatchdog : public rtc::MessageHandler {
 public:
  static constexpr uint32_t kQueryThreshold = 10;
  static constexpr int64_t kWindowMs = 90000;
  static constexpr uint32_t kCheckThreshold = kQueryThreshold + 1;
  static constexpr uint64_t kTrafficThreshold = 101;
  static constexpr uint32_t kMsgCheck = 1;

  DnsWatchdog() = default;
  ~DnsWatchdog() override;
  DnsWatchdog(const DnsWatchdog&) = delete;
  DnsWatchdog& operator=(const DnsWatchdog&) = delete;

  // A DNS query went into the tunnel.
  void DnsPacketSent();
  void Reset();
  // The periodic count of packets sent into the tunnel and of tunnel
  // packets received, since the packet handler's counters were reset.
  void UpdateTraffic(uint64_t sent, uint64_t received);
  void OnMessage(rtc::Message* msg) override;

  sigslot::signal<> SignalDnsStuck;

 private:
  void ClearCheck();

  // When the current run reached its 10th query; 0: no run.
  int64_t first_unanswered_ms_ = 0;
  // The last periodic count at which the tunnel had delivered packets.
  int64_t last_traffic_ms_ = 0;
  uint32_t unanswered_ = 0;
  bool check_posted_ = false;
  // 0: not taken yet.
  uint64_t incoming_baseline_ = 0;
  uint64_t outgoing_baseline_ = 0;
};

}  // namespace kelvaron

#endif  // DATAPATH_DNSWATCHDOG_H_

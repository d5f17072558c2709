/*
 * Counts DNS queries until the tenth opens a time window; from then on both a delayed message and
 * each further query check whether the window has run out. An expired window clears the state and
 * fires SignalDnsStuck, while enough traffic in both directions clears it silently. A
 * window_start_ms_ of 0 means that no window is open.
 */
#include "net/base/dnswatchdog.h"

#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {
constexpr uint32_t kMsgCheckStuck = 1;
}

DnsWatchdog::~DnsWatchdog() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
}

void DnsWatchdog::DnsPacketSent() {
  ++unanswered_;
  if (window_start_ms_ != 0) {
    CheckStuck();
    return;
  }
  if (unanswered_ < kQueriesBeforeWindow) return;
  window_start_ms_ = rtc::TimeMillis();
  RTC_LOG(LS_INFO) << "Posting delayed message for DNS stuck in " << kWindowMs << " ms with " << unanswered_
                   << " DNS packets without response";
  if (rtc::Thread* thread = rtc::Thread::Current())
    thread->PostDelayed(RTC_FROM_HERE, static_cast<int>(kWindowMs), this, kMsgCheckStuck);
}

void DnsWatchdog::CheckStuck() {
  if (window_start_ms_ == 0) return;
  const int64_t elapsed = rtc::TimeMillis() - window_start_ms_;
  if (elapsed < kWindowMs) return;
  RTC_LOG(LS_WARNING) << "Detected stuck DNS with " << unanswered_ << " DNS packets sent without response over "
                      << elapsed << " ms";
  // Reset zeroes the count, so it is copied first. Resetting before the signal lets a slot that
  // sends queries start a fresh count.
  const int unanswered = unanswered_;
  Reset();
  if (unanswered > 0) SignalDnsStuck();
}

void DnsWatchdog::Reset() {
  unanswered_ = 0;
  window_start_ms_ = 0;
  have_traffic_base_ = false;
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, kMsgCheckStuck);
}

void DnsWatchdog::CheckTraffic(uint64_t packetsIn, uint64_t packetsOut) {
  // The first call after a Reset only records the base that later calls measure growth from.
  if (!have_traffic_base_) {
    have_traffic_base_ = true;
    base_in_ = packetsIn;
    base_out_ = packetsOut;
    return;
  }
  if (packetsIn - base_in_ >= kTrafficForReset && packetsOut - base_out_ >= kTrafficForReset) Reset();
}

void DnsWatchdog::OnMessage(rtc::Message* msg) {
  if (msg->message_id == kMsgCheckStuck) CheckStuck();
}

}  // namespace kelvaron

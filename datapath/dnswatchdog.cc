#include "datapath/dnswatchdog.h"

#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {

DnsWatchdog::~DnsWatchdog() { SignalDnsStuck.disconnect_all(); }

void DnsWatchdog::ClearCheck() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, kMsgCheck);
  check_posted_ = false;
}

void DnsWatchdog::DnsPacketSent() {
  ++unanswered_;
  if (unanswered_ < kQueryThreshold) return;
  const int64_t now = NowMonotonicMillis();
  if (first_unanswered_ms_ == 0) first_unanswered_ms_ = now;
  const int64_t elapsed = now - first_unanswered_ms_;
  if (elapsed < kWindowMs) {
    if (check_posted_) return;
    RTC_LOG(LS_INFO) << "Posting delayed message for DNS stuck in " << (kWindowMs - elapsed) << " with " << unanswered_
                     << " DNS packets without response";
    if (rtc::Thread* thread = rtc::Thread::Current()) {
      thread->PostDelayed(rtc::Location("DnsPacketSent", __FILE__, __LINE__), static_cast<int>(kWindowMs - elapsed),
                          this, kMsgCheck);
      check_posted_ = true;
    }
    return;
  }
  ClearCheck();
  RTC_LOG(LS_INFO) << "Detected stuck DNS with " << unanswered_ << " DNS packets sent without response over "
                   << elapsed << " ms";
  SignalDnsStuck();
}

void DnsWatchdog::Reset() {
  unanswered_ = 0;
  first_unanswered_ms_ = 0;
  ClearCheck();
  last_traffic_ms_ = 0;
  incoming_baseline_ = 0;
  outgoing_baseline_ = 0;
}

void DnsWatchdog::UpdateTraffic(uint64_t sent, uint64_t received) {
  uint64_t sent_since = 0;
  if (incoming_baseline_ == 0) {
    incoming_baseline_ = sent;
  } else {
    sent_since = sent - incoming_baseline_;
  }
  uint64_t received_since = 0;
  if (outgoing_baseline_ == 0) {
    outgoing_baseline_ = received;
  } else {
    received_since = received - outgoing_baseline_;
  }
  if (received != 0) last_traffic_ms_ = NowMonotonicMillis();
  if (sent_since >= kTrafficThreshold && received_since >= kTrafficThreshold) Reset();
}

void DnsWatchdog::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kMsgCheck) {
    RTC_LOG(LS_ERROR) << "Unrecognized message id " << msg->message_id;
    return;
  }
  check_posted_ = false;
  if (first_unanswered_ms_ > 0 && unanswered_ >= kCheckThreshold && last_traffic_ms_ > first_unanswered_ms_) {
    RTC_LOG(LS_INFO) << "Detected stuck DNS with " << unanswered_ << " DNS packets sent without response for "
                     << (NowMonotonicMillis() - first_unanswered_ms_) << " ms";
    SignalDnsStuck();
  }
  Reset();
}

}  // namespace kelvaron

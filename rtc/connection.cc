#include "rtc/connection.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <sstream>
#include <vector>

#include "rtc/connectivity_checks.h"
#include "rtc/logging.h"
#include "rtc/p2p_constants.h"
#include "rtc/port.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace cricket {

namespace {

uint32_t NextConnectionId() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The priority a check announces: the local candidate's, as the peer would
// see it if it learnt the address from the check (RFC 8445 7.1.1).
uint32_t PeerReflexivePriority(const Candidate& local) {
  return (ICE_TYPE_PREFERENCE_PRFLX << 24) | (local.priority() & 0x00FFFFFF);
}

}  // namespace

Connection::Connection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate)
    : id_(NextConnectionId()),
      port_(std::move(port)),
      thread_(port_->thread()),
      remote_candidate_(remote_candidate),
      receiving_timeout_ms_(kDefaultReceivingTimeoutMs),
      created_time_(rtc::TimeMillis()),
      safety_(webrtc::PendingTaskSafetyFlag::Create()) {
  Port* p = port_.get();
  if (index < p->Candidates().size()) local_candidate_ = p->Candidates()[index];
  credentials_.local_ufrag = p->username_fragment();
  credentials_.local_password = p->password();
  credentials_.remote_ufrag = remote_candidate.username();
  credentials_.remote_password = remote_candidate.password();
  check_options_.priority = PeerReflexivePriority(local_candidate_);
  check_options_.tiebreaker = p->IceTiebreaker();
}

Connection::~Connection() {
  *alive_ = false;
  safety_->SetNotAlive();
}

void Connection::set_write_state(WriteState state) {
  // The owner decided; older unanswered checks no longer count against it.
  first_unanswered_ping_ms_ = 0;
  if (write_state_ == state) return;
  write_state_ = state;
  SignalStateChange(this);
}

void Connection::set_receiving(bool receiving) {
  if (receiving_ == receiving) return;
  receiving_ = receiving;
  SignalStateChange(this);
}

void Connection::set_connected(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  SignalStateChange(this);
}

void Connection::set_receiving_timeout(int timeout_ms) {
  receiving_timeout_ms_ = timeout_ms;
  if (receiving_) ScheduleTimer(rtc::TimeMillis());
}

int64_t Connection::last_received() const {
  return std::max({last_data_received_, last_ping_received_, last_ping_response_received_});
}

void Connection::Ping(int64_t now) {
  if (shutdown_ || !connected_) return;
  Port* p = port();
  check_options_.controlling = p && p->GetIceRole() == ICEROLE_CONTROLLING;
  const StunMessage request = MakeBindingRequest(credentials_, check_options_);
  ConnectionRequest record;
  record.transaction_id = request.transaction_id();
  record.wire = request.Write(credentials_.remote_password);
  record.first_sent_ms = now;
  record.last_sent_ms = now;
  if (local_candidate_.protocol() == UDP_PROTOCOL_NAME) record.next_retransmit_ms = now + kCheckRetransmitInitialMs;
  if (requests_.size() >= kMaxOutstandingChecks) requests_.pop_front();
  requests_.push_back(record);
  last_ping_sent_ = now;
  if (first_unanswered_ping_ms_ == 0) first_unanswered_ping_ms_ = now;
  RTC_LOG(LS_VERBOSE) << ToString() << ": Sending check";
  const std::shared_ptr<bool> alive = alive_;  // sending reaches the owner
  SendStunPacket(record.wire.data(), record.wire.size());
  if (*alive) ScheduleTimer(now);
}

void Connection::UpdateState(int64_t now) {
  if (shutdown_) return;
  const std::shared_ptr<bool> alive = alive_;
  WriteState state = write_state_;
  if (first_unanswered_ping_ms_ != 0) {
    const int64_t waited = now - first_unanswered_ping_ms_;
    if (state == STATE_WRITABLE && waited >= kCheckTimeoutMs) state = STATE_WRITE_UNRELIABLE;
    if ((state == STATE_WRITE_INIT || state == STATE_WRITE_UNRELIABLE) && waited >= kWriteTimeoutMs) {
      state = STATE_WRITE_TIMEOUT;
    }
  }
  const bool receiving = receiving_ && now - last_received() < receiving_timeout_ms_;
  if (state == write_state_ && receiving == receiving_) return;
  if (state != write_state_) {
    RTC_LOG(LS_INFO) << ToString() << ": Write state " << write_state_ << " -> " << state;
  }
  write_state_ = state;
  receiving_ = receiving;
  SignalStateChange(this);
  if (!*alive) return;
  ScheduleTimer(now);
}

void Connection::ReceivedPingResponse(int rtt_ms) {
  CheckAnswered(rtt_ms, true, std::numeric_limits<int64_t>::max(), rtc::TimeMillis());
}

void Connection::CheckAnswered(int rtt_ms, bool rtt_exact, int64_t answered_first_sent, int64_t now) {
  if (shutdown_) return;
  const std::shared_ptr<bool> alive = alive_;
  // Checks sent before the answered one are superseded: the path works.
  std::erase_if(requests_, [answered_first_sent](const ConnectionRequest& r) {
    return r.first_sent_ms <= answered_first_sent;
  });
  first_unanswered_ping_ms_ = requests_.empty() ? 0 : requests_.front().first_sent_ms;
  // A 0 is an owner's answer from a link without a round trip of its own;
  // a bound never overrides a measurement.
  if (rtt_ms > 0 && rtt_exact) {
    rtt_ms_ = rtt_ms_ == 0 || rtt_is_bound_ ? rtt_ms : (3 * rtt_ms_ + rtt_ms) / 4;
    rtt_is_bound_ = false;
  } else if (rtt_ms > 0 && (rtt_ms_ == 0 || rtt_is_bound_)) {
    rtt_ms_ = rtt_ms_ == 0 ? rtt_ms : std::min(rtt_ms_, rtt_ms);
    rtt_is_bound_ = true;
  }
  last_ping_response_received_ = now;
  const bool changed = write_state_ != STATE_WRITABLE || !receiving_;
  write_state_ = STATE_WRITABLE;
  receiving_ = true;
  if (changed) {
    RTC_LOG(LS_INFO) << ToString() << ": Writable";
    SignalStateChange(this);
    if (!*alive || shutdown_) return;
  }
  SignalStunPingResponseReceived(this);
  if (!*alive || shutdown_) return;
  ScheduleTimer(now);
}

void Connection::MarkReceived(int64_t now) {
  if (receiving_) {
    ScheduleTimer(now);
    return;
  }
  receiving_ = true;
  const std::shared_ptr<bool> alive = alive_;
  SignalStateChange(this);
  if (*alive && !shutdown_) ScheduleTimer(now);
}

void Connection::OnReadPacket(const char* data, size_t size, int64_t packet_time_us) {
  if (shutdown_) return;
  const int64_t now = rtc::TimeMillis();
  if (StunMessage::IsStunMessage(data, size)) {
    StunMessage message(0, std::string());
    if (!message.Read(data, size)) return;
    switch (message.type()) {
      case STUN_BINDING_REQUEST:
        HandleBindingRequest(message, data, size, now);
        break;
      case STUN_BINDING_RESPONSE:
      case STUN_BINDING_ERROR_RESPONSE:
        HandleBindingAnswer(&message, data, size);
        break;
      default:
        RTC_LOG(LS_VERBOSE) << ToString() << ": Ignored STUN message of type " << message.type();
    }
    return;
  }
  last_data_received_ = now;
  const std::shared_ptr<bool> alive = alive_;
  MarkReceived(now);
  if (!*alive || shutdown_) return;
  SignalReadPacket(this, data, size, packet_time_us);
}

void Connection::HandleBindingRequest(const StunMessage& request, const char* data, size_t size, int64_t now) {
  const int error = ValidateBindingRequest(request, data, size, credentials_.local_ufrag, credentials_.local_password,
                                           credentials_.remote_ufrag);
  if (error != 0) {
    RTC_LOG(LS_WARNING) << ToString() << ": Refused a check with error " << error;
    const std::string answer = BuildBindingErrorResponse(request, error, credentials_.local_password);
    SendStunPacket(answer.data(), answer.size());
    return;
  }
  const std::string answer =
      BuildBindingResponse(request, remote_candidate_.address(), credentials_.local_password);
  last_ping_received_ = now;
  const std::shared_ptr<bool> alive = alive_;
  SendStunPacket(answer.data(), answer.size());
  if (*alive && !shutdown_) MarkReceived(now);
}

void Connection::HandleBindingAnswer(StunMessage* answer, const char* data, size_t size) {
  auto it = std::find_if(requests_.begin(), requests_.end(), [answer](const ConnectionRequest& r) {
    return r.transaction_id == answer->transaction_id();
  });
  if (it == requests_.end()) return;  // late, duplicate or not ours
  if (answer->type() == STUN_BINDING_ERROR_RESPONSE) {
    // Refusals of bad credentials come unsigned: all they can do is end the
    // check early.
    int code = 0;
    answer->GetErrorCode(&code);
    RTC_LOG(LS_WARNING) << ToString() << ": Check refused with error " << code;
    requests_.erase(it);
    return;
  }
  if (!StunMessage::ValidateMessageIntegrity(data, size, credentials_.remote_password)) {
    RTC_LOG(LS_WARNING) << ToString() << ": Dropped an answer that fails its integrity check";
    return;
  }
  ConnectionRequest request = *it;
  OnConnectionRequestResponse(&request, answer);
}

void Connection::OnConnectionRequestResponse(ConnectionRequest* request, StunMessage* response) {
  const int64_t now = rtc::TimeMillis();
  // A retransmission keeps its check's transaction, so the answer may be
  // to any of the sends: on a path slower than the first retransmission
  // (a satellite link's 600 ms against 500) the last send read a sixth of
  // the round trip. Such an answer gives only a bound, from the first send,
  // and the first check answered at its only send replaces it.
  const bool exact = request->retransmits == 0;
  CheckAnswered(static_cast<int>(now - (exact ? request->last_sent_ms : request->first_sent_ms)), exact,
                request->first_sent_ms, now);
}

void Connection::OnReadyToSend() {
  if (!shutdown_) SignalReadyToSend(this);
}

int Connection::SendStunPacket(const void* data, size_t size) {
  Port* p = port();
  if (!p) return -1;
  rtc::PacketOptions options;
  options.info_signaled_after_sent.packet_type = rtc::PacketType::kIceConnectivityCheck;
  p->CopyPortInformationToPacketInfo(&options.info_signaled_after_sent);
  return p->SendTo(data, size, remote_candidate_.address(), options, false);
}

void Connection::UpdateRequests(int64_t now) {
  int timed_out = 0;
  std::vector<std::string> resend;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (now - it->first_sent_ms >= kCheckTimeoutMs) {
      it = requests_.erase(it);
      ++timed_out;
      continue;
    }
    if (it->next_retransmit_ms != 0 && now >= it->next_retransmit_ms) {
      ++it->retransmits;
      it->last_sent_ms = now;
      it->next_retransmit_ms = it->retransmits < kCheckMaxRetransmits
                                   ? now + (int64_t{kCheckRetransmitInitialMs} << it->retransmits)
                                   : 0;
      resend.push_back(it->wire);
    }
    ++it;
  }
  // Sending and the signals below may reach the owner, which may destroy
  // the connection or its port.
  const std::shared_ptr<bool> alive = alive_;
  for (const std::string& wire : resend) {
    last_ping_sent_ = now;
    SendStunPacket(wire.data(), wire.size());
    if (!*alive || shutdown_) return;
  }
  UpdateState(now);
  for (int i = 0; i < timed_out && *alive && !shutdown_; ++i) {
    RTC_LOG(LS_INFO) << ToString() << ": Check timed out";
    SignalStunPingTimedOut(this);
  }
}

void Connection::ScheduleTimer(int64_t now) {
  if (shutdown_) return;
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const ConnectionRequest& r : requests_) {
    due = std::min(due, r.next_retransmit_ms != 0 ? r.next_retransmit_ms : r.first_sent_ms + kCheckTimeoutMs);
  }
  if (first_unanswered_ping_ms_ != 0 && write_state_ != STATE_WRITE_TIMEOUT) {
    due = std::min(due, first_unanswered_ping_ms_ +
                            (write_state_ == STATE_WRITABLE ? kCheckTimeoutMs : kWriteTimeoutMs));
  }
  if (receiving_) due = std::min(due, last_received() + receiving_timeout_ms_);
  if (due == std::numeric_limits<int64_t>::max()) return;
  // One timer at a time: a later one is re-armed when the earlier fires.
  if (timer_due_ != 0 && timer_due_ <= due) return;
  timer_due_ = due;
  const int delay = static_cast<int>(std::clamp<int64_t>(due - now, 0, std::numeric_limits<int>::max()));
  thread_->PostDelayedTask(webrtc::SafeTask(safety_, [this, due] { OnTimer(due); }), delay, RTC_FROM_HERE);
}

void Connection::OnTimer(int64_t due) {
  if (due != timer_due_) return;  // replaced by an earlier one, which re-arms
  timer_due_ = 0;
  const int64_t now = rtc::TimeMillis();
  const std::shared_ptr<bool> alive = alive_;
  UpdateRequests(now);
  if (*alive) ScheduleTimer(now);
}

void Connection::Destroy() {
  if (Port* p = port()) p->DestroyConnectionAsync(this);
}

void Connection::Shutdown() {
  if (shutdown_) return;
  shutdown_ = true;
  safety_->SetNotAlive();
  requests_.clear();
  OnShutdown();
  SignalDestroyed(this);
}

std::string Connection::ToString() const {
  static constexpr char kWriteStates[] = {'W', 'w', '-', 'x'};
  std::ostringstream out;
  out << "Conn[" << id_ << ":" << local_candidate_.protocol() << ":"
      << local_candidate_.address().ToSensitiveString() << "->" << remote_candidate_.address().ToSensitiveString()
      << "|" << (connected_ ? 'C' : '-') << (receiving_ ? 'R' : '-') << kWriteStates[write_state_] << "|" << rtt_ms_
      << "]";
  return out.str();
}

ProxyConnection::ProxyConnection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate)
    : Connection(std::move(port), index, remote_candidate) {}

int ProxyConnection::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  Port* p = port();
  if (!p || is_shutdown()) {
    error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  rtc::PacketOptions with_port = options;
  with_port.info_signaled_after_sent.packet_type = rtc::PacketType::kData;
  p->CopyPortInformationToPacketInfo(&with_port.info_signaled_after_sent);
  const int sent = p->SendTo(data, size, remote_candidate().address(), with_port, true);
  if (sent < 0) {
    error_ = p->GetError();
  } else {
    RecordDataSent(rtc::TimeMillis());
  }
  return sent;
}

}  // namespace cricket

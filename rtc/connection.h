#ifndef RTC_CONNECTION_H_
#define RTC_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "rtc/async_packet_socket.h"
#include "rtc/candidate.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "rtc/stun.h"
#include "rtc/weak_ptr.h"

namespace rtc {
class Thread;
}

namespace cricket {

class Port;

// A connectivity check sent and not answered yet.
struct ConnectionRequest {
  std::string transaction_id;
  std::string wire;  // the request's bytes, for retransmission
  int64_t first_sent_ms = 0;
  int64_t last_sent_ms = 0;
  int64_t next_retransmit_ms = 0;  // 0: no further retransmission
  int retransmits = 0;
};

// One path from a local candidate (a port's) to a remote candidate: it sends
// and receives packets on it and keeps the path's state from connectivity
// checks (RFC 8445 Binding requests with the ICE credentials of both sides):
//   writable:  a check was answered; unreliable: writable, then a check went
//   unanswered for kCheckTimeoutMs; init: no check answered yet; timeout:
//   not writable and the oldest unanswered check is kWriteTimeoutMs old.
//   receiving: something valid arrived within the receiving time-out.
//   connected: the transport underneath is up (always, for UDP).
// Answers (and the owner's ReceivedPingResponse) make it writable and
// receiving; time only takes those away. Timing: rtc/connectivity_checks.h.
//
// The connection belongs to its port, which destroys it; others hold weak
// pointers or watch SignalDestroyed.
//
// Thread: its port's thread, for every call and signal.
class Connection : public sigslot::has_slots<> {
 public:
  enum WriteState {
    STATE_WRITABLE = 0,
    STATE_WRITE_UNRELIABLE = 1,
    STATE_WRITE_INIT = 2,
    STATE_WRITE_TIMEOUT = 3,
  };

  ~Connection() override;

  // Unique within the process, for logs and for finding it again.
  uint32_t id() const { return id_; }
  // nullptr once the port is gone.
  Port* port() const { return port_.get(); }
  const Candidate& local_candidate() const { return local_candidate_; }
  const Candidate& remote_candidate() const { return remote_candidate_; }

  WriteState write_state() const { return write_state_; }
  bool writable() const { return write_state_ == STATE_WRITABLE; }
  bool receiving() const { return receiving_; }
  bool connected() const { return connected_; }
  // The owner may force these (e.g. after failed sends); a change is
  // reported through SignalStateChange. Setting the write state also starts
  // the unanswered-check clock afresh.
  void set_write_state(WriteState state);
  void set_receiving(bool receiving);
  void set_connected(bool connected);

  int receiving_timeout() const { return receiving_timeout_ms_; }
  void set_receiving_timeout(int timeout_ms);

  // Monotonic milliseconds (rtc::TimeMillis), 0 for never.
  int64_t created_time() const { return created_time_; }
  int64_t last_received() const;  // the latest of the three below
  int64_t last_data_received() const { return last_data_received_; }
  int64_t last_ping_received() const { return last_ping_received_; }
  int64_t last_ping_response_received() const { return last_ping_response_received_; }
  int64_t last_ping_sent() const { return last_ping_sent_; }
  int64_t last_send_data() const { return last_send_data_; }
  // Smoothed round-trip time of answered checks, ms; 0 before the first.
  // Until a check is answered that went out only once, it is the shortest
  // time from a retransmitted check's first send to its answer.
  int rtt() const { return rtt_ms_; }

  // Sends a packet to the remote candidate: its size, or -1 with GetError.
  virtual int Send(const void* data, size_t size, const rtc::PacketOptions& options) = 0;
  virtual int GetError() = 0;
  // The operating system's descriptor of the socket underneath, -1 when the
  // connection has none of its own.
  virtual int GetNetworkSocket() const { return -1; }
  // The local port that tells this connection from its parallel siblings
  // to the same remote candidate: the candidate's, or its own socket's when
  // it has one (TCP candidates all carry the discard port 9).
  virtual uint16_t local_port() const { return local_candidate_.address().port(); }

  // Sends a connectivity check (only while connected).
  void Ping(int64_t now);
  // Applies the time-outs as of |now|: takes writability and receiving
  // away when their time is up. The connection runs this itself when a
  // time-out falls due; owners may call it any time.
  void UpdateState(int64_t now);
  // Counts as an answer to every check sent so far, with this round-trip
  // time (0: none known): for owners that learn of the path's liveness
  // some other way.
  void ReceivedPingResponse(int rtt_ms);

  // A packet from the remote candidate (from the port or the connection's
  // own socket): checks are handled here, anything else is passed on
  // through SignalReadPacket.
  void OnReadPacket(const char* data, size_t size, int64_t packet_time_us);
  // The socket underneath can send again.
  void OnReadyToSend();

  // Asks the port to destroy the connection soon.
  void Destroy();

  std::string ToString() const;

  sigslot::signal<Connection*> SignalStateChange;
  // Once, when the port destroys the connection.
  sigslot::signal<Connection*> SignalDestroyed;
  sigslot::signal<Connection*> SignalReadyToSend;
  // (connection, data, size, packet time in microseconds or -1).
  sigslot::signal<Connection*, const char*, size_t, int64_t> SignalReadPacket;
  // A check went unanswered for kCheckTimeoutMs.
  sigslot::signal<Connection*> SignalStunPingTimedOut;
  // A check was answered (or ReceivedPingResponse was called).
  sigslot::signal<Connection*> SignalStunPingResponseReceived;

 protected:
  // |index|: which of the port's candidates is the local one.
  Connection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate);

  // A valid success answer to |request| arrived.
  virtual void OnConnectionRequestResponse(ConnectionRequest* request, StunMessage* response);
  // Where checks and their answers go out: the port, unless the connection
  // has a socket of its own.
  virtual int SendStunPacket(const void* data, size_t size);
  // Called once by Shutdown, before SignalDestroyed: let go of sockets.
  virtual void OnShutdown() {}

  bool is_shutdown() const { return shutdown_; }
  rtc::Thread* thread() const { return thread_; }
  void RecordDataSent(int64_t now) { last_send_data_ = now; }

 private:
  friend class Port;

  // Stops timers, calls OnShutdown and emits SignalDestroyed; the port
  // deletes the object later.
  void Shutdown();

  void HandleBindingRequest(const StunMessage& request, const char* data, size_t size, int64_t now);
  void HandleBindingAnswer(StunMessage* answer, const char* data, size_t size);
  // Everything sent up to |answered_first_sent| counts as answered.
  // |rtt_exact|: the round trip is of the one send that was answered.
  void CheckAnswered(int rtt_ms, bool rtt_exact, int64_t answered_first_sent, int64_t now);
  void MarkReceived(int64_t now);
  void UpdateRequests(int64_t now);
  void ScheduleTimer(int64_t now);
  void OnTimer(int64_t due);

  const uint32_t id_;
  const rtc::WeakPtr<Port> port_;
  rtc::Thread* const thread_;
  Candidate local_candidate_;
  const Candidate remote_candidate_;
  // Copied from the port: checks go on even while the port is torn down.
  IceCredentials credentials_;
  IceCheckOptions check_options_;

  WriteState write_state_ = STATE_WRITE_INIT;
  bool receiving_ = false;
  bool connected_ = true;
  int receiving_timeout_ms_;
  const int64_t created_time_;
  int64_t last_data_received_ = 0;
  int64_t last_ping_received_ = 0;
  int64_t last_ping_response_received_ = 0;
  int64_t last_ping_sent_ = 0;
  int64_t last_send_data_ = 0;
  // When the oldest check still counting against writability left; 0: none.
  int64_t first_unanswered_ping_ms_ = 0;
  int rtt_ms_ = 0;
  bool rtt_is_bound_ = false;  // rtt_ms_ is only an upper bound so far
  std::deque<ConnectionRequest> requests_;

  bool shutdown_ = false;
  int64_t timer_due_ = 0;  // 0: no timer pending
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> safety_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A connection over its port's own socket (UDP): packets leave through the
// port and arrive through it.
// Thread: as Connection.
class ProxyConnection : public Connection {
 public:
  ProxyConnection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate);

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int GetError() override { return error_; }

 private:
  int error_ = 0;
};

}  // namespace cricket

#endif  // RTC_CONNECTION_H_

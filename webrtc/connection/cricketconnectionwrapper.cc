/*
 * Joins parallel transport connections to one remote end into a single link and sends each packet
 * over one of them. A connection waits in the pending list, serves in the write list while it is
 * usable with an open DTLS session, and stays in the closing list until it is destroyed. Send
 * picks a socket by flow, passes over sockets that hold or refuse data, and deals with failing
 * ones after its loop. A periodic check pings, restarts sessions and replaces aged TCP sockets.
 * Calls into a connection may destroy it, so loops walk copies and ask Exists again.
 */
#include "webrtc/connection/cricketconnectionwrapper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/logginghelpers.h"
#include "base/packet.h"
#include "net/tcp_cca.h"
#include "rtc/logging.h"
#include "rtc/network_constants.h"
#include "rtc/p2p_constants.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/connection/connectionsettings.h"
#include "webrtc/connection/dtlssessionwrapper.h"

namespace kelvaron {
namespace {

// Data packets carry flag 2 in the tunnel header; they, like
// retransmissions, may move to another parallel socket when one blocks.
constexpr uint32_t kDataPacketFlag = 0x2;
constexpr int64_t kMsPerMinute = 60000;

// Not owned: whoever sets the reader keeps it alive for as long as links may use it. It is null
// until then.
const platform::TcpStatsReader* g_tcp_stats_reader = nullptr;

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Removes the first match only and tells whether there was one. Callers use the answer as a test
// of membership, so that a connection moves between lists only if it really was in the first.
template <typename T>
bool Erase(std::vector<T>* list, const T& value) {
  auto it = std::find(list->begin(), list->end(), value);
  if (it == list->end()) return false;
  list->erase(it);
  return true;
}

std::string ErrorText(int error) { return rtc::SocketErrorText(error); }

// The window a socket sends its next data from. The window the system
// reports stands until data is sent again, but a socket idle past its
// retransmission time-out restarts it: Linux halves it for every time-out,
// or part of one, idle beyond the first, down to its initial window. An idle
// parallel socket read a window of 36 segments and sent a 58 KB packet from
// 10, over three round trips of a 120 ms path, while the far end passed over
// the gap and the flow's sender resent 45 segments. (The system's BBR keeps
// its window over idle time; it is reckoned restarted too, and such a socket
// taken a little later than it could be.)
double SendingWindowSegments(const platform::TcpSocketStats& stats) {
  constexpr uint32_t kInitialWindowSegments = 10;
  uint32_t window = stats.window_segments;
  // Data in flight means that the socket is not idle, and a time-out of 0 leaves nothing to reckon
  // with. The idle time is widened before the multiplication, as 32 bits would overflow after
  // about 71 minutes in microseconds.
  if (stats.unacked_segments != 0 || stats.timeout_us == 0 || uint64_t{stats.idle_ms} * 1000 <= stats.timeout_us) {
    return window;
  }
  // A window already below 10 segments is its own floor, so the restart never raises it.
  const uint32_t floor = std::min(window, kInitialWindowSegments);
  // With a window of 36, a time-out of 300 ms and 1000 ms idle, 700 ms are left after the first
  // time-out and the window drops to 18, then with 400 ms left to 9. That ends the loop, and the
  // result is lifted to the floor of 10. After 500 ms idle it would be 18.
  for (int64_t idle_us = int64_t{stats.idle_ms} * 1000; (idle_us -= stats.timeout_us) > 0 && window > floor;) {
    window /= 2;
  }
  return std::max(window, floor);
}

// How long what is unsent in a socket, and |more| bytes written after it,
// wait for its window: a window's worth leaves each round trip. A segment
// size the system did not report counts as a full Ethernet one's.
double SendWaitUs(const platform::TcpSocketStats& stats, uint32_t more) {
  constexpr double kDefaultSegmentBytes = 1448;
  const double segment = stats.segment_bytes != 0 ? stats.segment_bytes : kDefaultSegmentBytes;
  // Example: 30000 bytes unsent, a window of 10 segments of 1448 bytes and a round trip of 120 ms
  // give 30000 * 120000 / 14480, about 249 ms. The reported window must not be 0, as it is the
  // divisor; both callers test that first.
  return (static_cast<double>(stats.unsent_bytes) + more) * stats.rtt_us / (SendingWindowSegments(stats) * segment);
}

}  // namespace

void SetTcpStatsReaderForLinks(const platform::TcpStatsReader* reader) { g_tcp_stats_reader = reader; }

const platform::TcpStatsReader* TcpStatsReaderForLinks() { return g_tcp_stats_reader; }

bool IsSocketWouldBlock(int error) { return rtc::IsBlockingError(error); }

// Send closes a connection on the first of these errors, where other errors only make it not
// writable or count towards a run. A code added here therefore costs the socket at once.
bool IsSocketClosedError(int error) {
  switch (error) {
    case rtc::kRuntimeErrorBadFile:
    case rtc::kRuntimeErrorBrokenPipe:
    case rtc::kRuntimeErrorConnectionReset:
    case rtc::kRuntimeErrorNetworkReset:
    case rtc::kRuntimeErrorTimedOut:
    // The same four as the socket layer reports them (a socket's error is a
    // socket code whenever one exists).
    case rtc::kSocketErrorBadFile:
    case rtc::kSocketErrorConnectionReset:
    case rtc::kSocketErrorNetworkReset:
    case rtc::kSocketErrorTimedOut:
    case rtc::kSocketErrorAddressNotAvailable:
    case rtc::kSocketErrorNetworkDown:
    case rtc::kSocketErrorNetworkUnreachable:
    case rtc::kSocketErrorNotConnected:
    case rtc::kSocketErrorConnectionRefused:
    case rtc::kSocketErrorHostDown:
      return true;
    default:
      return false;
  }
}

// Both codes are in the closed list above too, so code that wants to tell a lost network from a
// dead socket has to ask this first.
bool IsNetworkDownError(int error) {
  return error == rtc::kSocketErrorNetworkDown || error == rtc::kSocketErrorNetworkUnreachable;
}

// These stop at 0 instead of wrapping or going negative. The counts of sockets to add or remove
// depend on it: 1 - 3 in unsigned arithmetic would ask for an enormous number of them.
uint64_t SaturatingSubtract(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }
int64_t SaturatingSubtract64(int64_t a, int64_t b) { return b > a ? 0 : a - b; }
uint32_t SaturatingSubtract32(uint32_t a, uint32_t b) { return b > a ? 0 : a - b; }
// The comparison is strict: with a tolerance of 0 even equal values do not count as near.
bool NearlyEqual(double a, double b, double tolerance) { return std::fabs(a - b) < tolerance; }

// The protocol is read from the member port_, as the parameter has been moved from, so port_ has
// to be declared ahead of protocol_. It is kept because the weak port may go away later. Without a
// port it is -1, which switches the socket statistics off.
CricketConnectionWrapper::CricketConnectionWrapper(rtc::WeakPtr<cricket::Port> port, cricket::Connection* first,
                                                   const std::string& network_guid, int network_type)
    : port_(std::move(port)),
      protocol_(port_ ? static_cast<int>(port_->GetProtocol()) : -1),
      network_type_(network_type) {
  if (!first) return;
  SetEncryptionModeFromSettings(network_guid);
  AddCricketConnection(first, true);
  // The first connection is listed for writing at once, ready or not, so that Send has a target
  // from the start. A later state change moves it to the pending list if it is not ready.
  write_conns_.push_back(first);
  if (UsesSocketStatistics()) RegisterSocket(first, true);
}

CricketConnectionWrapper::~CricketConnectionWrapper() {
  // Releasing each session cuts its signals and runs its cleanup while the members of this object
  // still exist.
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    ReleaseSession(connection);
  }
}

bool CricketConnectionWrapper::IsShareNetworkType(int type) {
  return (type & (rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT | rtc::ADAPTER_TYPE_NETWORK_SHARE_HOST)) != 0;
}

// A share network forces mode 1 whatever the settings say. With "perconn_encryption" true only the
// entry under this guid counts: if it is missing the mode stays 1, and "encrypted" is not looked
// at. Otherwise "encrypted" decides. In either place a value that cannot be read as a boolean
// gives mode 0.
void CricketConnectionWrapper::SetEncryptionModeFromSettings(const std::string& network_guid) {
  encryption_mode_ = 1;
  peer_encryption_mode_ = 1;
  if (IsShareNetworkType(network_type_)) {
    RTC_LOG(LS_INFO) << "Forcing encryption mode " << encryption_mode_ << " by type";
  } else {
    const Json::Value settings = ReadConnectionSettings();
    // The isObject test must come first, because JsonCpp raises an error when a member is asked of
    // a string, a number or an array.
    if (settings.isObject() && settings["perconn_encryption"].isBool() && settings["perconn_encryption"].asBool()) {
      const Json::Value& per_connection = settings["perconn_encryption_settings"];
      if (per_connection.isObject() && per_connection.isMember(network_guid)) {
        const Json::Value& value = per_connection[network_guid];
        encryption_mode_ = value.isConvertibleTo(Json::booleanValue) && value.asBool() ? 1 : 0;
        RTC_LOG(LS_INFO) << "Using per connection encryption, mode = " << encryption_mode_;
      }
    } else if (settings.isObject() && settings.isMember("encrypted")) {
      const Json::Value& value = settings["encrypted"];
      encryption_mode_ = value.isConvertibleTo(Json::booleanValue) && value.asBool() ? 1 : 0;
    }
  }
  // Starting out equal keeps the mismatch test in SendsThroughSession false until one of the two
  // changes.
  observed_encryption_mode_ = encryption_mode_;
}

// ---- transport connections ----

void CricketConnectionWrapper::AddCricketConnection(cricket::Connection* connection, bool create_session) {
  // The signals are connected before the connection is listed. The state and destroy handlers
  // ignore a connection that Exists does not know, so one raised before the listing has no effect.
  connection->SignalStateChange.connect(this, &CricketConnectionWrapper::OnConnectionStateChange);
  connection->SignalDestroyed.connect(this, &CricketConnectionWrapper::InternalOnDestroyed);
  connection->SignalReadyToSend.connect(this, &CricketConnectionWrapper::OnReadyToSend);
  connection->set_receiving_timeout(kReceivingTimeoutMs);
  if (!Contains(all_conns_, connection)) all_conns_.push_back(connection);
  if (create_session) CreateSecureSession(connection);
  if (UsesSocketStatistics()) ApplyCcaSetting(connection);
}

void CricketConnectionWrapper::AddParallelConnection(cricket::Connection* connection) {
  AddCricketConnection(connection, true);
  if (IsConnectionReady(connection)) {
    write_conns_.push_back(connection);
    if (UsesSocketStatistics()) RegisterSocket(connection, true);
  } else {
    pending_conns_.push_back(connection);
  }
  // A new connection becomes usable only after a check is answered. Pinging now starts that
  // without waiting for the next CheckTimeouts.
  if (connection->connected() && !IsUsable(connection)) connection->Ping(rtc::TimeMillis());
}

void CricketConnectionWrapper::CreateSecureSession(cricket::Connection* connection) {
  // The map makes an empty entry if there was none, and the reference lets the new session land in
  // it. A second call for the same connection finds the session and changes nothing.
  std::unique_ptr<DtlsSessionWrapper>& session = sessions_[connection];
  if (session) return;
  session = std::make_unique<DtlsSessionWrapper>(connection);
  session->SignalPacketReceived.connect(this, &CricketConnectionWrapper::OnReadPacket);
  session->SignalSessionClosed.connect(this, &CricketConnectionWrapper::OnSessionClosed);
  session->SignalSessionReady.connect(this, &CricketConnectionWrapper::OnDtlsOpen);
  // Started last, so that whatever the session signals from here on finds its handlers connected.
  session->Start();
}

void CricketConnectionWrapper::ReleaseSession(cricket::Connection* connection) {
  auto it = sessions_.find(connection);
  if (it == sessions_.end()) return;
  std::shared_ptr<DtlsSessionWrapper> session(it->second.release());
  // The entry goes before Cleanup runs, so anything that cleanup sets off finds no session for
  // this connection through SessionOf.
  sessions_.erase(it);
  if (!session) return;
  session->SignalPacketReceived.disconnect(this);
  session->SignalSessionClosed.disconnect(this);
  session->SignalSessionReady.disconnect(this);
  session->Cleanup();
  // The task does nothing but hold the last reference, which puts the deletion off until the
  // thread's queue gets to it. A session released from within one of its own calls is thus not
  // destroyed under that call.
  rtc::Thread::Current()->PostTask([session] {}, rtc::Location("ReleaseSession", __FILE__, __LINE__));
}

// This runs inside the session's signal, so the connection is only closed.
// CleanupClosingConnections destroys it later.
void CricketConnectionWrapper::OnSessionClosed(cricket::Connection* connection) {
  if (!Exists(connection)) return;
  RTC_LOG(LS_INFO) << "Closing connection from encryption session error: " << connection->ToString();
  CloseConnection(connection, true);
}

DtlsSessionWrapper* CricketConnectionWrapper::SessionOf(const cricket::Connection* connection) const {
  auto it = sessions_.find(connection);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Compares pointers without following them, so it may be asked about a connection that has already
// been deleted. That is what makes the check after each outside call possible.
bool CricketConnectionWrapper::Exists(const cricket::Connection* connection) const {
  return std::find(all_conns_.begin(), all_conns_.end(), connection) != all_conns_.end();
}

bool CricketConnectionWrapper::IsUsable(const cricket::Connection* connection) const {
  return connection->writable() && connection->receiving() && connection->connected();
}

// The condition for the write list: answered transport checks are not enough, the DTLS session
// must be open as well.
bool CricketConnectionWrapper::IsConnectionReady(cricket::Connection* connection) const {
  if (!IsUsable(connection)) return false;
  DtlsSessionWrapper* session = SessionOf(connection);
  return session && session->GetSessionState() == rtc::SS_OPEN;
}

// The link's name, candidates and cipher name come from this connection. It prefers the front of
// the write list, falls back to the earliest one added, and is null when there are none, which
// callers have to handle.
cricket::Connection* CricketConnectionWrapper::CurrentConnection() const {
  if (!write_conns_.empty()) return write_conns_.front();
  if (!all_conns_.empty()) return all_conns_.front();
  return nullptr;
}

std::string CricketConnectionWrapper::ToString() const {
  if (cricket::Connection* connection = CurrentConnection()) return connection->ToString();
  return "Conn " + ToHexString(reinterpret_cast<uintptr_t>(this)) + ": 0 connections";
}

bool CricketConnectionWrapper::IsReady() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(),
                     [this](cricket::Connection* c) { return IsConnectionReady(c); });
}

// A port of 0 takes in every connected connection. The result is 0 if none matches.
int64_t CricketConnectionWrapper::GetLastReceivedTime(uint16_t local_port) const {
  int64_t latest = 0;
  for (cricket::Connection* connection : all_conns_) {
    if (!connection->connected()) continue;
    if (local_port != 0 && connection->local_port() != local_port) continue;
    latest = std::max(latest, connection->last_data_received());
  }
  return latest;
}

int64_t CricketConnectionWrapper::GetLastSentTime() const {
  int64_t latest = 0;
  for (cricket::Connection* connection : all_conns_) {
    if (!connection->connected()) continue;
    latest = std::max({latest, connection->last_send_data(), connection->last_ping_sent()});
  }
  return latest;
}

const cricket::Candidate& CricketConnectionWrapper::GetLocalCandidate() const {
  cricket::Connection* connection = CurrentConnection();
  return connection ? connection->local_candidate() : default_candidate_;
}

const cricket::Candidate& CricketConnectionWrapper::GetRemoteCandidate() const {
  cricket::Connection* connection = CurrentConnection();
  return connection ? connection->remote_candidate() : default_candidate_;
}

bool CricketConnectionWrapper::HasUsableWriteConnection() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(), [this](cricket::Connection* c) { return IsUsable(c); });
}

bool CricketConnectionWrapper::HasConnectedWriteConnection() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(), [](cricket::Connection* c) { return c->connected(); });
}

bool CricketConnectionWrapper::HasUsableConnectionOnPort(uint16_t port) const {
  for (cricket::Connection* connection : all_conns_) {
    if (connection->local_port() == port ||
        connection->remote_candidate().address().port() == port) {
      return IsUsable(connection);
    }
  }
  return false;
}

void CricketConnectionWrapper::PingAll(int64_t now) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (Exists(connection) && connection->connected()) connection->Ping(now);
  }
}

void CricketConnectionWrapper::PingPending(int64_t now) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(pending_conns_)) {
    // A connection that is usable but still pending waits for its DTLS session, which another ping
    // would not bring on.
    if (Exists(connection) && connection->connected() && !IsUsable(connection)) connection->Ping(now);
  }
}

void CricketConnectionWrapper::SetWriteStateAll(cricket::Connection::WriteState state) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (Exists(connection)) connection->set_write_state(state);
  }
}

void CricketConnectionWrapper::SetReceivingAll(bool receiving) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (Exists(connection)) connection->set_receiving(receiving);
  }
}

void CricketConnectionWrapper::ReceivedPingResponseAll(int rtt_ms) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(write_conns_)) {
    if (Exists(connection) && connection->connected()) connection->ReceivedPingResponse(rtt_ms);
  }
}

// The port may belong to either end: a connection matches by its local port or by the port of its
// remote candidate.
void CricketConnectionWrapper::SetUnreliableByPort(uint16_t port) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (!Exists(connection)) continue;
    if (connection->local_port() != port &&
        connection->remote_candidate().address().port() != port) {
      continue;
    }
    if (IsUsable(connection)) RTC_LOG(LS_INFO) << "Setting connection " << connection->ToString() << " to unreliable";
    MarkNotWritable(connection);
  }
}

void CricketConnectionWrapper::CloseSocket(uint16_t port) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (!Exists(connection)) continue;
    if (connection->local_port() != port &&
        connection->remote_candidate().address().port() != port) {
      continue;
    }
    RTC_LOG(LS_INFO) << "Closing connection socket " << connection->ToString();
    // Passing false keeps SignalTransportSocketClosed quiet here, unlike the closes that begin
    // with an error, a time-out or a rotation.
    CloseConnection(connection, false);
  }
}

// ---- writing ----

bool CricketConnectionWrapper::SendsThroughSession(const Packet& packet) const {
  // One true condition is enough. A packet goes out plain only if the network is not shared,
  // neither end is in mode 1, the observed mode equals our own and it is not a message packet, or
  // if the caller of Send asks for plain.
  return IsShareNetworkType(network_type_) || encryption_mode_ == 1 || peer_encryption_mode_ == 1 ||
         observed_encryption_mode_ != encryption_mode_ || packet.HasFlag(Packet::MESSAGE_PACKET);
}

// With a single connection the report carries port 0. CloseConnection asks while the closed
// connection is still in all_conns_, so closing one of two reports its real port.
uint16_t CricketConnectionWrapper::ReportedPort(cricket::Connection* connection) const {
  return all_conns_.size() <= 1 ? 0 : connection->local_port();
}

// Tries the sockets in a ring, beginning with the chosen one, and returns the result of the last
// attempt, with the matching error in last_error_ or 0 on success. Connections found at fault are
// only noted in the loop and dealt with afterwards.
int CricketConnectionWrapper::Send(Packet* packet, bool send_plain) {
  if (write_conns_.empty()) {
    last_error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  last_error_ = 0;
  // A send may change the write list (a connection closing under it), so
  // the targets are taken first; a wrapper has few, so they usually fit on
  // the stack and a packet costs no allocation.
  constexpr size_t kInlineTargets = 8;
  cricket::Connection* inline_targets[kInlineTargets];
  std::vector<cricket::Connection*> many_targets;
  cricket::Connection* const* targets = inline_targets;
  const size_t count = write_conns_.size();
  if (count <= kInlineTargets) {
    std::copy(write_conns_.begin(), write_conns_.end(), inline_targets);
  } else {
    many_targets = write_conns_;
    targets = many_targets.data();
  }
  const bool may_move_on = packet->HasFlag(kDataPacketFlag | Packet::RETRANSMIT_PACKET);
  const bool through_session = !send_plain && SendsThroughSession(*packet);
  std::vector<cricket::Connection*> failing;
  std::vector<cricket::Connection*> closing;
  // The flow number picks the socket: flow 7 with 3 sockets gives 7 % 3 = 1. The count is not 0
  // here, as an empty list has returned above, and it stays fixed even if the write list shrinks
  // during the sends.
  size_t index = packet->GetFlow() % count;
  // A flow keeps to one socket of the link, but not to one that holds what
  // it is given. The system's BBR takes its round-trip probe every 10 s on
  // each socket, and what the flow wrote there meanwhile (200 KB on a 10
  // Mbit/s link) waited 300 ms with the flow held behind it. A socket the
  // link's count has just added starts with a window of 10 segments, and
  // the flows its number picks would wait out its slow start (90 KB unsent
  // on a 120 ms path beside the link's first socket standing empty). Such
  // a flow goes to the socket that sends it soonest, of its own and those
  // not held: that may still be its own (an idle socket sends from a
  // restarted window); held by every socket, each flow keeps to its own.
  // A repair goes on the socket that sends it soonest, of all of them. On
  // its flow's own socket it waited behind what the flow sent after the
  // piece it repairs, while the far end's wait for that piece ran out.
  const bool repair = packet->HasFlag(Packet::RETRANSMIT_PACKET);
  if (count > 1 && (repair || IsSocketHeld(targets[index]))) {
    index = QuickestSocket(targets, count, index, packet->GetLength(), /*pass_held=*/!repair);
  }
  int result = -1;

  // From index 2 of 3 the order is 2, 0, 1. A break leaves the index on the socket that took the
  // packet, which the code after the loop relies on.
  for (size_t tried = 0; tried < count; ++tried, index = (index + 1) % count) {
    // A blocked socket stops a packet that may not change sockets, so the caller sees the
    // would-block error. After other errors every packet goes on to the next socket.
    if (tried > 0 && IsSocketWouldBlock(last_error_) && !may_move_on) break;
    cricket::Connection* connection = targets[index];
    if (!Exists(connection)) continue;
    if (tried > 0 && !IsSocketWouldBlock(last_error_) && packet->IsVerbose()) {
      RTC_LOG(LS_INFO) << "Writing " << packet->GetLength() << " bytes on conn at index " << index << " after error "
                       << ErrorText(last_error_) << " (" << last_error_ << ")";
    }
    packet->UpdateChecksum();
    int error = 0;
    if (through_session) {
      DtlsSessionWrapper* session = SessionOf(connection);
      if (session) {
        result = session->Send(packet->GetBuffer(), packet->GetLength(), &error);
      } else {
        result = -1;
        error = rtc::kSocketErrorNotConnected;
      }
    } else {
      result = connection->Send(packet->GetBuffer(), packet->GetLength(), packet_options_);
      // The send may have destroyed the connection, so its error is read only if it is still
      // listed.
      if (result < 1) error = Exists(connection) ? connection->GetError() : rtc::kSocketErrorNotConnected;
    }
    if (!Exists(connection)) {
      // The connection went away during its own send. If the bytes were taken the packet counts as
      // sent, otherwise the next socket is tried.
      last_error_ = result > 0 ? 0 : rtc::kSocketErrorNotConnected;
      if (result > 0) break;
      continue;
    }
    if (result > 0) {
      last_error_ = 0;
      packet->SetLocalPort(connection->local_port());
      // A success ends the error run and the blocked state together. It also keeps the map empty
      // on a healthy link, which lets HasFailedSends return at once.
      if (!error_records_.empty()) error_records_.erase(connection);
      break;
    }
    last_error_ = error;
    // A result below 1 without an error is not held against the socket; the next one is simply
    // tried.
    if (error == 0) continue;
    const int64_t now = rtc::TimeMillis();

    ErrorRecord& record = error_records_[connection];
    const bool would_block = IsSocketWouldBlock(error);
    if (would_block) {
      // The start of the blocked spell is set once and kept over further attempts, so the time
      // below covers the whole spell. A successful send or OnReadyToSend ends it.
      if (!record.blocked) {
        record.blocked = true;
        record.blocked_since = now;
      }
      const int64_t blocked_for = now - record.blocked_since;
      if (blocked_for > std::max<int64_t>(kMinBlockedMs, GetSendTimeout())) {
        RTC_LOG(LS_INFO) << "Connection " << index << " has been blocked for " << blocked_for << " ms, last error was "
                         << ErrorText(error) << " (" << error << "): " << connection->ToString();
        if (!Contains(failing, connection)) failing.push_back(connection);
      }
      // During upload congestion a blocked socket is expected, so it does not add to the error
      // run. The limit on the length of the blocked spell, tested just above, applies all the
      // same.
      if (IsUploadCongested()) continue;
    }
    if (record.consecutive_errors == 0) record.first_error_time = now;
    ++record.consecutive_errors;
    if (IsSocketClosedError(error)) {
      RTC_LOG(LS_INFO) << "Closing connection after error " << ErrorText(error) << " (" << error
                       << "): " << connection->ToString();
      if (!Contains(closing, connection)) closing.push_back(connection);
    } else if (error == rtc::kSocketErrorMessageTooLong) {
      // The packet, not the socket, is at fault.
    } else if (would_block) {
      const int64_t run_ms = now - record.first_error_time;
      if (record.consecutive_errors > kFailedRunErrors && run_ms > kFailedRunMs) {
        if (record.consecutive_errors == kFailedRunErrors + 1) {
          RTC_LOG(LS_INFO) << "Connection " << index << " failed too many times with " << record.consecutive_errors
                           << " consecutive errors in " << run_ms << " ms: " << connection->ToString() << " (" << error
                           << ")";
          if (!Contains(failing, connection)) failing.push_back(connection);
        }
        // Replacing the would-block error lets the loop go on, so that even a packet bound to its
        // socket can leave a failed one. On the last socket the real error stays, as the caller
        // will see it.
        if (count > 1 && tried + 1 < count) last_error_ = rtc::kSocketErrorNotConnected;
        if (record.consecutive_errors > kClosingRunErrors && run_ms > kClosingRunMs) {
          RTC_LOG(LS_INFO) << "Closing connection after " << record.consecutive_errors << " consecutive errors in "
                           << run_ms << " ms: " << connection->ToString() << " (" << error << ")";
          if (!Contains(closing, connection)) closing.push_back(connection);
        }
      }
    } else if (!Contains(failing, connection)) {
      failing.push_back(connection);
    }
  }

  // Only the socket that took the packet is read, to notice whether the system has resent data on
  // it.
  if (result > 0 && Exists(targets[index])) NoteSocketResends(targets[index]);
  // The steps below raise signals, and a handler that sends again would overwrite last_error_. It
  // is put back at the end, so the caller gets the error of this packet.
  const int send_error = last_error_;
  for (cricket::Connection* connection : failing) {
    if (!Exists(connection)) continue;
    RTC_LOG(LS_INFO) << "Connection not able to send, setting to not writable: " << connection->ToString();
    MarkNotWritable(connection);
    SignalTransportSocketUnreliable(this, ReportedPort(connection));
  }
  for (cricket::Connection* connection : closing) {
    if (Exists(connection)) CloseConnection(connection, true);
  }
  last_error_ = send_error;
  return result;
}

// Both setters may raise a state change, and its handler may already have moved the connection or
// led to its destruction. Hence the repeated Exists tests, and the test that keeps it from being
// listed as pending twice.
void CricketConnectionWrapper::MarkNotWritable(cricket::Connection* connection) {
  if (connection->writable()) connection->set_write_state(cricket::Connection::STATE_WRITE_UNRELIABLE);
  if (!Exists(connection)) return;
  if (connection->receiving()) connection->set_receiving(false);
  if (!Exists(connection)) return;
  Erase(&write_conns_, connection);
  // A closing connection stays out of both lists until it is destroyed.
  if (!Contains(pending_conns_, connection) && !Contains(closing_conns_, connection)) {
    pending_conns_.push_back(connection);
  }
  UnregisterSocket(connection);
}

// Takes the connection out of use but leaves it in all_conns_ with its session until it is
// destroyed. The state signal is cut before set_connected, so that OnConnectionStateChange does
// not handle a connection that is being closed.
void CricketConnectionWrapper::CloseConnection(cricket::Connection* connection, bool signal) {
  Erase(&write_conns_, connection);
  Erase(&pending_conns_, connection);
  UnregisterSocket(connection);
  connection->SignalStateChange.disconnect(this);
  connection->set_connected(false);
  if (!Contains(closing_conns_, connection)) closing_conns_.push_back(connection);
  if (signal) SignalTransportSocketClosed(this, ReportedPort(connection));
}

void CricketConnectionWrapper::DestroyCricketConnection(cricket::Connection* connection) {
  RTC_LOG(LS_INFO) << "Destroying cricket connection " << connection->ToString();
  connection->SignalStateChange.disconnect(this);
  connection->SignalReadyToSend.disconnect(this);
  Erase(&write_conns_, connection);
  Erase(&closing_conns_, connection);
  UnregisterSocket(connection);
  ReleaseSession(connection);
  // SignalDestroyed is still connected at this point: InternalOnDestroyed takes the connection out
  // of all_conns_ when the port destroys it. Without a port the handler is called directly.
  if (cricket::Port* port = connection->port()) {
    port->DestroyConnection(connection);
  } else {
    InternalOnDestroyed(connection);
  }
}

// Can be reached twice for one connection, and the second call ends at the Exists test. Much of
// the removal may have been done by DestroyCricketConnection; the helpers do nothing for an entry
// that is already gone.
void CricketConnectionWrapper::InternalOnDestroyed(cricket::Connection* connection) {
  if (!Exists(connection)) return;
  RTC_LOG(LS_INFO) << "CricketConnectionWrapper::InternalOnDestroyed " << connection->ToString();
  connection->SignalStateChange.disconnect(this);
  connection->SignalReadyToSend.disconnect(this);
  connection->SignalDestroyed.disconnect(this);
  Erase(&all_conns_, connection);
  Erase(&write_conns_, connection);
  Erase(&pending_conns_, connection);
  Erase(&closing_conns_, connection);
  UnregisterSocket(connection);
  ReleaseSession(connection);
  // Records are keyed by address, so one left behind could pass its error run to a later
  // connection allocated at the same place.
  error_records_.erase(connection);
  RTC_LOG(LS_INFO) << "all_conns = " << all_conns_.size() << ", write_conns = " << write_conns_.size()
                   << ", pending_conns = " << pending_conns_.size();
  // The closing list needs no test of its own, since closing connections stay in all_conns_ until
  // they are destroyed.
  if (all_conns_.empty() && write_conns_.empty() && pending_conns_.empty()) {
    RTC_LOG(LS_INFO) << "Last connection destroyed, deleting connection";
    DestroyAsync();
  }
}

// Both setters of the parallel count call this before they adjust. Closing connections are in
// neither the write nor the pending list, so they do not enter that count.
void CricketConnectionWrapper::CleanupClosingConnections() {
  if (closing_conns_.empty()) return;
  RTC_LOG(LS_INFO) << "Cleaning up " << closing_conns_.size() << " closing connections";
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(closing_conns_)) {
    if (Exists(connection)) DestroyCricketConnection(connection);
  }
}

void CricketConnectionWrapper::Destroy(bool destroy_connections) {
  RTC_LOG(LS_INFO) << "CricketConnectionWrapper::Destroy " << destroy_connections
                   << ", num conns = " << all_conns_.size() << ", write conns = " << write_conns_.size()
                   << ", pending conns = " << pending_conns_.size();
  if (!destroy_connections) return;
  // With the write list empty, a Send made by some handler during the teardown returns "not
  // connected" instead of using a connection that is about to go.
  write_conns_.clear();
  closing_conns_.clear();
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (!Exists(connection)) continue;
    if (connection->port()) {
      DestroyCricketConnection(connection);
    } else {
      InternalOnDestroyed(connection);
    }
  }
  // Whatever is still listed was not reported as destroyed. Its signal is cut so that a later end
  // does not call back into this object.
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    connection->SignalDestroyed.disconnect(this);
  }
  all_conns_.clear();
  pending_conns_.clear();
  while (!sessions_.empty()) ReleaseSession(const_cast<cricket::Connection*>(sessions_.begin()->first));
  RTC_LOG(LS_INFO) << "All connections destroyed, deleting connection";
  OnDestroyed();
  // Drops messages still queued for this object, so that none is delivered to it later.
  rtc::Thread::Current()->Clear(this);
}

// ---- state ----

void CricketConnectionWrapper::OnConnectionStateChange(cricket::Connection* connection) {
  if (!Exists(connection)) return;
  // The socket behind the connection may have changed with the state, which RegisterSocket finds
  // by comparing descriptors. Passing false does not take an entry out of the filter.
  if (UsesSocketStatistics() && sockets_.count(connection)) RegisterSocket(connection, false);
  DtlsSessionWrapper* session = SessionOf(connection);
  // The handshake needs a working path, so it starts when the transport first becomes usable.
  // IsStarted keeps later state changes from starting it again.
  if (IsUsable(connection) && session && !session->IsStarted()) session->Connect();
  if (!Exists(connection)) return;
  if (IsConnectionReady(connection)) {
    RTC_LOG(LS_INFO) << "Conn is ready, pinging and moving to write list " << connection->ToString();
    connection->Ping(rtc::TimeMillis());
    if (Exists(connection)) MoveToWriteList(connection);
  } else {
    if (connection->connected() && !IsUsable(connection)) connection->Ping(rtc::TimeMillis());
    // Moves the connection back only if it was in the write list, so one that is closing, and thus
    // in neither list, does not come back through here.
    if (Exists(connection) && Erase(&write_conns_, connection) && !Contains(pending_conns_, connection)) {
      pending_conns_.push_back(connection);
    }
  }
}

void CricketConnectionWrapper::MoveToWriteList(cricket::Connection* connection) {
  // Only a pending connection moves. Further state changes of one that already writes end here and
  // do not register its socket again.
  if (!Erase(&pending_conns_, connection) || Contains(write_conns_, connection)) return;
  write_conns_.push_back(connection);
  if (UsesSocketStatistics()) {
    RegisterSocket(connection, true);
    ApplyCcaSetting(connection);
  }
  error_records_.erase(connection);
  // A new arrival can make an aged socket surplus. With 2 wanted and 2 writing, one of them aged,
  // the replacement makes 3, and the aged one is closed now.
  RotateAgedTcpSockets(rtc::TimeMillis());
}

void CricketConnectionWrapper::OnReadyToSend(cricket::Connection* connection) {
  // Data waiting in the session goes first, ahead of the new packets that SignalReadyToSend may
  // bring.
  if (DtlsSessionWrapper* session = SessionOf(connection)) session->FlushPending();
  auto it = error_records_.find(connection);
  if (it != error_records_.end()) {
    // Ends the blocked spell only. The count of consecutive errors stays until a send succeeds, so
    // a socket that keeps reporting ready and then blocks still builds up its run.
    it->second.blocked = false;
    it->second.blocked_since = 0;
  }
  SignalReadyToSend(this);
}

void CricketConnectionWrapper::CheckTimeouts(int64_t now) {
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (!Exists(connection)) continue;
    const int64_t last_received = connection->last_received();
    // Checks count as sending too, so a connection without data does not look idle right after its
    // ping.
    const int64_t last_sent = std::max(connection->last_send_data(), connection->last_ping_sent());
    // One that has heard nothing yet is not idle: it waits for its check's
    // answer. This runs on every answer the link gets; checked again on
    // each, a busy link's new socket sent checks faster than its round
    // trip, kept only the last few, and every answer came back for one it
    // had dropped, so it stayed unusable while the link was busy.
    const bool idle_in = last_received > 0 && now - last_received > kIdlePingMs;
    if (connection->connected() && (now - last_sent > kIdlePingMs || idle_in)) {
      connection->Ping(now);
      if (!Exists(connection)) continue;
    }
    connection->UpdateState(now);
    if (!Exists(connection)) continue;
    // Silence counts against a connection only if something was sent recently, since otherwise no
    // answer was due. One that has never received anything is not closed here.
    if (!IsUsable(connection) && last_received > 0 && now - last_received >= kSilentCloseMs && last_sent > 0 &&
        now - last_sent <= kRecentSendMs) {
      RTC_LOG(LS_INFO) << "Connection timed out on port " << connection->local_port()
                       << ", last received: " << now - last_received
                       << ", last data recv: " << now - connection->last_data_received()
                       << ", last sent: " << now - last_sent << ": " << connection->ToString();
      CloseConnection(connection, true);
      continue;
    }
    DtlsSessionWrapper* session = SessionOf(connection);
    // The path works but its session has closed: a restart keeps the socket, which is cheaper than
    // replacing the connection.
    if (IsUsable(connection) && !IsConnectionReady(connection) && session &&
        session->GetSessionState() == rtc::SS_CLOSED) {
      RTC_LOG(LS_INFO) << "DTLS session closed, restarting for connection " << connection->ToString();
      session->Restart();
    }
  }
  // The candidates are collected first because OnConnectionStateChange alters both lists. This
  // pass catches connections whose readiness changed with their session, without a state signal
  // from the transport.
  std::vector<cricket::Connection*> recheck;
  for (cricket::Connection* connection : pending_conns_) {
    if (IsConnectionReady(connection)) recheck.push_back(connection);
  }
  for (cricket::Connection* connection : write_conns_) {
    if (!IsConnectionReady(connection)) recheck.push_back(connection);
  }
  for (cricket::Connection* connection : recheck) {
    if (Exists(connection)) OnConnectionStateChange(connection);
  }
  RotateAgedTcpSockets(now);
}

// ---- sessions ----

void CricketConnectionWrapper::SetEncryptionMode(int mode) {
  // Setting the same mode again must not run OnEncryptionModeChanged.
  if (mode == encryption_mode_) return;
  encryption_mode_ = mode;
  RTC_LOG(LS_INFO) << "Set encryption mode to " << mode << " for " << ToString();
  OnEncryptionModeChanged();
}

std::string CricketConnectionWrapper::GetEncryptionSessionName() const {
  cricket::Connection* connection = CurrentConnection();
  DtlsSessionWrapper* session = connection ? SessionOf(connection) : nullptr;
  // In mode 0 the answer is "NONE" even though a session exists and may still carry message
  // packets.
  if (encryption_mode_ == 0 || !session) return "NONE";
  return session->GetCipherSuiteName();
}

bool CricketConnectionWrapper::IsSecureSessionConnected() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(), [this](cricket::Connection* c) {
    DtlsSessionWrapper* session = SessionOf(c);
    return session && session->GetSessionState() == rtc::SS_OPEN;
  });
}

// Adds up the sessions that exist now, so the total falls when one is released. The two sums below
// behave the same way.
uint64_t CricketConnectionWrapper::GetEncryptedBytesSent() const {
  uint64_t total = 0;
  for (const auto& [connection, session] : sessions_) total += session->BytesSent();
  return total;
}

uint64_t CricketConnectionWrapper::GetEncryptedBytesReceived() const {
  uint64_t total = 0;
  for (const auto& [connection, session] : sessions_) total += session->BytesReceived();
  return total;
}

uint64_t CricketConnectionWrapper::GetEncryptionWriteFailures() const {
  uint64_t total = 0;
  for (const auto& [connection, session] : sessions_) total += session->FailedWrites();
  return total;
}

void CricketConnectionWrapper::RestartDtlsSession(cricket::Connection* connection) {
  if (!Exists(connection) || !connection->connected()) return;
  DtlsSessionWrapper* session = SessionOf(connection);
  if (!session) {
    RTC_LOG(LS_INFO) << "Not able to find DTLS session for conn "
                     << ToHexString(reinterpret_cast<uintptr_t>(connection));
    return;
  }
  RTC_LOG(LS_INFO) << "Restarting DTLS session for " << connection->ToString();
  session->Restart();
}

void CricketConnectionWrapper::RestartAllDtlsSessions() {
  RTC_LOG(LS_INFO) << "Restarting all DTLS sessions, count = " << sessions_.size();
  for (cricket::Connection* connection : std::vector<cricket::Connection*>(all_conns_)) {
    if (!Exists(connection) || !connection->connected()) continue;
    if (DtlsSessionWrapper* session = SessionOf(connection)) session->Restart();
  }
}

void CricketConnectionWrapper::FeedSessionPacket(cricket::Connection* connection, const char* data, size_t length) {
  if (DtlsSessionWrapper* session = SessionOf(connection)) session->OnPacket(data, length, false);
}

// ---- parallel connections ----

int64_t CricketConnectionWrapper::GetMaxTcpSocketAge() const {
  // A result of 0 means no rotation: for other protocols, HTTPS included, and for a setting that
  // is absent, negative or no whole number. 30 minutes become 30 * 60000 = 1800000 ms. The
  // settings are read on each call, so a change takes effect without a restart.
  if (protocol_ != cricket::PROTO_TCP) return 0;
  const Json::Value settings = ReadConnectionSettings();
  if (!settings.isObject()) return 0;
  const Json::Value& minutes = settings["transport_rotation_minutes"];
  if (!minutes.isUInt64()) return 0;
  return static_cast<int64_t>(minutes.asUInt64()) * kMsPerMinute;
}

void CricketConnectionWrapper::RotateAgedTcpSockets(int64_t now) {
  const int64_t limit = GetMaxTcpSocketAge();
  if (limit == 0 || !port_) return;
  auto age = [now](const cricket::Connection* c) { return now - c->created_time(); };
  // Aged sockets are closed, oldest first, only while there are more writers than wanted, so
  // rotation does not take the link below its count. CloseConnection removes each from the list,
  // which ends the loop.
  while (write_conns_.size() > current_parallel_) {
    cricket::Connection* oldest = nullptr;
    for (cricket::Connection* c : write_conns_) {
      if (age(c) >= limit && (!oldest || c->created_time() < oldest->created_time())) oldest = c;
    }
    if (!oldest) break;
    RTC_LOG(LS_INFO) << "Rotating out aged TCP socket (age " << age(oldest) << " ms): " << oldest->ToString();
    CloseConnection(oldest, true);
  }
  const uint64_t aged = std::count_if(write_conns_.begin(), write_conns_.end(),
                                      [&](const cricket::Connection* c) { return age(c) >= limit; });
  if (aged == 0) return;
  const uint64_t listed = write_conns_.size() + pending_conns_.size();
  // Connections beyond the wanted count are taken as replacements under way. With 2 wanted, 2
  // writing and both aged, 2 are spawned. On the next call 4 are listed, 2 are in flight, and no
  // more are added.
  const uint64_t in_flight = SaturatingSubtract(listed, current_parallel_);
  if (in_flight >= aged) return;
  const uint64_t spawn = aged - in_flight;
  RTC_LOG(LS_INFO) << "Rotating TCP sockets: aged = " << aged << ", in_flight = " << in_flight << ", spawning " << spawn
                   << " replacement(s) for " << GetLocalCandidate().ToString() << " -> "
                   << GetRemoteCandidate().ToString();
  SpawnParallelConnections(spawn);
}

void CricketConnectionWrapper::SpawnParallelConnections(uint64_t count) {
  // A copy, because the getter returns a reference into a connection that may go while new ones
  // are added.
  const cricket::Candidate remote = GetRemoteCandidate();
  for (uint64_t i = 0; i < count && port_; ++i) {
    cricket::Connection* connection = port_->CreateParallelConnection(remote);
    if (!connection) break;
    AddParallelConnection(connection);
  }
}

// Lowering the maximum pulls the current count down with it, but raising it does not bring the
// count back up.
void CricketConnectionWrapper::SetMaxNumParallelConnections(uint64_t n) {
  max_parallel_ = n;
  if (current_parallel_ > n) current_parallel_ = n;
  CleanupClosingConnections();
  AdjustConnections();
}

void CricketConnectionWrapper::SetCurrentNumParallelConnections(uint64_t n) {
  const uint64_t old = current_parallel_;
  // Capped by the maximum: asking for 6 with a maximum of 4 gives 4.
  current_parallel_ = std::min(max_parallel_, n);
  if (current_parallel_ != old) {
    RTC_LOG(LS_INFO) << "SetCurrentNumParallelConnections " << current_parallel_ << ", current = " << old << ", "
                     << ToString();
  }
  CleanupClosingConnections();
  AdjustConnections();
}

void CricketConnectionWrapper::AdjustConnections() {
  if (!port_) {
    RTC_LOG(LS_ERROR) << "cricket port is NULL, not adjusting connections";
    return;
  }
  uint64_t current = write_conns_.size() + pending_conns_.size();
  if (current > current_parallel_) {
    const int64_t limit = GetMaxTcpSocketAge();
    const int64_t now = rtc::TimeMillis();
    const uint64_t rotating =
        limit == 0 ? 0 : std::count_if(write_conns_.begin(), write_conns_.end(), [&](const cricket::Connection* c) {
          return now - c->created_time() >= limit;
        });
    // Aged writers are left out of the surplus, as RotateAgedTcpSockets closes them once their
    // replacements write. With 5 listed, 2 wanted and 1 aged, 5 - 2 - 1 = 2 are removed. Removing
    // all 3 could destroy the replacement.
    const uint64_t remove = SaturatingSubtract(current - current_parallel_, rotating);
    if (remove != 0) {
      RTC_LOG(LS_INFO) << "Decreasing connections for " << GetLocalCandidate().ToString() << " -> "
                       << GetRemoteCandidate().ToString() << ", current = " << current << ", max = " << max_parallel_
                       << ", removing " << remove;
      auto oldest_of = [](const std::vector<cricket::Connection*>& list) -> cricket::Connection* {
        cricket::Connection* oldest = nullptr;
        for (cricket::Connection* c : list) {
          if (!oldest || c->created_time() < oldest->created_time()) oldest = c;
        }
        return oldest;
      };
      for (uint64_t i = 0; i < remove; ++i) {
        // Pending connections go first, since they carry no packets of the link yet; the oldest is
        // taken from each list.
        cricket::Connection* victim = oldest_of(pending_conns_);
        if (!victim) victim = oldest_of(write_conns_);
        if (!victim) break;
        // DestroyCricketConnection itself does not take a connection off the pending list. Without
        // this line the next turn could pick the same victim if its end is reported later.
        Erase(&pending_conns_, victim);
        DestroyCricketConnection(victim);
      }
    }
  }
  current = write_conns_.size() + pending_conns_.size();
  if (current < current_parallel_) {
    RTC_LOG(LS_INFO) << "Increasing connections for " << GetLocalCandidate().ToString() << " -> "
                     << GetRemoteCandidate().ToString() << ", current = " << current << ", max = " << max_parallel_;
    SpawnParallelConnections(current_parallel_ - current);
  }
}

// ---- health of the write list ----

bool CricketConnectionWrapper::HasFailedSends() const {
  // Asked for every packet: without a send error there is nothing to look
  // at, not even the clock.
  if (write_conns_.empty() || error_records_.empty()) return false;
  const int64_t now = rtc::TimeMillis();
  // Every writer must be in a long error run; a single one without a record makes the answer
  // false. The empty list is excluded above because all_of would be true for it.
  return std::all_of(write_conns_.begin(), write_conns_.end(), [&](cricket::Connection* c) {
    auto it = error_records_.find(c);
    return it != error_records_.end() && it->second.consecutive_errors > kFailedRunErrors &&
           now - it->second.first_error_time > kFailedRunMs;
  });
}

bool CricketConnectionWrapper::HasBlockedSends() {
  if (write_conns_.empty() || error_records_.empty()) return false;
  const int64_t now = rtc::TimeMillis();
  // The same limit by which Send judges a single blocked socket, here asked of the whole write
  // list.
  const int64_t limit = std::max<int64_t>(kMinBlockedMs, GetSendTimeout());
  return std::all_of(write_conns_.begin(), write_conns_.end(), [&](cricket::Connection* c) {
    auto it = error_records_.find(c);
    return it != error_records_.end() && it->second.blocked && now - it->second.blocked_since > limit;
  });
}

// ---- TCP statistics ----

bool CricketConnectionWrapper::UsesSocketStatistics() const {
  return protocol_ == cricket::PROTO_TCP || protocol_ == cricket::PROTO_HTTPS;
}

// Keeps tcp_info_ in step with the connection's descriptor. A new connection is added, the same
// descriptor can only gain its place in the filter, and a changed one replaces the old. A negative
// descriptor is remembered in the entry but not passed to tcp_info_.
void CricketConnectionWrapper::RegisterSocket(cricket::Connection* connection, bool in_filter) {
  const int descriptor = connection->GetNetworkSocket();
  auto it = sockets_.find(connection);
  if (it == sockets_.end()) {
    sockets_[connection] = SocketEntry{descriptor, in_filter};
    if (descriptor >= 0) tcp_info_.AddSocket(descriptor, in_filter);
    return;
  }
  SocketEntry& entry = it->second;
  if (entry.descriptor == descriptor) {
    if (in_filter && !entry.in_filter) {
      entry.in_filter = true;
      if (descriptor >= 0) tcp_info_.AddSocket(descriptor, true);
    }
    return;
  }
  if (entry.descriptor >= 0) tcp_info_.RemoveSocket(entry.descriptor);
  entry.descriptor = descriptor;
  entry.in_filter = entry.in_filter || in_filter;
  // Another socket's counter: the next reading starts it afresh.
  entry.resent_known = false;
  if (descriptor >= 0) tcp_info_.AddSocket(descriptor, entry.in_filter);
}

// Gives null for protocols without statistics, for an unregistered connection and for one without
// a descriptor. The pointer leads into the map and is valid only until the entry is erased.
CricketConnectionWrapper::SocketEntry* CricketConnectionWrapper::StatisticsEntry(
    const cricket::Connection* connection) {
  if (!UsesSocketStatistics()) return nullptr;
  auto it = sockets_.find(connection);
  return it == sockets_.end() || it->second.descriptor < 0 ? nullptr : &it->second;
}

bool CricketConnectionWrapper::HoldsWhatItIsGiven(const platform::TcpSocketStats& stats) {
  // A window of 0 is a system that does not say.
  const bool waiting = stats.window_segments != 0 && stats.unsent_bytes != 0;
  // A small window matters only with data waiting behind it. Then either is enough: a window at or
  // below the limit, or a backlog that takes too long to leave. The limit in milliseconds is
  // scaled to the microseconds of SendWaitUs.
  return waiting && (stats.window_segments <= kHeldWindowSegments || SendWaitUs(stats, 0) > kHeldBacklogMs * 1000);
}

void CricketConnectionWrapper::ReadSocket(const cricket::Connection* connection, SocketEntry* entry) {
  const int64_t now = rtc::TimeMillis();
  // Between two readings the last verdict in |held| stands, so asking for every packet does not
  // cost a system call each time. A read_ms of 0 means not read yet.
  if (entry->read_ms != 0 && now - entry->read_ms < kHeldReadMs) return;
  entry->read_ms = now;
  platform::TcpSocketStats stats;
  const bool was_held = entry->held;
  const bool read = tcp_info_.reader().Read(entry->descriptor, &stats) == 0;
  // A failed reading clears the verdict, so a socket is not avoided on old figures.
  entry->held = read && HoldsWhatItIsGiven(stats);
  if (entry->held && !was_held && stats.window_segments <= kHeldWindowSegments) {
    RTC_LOG(LS_INFO) << "Socket held by its window of " << stats.window_segments << " segments with "
                     << stats.unsent_bytes << " bytes unsent: " << connection->ToString();
  }
  if (!read) return;
  // The first reading only sets the base. If the counter then goes from 5000 to 6448, data was
  // resent and OnSocketResent is called; an unchanged 5000 is silent.
  const bool resent = entry->resent_known && stats.bytes_retransmitted > entry->resent_bytes;
  entry->resent_known = true;
  entry->resent_bytes = stats.bytes_retransmitted;
  if (resent) OnSocketResent();
}

bool CricketConnectionWrapper::IsSocketHeld(const cricket::Connection* connection) {
  SocketEntry* const entry = StatisticsEntry(connection);
  if (entry == nullptr) return false;
  ReadSocket(connection, entry);
  return entry->held;
}

void CricketConnectionWrapper::NoteSocketResends(cricket::Connection* connection) {
  // Called for the effect alone: the reading compares the resend counter and reports growth.
  if (SocketEntry* const entry = StatisticsEntry(connection)) ReadSocket(connection, entry);
}

// Returns the index whose socket would finish sending |bytes| soonest. The search starts at
// |preferred| and needs a strictly shorter wait to move, so ties stay with it, as does the case
// where no socket can be read.
size_t CricketConnectionWrapper::QuickestSocket(cricket::Connection* const* targets, size_t count, size_t preferred,
                                                uint32_t bytes, bool pass_held) {
  size_t best = preferred;
  double least = std::numeric_limits<double>::max();
  for (size_t step = 0; step < count; ++step) {
    const size_t i = (preferred + step) % count;
    const SocketEntry* socket = StatisticsEntry(targets[i]);
    platform::TcpSocketStats stats;
    // These are fresh readings, not the spaced ones of ReadSocket, so bytes just written count.
    // Step 0 is exempt from the held test: the preferred socket competes even when held.
    if (socket == nullptr || tcp_info_.reader().Read(socket->descriptor, &stats) != 0 || stats.window_segments == 0 ||
        (pass_held && step > 0 && HoldsWhatItIsGiven(stats))) {
      continue;
    }
    const double wait = SendWaitUs(stats, bytes);
    if (wait < least) {
      least = wait;
      best = i;
    }
  }
  return best;
}

bool CricketConnectionWrapper::IsHeldBySockets() {
  // all_of is true for an empty list, and a link without writers must not count as held.
  if (write_conns_.empty()) return false;
  return std::all_of(write_conns_.begin(), write_conns_.end(),
                     [this](const cricket::Connection* c) { return IsSocketHeld(c); });
}

void CricketConnectionWrapper::UnregisterSocket(cricket::Connection* connection) {
  auto it = sockets_.find(connection);
  if (it == sockets_.end()) return;
  if (it->second.descriptor >= 0) tcp_info_.RemoveSocket(it->second.descriptor);
  sockets_.erase(it);
}

void CricketConnectionWrapper::ApplyCcaSetting(cricket::Connection* connection) {
  const int descriptor = connection->GetNetworkSocket();
  if (descriptor < 0) return;
  Json::Value document;
  // ApplyTcpCcaSetting takes a whole document, so the section is put back under its key.
  document["connection_settings"] = ReadConnectionSettings();
  ApplyTcpCcaSetting(descriptor, document);
}

// Tries every connection, not only the writers. Those without a descriptor are not counted as
// attempts, and last_failure keeps the error of the latest failure only.
CricketConnectionWrapper::CcaResult CricketConnectionWrapper::ApplyTcpCca(uint32_t choice) {
  CcaResult result;
  if (!UsesSocketStatistics()) return result;
  for (cricket::Connection* connection : all_conns_) {
    const int descriptor = connection->GetNetworkSocket();
    if (descriptor < 0) continue;
    ++result.attempts;
    // The namespace is spelled out because this method hides the free function of the same name.
    const TcpCcaResult applied = kelvaron::ApplyTcpCca(descriptor, true, choice);
    if (applied.status == TcpCcaResult::FAILED) {
      ++result.failures;
      result.last_failure = static_cast<int>(applied.error);
    }
  }
  return result;
}

}  // namespace kelvaron

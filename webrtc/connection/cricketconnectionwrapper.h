#ifndef WEBRTC_CONNECTION_CRICKETCONNECTIONWRAPPER_H_
#define WEBRTC_CONNECTION_CRICKETCONNECTIONWRAPPER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/tcpinfo.h"
#include "rtc/async_packet_socket.h"
#include "rtc/candidate.h"
#include "rtc/connection.h"
#include "rtc/message_handler.h"
#include "rtc/port.h"
#include "rtc/sigslot.h"
#include "rtc/weak_ptr.h"

namespace kelvaron {

class DtlsSessionWrapper;
class Packet;

// Socket error classes of the transport (Windows socket numbering).
// Would block: 10035, 10036 and the runtime's EAGAIN (11).
bool IsSocketWouldBlock(int error);
// Errors after which a transport connection is closed: 9, 32, 108, 117,
// 138, 10049, 10050, 10051, 10057, 10061 and 10064.
bool IsSocketClosedError(int error);
// 10050 and 10051: the network itself went away.
bool IsNetworkDownError(int error);

// a - b, or 0 when b > a.
uint64_t SaturatingSubtract(uint64_t a, uint64_t b);
int64_t SaturatingSubtract64(int64_t a, int64_t b);
uint32_t SaturatingSubtract32(uint32_t a, uint32_t b);
// |a - b| < tolerance.
bool NearlyEqual(double a, double b, double tolerance);

// Where links made from now on read their sockets' TCP statistics; none
// (the default) is the system. A test sets a reader that reports what a
// real path would: loopback sockets lose nothing.
void SetTcpStatsReaderForLinks(const platform::TcpStatsReader* reader);
const platform::TcpStatsReader* TcpStatsReaderForLinks();

// The base of a bonded connection: one link to the server over one network
// and one transport (UDP, TCP or websocket). Under the link it holds one or
// more parallel transport connections of the peer-to-peer layer to the same
// server candidate on the same port, each with its secure session. It keeps
// the write list (connections that may carry data) and the pending list
// (starting or stopped ones), writes each packet on one of them with error
// accounting, closes connections that keep failing, restarts closed
// sessions, replaces TCP sockets that grew too old and keeps the number of
// parallel connections at its target.
//
// The virtual operations are the interface the channel uses for every
// bonded connection; their order is fixed. The wrapper implements eight of
// them; the bonded connection fills the others.
//
// Thread: the main network thread, for every call and signal; no locks.
// Transport connections belong to their port: the wrapper drops its
// references when they report their end (InternalOnDestroyed).
class CricketConnectionWrapper : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  // Write-error records of one transport connection.
  struct ErrorRecord {
    uint64_t consecutive_errors = 0;
    int64_t first_error_time = 0;  // 0: none
    int64_t blocked_since = 0;
    bool blocked = false;
  };

  // {attempts, failures, last failure code}.
  struct CcaResult {
    int attempts = 0;
    int failures = 0;
    int last_failure = 0;
  };

  // A socket blocked longer than this (or the send time-out) has failed.
  static constexpr int64_t kMinBlockedMs = 100;
  // An error run fails the socket from its 11th error when it spans more
  // than 100 ms, and closes it after more than 15 errors over 5000 ms.
  static constexpr uint64_t kFailedRunErrors = 10;
  static constexpr int64_t kFailedRunMs = 100;
  static constexpr uint64_t kClosingRunErrors = 15;
  static constexpr int64_t kClosingRunMs = 5000;
  // How long after its last receipt a transport connection still counts as
  // receiving: the bonded connection judges liveness itself.
  static constexpr int kReceivingTimeoutMs = 720000;
  // A connection idle this long in either direction is pinged; one that
  // has heard nothing yet counts by what it sent alone.
  static constexpr int64_t kIdlePingMs = 600000;
  // A connection that sends but has heard nothing this long is closed.
  static constexpr int64_t kSilentCloseMs = 15000;
  static constexpr int64_t kRecentSendMs = 5000;

  CricketConnectionWrapper(rtc::WeakPtr<cricket::Port> port, cricket::Connection* first,
                           const std::string& network_guid, int network_type);
  ~CricketConnectionWrapper() override;
  CricketConnectionWrapper(const CricketConnectionWrapper&) = delete;
  CricketConnectionWrapper& operator=(const CricketConnectionWrapper&) = delete;

  // ---- the bonded connection's interface, in slot order ----
  virtual uint8_t GetId() const = 0;
  virtual uint8_t GetRemoteId() const = 0;
  virtual uint64_t GetPortId() const = 0;
  virtual uint64_t GetRemotePortId() const = 0;
  virtual std::string ToString() const;
  virtual bool IsReady() const;
  virtual bool IsLosingConnectivity(bool log, bool check_latency, bool consider_unacked, bool check_loss) = 0;
  virtual bool IsPoor() const = 0;
  virtual void SetBondingFiltered(bool filtered) = 0;
  virtual bool IsBondingFiltered() const = 0;
  virtual bool BondingFilteredChanged() const = 0;
  virtual void SetBondingFilterCount(int count) = 0;
  virtual int GetBondingFilterCount() const = 0;
  virtual void StartBondingFilteredTimeCount() = 0;
  virtual void EndBondingFilteredTimeCount() = 0;
  virtual int64_t GetBondingFilteredTotalTime() const = 0;
  virtual bool IsAbleToSend(bool ignore_cost, bool budget_only) = 0;
  virtual bool CanSendBytes(uint32_t bytes, bool ignore_cost) = 0;
  // Nothing but its pace or its sending budget keeps a packet of |bytes|
  // from going now: both renew with time, not with acknowledgements.
  virtual bool IsHeldByPace(uint32_t bytes) = 0;
  virtual uint32_t GetBytesInFlight() const = 0;
  virtual uint32_t GetBytesSentThisRound() const = 0;
  virtual uint32_t GetPacingBudget() const = 0;
  virtual bool HasBandwidthEstimate() const = 0;
  // The estimate no longer holds what the start-up's last, overshooting
  // rounds measured.
  virtual bool HasSettledBandwidthEstimate() const { return HasBandwidthEstimate(); }
  // In its start-up, carrying one rate for a while without anything holding
  // it back, and ending such a start-up at that rate.
  virtual bool IsStartupStalled() const { return false; }
  virtual void EndStalledStartup() {}
  // Whether flow placement counts the link slow beside the quickest one of
  // its bond (BbrCongestionControl::SetSlowLink).
  virtual void SetSlowLink(bool) {}
  virtual uint32_t GetCongestionWindow() const = 0;
  virtual uint32_t GetInflightLimit() const = 0;
  virtual double GetSendBandwidthEstimate() const = 0;
  virtual double GetWeightedSendBandwidthEstimate() const = 0;
  // How far above its estimate the connection's pace is at the moment (its
  // probing phase): a chooser that feeds connections in proportion to their
  // estimates scales the share by it, or a link given only its share never
  // shows that it could carry more.
  virtual double GetProbeGain() const { return 1.0; }
  virtual double GetTcpThroughputEstimate() = 0;
  virtual uint32_t GetTicksSinceAck() const = 0;
  virtual bool IsMostlyUtilized() = 0;
  virtual bool IsDownloadCongested() const = 0;
  virtual bool IsDownloadCongestedForward() const = 0;
  virtual bool IsUploadCongested() = 0;
  virtual bool HasSendHeadroom() const = 0;
  virtual void StartThroughputMeasurement() = 0;
  virtual void StopThroughputMeasurement() = 0;
  virtual bool IsMeasuringThroughput() const = 0;
  virtual uint64_t GetMeasuredBytes() const = 0;
  virtual int64_t GetMeasuredTime() const = 0;
  virtual bool IsMeasurementComplete() const = 0;
  // Latest data receipt on a connected transport connection (only those
  // with |local_port| when it is not 0); 0 when none.
  virtual int64_t GetLastReceivedTime(uint16_t local_port = 0) const;
  // Latest data or check sent on a connected transport connection.
  virtual int64_t GetLastSentTime() const;
  // Mbps; the rate in bytes per second through |bytes_per_second|.
  virtual double GetSendRate(uint64_t* bytes_per_second = nullptr) = 0;
  virtual double GetReceiveRate(uint64_t* bytes_per_second = nullptr) = 0;
  virtual uint16_t GetLatency() const = 0;
  virtual uint16_t GetPacketLatency() const = 0;
  virtual uint16_t GetMinLatency() const = 0;
  // The bare round trip, or before the link has one of its own (no data
  // acknowledged yet), what its connectivity checks measured; 0 if neither.
  // A link that just opened is otherwise judged on defaults made for quick
  // paths, long before the first acknowledgement of a slow one can come.
  virtual uint16_t GetExpectedRoundTrip() const { return GetMinLatency(); }
  virtual bool HasLatencySample() const = 0;
  virtual uint32_t GetTicksSinceLatencySample() const = 0;
  virtual uint16_t GetJitter() const = 0;
  virtual uint16_t GetSendTimeout() const = 0;
  virtual double GetSentLoss() const = 0;
  // A TCP link whose stream keeps losing (its retransmissions above a
  // twentieth of what it sent, tick after tick): every loss holds what
  // follows on the stream.
  virtual bool IsLossyStream() const { return false; }
  virtual double GetReceivedLoss() const = 0;
  virtual double GetMos() const = 0;
  virtual int GetPriority() const = 0;
  virtual int GetCostUsageIndex() const = 0;
  virtual double GetCostUsage() const = 0;
  virtual void SetCostUsageIndex(int index) = 0;
  virtual void SetFullCostUsage() = 0;
  // (upload mode, download mode).
  virtual std::pair<int, int> GetDirectionalModes() const = 0;
  virtual bool IsUploadAllowed() const = 0;
  virtual void SetDirectionalModes(int up, int down) = 0;
  virtual bool IsUdp() const = 0;
  virtual bool IsTcp() const = 0;
  virtual bool IsHttps() const = 0;
  virtual void SetLimitsDisabled(bool disabled) = 0;
  virtual bool AreLimitsDisabled() const = 0;
  // Writes one packet on a transport connection: the bytes written, or -1
  // with GetError telling why. |send_plain| never goes through a session.
  virtual int Send(Packet* packet, bool send_plain);
  virtual void Destroy(bool destroy_connections);
  // A datagram (or a decrypted packet when |encrypted|) of the link.
  virtual void OnReadPacket(cricket::Connection* connection, const char* data, size_t length, bool encrypted) = 0;
  virtual void OnConnectionStateChange(cricket::Connection* connection);
  virtual void OnReadyToSend(cricket::Connection* connection);
  virtual void OnDestroyed() = 0;
  virtual void DestroyAsync() = 0;
  virtual void OnEncryptionModeChanged() = 0;
  virtual void OnDtlsOpen(cricket::Connection* connection) = 0;

  // ---- transport connections ----
  // Adds a transport connection (with a session when asked) to all
  // connections; the caller decides which list it joins.
  void AddCricketConnection(cricket::Connection* connection, bool create_session);
  // A further parallel connection: into the write list when already ready,
  // else the pending list.
  void AddParallelConnection(cricket::Connection* connection);
  // The first transport connection reported its end.
  void InternalOnDestroyed(cricket::Connection* connection);

  // The current transport connection's candidates, else empty ones.
  const cricket::Candidate& GetLocalCandidate() const;
  const cricket::Candidate& GetRemoteCandidate() const;
  size_t GetNumCricketConnections() const { return all_conns_.size(); }
  size_t GetNumWriteConnections() const { return write_conns_.size(); }
  size_t GetNumPendingConnections() const { return pending_conns_.size(); }
  bool HasUsableWriteConnection() const;
  bool HasConnectedWriteConnection() const;
  bool HasUsableConnectionOnPort(uint16_t port) const;

  int GetError() const { return last_error_; }
  void SetError(int error) { last_error_ = error; }

  void PingAll(int64_t now);
  void PingPending(int64_t now);
  void SetWriteStateAll(cricket::Connection::WriteState state);
  void SetReceivingAll(bool receiving);
  // Every connected write connection counts as answered with |rtt_ms|.
  void ReceivedPingResponseAll(int rtt_ms);
  void SetUnreliableByPort(uint16_t port);
  void CloseSocket(uint16_t port);
  void CheckTimeouts(int64_t now);

  void SetMaxNumParallelConnections(uint64_t n);
  void SetCurrentNumParallelConnections(uint64_t n);
  uint64_t GetMaxNumParallelConnections() const { return max_parallel_; }
  uint64_t GetCurrentNumParallelConnections() const { return current_parallel_; }
  CcaResult ApplyTcpCca(uint32_t choice);

  // Every write connection has failed more than 10 consecutive sends, the
  // first over 100 ms ago / has been blocked longer than
  // max(100 ms, the send time-out). False without write connections.
  bool HasFailedSends() const;
  bool HasBlockedSends();
  // Every write connection is a TCP socket that holds what it is given:
  // its system window stands at its floor (kHeldWindowSegments) with data
  // waiting in it (the system's BBR in its round-trip probe, or a socket
  // after a time-out), or what waits in it would wait more than
  // kHeldBacklogMs for its window (a new socket in its slow start). What is
  // written there waits, and the far end holds every later packet of the
  // flow behind it. Read at most every kHeldReadMs a socket.
  virtual bool IsHeldBySockets();

  int GetEncryptionMode() const { return encryption_mode_; }
  void SetEncryptionMode(int mode);
  int GetPeerEncryptionMode() const { return peer_encryption_mode_; }
  int GetObservedEncryptionMode() const { return observed_encryption_mode_; }
  std::string GetEncryptionSessionName() const;
  bool IsSecureSessionConnected() const;
  uint64_t GetEncryptedBytesSent() const;
  uint64_t GetEncryptedBytesReceived() const;
  uint64_t GetEncryptionWriteFailures() const;
  void RestartDtlsSession(cricket::Connection* connection);
  void RestartAllDtlsSessions();
  // A received datagram that is a session record, for that connection's
  // session (plain data refused).
  void FeedSessionPacket(cricket::Connection* connection, const char* data, size_t length);
  void CleanupClosingConnections();

  TcpInfo& tcp_info() { return tcp_info_; }
  const TcpInfo& tcp_info() const { return tcp_info_; }
  int transport_protocol() const { return protocol_; }
  int network_type() const { return network_type_; }
  cricket::Port* port() const { return port_.get(); }

  // ms; 0: sockets are never rotated (TCP transport only).
  int64_t GetMaxTcpSocketAge() const;

  // (wrapper, local port): connections left the write list after failed
  // writes / one was closed. The port is 0 when the wrapper has at most
  // one transport connection.
  sigslot::signal<CricketConnectionWrapper*, uint16_t> SignalTransportSocketUnreliable;
  sigslot::signal<CricketConnectionWrapper*, uint16_t> SignalTransportSocketClosed;
  sigslot::signal<CricketConnectionWrapper*> SignalReadyToSend;

 protected:
  // The current transport connection: the first of the write list, else of
  // all connections.
  cricket::Connection* CurrentConnection() const;
  bool IsUsable(const cricket::Connection* connection) const;
  bool IsConnectionReady(cricket::Connection* connection) const;
  DtlsSessionWrapper* SessionOf(const cricket::Connection* connection) const;
  bool Exists(const cricket::Connection* connection) const;

  void SetPeerEncryptionMode(int mode) { peer_encryption_mode_ = mode; }
  void SetObservedEncryptionMode(int mode) { observed_encryption_mode_ = mode; }
  bool SendsThroughSession(const Packet& packet) const;
  void RotateAgedTcpSockets(int64_t now);
  // A TCP socket of the link sent data again: its path dropped some.
  virtual void OnSocketResent() {}

  // Encryption is mandatory for links shared between devices.
  static bool IsShareNetworkType(int type);

 private:
  struct SocketEntry {
    int descriptor = -1;
    bool in_filter = false;
    int64_t read_ms = 0;  // when the socket was last read; 0: never
    bool held = false;
    bool resent_known = false;  // |resent_bytes| read from this socket
    uint64_t resent_bytes = 0;  // the socket's bytes sent again, as last read
  };

  static constexpr uint32_t kHeldWindowSegments = 4;
  static constexpr int64_t kHeldBacklogMs = 20;
  static constexpr int64_t kHeldReadMs = 5;

  void SetEncryptionModeFromSettings(const std::string& network_guid);
  void CreateSecureSession(cricket::Connection* connection);
  // Ends a session now and frees it once the current call has returned: it
  // may be running one of its own signals.
  void ReleaseSession(cricket::Connection* connection);
  void OnSessionClosed(cricket::Connection* connection);
  void MarkNotWritable(cricket::Connection* connection);
  void CloseConnection(cricket::Connection* connection, bool signal);
  void DestroyCricketConnection(cricket::Connection* connection);
  void MoveToWriteList(cricket::Connection* connection);
  void AdjustConnections();
  void SpawnParallelConnections(uint64_t count);
  bool UsesSocketStatistics() const;
  void RegisterSocket(cricket::Connection* connection, bool in_filter);
  void UnregisterSocket(cricket::Connection* connection);
  // |connection|'s entry when its link reads TCP statistics and it has a
  // socket; nullptr otherwise.
  SocketEntry* StatisticsEntry(const cricket::Connection* connection);
  bool IsSocketHeld(const cricket::Connection* connection);
  // Reads |connection|'s socket after a write, for ReadSocket's news.
  void NoteSocketResends(cricket::Connection* connection);
  // One reading of a socket, at most every kHeldReadMs, for both things
  // asked of it: whether it holds what it is given (|held|), and whether it
  // sent data again since the last reading (OnSocketResent).
  void ReadSocket(const cricket::Connection* connection, SocketEntry* entry);
  // Whether a socket whose statistics read |stats| holds what it is given
  // (IsHeldBySockets); ReadSocket asks it at most every kHeldReadMs.
  static bool HoldsWhatItIsGiven(const platform::TcpSocketStats& stats);
  // Of the |count| sockets |targets|, the one that would send |bytes|
  // written now soonest, behind what waits in it for its window,
  // |preferred| among equals (and when the system does not say); with
  // |pass_held|, of |preferred| and the sockets not held.
  size_t QuickestSocket(cricket::Connection* const* targets, size_t count, size_t preferred, uint32_t bytes,
                        bool pass_held);
  void ApplyCcaSetting(cricket::Connection* connection);
  uint16_t ReportedPort(cricket::Connection* connection) const;

  const rtc::WeakPtr<cricket::Port> port_;
  const int protocol_;
  const int network_type_;
  int encryption_mode_ = 1;
  int peer_encryption_mode_ = 1;
  int observed_encryption_mode_ = 1;
  std::vector<cricket::Connection*> all_conns_;
  std::vector<cricket::Connection*> write_conns_;
  std::vector<cricket::Connection*> pending_conns_;
  std::vector<cricket::Connection*> closing_conns_;
  std::map<const cricket::Connection*, std::unique_ptr<DtlsSessionWrapper>> sessions_;
  std::map<const cricket::Connection*, ErrorRecord> error_records_;
  uint64_t max_parallel_ = 1;
  uint64_t current_parallel_ = 1;
  rtc::PacketOptions packet_options_;
  cricket::Candidate default_candidate_;
  int last_error_ = 0;
  TcpInfo tcp_info_{TcpStatsReaderForLinks()};
  std::map<const cricket::Connection*, SocketEntry> sockets_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_CRICKETCONNECTIONWRAPPER_H_

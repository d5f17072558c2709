#ifndef WEBRTC_CONNECTION_KELVARONCONNECTION_H_
#define WEBRTC_CONNECTION_KELVARONCONNECTION_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "base/sentpacketinfo.h"
#include "net/base/movingaverage.h"
#include "net/bbrcongestioncontrol.h"
#include "net/reversequeuemeter.h"
#include "rtc/candidate.h"
#include "rtc/connection.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/weak_ptr.h"
#include "webrtc/connection/connectionsequencetracker.h"
#include "webrtc/connection/cricketconnectionwrapper.h"
#include "webrtc/connection/ratecounter.h"
#include "webrtc/netmon/usagelimit.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

class ConnectionSessionStats;
class KelvaronNetwork;
class KelvaronNetworkManager;
class KelvaronPort;

// One bonded link of the tunnel: the path to the server over one network
// and one transport (UDP, TCP or websocket). On top of its transport
// connections (the base) it adds a one-byte connection id that both ends
// use on the wire, the send path (header stamping, connection sequence
// numbers, the size guard, BBR's in-flight limit and pacing budget and a
// queue for packets that meet a blocked socket), the receive checks, the
// feedback exchange with the server, latency, loss and bandwidth estimates,
// path MTU discovery on UDP, and the rules by which the link judges and
// repairs itself and applies the data and rate limits of its network.
//
// Thread: the main network thread for every call, signal and message
// (delayed work is posted to the port's thread, which is that thread);
// no locks. The port holds the connection by shared pointer and the
// connection holds its port the same way for its whole life.
class KelvaronConnection : public CricketConnectionWrapper {
 public:
  // Posted message ids.
  enum : uint32_t {
    MSG_KCONN_MTU_SEND = 1,
    MSG_KCONN_LIMIT_100 = 3,
    MSG_KCONN_LIMIT_75 = 4,
    MSG_KCONN_LOCKED_BW = 5,
    MSG_KCONN_RESTART_DTLS = 6,
    MSG_KCONN_SEND_QUEUED = 8,
    MSG_KCONN_PORT_DEALLOCATE = 9,
    MSG_KCONN_DESTROY = 10,
  };

  // In-band message types this connection handles itself.
  static constexpr uint16_t kFeedbackType = Packet::kFeedbackMessageType;
  static constexpr uint16_t kMtuProbe = 33;
  static constexpr uint16_t kMtuResponse = 34;
  static constexpr uint16_t kMtuDecision = 35;
  static constexpr uint16_t kMtuUpdate = 36;
  static constexpr uint16_t kLockedBandwidthType = 41;

  // MTU discovery. Sizes outside [548, 1500] are refused from the peer and
  // never announced to it.
  static constexpr uint64_t kInitialMtu = 1300;
  static constexpr uint64_t kMinMtu = 548;
  static constexpr uint64_t kMaxMtu = 1500;
  static constexpr uint64_t kMtuStep = 20;
  // IPv4, UDP and tunnel headers of a probe: a probe for MTU m carries
  // m - 48 payload bytes.
  static constexpr uint64_t kProbeOverhead = 48;
  // What a DTLS record adds to a packet sent through the secure session.
  static constexpr uint64_t kEncryptionOverhead = 37;
  static constexpr int kProbeIntervalMs = 50;
  static constexpr int kMtuRetryMs = 500;
  static constexpr int kLockedBandwidthRetryMs = 5000;
  static const uint64_t kProbeMtus[7];

  // Health rules.
  static constexpr double kLossThreshold = 0.1;
  // A loss ratio spans this many one-second samples, at either end.
  static constexpr size_t kLossWindowSamples = 10;
  // Fewer bytes sent than this say nothing of a start-up's TCP loss.
  static constexpr uint64_t kTcpStartupLossMinBytes = 10000;
  static constexpr int64_t kTransportRttReadMs = 50;
  static constexpr int kRecoveryUpdates = 5;
  static constexpr int64_t kTimeRuleMs = 1501;
  static constexpr int64_t kLostConnectivityMs = 5000;
  static constexpr uint32_t kLostConnectivityPackets = 10;
  static constexpr int64_t kUnackedRecoveryMs = 3000;
  static constexpr int kParallelSocketsCap = 8;

  static const double kCostFactors[5];

  // The echo of a received Timestamp is only worth sending while fresh.
  static constexpr uint16_t kEchoMaxHoldMs = 500;
  // The request-error code a connection that timed out is counted under
  // (the URL fetcher's "ERR_TIMED_OUT").
  static constexpr int kConnectionTimeoutError = 5;

  KelvaronConnection(std::shared_ptr<KelvaronPort> port, rtc::WeakPtr<cricket::Port> transport_port,
                     const cricket::Candidate& remote_candidate, cricket::Connection* connection);
  ~KelvaronConnection() override;

  // ---- the bonded connection's interface ----
  uint8_t GetId() const override { return id_; }
  uint8_t GetRemoteId() const override { return remote_id_; }
  uint64_t GetPortId() const override { return port_id_; }
  uint64_t GetRemotePortId() const override { return remote_port_id_; }
  bool IsLosingConnectivity(bool log, bool check_latency, bool consider_unacked, bool check_loss) override;
  bool IsPoor() const override { return poor_; }
  void SetBondingFiltered(bool filtered) override;
  bool IsBondingFiltered() const override { return bonding_filtered_; }
  bool BondingFilteredChanged() const override { return bonding_filtered_changed_; }
  void SetBondingFilterCount(int count) override { bonding_filter_count_ = count; }
  int GetBondingFilterCount() const override { return bonding_filter_count_; }
  void StartBondingFilteredTimeCount() override;
  void EndBondingFilteredTimeCount() override;
  int64_t GetBondingFilteredTotalTime() const override { return bonding_filtered_total_; }
  bool IsAbleToSend(bool ignore_cost, bool budget_only) override;
  bool CanSendBytes(uint32_t bytes, bool ignore_cost) override;
  bool IsHeldByPace(uint32_t bytes) override;
  uint32_t GetBytesInFlight() const override { return bbr_.GetBytesInFlight(); }
  uint32_t GetBytesSentThisRound() const override { return bbr_.GetBytesSentThisRound(); }
  uint32_t GetPacingBudget() const override { return bbr_.GetPacingBudget(); }
  bool HasBandwidthEstimate() const override { return bbr_.HasReachedFullBandwidth(); }
  bool HasSettledBandwidthEstimate() const override { return bbr_.HasSettledEstimate(); }
  bool IsStartupStalled() const override { return bbr_.IsStartupStalled(); }
  void EndStalledStartup() override { bbr_.EndStalledStartup(); }
  void SetSlowLink(bool slow) override { bbr_.SetSlowLink(slow); }
  uint32_t GetCongestionWindow() const override;
  uint32_t GetInflightLimit() const override;
  double GetSendBandwidthEstimate() const override { return bbr_.GetBandwidthEstimateMbps(); }
  double GetWeightedSendBandwidthEstimate() const override;
  double GetProbeGain() const override { return bbr_.GetProbeGain(); }
  double GetTcpThroughputEstimate() override;
  uint32_t GetTicksSinceAck() const override { return ticks_since_ack_; }
  // When the far end last acknowledged one of the link's records, in
  // monotonic ms; 0 before the first.
  int64_t GetLastAckMs() const { return last_ack_ms_; }
  bool IsMostlyUtilized() override;
  bool IsDownloadCongested() const override { return peer_utilized_; }
  bool IsDownloadCongestedForward() const override { return IsDownloadCongested(); }
  bool IsUploadCongested() override;
  bool HasSendHeadroom() const override;
  void StartThroughputMeasurement() override;
  void StopThroughputMeasurement() override;
  bool IsMeasuringThroughput() const override { return measurement_start_ != 0; }
  uint64_t GetMeasuredBytes() const override;
  int64_t GetMeasuredTime() const override;
  bool IsMeasurementComplete() const override;
  double GetSendRate(uint64_t* bytes_per_second = nullptr) override;
  // Mbps sent over the congestion control's last delivery span.
  double GetRecentSendRate() const;
  double GetReceiveRate(uint64_t* bytes_per_second = nullptr) override;
  uint16_t GetLatency() const override;
  uint16_t GetPacketLatency() const override;
  uint16_t GetMinLatency() const override { return bbr_.GetMinRtt(); }
  uint16_t GetExpectedRoundTrip() const override;
  bool HasLatencySample() const override;
  uint32_t GetTicksSinceLatencySample() const override { return ticks_since_latency_sample_; }
  uint16_t GetJitter() const override;
  uint16_t GetSendTimeout() const override;
  double GetSentLoss() const override;
  bool IsLossyStream() const override { return lossy_stream_ticks_ >= kLossyStreamTicks; }
  // The count of lossy ticks in a row after a tick that sent |bytes| and
  // read |loss|: a tick with too little sent says nothing new, and a busy
  // tick that lost clearly settles it alone.
  static int NextLossyStreamTicks(int ticks, uint32_t bytes, double loss);
  static constexpr int kLossyStreamTicks = 2;
  static constexpr double kLossyStreamRatio = 0.05;
  static constexpr uint32_t kLossyStreamMinBytes = 64 * 1024;
  static constexpr double kLossyStreamBusyRatio = 0.03;
  static constexpr uint32_t kLossyStreamBusyBytes = 512 * 1024;
  double GetReceivedLoss() const override;
  double GetMos() const override;
  int GetPriority() const override;
  int GetCostUsageIndex() const override { return cost_index_; }
  double GetCostUsage() const override { return kCostFactors[cost_index_]; }
  void SetCostUsageIndex(int index) override;
  void SetFullCostUsage() override { SetCostUsageIndex(4); }
  std::pair<int, int> GetDirectionalModes() const override { return {up_mode_, down_mode_}; }
  bool IsUploadAllowed() const override;
  void SetDirectionalModes(int up, int down) override;
  bool IsUdp() const override { return is_udp_; }
  bool IsTcp() const override { return is_tcp_; }
  bool IsHttps() const override { return is_https_; }
  void SetLimitsDisabled(bool disabled) override { limits_disabled_ = disabled; }
  bool AreLimitsDisabled() const override { return limits_disabled_; }
  void Destroy(bool destroy_base) override;
  void OnReadPacket(cricket::Connection* connection, const char* data, size_t length, bool encrypted) override;
  void OnConnectionStateChange(cricket::Connection* connection) override;
  void OnDestroyed() override;
  void DestroyAsync() override;
  void OnEncryptionModeChanged() override;
  void OnDtlsOpen(cricket::Connection* connection) override;

  void OnMessage(rtc::Message* msg) override;

  // ---- send path (the channel) ----
  // Bytes taken (> 0), -1 (not sent) or -2 (refused: earlier packets are
  // still queued).
  int SendPacket(Packet* packet, bool queue_on_block);
  int SendPacketFragments(const std::vector<Packet*>& fragments);
  uint16_t NextSequenceNumber() { return ++conn_seq_; }
  void RollbackSequenceNumber() { --conn_seq_; }
  void AddSequenceGroupToPacket(Packet* packet);
  uint16_t GetMaxPacketSize() const;
  bool NeedsSequenceAck() const;
  int64_t GetLastSendTime() const { return last_send_; }
  // Returns the round-start mark the sent record keeps for the packet.
  bool OnPacketSent(Packet* packet);
  // |now_ms| in monotonic ms.
  void OnPacketsAcked(const SentPacketSummary& record, int64_t now_ms, bool acked);
  void ClearInflightBytes() { bytes_to_congestion_control_ = 0; }
  void ResetBandwidthEstimator() { bbr_.ResetInFlight(); }
  // Its window was lost where the far end never saw it.
  void OnWindowLost();
  void SetFirstInFlightTime(uint16_t time) { first_in_flight_ = time; }
  uint16_t GetFirstInFlightTime() const { return first_in_flight_; }
  uint16_t GetRedundancyTimeout(const Packet* packet) const { return GetMinLatency() + 100; }
  uint32_t GetJumboSendTimeMs() const { return bbr_.GetJumboSendTimeMs(); }
  // Starts the congestion control from what a link of the same network
  // measured: its window (bytes) and its send estimate (Mbit/s, as
  // GetSendBandwidthEstimate gives it).
  void InitializeInflightLimit(uint32_t window, double bandwidth_mbps);
  size_t GetSendQueueSize() const { return send_queue_.size(); }
  void SetSpeedTestConnection(bool on);
  bool IsSpeedTestConnection() const { return speed_test_; }
  void SetSessionStats(ConnectionSessionStats* stats);
  int GetSessionStatsId() const { return stats_id_; }

  // ---- MTU discovery ----
  void StartMtuDetection(uint16_t time);
  void SendMtuDiscoveryPacket(uint16_t time, uint16_t type, uint64_t value, bool chain);
  void ApplyMtu();
  void DecreaseMtu();
  // Whether |size| is the payload of one of this end's probes that the
  // local network lets out (a plaintext response can only be believed for
  // those).
  bool IsOwnProbeSize(uint64_t size) const;
  uint64_t GetMtu() const { return effective_mtu_; }
  uint64_t GetAgreedMtu() const { return mtu_; }
  bool IsMtuDecided() const { return mtu_decided_; }
  bool IsMtuDiscoveryOn() const { return mtu_discovery_; }

  // ---- receive, feedback, latency ----
  void SendFeedbackPacket();
  void FillFeedback(Packet* packet);
  uint16_t GetReorderWaitTimeout() const;
  bool IsSendRetransmitEnabled() const { return send_retransmit_; }
  bool IsRecvRetransmitEnabled() const { return peer_retransmit_ && is_udp_; }
  bool HasPendingProbes() const { return fresh_data_countdown_ > 0; }
  void TrackReceivedSequence(uint16_t conn_seq, bool retransmitted);
  void OnSequenceGap(uint16_t conn_seq);
  ConnectionSequenceTracker& tracker() { return tracker_; }

  // ---- statistics ----
  uint64_t GetPacketsReceived() const { return packets_received_; }
  uint64_t GetPacketsSent() const { return packets_sent_; }
  uint64_t GetUserPacketsReceived() const { return user_packets_received_; }
  uint64_t GetUserPacketsSent() const { return user_packets_sent_; }
  uint64_t GetReceivedLostPackets() const { return tracker_.lost_packets(); }
  uint64_t GetOutOfOrderPackets() const { return tracker_.out_of_order_packets(); }
  uint64_t GetDuplicatePackets() const { return tracker_.duplicate_packets(); }
  void AddSentLostPackets(uint64_t n) { sent_lost_packets_ += n; }
  uint64_t GetSentLostPackets() const { return sent_lost_packets_; }
  uint32_t GetPacketsSinceFeedback() const { return packets_since_feedback_; }
  int64_t GetLastFeedbackReceived() const { return last_feedback_received_; }
  uint64_t GetRetransmissionsSent() const { return retransmissions_sent_; }
  uint64_t GetRetransmissionsReceived() const { return retransmissions_received_; }
  uint64_t GetBytesSentTotal() const { return bytes_sent_rate_.GetTotal(); }
  uint64_t GetBytesReceivedTotal() const { return bytes_received_rate_.GetTotal(); }
  uint64_t GetUserBytesSentTotal() const { return user_bytes_sent_rate_.GetTotal(); }
  uint64_t GetUserBytesReceivedTotal() const { return user_bytes_received_rate_.GetTotal(); }
  uint64_t GetUserBytesSentRate() { return user_bytes_sent_rate_.GetRate(); }
  uint64_t GetUserBytesReceivedRate() { return user_bytes_received_rate_.GetRate(); }
  uint64_t TakeUserBytesSinceCheck();
  uint32_t TakeBytesToCongestionControl();
  uint16_t GetRemoteRtt() const { return remote_rtt_; }
  uint32_t GetProbeScale() const { return bbr_.GetHeadroomQuarters(); }
  uint32_t GetLockedBandwidth() const { return bbr_.GetLockedBandwidth(); }
  double GetReceiveBandwidthEstimate() const { return recv_bw_estimate_; }
  // Datagrams refused by the receive checks: malformed (size, checksum,
  // trailer) and unauthenticated (plaintext where the session is required).
  uint64_t GetMalformedDatagrams() const { return malformed_datagrams_; }
  uint64_t GetUnauthenticatedDatagrams() const { return unauthenticated_datagrams_; }
  Json::Value GetStatsJson();
  Json::Value GetCompactStatsJson();
  std::string GetStatusLine();
  void SetLastRxPacket();
  void AddBondingCounts(uint64_t bonded_bytes, uint64_t non_bonded_bytes, int32_t seconds, int32_t events);
  void OnCaptivePortalResult(bool detected, bool success);

  // ---- health and limits ----
  bool CheckLostConnectivity();
  void SetLosingConnectivity(bool poor);
  void SetHasUnackedPackets(bool unacked);
  void SetUnackedHandled() { unacked_handled_ = true; }
  bool IsUnackedHandled() const { return unacked_handled_; }
  bool HasUnackedPackets() const { return unacked_; }
  int64_t GetUnackedRecheckDelay();
  void SendPings(int64_t time, bool request_recheck);
  void RecheckUsability();
  void MarkTimedOut();
  bool IsRecovering() const { return recovery_countdown_ > 0; }
  bool WasRecheckRequested() const { return recheck_requested_; }
  void ClearRecheckRequested() { recheck_requested_ = false; }
  int GetRecheckCount() const { return recheck_count_; }
  int GetStateRank();
  // The periodic update, once per pass of the channel's watchdog.
  void CheckStuck();
  void SetDataUsage(UsageLimit* usage);
  UsageLimit* GetDataUsage() const { return usage_; }
  void processUsageData(bool check);
  void checkOverlimitState(bool notify);
  bool IsUsageOverLimit(double ratio, bool monthly, bool daily) const;
  void SetRateLimits(uint64_t down, uint64_t up);
  void SetOverlimitRateLimit(uint64_t rate);
  void SetLockedBps(uint64_t down, uint64_t up);
  void SendLockedBwMessage();
  uint64_t GetPacingBytes() const { return locked_down_; }
  uint64_t GetPacingRateBits() const { return locked_up_ * 8; }
  void UpdatePriority(KelvaronNetworkManager* manager);
  void SetPriority(int priority, bool skip_statistics);
  int GetStoredPriority() const { return priority_; }
  void SetTransportMode(int auto_mode);
  int64_t GetConnectedMinutes() const;
  int64_t GetConnectedSeconds() const;
  bool IsConnectedOver10Seconds() const;
  int64_t GetStableMinutes() const;
  bool HasConnected() const { return has_connected_; }
  bool WasPoor() const { return was_poor_; }
  bool IsPossiblyStuck() const { return possibly_stuck_; }
  bool HasReceivedFeedback() const { return last_feedback_received_ != 0; }
  bool IsDestroyed() const { return destroyed_; }

  KelvaronPort* GetKelvaronPort() const { return port_.get(); }
  const std::shared_ptr<KelvaronNetwork>& network() const;

  // Where the user bytes of a received packet with compressed headers come
  // from: the packet optimiser installs a reader that adds what compression
  // saved. Without one, the payload length counts.
  static void SetUncompressedLengthReader(std::function<size_t(Packet*)> reader);

  // Connection ids in use in this process.
  static size_t IdsInUseForTesting();

  // ---- signals (see the table of the bonded connection) ----
  // 0: a received data packet passed the checks.
  sigslot::signal<KelvaronConnection*, Packet*> SignalReadTunnelPacket;
  // 1: a received in-band packet of a type the connection does not handle.
  sigslot::signal<KelvaronConnection*, Packet*> SignalInBandMessage;
  // 2: (first, end, count, remote id): numbers are missing.
  sigslot::signal<KelvaronConnection*, uint16_t, uint16_t, uint16_t, uint8_t> SignalIncomingPacketsLost;
  // 3: (first, end, remote id): the in-order point jumped over them.
  sigslot::signal<KelvaronConnection*, uint16_t, uint16_t, uint8_t> SignalIncomingPacketsSkipped;
  // 4: the effective MTU was (re)applied.
  sigslot::signal<KelvaronConnection*, uint64_t> SignalMtuChanged;
  // 5: feedback brought a new remote id.
  sigslot::signal<KelvaronConnection*, uint8_t> SignalRemoteIdAssigned;
  // 6: a 75% or 100% data-limit warning (network guid, usage record copy).
  sigslot::signal<KelvaronConnection*, const std::string&, UsageLimit> SignalOverlimit;
  // 7: a secure session opened while the link was usable.
  sigslot::signal<KelvaronConnection*> SignalConnectionReady;
  // 8: all transport connections are gone.
  sigslot::signal<KelvaronConnection*> SignalConnectionDestroyed;
  // 9: after every received packet was processed.
  sigslot::signal<KelvaronConnection*, Packet*> SignalPacketProcessed;
  // 10: (origin id, connection sequence number, retransmitted): a packet
  // whose origin is another link.
  sigslot::signal<uint8_t, uint16_t, bool> SignalForeignSequence;
  // 11: poor was cleared after the link had been marked possibly stuck.
  sigslot::signal<KelvaronConnection*> SignalClearInflight;
  // 12: a send failed with a network error.
  sigslot::signal<> SignalNetworkError;

 protected:
  void OnSocketResent() override;

 private:
  struct CounterSnapshot {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t user_bytes_sent = 0;
    uint64_t user_bytes_received = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t retransmissions_sent = 0;
    uint64_t retransmissions_received = 0;
  };
  struct LossSample {
    uint64_t lost;
    uint64_t received;
  };

  static uint8_t AllocateId(const std::string& owner);
  void ReleaseId();

  rtc::Thread* thread() const;
  std::string Name() const { return ToString(); }
  // The write step: stamps and writes one packet.
  int WritePacket(Packet* packet);
  void StampHeader(Packet* packet);
  int QueueRetryDelay(size_t bytes) const;
  void ScheduleSendQueued(int delay_ms);
  void SendQueuedPackets();
  // Packets wait in the send queue behind a full window or a socket error:
  // SendPacket refuses every further one until the queue has drained.
  bool QueueRefusesSends() const;
  // Whatever its window and pace, the link takes nothing now: its upload
  // is not allowed, every socket has been blocked too long, or its queue
  // refuses sends.
  bool RefusesSends();
  uint32_t TransportOverhead() const;
  uint32_t EncryptionOverhead(bool own_or_peer) const;
  bool RequiresSecureSession() const;

  // Receive half.
  void ProcessReceivedData(const char* data, size_t length, bool encrypted);
  // A datagram that came outside the secure session where one is
  // required: only a path probe is answered, nothing else is touched.
  void HandleUnauthenticated(const Packet& packet);
  void OnPacketReceived(Packet* packet);
  void OnDataPacket(Packet* packet);
  void ProcessInBandMessagingPacket(Packet* packet);
  void ProcessFeedbackValues(Packet* packet);
  // A round trip from |packet|'s echo; |reverse_queue| is the queue the
  // packet met on the way back.
  void OnLatencySample(Packet* packet, uint16_t reverse_queue);
  // A round trip as the link's controller judges it: less |queue|, what
  // the way back held, since only a queue our own sends built says the
  // link has all it carries; never below the least round trip measured.
  uint16_t ForwardRoundTrip(uint16_t round_trip, uint16_t queue) const;
  uint16_t ControllerLatency() const { return ForwardRoundTrip(GetPacketLatency(), reverse_queue_average_); }
  void TakeJitterSample(uint16_t previous, uint16_t sample);
  bool LatencyFromSocketStatistics() const;
  // A TCP link whose sockets can be read, with its controller in its
  // start-up: the controller is told what the sockets resend and their
  // round trip; past the start-up the link's own TCP copes.
  bool StartupReadsSockets() const;
  bool IsLatencyAverageValid() const { return latency_samples_ >= kLatencySamplesForValid; }
  void PushLossSample();
  double GetLossWindowRatio() const;
  void CheckForProxy();
  // Reads the TCP statistics of the link's sockets; |byte_count| is what
  // the link sent in the interval.
  void PollTcpStatistics(uint32_t byte_count);
  // The share of what a TCP link's sockets sent since the last call that
  // their TCP sent again, while the link's controller is in its start-up;
  // 0 otherwise, or with too little sent to judge.
  float TcpStartupLoss();
  // While a TCP link's controller is in its start-up, hands it the round
  // trip of the socket carrying the link, read at most every
  // kTransportRttReadMs.
  void FeedTransportRoundTrip();
  void UpdateLatencyTick();
  void RegisterSessionStats();
  void ReportTickStatistics();
  void OnMtuMessage(const Packet& packet);
  void OnLockedBandwidthAck(Packet* packet);

  // Health half.
  bool MarkLosing();
  void CheckUnackedRecovery();
  uint16_t SentGap() const;
  void ScaleParallelSockets();
  // Once a tick: whether a TCP link's stream lost much of what it sent.
  void NoteStreamLoss();
  void SendIdleFeedbackIfNeeded(bool active);

  void OnStunPingTimedOut(cricket::Connection* connection);
  void OnStunPingResponse(cricket::Connection* connection);
  void OnTrackerLost(uint16_t first, uint16_t end, uint16_t count);
  void OnTrackerSkipped(uint16_t first, uint16_t end);
  void PortDeallocateAsync();

  static constexpr int kLatencySamplesForValid = 8;

  // Identity and configuration.
  uint8_t id_ = 0;
  bool id_held_ = false;
  uint8_t remote_id_ = 0;
  uint64_t port_id_ = 0;
  uint64_t remote_port_id_ = 0;
  std::shared_ptr<KelvaronPort> port_;
  const cricket::Candidate remote_candidate_;
  bool is_udp_ = false;
  bool is_tcp_ = false;
  bool is_https_ = false;
  bool auto_parallel_ = false;
  int priority_ = 0;
  int cost_index_ = 4;
  int up_mode_ = 0;
  int down_mode_ = 0;
  bool speed_test_ = false;
  ConnectionSessionStats* session_stats_ = nullptr;
  int stats_id_ = 0;
  bool limits_disabled_ = false;

  // State flags and times (monotonic ms, 0: none).
  int64_t created_ = 0;
  int64_t stable_since_ = 0;
  int64_t last_send_ = 0;
  int64_t last_activity_ = 0;
  int64_t last_user_activity_ = 0;
  bool poor_ = false;
  bool reset_cc_on_recovery_ = false;
  bool was_poor_ = false;
  bool possibly_stuck_ = false;
  bool bonding_filtered_ = false;
  bool bonding_filtered_changed_ = false;
  int bonding_filter_count_ = 0;
  int64_t bonding_filtered_start_ = 0;
  int64_t bonding_filtered_total_ = 0;
  bool has_connected_ = false;
  bool destroyed_ = false;
  bool recheck_requested_ = false;
  int recheck_count_ = 0;
  int recovery_countdown_ = 0;
  bool ping_timed_out_ = false;

  // Counters.
  uint64_t packets_sent_ = 0;
  uint64_t packets_received_ = 0;
  uint64_t user_packets_received_ = 0;
  uint64_t user_packets_sent_ = 0;
  uint64_t sent_lost_packets_ = 0;
  uint64_t retransmissions_sent_ = 0;
  uint64_t retransmissions_received_ = 0;
  uint64_t user_bytes_since_check_ = 0;
  uint32_t bytes_to_congestion_control_ = 0;
  GlobalRateCounter bytes_sent_rate_;
  GlobalRateCounter bytes_received_rate_;
  GlobalRateCounter user_bytes_sent_rate_;
  GlobalRateCounter user_bytes_received_rate_;
  RateCounter pending_usage_;
  CounterSnapshot snapshot_;
  uint64_t malformed_datagrams_ = 0;
  uint64_t unauthenticated_datagrams_ = 0;

  // Send state.
  uint16_t conn_seq_ = 0;
  std::deque<PacketRef> send_queue_;
  uint16_t last_rx_seq_written_ = 0;
  bool seq_ack_pending_ = false;
  BbrCongestionControl bbr_;
  ConnectionSequenceTracker tracker_;
  bool sent_utilized_this_tick_ = false;
  uint32_t bytes_sent_this_tick_ = 0;
  // Ticks in a row that a TCP link sent enough to measure and lost more
  // than kLossyStreamRatio of it (a busy lossy tick counts for all of
  // them); ticks with too little sent leave it.
  int lossy_stream_ticks_ = 0;
  uint32_t bytes_acked_this_tick_ = 0;
  bool send_retransmit_ = false;

  // MTU.
  bool mtu_discovery_ = true;
  uint64_t mtu_ = 0;
  uint64_t effective_mtu_ = 0;
  bool mtu_detection_started_ = false;
  bool mtu_decided_ = false;

  // Receive, echo and latency.
  uint16_t last_rx_time_ = 0;
  uint16_t last_rx_timestamp_ = 0;
  int64_t previous_sample_time_ = 0;
  bool gap_ = false;
  uint16_t gap_sample_ = 0;
  uint16_t last_rtt_sample_ = 0;
  uint16_t min_rtt_sample_ = 0;
  uint16_t latency_average_ = 0;
  int latency_samples_ = 0;
  // The queue the far end's packets met on their way here, averaged like
  // the round trip.
  ReverseQueueMeter reverse_queue_meter_;
  uint16_t reverse_queue_average_ = 0;
  MovingAverage jitter_average_;
  double mos_average_ = 4.5;
  int mos_samples_ = 0;
  uint32_t ticks_since_latency_sample_ = 0;
  uint32_t ticks_since_ack_ = 0;
  int64_t last_ack_ms_ = 0;
  std::deque<LossSample> loss_window_;
  double remote_loss_ratio_ = 0;
  // When the link's start-up last ended on its queue overflowing; 0 if never.
  int64_t startup_overflow_ms_ = 0;
  // The sockets' totals at the last reading of a start-up's TCP loss.
  bool has_tcp_totals_ = false;
  int64_t transport_rtt_read_ms_ = 0;
  uint64_t tcp_sent_total_ = 0;
  uint64_t tcp_resent_total_ = 0;
  uint16_t remote_rtt_ = 0;
  double recv_bw_estimate_ = 0;
  bool peer_retransmit_ = false;
  bool peer_utilized_ = false;
  int fresh_data_countdown_ = 0;
  uint32_t received_since_feedback_ = 0;
  int64_t last_feedback_sent_ = 0;
  int64_t last_data_received_ = 0;
  bool proxy_detected_ = false;
  int64_t measurement_start_ = 0;
  uint64_t measurement_start_bytes_ = 0;

  // Health and limits.
  bool unacked_ = false;
  bool unacked_handled_ = false;
  int64_t unacked_since_ = 0;
  uint32_t acks_while_unacked_ = 0;
  uint32_t packets_since_feedback_ = 0;
  uint16_t first_in_flight_ = 0;
  int64_t last_feedback_received_ = 0;
  int idle_feedback_count_ = 0;
  UsageLimit* usage_ = nullptr;
  uint64_t rate_limit_down_ = 0;
  uint64_t rate_limit_up_ = 0;
  uint64_t overlimit_rate_ = 0;
  uint64_t locked_down_ = 0;
  uint64_t locked_up_ = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_KELVARONCONNECTION_H_

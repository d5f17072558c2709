#ifndef WEBRTC_CHANNEL_KELVARONTRANSPORTCHANNEL_H_
#define WEBRTC_CHANNEL_KELVARONTRANSPORTCHANNEL_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/base/dscprules.h"
#include "net/base/multiflowsentqueue.h"
#include "net/base/packetfragmenter.h"
#include "net/base/tunnelquality.h"
#include "rtc/candidate.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "webrtc/channel/connectionchooser.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/flowplacement.h"
#include "webrtc/channel/inbandmessagetype.h"
#include "webrtc/channel/packetreorderingbuffer.h"
#include "webrtc/channel/recentkeys.h"
#include "webrtc/channel/serverinfo.h"
#include "webrtc/channel/tunnelstats.h"
#include "webrtc/netmon/networkmonitorplatform.h"
#include "webrtc/netmon/usagelimit.h"

class JsonEventLogger;

namespace rtc {
class BasicPacketSocketFactory;
class Thread;
}  // namespace rtc

namespace kelvaron {

class CricketConnectionWrapper;
class FlowManager;
class KelvaronConnection;
class KelvaronNetworkManager;
class KelvaronPort;
class KelvaronPortAllocator;
class KelvaronPortAllocatorSession;
class Packet;
class PacketOptimizer;
struct StreamingSaveCounters;
struct StreamingSaveCounters;
class TransportChannelOwner;
class WebSocketFactory;

// The client end of the bonded tunnel. One object, made once by the session
// controller: it owns the port allocator, adopts every bonded connection the
// allocator's ports create, keeps the session's state (token, session UUID,
// server, statistics record), runs the periodic connection-state passes on
// posted messages, and reports through its signals.
//
// Life cycle: Idle (after construction and Reset) -> Connect -> Connecting
// (active, no usable connection) -> Connected (a connection is usable) ->
// Reset -> Idle. Nothing is posted while idle.
//
// Thread: the main network thread for every call, signal and message; no
// locks. Ports are shared with the allocator session, connections with
// their ports; Reset lets go of all of them.
class KelvaronTransportChannel : public TunnelQuality, public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // SendPacket results.
  static constexpr int kSent = 0;
  static constexpr int kFailed = -1;
  static constexpr int kFlowMustWait = -2;
  static constexpr int kNoConnection = -3;

  enum : uint32_t {
    MSG_UPDATE_STATES_DETAILED = 1,
    MSG_UPDATE_STATES = 2,
    MSG_SEND_SEQUENCE_ACK = 3,
    MSG_POST_LOST_PACKET_RETRANSMIT = 4,
    MSG_POST_LOST_PACKET_NOTIFICATION = 5,
    MSG_RETRANSMIT_CONNECTION = 6,
    MSG_LOG_TUNNEL_STATS = 7,
    MSG_CHECK_NETWORK_USAGE = 8,
    MSG_STATE_CHANGE = 9,
    MSG_RESEND_ALGORITHM = 10,
    MSG_RESEND_GLOBAL_RETRANSMISSION = 11,
    MSG_RESEND_ALLOW_OPEN_WINDOW = 12,
    MSG_RESEND_PREFERRED_PROTOCOL = 13,
    MSG_RESEND_BONDING_FILTER = 14,
    MSG_RESEND_PACKET_AGGREGATION = 15,
    MSG_RESEND_HEADER_COMPRESSION = 16,
    MSG_RESEND_WEBSOCKET_TRANSPORT = 17,
    MSG_CREATE_WEBSOCKET_CONNECTIONS = 18,
    MSG_CHECK_UNACKED = 19,
    MSG_RESEND_SECONDARY_OVERFLOW = 20,
    MSG_REMOVE_PEER_CONNECTION = 21,
    MSG_RESEND_DNS_SERVERS = 22,
    MSG_RESEND_MAX_REDUNDANT = 23,
    MSG_RESEND_TARGET_CONNECTIONS = 24,
    MSG_UPDATE_TUNNEL_MTU = 25,
    MSG_RESEND_DSCP_RULES = 26,
    MSG_RESEND_FIXED_DELAY = 27,
    MSG_RECHECK_UNRELIABLE = 28,
    MSG_PACE_WAKE = 29,
    MSG_ACK_DELAY_HOLD_END = 30,
  };

  // Detailed passes run 1 s after Connect, then after these gaps; anything
  // that happens starts them over at the first.
  static constexpr int kPollIntervalsMs[] = {1000, 1000, 2000, 5000, 10000, 20000, 30000, 60000};
  static constexpr size_t kLastPollIndex = 7;
  // Plain passes right after Connect: every 50 ms up to 950 ms.
  static constexpr int kEarlyPassCount = 19;
  static constexpr int kEarlyPassStepMs = 50;
  static constexpr int kTunnelStatsLogMs = 60000;
  static constexpr int kNetworkUsageCheckMs = 30000;
  static constexpr int kFirstTimersMs = 1000;
  // Work that finds no connection waits this long before it tries again.
  static constexpr int kRetryMs = 500;
  static constexpr int kWebSocketDelayMs = 1000;
  static constexpr int kMtuUpdateDelayMs = 50;
  static constexpr uint64_t kDefaultMtu = 1280;
  // A notice to the server that a connection is gone is given up after
  // this many tries.
  static constexpr int kMaxRemovalTries = 4;
  static constexpr uint64_t kDefaultQuantumRate = 10000000;
  static constexpr double kDefaultOverflowMbps = 30.0;
  static constexpr double kDefaultPriorityOverflowMbps = 70.0;
  static constexpr uint16_t kDefaultFixedDelayMs = 75;
  static constexpr uint64_t kDefaultMaxRedundantSends = 5;
  static constexpr int kIceRole = 2;
  // The transport blocked this long asks for the unacknowledged packets to
  // be sent again; this long asks the controller to disconnect.
  static constexpr int kBlockedRequeueSeconds = 37;
  static constexpr int kBlockedDisconnectSeconds = 75;
  // A connection silent this long while it lost connectivity is replaced.
  static constexpr int64_t kLostConnectionRecreateMs = 10000;
  static constexpr int64_t kNotUsableLogWindowMs = 59999;
  static constexpr int64_t kSentRecordExpiryMs = 10000;
  static constexpr uint32_t kFailoverSpacingMs = 10000;
  static constexpr uint64_t kFailoverMinBytesPerSecond = 250;
  static constexpr int64_t kSleepLevelHoldMs = 5000;
  static constexpr int kBondingCountdown = 10;
  static constexpr int kHighLatencyMs = 300;
  static constexpr uint32_t kUpdatePacketSize = 1500;
  // Disconnect reasons of SignalDisconnect.
  static constexpr int kDisconnectTunnelTimeout = 1;
  static constexpr int kDisconnectDebug = 2;

  // A connection-removal notice waiting for the peer's confirmation.
  struct PendingRemoval {
    uint8_t connection_id = 0;
    uint8_t remote_id = 0;
    uint16_t local_port = 0;
    int tries = 0;
  };

  // Data of MSG_POST_LOST_PACKET_NOTIFICATION: connection sequence numbers
  // of |origin| the tracker found missing.
  struct LostPacketRange {
    uint16_t flow = 0;
    uint16_t first = 0;
    uint8_t origin = 0;
    uint8_t repeat = 0;
    uint16_t count = 0;
  };

  // Which transports have worked on a network.
  struct NetworkRecord {
    bool tcp_worked = false;
    bool udp_worked = false;
    bool websocket_worked = false;
  };

  KelvaronTransportChannel();
  ~KelvaronTransportChannel() override;
  KelvaronTransportChannel(const KelvaronTransportChannel&) = delete;
  KelvaronTransportChannel& operator=(const KelvaronTransportChannel&) = delete;

  // ---- life cycle ----
  void Initialize(TransportChannelOwner* owner);
  // What the network monitor that Initialize makes scans and listens with;
  // set before Initialize. Without it the monitor follows no adapters and
  // holds only the networks it is given.
  void SetNetworkMonitorPlatform(NetworkMonitorPlatform platform) { network_platform_ = std::move(platform); }
  void Connect();
  void Reset();
  // A session was started with Connect and not Reset since.
  virtual bool IsActive() const { return active_; }
  // At least one connection is usable.
  bool connected() const { return connected_; }

  void OnMessage(rtc::Message* msg) override;

  // ---- quality (over the active connections) ----
  double GetMaxLoss() const override;
  double GetMaxSendBandwidthEstimate() const override;
  bool HasHighLatency() const override;

  // ---- server candidates, ports and connections ----
  // |nat64|: the controller's mark of a synthesised address (such
  // candidates are kept but not connected to); |network_share| with
  // |network_name|: the address is reached through that shared network.
  void AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, int nat64,
                          bool network_share, const std::string& network_name);
  void AddRemoteCandidateWithToken(const rtc::SocketAddress& address, const std::string& protocol,
                                   const std::string& token, int nat64, bool network_share,
                                   const std::string& network_name);
  void RemoveRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, int nat64,
                             bool network_share, const std::string& network_name);
  void CreateConnections(KelvaronPort* port, bool tcp_only, bool udp_only, bool websocket_only);
  // Adopts a bonded connection made by one of the ports.
  void AddConnection(std::shared_ptr<KelvaronConnection> connection);
  void QueueConnectionRemoval(KelvaronConnection* connection, uint16_t local_port);
  // The computer woke up.
  void ResumeConnection();
  void RecheckConnectingForNetwork(KelvaronConnection* connection);
  void ScheduleMtuUpdate();
  void UpdateTransportMode();

  // ---- the connection-state passes ----
  void UpdateConnectionStates(bool detailed);
  // The acknowledgement delay the adapter is given (SignalAckDelay), from
  // the links' round trips and a new tunnel's hold.
  void UpdateAckDelay();
  void RebuildUsableConnections();
  void MaintainPortConnections();
  void RemoveUnnecessaryIpFamily();
  void RemovePortConnections(KelvaronPort* port);
  bool SendConnectionFailingNotice(KelvaronConnection* connection, uint16_t local_port);
  void UpdateSleepPriority();
  void UpdateBackupUsage();
  int GetMaxConnectionLatency() const;
  // How long a repeat of the far end's request may still be on its way.
  int64_t RequestRepeatWindowMs() const;
  void SetConnectionUnackedPackets(KelvaronConnection* connection, bool unacked);
  void RequeueAllUnacked();
  void ResetPollIntervalIndex();

  // ---- settings and reports ----
  void setOverflowThreshold(double speed_mbps);
  void setPriorityOverflowThreshold(double threshold_mbps);
  double GetOverflowSpeed() const { return overflow_speed_; }
  double getPriorityOverflowThreshold() const { return priority_overflow_threshold_; }
  double GetOverflowThreshold() const { return overflow_threshold_; }
  void SetConnectionChooser(int type);
  void SetConnectionChooserType(const std::string& code);
  void UpdateGlobalRetransmission();
  void CreateSessionUuid();
  void RecordConnectTime();
  void InitiateTunnelStatsLog();
  bool SetSpeedTestingInterface(const std::string& guid);
  virtual void SetFlowManager(FlowManager* flow_manager) { flow_manager_ = flow_manager; }
  virtual void SetPacketOptimizer(PacketOptimizer* optimizer) { packet_optimizer_ = optimizer; }
  void SetServerInfo(const Json::Value& server);
  ServerInfo GetServerInfo() const { return server_; }
  std::shared_ptr<TunnelStats> CreateTunnelStats(const std::string& name, const ServerInfo& server);
  uint64_t GetTunnelBytesReceived() const;
  uint64_t GetTunnelBytesSent() const;
  uint64_t GetTunnelTotalBytes() const;
  void ResetTunnelByteCounters();
  void GetConnectionStats(Json::Value* stats);
  void LogTransportEvent(KelvaronConnection* connection, bool disconnect);

  // ---- queries ----
  virtual bool IsOverlimit() const { return overlimit_; }
  // The largest tunnel packet payload the channel sends now.
  virtual size_t GetMaxPacketSize() const { return quantum_size_; }
  // Virtual where the streaming mode's tests stand in for a tunnel.
  virtual uint64_t GetNumConnections() const { return usable_connections_.size(); }
  virtual ConnectionChooser* GetConnectionChooser() const { return chooser_.get(); }
  std::string GetConnectionChooserName() const;
  uint64_t GetTunnelRecvBps() const;
  uint64_t GetTunnelSendBps() const;
  int GetSmoothedAckTime() const { return sent_queue_.GetSmoothedAckTime(); }
  int GetAckTimeJitter() const { return sent_queue_.GetAckTimeJitter(); }
  uint64_t GetMaxRedundantSends() const { return max_redundant_sends_; }
  uint16_t GetFixedDelay() const { return fixed_delay_; }
  virtual uint32_t GetConnectionFailovers() const { return tunnel_stats_->failovers; }
  bool HasTunnelStartTime() const { return tunnel_stats_->start_time != 0; }
  const std::string& GetSessionUuid() const { return session_uuid_; }
  // |periods| (per-period statistics) with this session's counters merged in.
  Json::Value GetSessionStatsByPeriod(const Json::Value& periods) const {
    return UpdateStatsHistory(*tunnel_stats_, periods);
  }
  // The streaming mode's five save counters, into the session's record.
  virtual void SetStreamingStats(const StreamingSaveCounters& counters);
  virtual bool HasCombinedSendBandwidth(double mbps) const;
  void OnCaptivePortalResult(const std::string& guid, bool detected, bool succeeded);
  void SetEncryptionMode(const std::string& guid, uint8_t mode);
  struct CcaSummary {
    uint64_t tried = 0;
    uint64_t failed = 0;
    int32_t last_error = 0;
  };
  CcaSummary ApplyTcpCca(int choice);
  void GetNetworkSummaryJson(Json::Value* summary);

  // ---- the data side: send path, receive path, in-band messages and
  // retransmission (the control side above calls these) ----
  virtual int SendPacket(Packet* packet);
  // The socket error of the last refused send (Windows numbering).
  virtual int GetError() const { return last_send_error_; }
  virtual void RemoveFlow(uint16_t flow_number);
  virtual void SendHeaderCompressionResetMessage(uint16_t flow_number);
  void UpdateWriteConnection(bool rebuild, uint32_t packet_length);
  int SendOnConnection(Packet* packet, KelvaronConnection* connection);
  // Where copies on UDP links are cut: the tunnel's MTU, or the smallest
  // size a usable UDP link takes now if that is smaller.
  size_t CopyCutSize() const;
  void ReleaseBlockedSpeedTestFlows();
  // Resumes the flows waiting for the quick links once one of those among
  // |links|, the links a packet may go on now, can take them, and the
  // flows waiting for the slow links once one of |slow| can.
  void ReleaseWaitingFlows(const ConnectionList& links, const ConnectionList& slow);
  // Resumes the flows waiting for the quick links when |quick|, and those
  // waiting for the slow links when |slow|.
  void ResumeWaitingFlows(bool quick, bool slow);
  bool HasWaitingFlows() const {
    return !flows_waiting_for_quick_links_.empty() || !flows_waiting_for_slow_links_.empty();
  }
  void SetOverflowBypass(bool on);

  // ==== in-band control messages, retransmission, tunnel statistics ====
  // An announced setting is repeated this often until the peer echoes it.
  static constexpr int kSettingRetryMs = 1000;
  // Payload room asked of the pools for a control message.
  static constexpr size_t kControlPayloadLength = 100;
  // Copies of a control message when it must get through.
  static constexpr int kRedundantControlCopies = 3;
  static constexpr size_t kMaxDscpRulesLength = 1024;
  static constexpr uint8_t kMaxDscpRuleLists = 255;
  // Retransmission: attempts per packet without a DSCP rule, connections
  // per copy or request, the repeat delay that means "no latency known".
  static constexpr int kDefaultRetransmitAttempts = 3;
  static constexpr int kMaxRetransmitConnections = 3;
  // How far a later number of the same UDP link must have arrived before a
  // missing one counts as lost (as TCP's three duplicate acknowledgements).
  static constexpr uint16_t kGapRepairDistance = 3;
  // Records looked at per link and acknowledgement.
  static constexpr size_t kGapRepairScan = 64;
  static constexpr uint16_t kNoLatencyRepeatMs = 10;
  static constexpr int kNoActiveConnectionRetryMs = 100;
  // The far end repeats a request until its answer arrives: within the
  // usable links' largest round trip, held within these bounds, a repeat is
  // answered no more (one "packet unavailable" per packet, no copy of a
  // packet the far end has acknowledged since).
  static constexpr int64_t kRequestRepeatWindowMinMs = 20;
  static constexpr int64_t kRequestRepeatWindowMaxMs = 1000;
  // The unacknowledged check: next time-out without work, the longest wait
  // it re-posts itself for, and what makes a port or a link look stuck.
  static constexpr int kUnackedIdleTimeoutMs = 10000;
  static constexpr int kUnackedRecheckLimitMs = 999;
  static constexpr double kUnackedShare = 0.7;
  static constexpr uint64_t kUnackedMinInFlight = 1000;
  static constexpr double kUnackedSendRateShare = 0.5;
  // The shortest wait before the records of a suspect link (silent while
  // another link hears the far end) go out again on the others: acks ride
  // on the far end's own packets or a feedback packet some tens of ms
  // apart, so a shorter wait would resend what a live link carries.
  static constexpr int64_t kSuspectLinkResendFloorMs = 100;
  // While a link has gone quiet and no other link has heard the far end
  // since, the check looks again this often: the first acknowledgement on
  // another link makes the quiet one a suspect.
  static constexpr int64_t kSuspectLinkRecheckMs = 25;
  // A tail probe waits two round trips beyond the oldest record's send,
  // and at least one round trip plus this (the far end's wait before it
  // declares a gap lost); one goes out per round trip, at most this often.
  static constexpr int64_t kTailProbeMarginMs = 20;

  // Sends one control message of |type| (|name| for the failure log) and,
  // with |retry_id|, schedules its repetition |retry_delay_ms| later with
  // |retry_data| (taken over in every case). Returns whether any connection
  // took it.
  bool SendTunnelMessage(uint16_t type, const uint8_t* body, size_t length, const char* name,
                         KelvaronConnection* connection, bool redundant, uint32_t retry_id = 0,
                         int retry_delay_ms = 0, rtc::MessageData* retry_data = nullptr);
  bool SendControlPacket(Packet* packet, KelvaronConnection* connection, bool redundant);

  // Senders; each sends the channel's current value. |connection| null:
  // the control connection.
  void SendDisconnectMessage(uint8_t reason);
  void SendConnectionAlgUpdate(bool confirmation, bool redundant, KelvaronConnection* connection);
  void SendNetworkPriorityUpdate(uint8_t connection_id, int priority, bool confirmation);
  void SendConnectionRemoveMessage(uint8_t first_id, uint8_t second_id, uint16_t port, bool confirmation,
                                   bool redundant);
  void SendSecondaryOverflowMessage(KelvaronConnection* connection, bool redundant);
  void SendMaxRedundantSendsMessage(KelvaronConnection* connection, bool redundant);
  void SendNumTargetConnectionsMessage(KelvaronConnection* connection, bool redundant);
  void SendFlowClosedMessage(uint16_t flow, KelvaronConnection* connection, bool redundant);
  void SendPacketUnavailable(uint16_t flow, uint16_t seq, uint16_t conn_seq, uint8_t connection_id);
  void SendGlobalRetransmissionMessage(KelvaronConnection* connection, bool redundant);
  void SendAllowOpenWindowMessage(KelvaronConnection* connection, bool redundant);
  void SendPreferredProtocolMessage(KelvaronConnection* connection, bool redundant);
  void SendBondingFilterMessage(KelvaronConnection* connection, bool redundant);
  void SendWebSocketTransportMessage(KelvaronConnection* connection, bool redundant);
  void SendDnsUpdateMessage(bool redundant);
  void SendPacketAggregationMessage(uint16_t size, KelvaronConnection* connection, bool redundant);
  void SendHeaderCompressionMessage(KelvaronConnection* connection, bool redundant);
  void SendDscpRulesMessage(KelvaronConnection* connection, bool redundant);
  void SendFixedDelayMessage(KelvaronConnection* connection, bool redundant);

  // Setters that announce their value to the peer.
  void SetAllowOpenWindow(uint8_t allow);
  void SetMaxRedundantSends(uint64_t value);
  // Returns whether both numbers were unchanged.
  bool SetNumTargetConnections(int up, int down);
  void SetPacketAggregationEnabled(bool on);
  void SetPacketHeaderCompressionEnabled(bool on);
  void SetDnsServers(const Json::Value& servers);
  void SetDscpRules(const DscpRuleMap& rules, bool send);
  void SetDscpRetransmissionRules(const DscpRuleMap& rules, bool send);
  void SetFixedDelay(uint16_t ms);
  void UpdatePreferredProtocol();
  void ApplyConnectionChooserType(int type);
  // The peer removed a link (or one socket of it, with |port|).
  void DestroyConnectionById(uint8_t remote_id, uint8_t local_id, uint16_t port);

  // Retransmission.
  bool RetransmitLostPacket(uint16_t flow, uint16_t first, int32_t count, bool repeat, uint8_t connection_id);
  // Records of the sent queue, in its connection lists and its flow index:
  // no request can name more packets than this.
  uint64_t HeldRecordCount() const { return sent_queue_.GetSize() + sent_queue_.GetFlowRecordCount(); }
  bool RetransmitPacket(Packet* packet);
  // Sends a copy of |packet| on |connection| as a new packet of it, whatever
  // its window; true when it went out.
  bool SendFreshCopy(const Packet& packet, KelvaronConnection* connection);
  void RetransmitPacketsFromConnection(uint8_t connection_id);
  // Sends a copy of |connection|'s newest held packet on it under a new
  // number, beyond its window (see CheckUnacknowledgedPackets).
  void SendTailProbe(KelvaronConnection* connection);
  bool SendQueuedRetransmissions();
  bool RetryFailedRetransmissions();
  // Returns the delay before the request may be repeated, in ms.
  uint16_t SendRetransmissionRequest(uint16_t first, uint8_t connection_id, uint16_t count, uint16_t flow);
  void CheckUnacknowledgedPackets();
  // Attempts allowed for a packet of |dscp|.
  static int RetransmitAttemptLimit(uint8_t dscp, const DscpRuleMap& retransmission_rules);
  // The repeat delay after a copy went out on a link of |latency| ms.
  static uint16_t NextRepeatDelay(uint16_t delay, uint16_t latency);
  // A port whose bytes in flight are mostly unacknowledged while it has
  // heard nothing for a send time-out.
  static bool IsMostlyUnacked(uint64_t unacked, uint64_t in_flight, int64_t silent_ms, uint16_t send_timeout);
  // How long the records of a link wait before they go out again on the
  // other links: a send time-out, or, when |heard_elsewhere| (another link
  // heard the far end after the oldest record went out, so the far end is
  // alive and this link is the suspect), four round trips of the bare path
  // (|bare_rtt|, its minimum latency) but no less than
  // kSuspectLinkResendFloorMs. A queue on the link does not lengthen it: a
  // live link under load hears acknowledgements all the time, only a dead
  // one stays silent.
  static int64_t ResendTimeout(int64_t send_timeout, int64_t bare_rtt, bool heard_elsewhere);
  // A link whose records went out again because it stayed silent while
  // another link heard the far end is fed no more data until it is heard
  // again: every packet it took would be lost and wait for the check.
  void MarkSilentLink(KelvaronConnection* connection);
  bool IsSilentLink(const KelvaronConnection* connection) const;
  // Takes the silent links out of |candidates| unless that leaves none;
  // links heard since they were marked are fed again.
  void LeaveOutSilentLinks(std::vector<KelvaronConnection*>* candidates);
  // When the check should first look at a record just sent on |connection|.
  int64_t FirstUnackedCheckDelay(KelvaronConnection* connection) const;

  // Tunnel statistics.
  void LogTunnelStats();
  void GetTunnelStatsJson(Json::Value* stats);
  Json::Value GetSessionStatsJson();
  // Interval counters of the session report, counted by the paths that
  // see the traffic.
  struct SessionInterval {
    uint64_t streaming_seconds = 0;
    uint64_t streaming_bytes_received = 0;
    uint64_t streaming_bytes_sent = 0;
    uint64_t max_download_bps = 0;
    uint64_t max_upload_bps = 0;
    // Streaming traffic passed since the last connection-state pass: that
    // pass's interval counts as streaming time.
    bool streamed_since_pass = false;
  };
  const SessionInterval& session_interval() const { return session_interval_; }

  // State behind the settings messages and retransmission, for tests and
  // statistics.
  bool allow_open_window() const { return backup_usage_.allow_open_window; }
  int num_target_connections_down() const { return num_target_connections_down_; }
  bool packet_aggregation() const { return packet_aggregation_; }
  bool header_compression() const { return header_compression_; }
  const Json::Value& dns_servers() const { return dns_servers_; }
  const DscpRuleMap& dscp_rules() const { return dscp_rules_; }
  const DscpRuleMap& dscp_retransmission_rules() const { return dscp_retransmission_rules_; }
  MultiFlowSentQueue& sent_queue() { return sent_queue_; }
  // Keys (id << 16 | conn seq) and (flow << 16 | seq).
  const std::unordered_set<uint32_t>& peer_requests() const { return peer_requests_; }
  const std::unordered_set<uint32_t>& peer_flow_requests() const { return peer_flow_requests_; }
  const std::set<uint32_t>& failed_retransmissions() const { return failed_retransmissions_; }
  const std::set<uint32_t>& failed_flow_retransmissions() const { return failed_flow_retransmissions_; }
  std::unordered_set<uint32_t>& requested_flow_packets() { return requested_flow_packets_; }
  // Retransmissions this end asked for and has not received yet.
  uint64_t GetPendingRetransmissionRequests() const;

 private:
  struct SessionBaselines {
    uint64_t failovers = 0;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t retransmitted_packets = 0;
    uint64_t redundant_packets = 0;
    uint64_t total_streams = 0;
    uint64_t failover_saves = 0;
    uint64_t redundant_saves = 0;
    uint64_t speed_saves = 0;
    uint64_t unique_saves = 0;
  };
  static uint32_t RequestKey(uint8_t connection_id, uint16_t seq) {
    return (static_cast<uint32_t>(connection_id) << 16) | seq;
  }
  static uint32_t FlowRequestKey(uint16_t flow, uint16_t seq) { return (static_cast<uint32_t>(flow) << 16) | seq; }
  // A pool packet holding a control message, or none when the pools are dry.
  static PacketRef MakeControlPacket(uint16_t type, const uint8_t* body, size_t length);
  // Sends the body of a one-byte setting.
  bool SendSetting(InBandMessageType type, uint8_t value, const char* name, KelvaronConnection* connection,
                   bool redundant, uint32_t retry_id);
  void OnInBandSetting(uint16_t type, const uint8_t* body, size_t length);
  void OnNetworkPriorityMessage(KelvaronConnection* connection, const uint8_t* body, size_t length);
  void OnConnectionRemoveMessage(const uint8_t* body, size_t length);
  void OnConnectionUnreliableMessage(KelvaronConnection* connection, const uint8_t* body, size_t length);
  void OnPacketUnavailableMessage(const uint8_t* body, size_t length);
  bool OnDscpRulesEcho(const uint8_t* body, size_t length) const;
  void OnRetransmissionRequest(Packet* packet, const uint8_t* body, size_t length);
  // A UDP link's packets arrive in the order they were sent: one that the
  // far end's selective acknowledgements of the link pass by
  // |kGapRepairDistance| numbers was lost, and goes out again as if the far
  // end had asked for it. |numbers|: the numbers of |connection| the far end
  // lists beyond its in-order point, whose records are already removed.
  void RepairGapsTheFarEndShows(KelvaronConnection* connection, const std::vector<uint16_t>& numbers);
  // A repair of connection-level |key| is under way, or the far end got the
  // packet within the last round trip and a request still on its way is
  // stale; |PruneAcknowledgedRequests| first ages out the second kind.
  bool IsRepairUnderWay(uint32_t key) const;
  void PruneAcknowledgedRequests();
  void LogConnectionIds() const;
  KelvaronConnection* FindConnectionByRemoteId(uint8_t remote_id) const;
  bool SendRetransmissionCopies(Packet* packet, uint8_t origin, bool ignore_window, uint16_t* delay,
                                bool* attempted);
  void OnRetransmitMessage(const LostPacketRange& range);
  void OnLostPacketNotification(const LostPacketRange& range);
  void OnRetransmitConnectionMessage(uint8_t connection_id);
  // Drops the sent records of |connection_id| without acknowledging them.
  void DropConnectionRecords(uint8_t connection_id);
  bool IsRequestedByUs(uint16_t flow, uint8_t origin, uint16_t seq) const;
  // The general lines of the statistics text, or the connection blocks.
  std::vector<std::string> TunnelStatsLines(bool connection_blocks);
  void AppendConnectionStatsLines(KelvaronConnection* connection, bool dormant, std::vector<std::string>* lines);

  int num_target_connections_down_ = 1;
  Json::Value dns_servers_{Json::arrayValue};
  DscpRuleMap dscp_rules_;
  DscpRuleMap dscp_retransmission_rules_;
  DscpRuleMap dscp_monitoring_tags_;
  // Retransmissions: asked for by this end per flow, asked of this end per
  // connection and per flow, and those that found no connection.
  std::unordered_set<uint32_t> requested_flow_packets_;
  std::unordered_set<uint32_t> peer_requests_;
  std::unordered_set<uint32_t> peer_flow_requests_;
  std::set<uint32_t> failed_retransmissions_;
  std::set<uint32_t> failed_flow_retransmissions_;
  // "Packet unavailable" answers of the last round trip, by their packets:
  // a request key above a flow request key.
  RecentKeys<uint64_t> unavailable_answered_;
  // Requests of this end's links whose packets the far end acknowledged in
  // the last round trip: repeats of them still on their way were sent
  // before it had the packet.
  RecentKeys<uint32_t> acknowledged_requests_;
  SessionBaselines session_baselines_;
  // The traffic record the baselines were taken from: a record made by a
  // later connect starts from zero, whatever the baselines say.
  std::weak_ptr<TunnelStats> baseline_record_;
  SessionInterval session_interval_;
  // ==== end of in-band control messages, retransmission, tunnel statistics ====

 public:

  // ---- state for tests and statistics ----
  KelvaronNetworkManager* network_manager() const { return network_manager_.get(); }
  KelvaronPortAllocatorSession* allocator_session() const { return session_.get(); }
  KelvaronPortAllocator* port_allocator() const { return allocator_.get(); }
  const std::vector<std::shared_ptr<KelvaronPort>>& ports() const { return ports_; }
  const std::vector<std::shared_ptr<KelvaronConnection>>& connections() const { return connections_; }
  const std::vector<KelvaronConnection*>& usable_connections() const { return usable_connections_; }
  const std::vector<KelvaronConnection*>& active_connections() const { return active_connections_; }
  KelvaronConnection* write_connection() const { return write_connection_; }
  // The server candidates of one family ("udp", "tcp", "https").
  const std::vector<cricket::Candidate>& remote_candidates(const std::string& protocol, bool ipv6) const;
  const std::map<std::string, NetworkRecord>& network_records() const { return network_records_; }
  const std::list<PendingRemoval>& pending_removals() const { return pending_removals_; }
  const std::string& token() const { return token_; }
  uint64_t poll_index() const { return poll_index_; }
  int blocked_seconds() const { return blocked_seconds_; }
  bool transport_blocked() const { return transport_blocked_; }
  void set_transport_blocked(bool blocked) { transport_blocked_ = blocked; }
  bool prefer_tcp_connections() const { return prefer_tcp_connections_; }
  bool global_retransmission() const { return global_retransmission_; }
  uint64_t tunnel_mtu() const { return tunnel_mtu_; }
  uint64_t quantum_rate() const { return quantum_rate_; }
  const std::shared_ptr<TunnelStats>& tunnel_stats() const { return tunnel_stats_; }
  const BackupUsageState& backup_usage() const { return backup_usage_; }
  uint8_t speed_testing_conn_id() const { return speed_testing_conn_id_; }
  const std::string& local_connect_time() const { return connect_time_local_; }
  const std::string& utc_connect_time() const { return connect_time_utc_; }
  // As a connection reporting its MTU.
  void RecordConnectionMtuForTesting(uint8_t connection_id, uint64_t mtu) {
    connection_mtus_[connection_id] = mtu;
    ScheduleMtuUpdate();
  }
  // The send and receive paths' records.
  uint64_t sent_queue_size() const { return sent_queue_.GetSize(); }
  uint16_t queue_time_total() const { return queue_time_total_; }
  uint64_t priority_bytes_sent() const { return priority_bytes_sent_; }
  uint64_t priority_bytes_received() const { return priority_bytes_received_; }
  static std::string MakeSessionUuid(const std::string& country_code, bool has_location, double seconds_since_2018,
                                     const std::string& device_uuid);

  // ---- signals ----
  sigslot::signal<> SignalStateChange;
  sigslot::signal<Packet*, int*> SignalIncomingPacket;
  sigslot::signal<> SignalStatesUpdated;
  sigslot::signal<> SignalNetworkUsage;
  // The poll index (0 while something happens, rising while the tunnel
  // stays idle): detailed passes with the streaming chooser.
  sigslot::signal<int> SignalStreamingPoll;
  sigslot::signal<int> SignalCodelTarget;
  // How long the adapter holds TCP acknowledgements back (AckDelayMs of the
  // usable links), ms, on every pass.
  sigslot::signal<int> SignalAckDelay;
  // The other detailed passes, and Reset.
  sigslot::signal<> SignalStreamingReset;
  // (guid, display name, overlimit rate bit/s, usage record)
  sigslot::signal<const std::string&, const std::string&, uint64_t, const UsageLimit&> SignalOverlimit;
  sigslot::signal<> SignalTunnelStateChanged;
  sigslot::signal<uint64_t> SignalMtuChanged;
  sigslot::signal<int> SignalDisconnect;
  sigslot::signal<> SignalStatsTick;
  sigslot::signal<bool> SignalTransportUnblocked;
  // The flows that may send again, in the order they are best read in.
  sigslot::signal<const std::vector<uint64_t>&> SignalFlowsResumed;
  sigslot::signal<bool, uint16_t> SignalAggregationChanged;
  sigslot::signal<bool> SignalCompressionChanged;
  sigslot::signal<uint16_t> SignalCompressionReset;
  sigslot::signal<uint16_t> SignalFlowClosed;
  sigslot::signal<uint64_t, int> SignalQuantumChanged;

 protected:
  bool active_ = false;
  bool connected_ = false;
  // The tunnel MTU size until the connections say otherwise.
  size_t quantum_size_;
  FlowManager* flow_manager_ = nullptr;
  PacketOptimizer* packet_optimizer_ = nullptr;

 private:
  struct Transition {
    std::string ipv4;
    std::string ipv6;
    int64_t time = 0;
  };

  rtc::Thread* thread() const { return thread_; }
  void PostOnce(uint32_t id, int delay_ms, rtc::MessageData* data = nullptr);
  JsonEventLogger* event_logger() const;
  std::vector<cricket::Candidate>& CandidateList(const std::string& protocol, bool ipv6);
  KelvaronConnection* FindConnectionById(uint8_t id) const;
  // Every connection, usable or not.
  ConnectionList AllConnections() const;
  static std::string NetworkGuidOf(const KelvaronConnection* connection);
  static bool IsSameConnection(const KelvaronConnection* a, const CricketConnectionWrapper* b);

  // Ports and connections.
  void OnPortReady(KelvaronPortAllocatorSession* session, const std::shared_ptr<KelvaronPort>& port);
  void OnPortDeallocating(KelvaronPort* port);
  void OnPortRemoved(KelvaronPort* port);
  void OnTcpCandidateReady(KelvaronPort* port);
  void OnWSCandidateReady(KelvaronPort* port);
  void CreateConnectionsForProtocol(KelvaronPort* port, bool tcp_only, bool udp_only, bool websocket_only,
                                    const std::vector<cricket::Candidate>& udp,
                                    const std::vector<cricket::Candidate>& tcp,
                                    const std::vector<cricket::Candidate>& websocket);
  void CreateConnectionsToCandidates(KelvaronPort* port, const std::vector<cricket::Candidate>& candidates,
                                     const std::string& protocol);
  static bool CandidateFitsPort(const cricket::Candidate& candidate, const KelvaronPort& port);
  void CreateWebSocketConnections(uint64_t port_id);
  void UpdateTunnelMtu();
  void OnConnectionReady(KelvaronConnection* connection);
  void OnConnectionDestroyed(KelvaronConnection* connection);
  void OnConnectionAcknowledged(KelvaronConnection* connection, Packet* packet);
  void OnIncomingPacketLost(KelvaronConnection* connection, uint16_t first, uint16_t end, uint16_t count,
                            uint8_t origin);
  void OnIncomingPacketsArrived(KelvaronConnection* connection, uint16_t first, uint16_t end, uint8_t origin);
  void OnConnectionMtuChanged(KelvaronConnection* connection, uint64_t mtu);
  void OnRemoteIdAssigned(KelvaronConnection* connection, uint8_t remote_id);
  void OnTransportSocketUnreliable(CricketConnectionWrapper* wrapper, uint16_t local_port);
  void OnTransportSocketClosed(CricketConnectionWrapper* wrapper, uint16_t local_port);
  void OnConnectionNetworkChange();
  void OnConnectionReadyToSend(CricketConnectionWrapper* wrapper);
  void OnConnectionOverlimit(KelvaronConnection* connection, const std::string& guid, UsageLimit usage);
  void ResendRemovalNotices();

  // Network manager.
  void OnNetworkPriorityChanged(const std::string& guid, int priority);
  void OnNetworkRateLimitChanged(const std::string& guid, uint64_t down, uint64_t up);
  void OnNetworkOverlimitRateLimitChanged(const std::string& guid, uint64_t rate);
  void OnNetworkLimitChanged(const std::string& guid, UsageLimit* usage);
  void OnNetworksUpdated();
  void OnNetworkDirectionalModeChanged(const std::string& guid, int up, int down);
  void CheckNetworkUsage();

  // Reordering buffer.
  void OnDeliverPacket(Packet* packet, int* result);
  void OnReorderWaitTimeQuery();
  void OnFlowExpired(uint16_t flow);

  // The data side's entry points for what the control side reports.
  void OnReadPacket(KelvaronConnection* connection, Packet* packet);
  void OnInBandMessage(KelvaronConnection* connection, Packet* packet);
  void OnForeignSequence(uint8_t origin, uint16_t conn_seq, bool retransmitted);
  void OnClearInflight(KelvaronConnection* connection);
  void ProcessAckedRecords(const MultiFlowSentQueue::SummaryList& records, bool cleared);

  // ---- send and receive paths ----
  // Send path (kelvarontransportchannelsend.cc).
  int FailSend(int result, bool redundant);
  // A link held back only by its pace can send again within a millisecond
  // or two: the reader is woken then, not at the next acknowledgement.
  void WakeWhenPaced();
  void OnPaceWake();
  void OnUserActivity();
  bool ShouldSendRedundantly(Packet* packet) const;
  int SendRedundantly(Packet* packet);
  int SendOnPoorConnections(Packet* packet);
  int SendCopies(Packet* packet, KelvaronConnection* primary, std::vector<KelvaronConnection*> candidates,
                 bool redundant_mode);
  int SendPieces(const std::vector<Packet*>& pieces, KelvaronConnection* connection, bool in_band, bool sequenced);
  void AddAcknowledgements(Packet* packet, size_t limit);
  void TrackSentDataPacket(Packet* piece, KelvaronConnection* connection);
  void CountSentPacket(size_t payload_length, bool priority, KelvaronConnection* connection);
  // Receive path (kelvarontransportchannelreceive.cc).
  void ProcessPacketValues(Packet* packet);
  void ProcessSequenceList(Packet* packet);
  // |acknowledged|: the far end has the packet, so repeats of its request
  // still on their way are answered no more.
  void ForgetRetransmissionRequest(uint8_t connection_id, uint16_t conn_seq, bool acknowledged);
  void ScheduleSequenceAck(bool immediate);
  void SendSequenceAck();
  bool AllConnectionsSaturated() const;
  KelvaronConnection* FirstConnectionNeedingAck() const;
  bool ReceivedEnoughForAck() const;
  void AddToReorderingBuffer(Packet* packet);
  void AssembleFragments(KelvaronConnection* connection, Packet* fragment);
  // Empties what the two paths keep per tunnel (on Reset).
  void ResetDataPaths();
  // Whether |packet| is kept on the quick links.
  void PlaceFlow(const Packet* packet);
  void ForgetConnectionSendState(uint8_t connection_id);
  void OnDataMessage(rtc::Message* msg);
  void SendInitialUpdates();
  void SendConnectionRemoveMessage(const PendingRemoval& removal);
  void SendAlgorithmUpdate();
  void SendGlobalRetransmissionMessage();
  void SendPreferredProtocolMessage();
  void SendWebSocketTransportMessage();
  void SendSecondaryOverflowMessage();
  void SendNetworkPriorityUpdate(uint8_t remote_id, int priority);

  rtc::Thread* thread_;
  TransportChannelOwner* owner_ = nullptr;
  bool tunnel_stats_created_ = false;
  std::string token_;
  int ice_role_ = kIceRole;
  NetworkMonitorPlatform network_platform_;
  std::unique_ptr<KelvaronNetworkManager> network_manager_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> socket_factory_;
  std::unique_ptr<WebSocketFactory> websocket_factory_;
  std::unique_ptr<KelvaronPortAllocator> allocator_;
  std::unique_ptr<KelvaronPortAllocatorSession> session_;
  std::vector<std::shared_ptr<KelvaronPort>> ports_;
  std::vector<std::shared_ptr<KelvaronConnection>> connections_;
  std::vector<KelvaronConnection*> usable_connections_;
  std::vector<KelvaronConnection*> writable_connections_;
  std::vector<KelvaronConnection*> transport_usable_connections_;
  std::vector<KelvaronConnection*> active_connections_;
  std::vector<KelvaronConnection*> all_connections_;
  KelvaronConnection* write_connection_ = nullptr;
  KelvaronConnection* small_packet_connection_ = nullptr;
  KelvaronConnection* control_connection_ = nullptr;
  KelvaronConnection* speed_test_connection_ = nullptr;
  std::vector<cricket::Candidate> remote_candidates_[6];
  std::map<std::string, NetworkRecord> network_records_;
  std::map<uint8_t, KelvaronConnection*> local_ids_;
  std::map<uint8_t, KelvaronConnection*> remote_ids_;
  std::list<PendingRemoval> pending_removals_;
  std::map<uint8_t, uint64_t> connection_mtus_;
  std::map<std::string, uint32_t> saved_inflight_limits_;
  std::map<std::string, double> saved_bandwidths_;
  std::map<std::string, Transition> network_transitions_;
  std::set<uint8_t> unreliable_connections_;
  PacketReorderingBuffer reordering_buffer_;
  MultiFlowSentQueue sent_queue_;
  PacketFragmenter fragmenter_;
  std::unique_ptr<ConnectionChooser> chooser_;
  TransportConnectionFilter transport_filter_;
  PoorConnectionFilter poor_filter_;
  PriorityConnectionFilter priority_filter_;
  BondingConnectionFilter bonding_filter_;
  // Which links each flow may use, and those of the packet being sent (or
  // of the one a blocked reader holds).
  FlowPlacement flow_placement_;
  FlowLinks flow_links_ = FlowLinks::kEvery;
  BackupUsageState backup_usage_;
  std::shared_ptr<TunnelStats> tunnel_stats_;
  std::map<uint8_t, std::set<uint32_t>> lost_packets_;
  // Silent links (by local id) and the last time each had been heard when
  // it was marked.
  std::map<uint8_t, int64_t> silent_links_;
  // When each link (by local id) last sent a tail probe.
  std::map<uint8_t, int64_t> tail_probes_;
  ServerInfo server_;
  std::string connect_time_local_;
  std::string connect_time_utc_;
  int64_t connect_tick_ = 0;
  std::string session_uuid_;
  bool global_retransmission_ = true;
  bool packet_aggregation_ = false;
  bool header_compression_ = false;
  bool prefer_tcp_connections_ = true;
  bool transport_blocked_ = false;
  bool pace_wake_pending_ = false;
  bool overlimit_ = false;
  bool stats_period_ended_ = false;
  uint64_t poll_index_ = 0;
  AckDelayFilter ack_delay_;
  // When the acknowledgement delay first had a link to go by; -1 before.
  int64_t first_link_ms_ = -1;
  int bypass_rounds_left_ = 0;
  int blocked_seconds_ = 0;
  double overflow_speed_ = kDefaultOverflowMbps;
  double priority_overflow_threshold_ = kDefaultPriorityOverflowMbps;
  double overflow_threshold_ = kDefaultOverflowMbps;
  uint64_t max_redundant_sends_ = kDefaultMaxRedundantSends;
  uint16_t fixed_delay_ = kDefaultFixedDelayMs;
  uint8_t speed_testing_conn_id_ = 0;
  uint64_t tunnel_mtu_;
  uint64_t quantum_rate_ = kDefaultQuantumRate;
  Json::Value connection_stats_{Json::arrayValue};

  // Connection-state pass bookkeeping.
  uint64_t peak_receive_bps_ = 0;
  uint64_t peak_send_bps_ = 0;
  uint64_t bypass_rounds_counted_ = 0;
  uint64_t previous_usable_count_ = 0;
  uint64_t previous_active_count_ = 0;
  int previous_top_priority_ = 0;
  uint32_t last_failover_time_ = 0;
  int send_window_total_ = -1;

  // Send path state the control side touches.
  bool last_send_failed_ = false;
  bool last_send_redundant_ = false;
  int last_send_error_ = 0;
  bool sequence_ack_pending_ = false;
  std::set<uint64_t> blocked_speed_test_flows_;
  // Flows held to the quick or the slow links that found them full while
  // the other links could go on.
  WaitingFlows flows_waiting_for_quick_links_;
  WaitingFlows flows_waiting_for_slow_links_;
  uint64_t receive_bytes_since_send_ = 0;
  uint32_t receive_packets_since_send_ = 0;

  // ---- send and receive path state ----
  int64_t last_send_time_ = 0;
  uint64_t priority_bytes_sent_ = 0;
  uint64_t priority_bytes_received_ = 0;
  // Sum of the waits of delivered packets in the reordering buffer, on the
  // 16-bit millisecond clock (wraps).
  uint16_t queue_time_total_ = 0;
  // Connection sequence numbers received for a remote id without a
  // connection here, acknowledged on the next outgoing packets.
  std::map<uint8_t, std::set<uint16_t>> foreign_sequences_;
  // Scratch space of the trailer reader and the send step, reused.
  ConnectionSequenceGroups scratch_groups_;
  // The selective acknowledgements of the packet being received, kept until
  // its connection-level acknowledgement has removed what it covers.
  ConnectionSequenceGroups gap_groups_;
  FlowSequenceMap scratch_flows_;
  MultiFlowSentQueue::SummaryList scratch_records_;
  std::vector<PacketRef> scratch_pieces_;
  std::vector<Packet*> scratch_piece_pointers_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_KELVARONTRANSPORTCHANNEL_H_

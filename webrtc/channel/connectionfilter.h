#ifndef WEBRTC_CHANNEL_CONNECTIONFILTER_H_
#define WEBRTC_CHANNEL_CONNECTIONFILTER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "webrtc/channel/connectionchooser.h"

namespace kelvaron {

// Process-wide switches, shared by every channel. A change is logged; the
// same value again is not. Main network thread.
void SetForceWebSocketTransport(bool force);
bool IsForceWebSocketTransport();
void SetBondingFilterEnabled(bool enabled);
bool IsBondingFilterEnabled();

// Narrows the channel's candidate connections in place before a chooser
// picks among them. Filters keep no state of their own: what they remember
// lives on the connections.
//
// Thread: the main network thread; no locks.
class ConnectionFilter {
 public:
  virtual ~ConnectionFilter() = default;
  virtual void Filter(ConnectionList& connections) = 0;
};

// Per network, keeps the transport to send on: UDP or TCP as preferred, or
// websocket when nothing else works there (or when websockets are forced).
// In the automatic transport mode, once a TCP link keeps losing while its
// network has a ready UDP link, UDP is preferred everywhere: over a stream
// each loss holds everything behind it until the system's TCP repairs it,
// and the whole bond waits for it; over UDP the tunnel repairs each lost
// piece by itself, and links of one transport keep comparable round trips.
class TransportConnectionFilter : public ConnectionFilter {
 public:
  void Filter(ConnectionList& connections) override { Filter(connections, true); }
  void Filter(ConnectionList& connections, bool prefer_tcp);
  void set_automatic(bool automatic) { automatic_ = automatic; }
  // From all the channel's connections, before filtering. True when UDP
  // has just become the preferred transport.
  bool UpdateLossyLinks(const ConnectionList& all);

 private:
  bool automatic_ = false;
  bool udp_for_loss_ = false;
};

// The links that take over their networks when the automatic transport
// moves from TCP to UDP, each with the TCP link of its network whose
// measurements it can start from (the same path, so the same rate): a
// ready UDP link without a settled estimate, beside a ready TCP link with
// one. Without it the move restarted every network from nothing, the good
// ones too, and the bond carried a fraction of its rate for seconds.
std::vector<std::pair<const CricketConnectionWrapper*, CricketConnectionWrapper*>> TransportHandOvers(
    const ConnectionList& all);

// Sets aside connections marked poor, unless that leaves nothing: then one
// poor connection that is able to send comes back.
class PoorConnectionFilter : public ConnectionFilter {
 public:
  void Filter(ConnectionList& connections) override;
  void Filter(ConnectionList& connections, ConnectionList& set_aside);
};

// Drops backup connections without a cost usage while primaries exist, and
// gives full usage where nothing else would send.
class PriorityConnectionFilter : public ConnectionFilter {
 public:
  void Filter(ConnectionList& connections) override;
};

// Removes connections whose latency or bandwidth would slow the bond down,
// with hysteresis: a mark set or cleared in one state-update interval holds
// until the next.
class BondingConnectionFilter : public ConnectionFilter {
 public:
  static constexpr uint32_t kDefaultPacketSize = 1500;
  static constexpr double kDefaultOverflowThresholdMbps = 30.0;

  void Filter(ConnectionList& connections) override {
    Filter(connections, kDefaultPacketSize, kDefaultOverflowThresholdMbps);
  }
  void Filter(ConnectionList& connections, uint32_t packet_size, double overflow_threshold_mbps);

  // Seconds a packet of |packet_size| bytes takes to reach the far end on
  // |connection| (path delay plus transfer time), and through
  // |threshold_part| what the connection adds to the filtering threshold.
  static double TransferLatency(CricketConnectionWrapper* connection, uint32_t packet_size, bool use_mathis,
                                double* threshold_part);
};

// How much of the secondary connections' bandwidth the choosers may use.
// One per channel.
struct BackupUsageState {
  bool allow_open_window = false;
  // Connections that should be sending; at least 1.
  int32_t target_connections = 1;
  // 0 to 4: the cost usage index given to SECONDARY connections.
  int32_t backup_level = 0;
  // Consecutive updates that allowed less backup.
  int32_t lower_count = 0;
  // Low 32 bits of the monotonic ms when the level last fell to 0.
  uint32_t level_zero_time = 0;
};

// Raises or lowers the cost usage index of secondary and backup connections
// from the health and load of the primaries, keeps the target number of
// connections sending and grants a lone sender an open window when allowed.
// |connections| is the channel's candidate list (a copy: it gets sorted).
void UpdateBackupUsage(BackupUsageState& state, ConnectionList connections, bool redundant,
                       double overflow_threshold_mbps);
// Clears level, lower count and level-zero time; keeps the open-window flag
// and the target.
void ResetBackupUsage(BackupUsageState& state);

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_CONNECTIONFILTER_H_

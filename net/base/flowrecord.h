#ifndef NET_BASE_FLOWRECORD_H_
#define NET_BASE_FLOWRECORD_H_

#include <cstdint>
#include <string>

#include "net/base/ratewindow.h"
#include "packetfiltering/flowkey.h"
#include "rtc/ip_address.h"

namespace kelvaron {

// Byte counters and rate windows of one flow (or of one DSCP value, which
// uses only the counters). Rates are Mbps per one-second tick.
//
// Threads: the flow manager's (the main thread).
struct FlowRateStats {
  static constexpr uint32_t kShortWindow = 10;
  static constexpr uint32_t kLongWindow = 60;
  static constexpr uint32_t kMinSamples = 10;

  // Adds one tick's rates: incoming to the incoming window, outgoing to the
  // outgoing and outgoing long windows, received to the received and
  // received long windows.
  void AddSamples(double incomingMbps, double outgoingMbps, double receivedMbps);
  // Empties the five windows and their means.
  void ResetWindows();

  uint64_t receivedAdapterBytes = 0;
  uint64_t sentAdapterBytes = 0;
  uint64_t receivedAdapterInterval = 0;
  uint64_t sentAdapterInterval = 0;
  uint64_t receivedTunnelBytes = 0;
  uint64_t sentTunnelBytes = 0;
  uint64_t receivedTunnelInterval = 0;
  uint64_t sentTunnelInterval = 0;
  // Seconds since the flow started.
  uint64_t lifetime = 0;
  // The latest meaningful 10-sample means, Mbps.
  double lastOutgoingRate = 0;
  double lastReceivedRate = 0;
  RateWindow incoming{kMinSamples, kShortWindow};
  RateWindow outgoing{kMinSamples, kShortWindow};
  RateWindow received{kMinSamples, kShortWindow};
  RateWindow outgoingLong{kMinSamples, kLongWindow};
  RateWindow receivedLong{kMinSamples, kLongWindow};
};

// The flow manager's states of a flow.
enum FlowClass : uint32_t {
  kFlowUnclassified = 0,
  kFlowPriorityCandidate = 1,
  kFlowPriorityStream = 2,
  kFlowExcluded = 3,
};

// One traffic flow through the tunnel.
//
// Threads: the flow manager's (the main thread).
struct FlowRecord {
  // Family, protocol, ports, addresses and host name of the first packet.
  packetfiltering::FlowKey flowKey;
  // Ticks since the flow last carried a packet; 30 or more: closing.
  uint16_t idleTicks = 0;
  // Closing on a TCP FIN or RST of its own, and whether it carried a
  // packet, either way, since the last tick: such a flow is removed only
  // after a tick without one.
  bool closedByFin = false;
  bool carriedThisTick = false;
  uint16_t flowNumber = 0;
  // The last Seq Num given to a packet of the flow.
  uint16_t sequence = 0;
  std::string appName;
  std::string appFriendlyName;
  std::string hostName;
  FlowRateStats rates;
  uint32_t state = kFlowUnclassified;
  // Wall-clock seconds since 1970 at creation (reports and stored streams).
  uint64_t startTime = 0;
  uint64_t flowId = 0;
  // Destination port and address of the first packet (source for flows the
  // peer created).
  uint16_t port = 0;
  uint8_t protocol = 0;
  rtc::IPAddress address;
  bool inTunSubnet = false;
  bool streamingApp = false;
  bool fixedDelay = false;
  // The last non-zero DSCP value of the flow's packets.
  uint8_t dscp = 0;
  bool rulesEvaluated = false;
  bool idleCounting = false;
  // TCP: the highest sequence number sent on the flow so far.
  uint32_t lastTcpSeq = 0;
  bool userPriority = false;
  bool srt = false;
  uint8_t srtProbes = 0;
  // Outgoing packets marked as application retransmissions, and outgoing
  // packets, since the last tick.
  uint32_t retransmits = 0;
  uint32_t packets = 0;
  // Monotonic milliseconds at creation: lifetimes do not jump with the
  // wall clock.
  int64_t createdMs = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_FLOWRECORD_H_

#ifndef NET_BASE_FLOWSUMMARY_H_
#define NET_BASE_FLOWSUMMARY_H_

#include <cstdint>

#include "packetfiltering/flowkey.h"

namespace kelvaron {

// What is reported of a flow that ended: the transport channel forgets its
// number, the header compressor its state, the read queue its packets, the
// application blocker its record, and the streaming statistics close its
// stream with the last rates.
//
// Threads: a value.
class FlowSummary {
 public:
  FlowSummary() = default;
  FlowSummary(const packetfiltering::FlowKey& key, uint64_t flowId, double outgoingMbps, double receivedMbps,
              uint64_t startTime, uint16_t flowNumber)
      : flowKey(key),
        flowId(flowId),
        lastOutgoingRate(outgoingMbps),
        lastReceivedRate(receivedMbps),
        startTime(startTime),
        flowNumber(flowNumber) {}
  FlowSummary(const FlowSummary&) = default;
  FlowSummary& operator=(const FlowSummary&) = default;
  virtual ~FlowSummary() = default;

  packetfiltering::FlowKey flowKey;
  uint64_t flowId = 0;
  // Mbps.
  double lastOutgoingRate = 0;
  double lastReceivedRate = 0;
  // Wall-clock seconds since 1970.
  uint64_t startTime = 0;
  uint16_t flowNumber = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_FLOWSUMMARY_H_

#ifndef NET_BASE_STREAMINFO_H_
#define NET_BASE_STREAMINFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/socket_address.h"

namespace kelvaron {

// One priority stream as a once-a-second pass of the flow manager sees it;
// the streaming statistics keep and fill the rest.
//
// Threads: a value.
struct StreamInfo {
  static constexpr uint16_t kHealthGood = 2;
  static constexpr uint16_t kHealthDegraded = 1;
  static constexpr uint16_t kHealthStalled = 0;

  uint64_t flowId = 0;
  rtc::SocketAddress socketAddress;
  std::string name;
  std::string type;
  std::string hostName;
  // Wall-clock seconds since 1970.
  uint64_t startTime = 0;
  uint64_t lifetime = 0;
  // Mbps: this tick's and the long means.
  double outgoingMbps = 0;
  double outgoingLongMean = 0;
  double receivedMbps = 0;
  double receivedLongMean = 0;
  uint32_t active = 1;
  uint64_t groupId = 0;
  bool saved = false;
  bool speedTest = false;
  uint64_t redundantSaves = 0;
  uint64_t speedSaves = 0;
  uint64_t failoverSaves = 0;
  uint16_t dropCounter = 0;
  uint16_t zeroCounter = 0;
  uint16_t health = 0;
  uint8_t dscp = 0;
  bool userPriority = false;
};

// The result of one pass over the flows.
struct StreamingSnapshot {
  // Sums over the priority streams, Mbps.
  double incomingMbps = 0;
  double outgoingMbps = 0;
  // A read-queue counter carried the overload mark: incoming is not known.
  bool overload = false;
  std::vector<StreamInfo> streams;
  uint32_t streamCount = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_STREAMINFO_H_

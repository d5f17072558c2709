#ifndef PACKETFILTERING_APPBLOCKER_H_
#define PACKETFILTERING_APPBLOCKER_H_

#include <cstdint>
#include <vector>

#include "packetfiltering/flowkey.h"
#include "rtc/ip_address.h"

namespace kelvaron {
class Packet;
}

namespace kelvaron::packetfiltering {

// The per-packet decision of the application blocker on the adapter path.
//
// The blocker's rules (applications, traffic rules, local proxy choice)
// decide here; without rules every packet passes.
//
// Threads: CheckTunPacket and IsUserPriorityFlow on the main thread; the
// setters on the thread that configures the adapter.
class AppBlocker {
 public:
  // Answers of CheckTunPacket.
  enum Answer : int {
    kPass = 0,
    kBlock = 1,
    kToLocalProxy = 2,
    kBlockQuietly = 3,
    kAnswerNxdomain = 4,
    kAnswerEmpty = 5,
    kPriorityFlow = 6,
    kPassClamped = 7,
  };

  // Directions of CheckTunPacket.
  static constexpr uint8_t kFromAdapter = 0;
  static constexpr uint8_t kToAdapter = 1;

  virtual ~AppBlocker() = default;

  // The process-wide blocker.
  static AppBlocker& Get();
  // Replaces it (tests); null restores the built-in one. Not thread-safe
  // against concurrent checks: install before the packets flow.
  static void SetForTesting(AppBlocker* blocker);

  virtual int CheckTunPacket(Packet* packet, uint8_t direction, int proxyMode) { return kPass; }
  virtual bool IsUserPriorityFlow(uint64_t flowId) { return false; }
  virtual void SetTunIPv4(const rtc::IPAddress& address, const rtc::IPAddress& mask) {}
  virtual void SetTunIPv6(const rtc::IPAddress& address, int prefixLength) {}
  virtual void RemoveFlows(const std::vector<FlowKey>& flows) {}
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_APPBLOCKER_H_

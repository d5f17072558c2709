#ifndef PROXYPROTO_NETWORKQUALITY_H_
#define PROXYPROTO_NETWORKQUALITY_H_

#include <cstdint>
#include <string>

// The once-a-second quality step of one proxy network in the failover and
// round_robin routing modes: from what the proxy measured in the last
// second it sets the network's quality level in the network choice
// (Stable, Initial, Failing, Failed) and chooses how often the network's
// health pings go (NORMAL, FREQUENT, BACKOFF with a growing interval, OFF).
//
// Threads: the proxy thread, like the statistics that run it.
namespace proxyproto {

enum PingMode : int { kPingNormal = 0, kPingFrequent = 1, kPingBackoff = 2, kPingOff = 3 };

// What the step keeps per network between passes.
struct QualityState {
  uint32_t stableSeconds = 0;
  uint32_t failingRequestSeconds = 0;
  uint32_t badSeconds = 0;
  // Passes left in which high usage holds the network: no failure moves it.
  uint32_t highUsageHold = 0;
  // Passes of a new network during which its pings are never off.
  uint32_t graceSeconds = 10;
  int pingMode = kPingNormal;
  int64_t lastPingTime = 0;
  int backoffStep = 0;
  uint32_t failingPingSeconds = 0;
  uint32_t frequentSeconds = 0;
  uint32_t debounceSeconds = 0;
  uint16_t lastFailureCount = 0;
};

// One pass's measurements of a network.
struct QualityInputs {
  std::string guid;
  // Bytes per second.
  double sendRate = 0;
  double recvRate = 0;
  uint16_t latency = 0;
  // The ICMP proxy's failing flag and failures among the recent echoes.
  bool failing = false;
  uint16_t failCount = 0;
  float loss = 0;
  // The network's level before the step.
  int quality = 1;
  bool active = false;
  bool inUse = false;
  // The second's counters.
  uint64_t dnsQueries = 0, dnsAnswers = 0, tcpConnectsStarted = 0, tcpConnects = 0, icmpRequests = 0,
           icmpReplies = 0;
};

// What the statistics and the step ask of the ICMP proxy, by network guid.
class HealthPinger {
 public:
  virtual ~HealthPinger() = default;
  virtual uint16_t AverageRtt(const std::string& guid) = 0;
  // Also makes the ICMP proxy account for overdue echoes.
  virtual bool IsFailing(const std::string& guid) = 0;
  virtual uint16_t FailureCount(const std::string& guid) = 0;
  virtual void SendHealthPing(const std::string& guid) = 0;
  // Milliseconds past which an echo counts as a bad one.
  virtual uint32_t FailureTimeout(const std::string& guid) = 0;
  virtual void SetQuiet(const std::string& guid, bool quiet) = 0;
  virtual void ResetRtt(const std::string& guid) = 0;
};

// The ICMP proxy's own.
HealthPinger& IcmpHealthPinger();

// Milliseconds between health pings at back-off |step|: 2, 5, 10, 30, then
// 60 s; a non-zero |maxTransportRetry| (seconds) caps them.
int BackoffIntervalMs(int step, int maxTransportRetry);

// Runs the step for one network: updates |state| and the network's level
// in the network choice. True when the network has just become FREQUENT
// and should be pinged at once.
bool RunQualityStep(QualityState* state, const QualityInputs& in, HealthPinger& pinger, int maxTransportRetry);

}  // namespace proxyproto

#endif  // PROXYPROTO_NETWORKQUALITY_H_

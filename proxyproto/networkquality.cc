#include "proxyproto/networkquality.h"

#include <algorithm>
#include <cstdio>

#include "proxyproto/icmpproxy.h"
#include "proxyproto/networkchoice.h"
#include "rtc/logging.h"

namespace proxyproto {

namespace {

// Bytes per second above which a network is busy enough that its own
// traffic, not a fault, explains slow or lost echoes.
constexpr double kHighUsageRate = 62500;
constexpr uint32_t kHighUsagePasses = 3;
// Compared as the float the loss is measured in: 0.3f is a shade above 0.3.
constexpr float kBadLoss = 0.3f;
constexpr uint32_t kFrequentPasses = 10;
constexpr uint32_t kDebouncePasses = 10;
constexpr int kBackoffIntervals[] = {2000, 5000, 10000, 30000, 60000};
constexpr int kLastBackoffStep = 4;

std::string TwoDecimals(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

std::string Mbps(double bytesPerSecond) { return TwoDecimals(bytesPerSecond * 8 / 1000000); }

class IcmpPinger : public HealthPinger {
 public:
  uint16_t AverageRtt(const std::string& guid) override { return IcmpProxy::getAverageRtt(guid); }
  bool IsFailing(const std::string& guid) override { return IcmpProxy::isFailing(guid); }
  uint16_t FailureCount(const std::string& guid) override { return IcmpProxy::getFailureCount(guid); }
  void SendHealthPing(const std::string& guid) override { IcmpProxy::sendHealthPing(guid); }
  uint32_t FailureTimeout(const std::string& guid) override { return IcmpProxy::getFailureTimeout(guid); }
  void SetQuiet(const std::string& guid, bool quiet) override { IcmpProxy::setQuiet(guid, quiet); }
  void ResetRtt(const std::string& guid) override { IcmpProxy::resetRtt(guid); }
};

// Step F's success: a ping answered ends the back-off.
void PingSucceeded(QualityState* s, const std::string& guid) {
  if (s->pingMode == kPingBackoff) {
    RTC_LOG(LS_INFO) << "Exiting ping backoff on " << guid << " after successful ping";
    s->backoffStep = 0;
  }
  s->failingPingSeconds = 0;
}

}  // namespace

HealthPinger& IcmpHealthPinger() {
  static IcmpPinger pinger;
  return pinger;
}

int BackoffIntervalMs(int step, int maxTransportRetry) {
  const int interval = kBackoffIntervals[std::clamp(step, 0, kLastBackoffStep)];
  const int64_t cap = static_cast<int64_t>(maxTransportRetry) * 1000;
  if (maxTransportRetry > 0 && interval >= cap) return static_cast<int>(cap);
  return interval;
}

bool RunQualityStep(QualityState* s, const QualityInputs& in, HealthPinger& pinger, int maxTransportRetry) {
  const std::string& guid = in.guid;
  const int modeBefore = s->pingMode;
  int quality = in.quality;

  // A. High usage holds the network for this pass and the two after it.
  if (in.sendRate > kHighUsageRate || in.recvRate > kHighUsageRate) {
    s->highUsageHold = kHighUsagePasses;
    if (s->backoffStep != 0 || s->failingPingSeconds != 0) {
      RTC_LOG(LS_INFO) << "Resetting ping backoff on " << guid << " due to high usage";
      s->backoffStep = 0;
      s->failingPingSeconds = 0;
    }
  } else if (s->highUsageHold > 0) {
    --s->highUsageHold;
  }
  const bool held = s->highUsageHold != 0;
  pinger.SetQuiet(guid, held);

  // B. Requests that got no answer at all on a network thought stable.
  const bool noAnswers = in.dnsAnswers == 0 && in.tcpConnects == 0 && in.icmpReplies == 0;
  const bool hasRequests = in.dnsQueries != 0 || in.tcpConnectsStarted != 0 || in.icmpRequests != 0;
  bool requestsFailing = false;
  if (quality == kStable && noAnswers && hasRequests) {
    ++s->failingRequestSeconds;
    requestsFailing = s->failingRequestSeconds >= 2;
  }

  // C. Bad seconds: heavy loss or echoes slower than the failure time-out.
  const uint32_t threshold = pinger.FailureTimeout(guid);
  if (!held && (in.loss > kBadLoss || in.latency > threshold)) {
    ++s->badSeconds;
  } else {
    s->badSeconds = 0;
  }

  // D.
  const bool pingsFailingLong = in.failing && s->failingPingSeconds >= 2;

  // E. The level from the measurements.
  if (!held && ((requestsFailing && in.failing) || s->badSeconds >= 2 || pingsFailingLong)) {
    if (quality == kStable || quality == kInitial) {
      RTC_LOG(LS_INFO) << "Setting network quality to FAILING for " << guid << " due to latency " << in.latency
                       << "ms and loss " << TwoDecimals(in.loss * 100) << "%, for " << s->badSeconds
                       << " seconds, Down: " << Mbps(in.recvRate) << " Mbps, Up: " << Mbps(in.sendRate)
                       << " Mbps, failing pings: " << (in.failing ? 1 : 0) << " for " << s->failingPingSeconds
                       << " seconds, failing requests: " << (requestsFailing ? 1 : 0) << " for "
                       << s->failingRequestSeconds << " seconds";
      setNetworkQuality(guid, kFailing);
      quality = kFailing;
    }
    s->stableSeconds = 0;
  } else if (in.latency == 0 || quality == kStable || (!held && in.failing)) {
    s->stableSeconds = 0;
  } else {
    ++s->stableSeconds;
    if (s->stableSeconds >= 10 || (quality == kInitial && s->stableSeconds >= 2)) {
      RTC_LOG(LS_INFO) << "Setting network quality back to STABLE from " << qualityLevelToString(quality) << " for "
                       << guid << " after " << s->stableSeconds << " seconds, with latency " << in.latency
                       << "ms and loss " << TwoDecimals(in.loss * 100) << "%";
      setNetworkQuality(guid, kStable);
      if (s->backoffStep != 0) RTC_LOG(LS_INFO) << "Resetting ping backoff on " << guid << " after recovery";
      s->backoffStep = 0;
      s->failingPingSeconds = 0;
      quality = kStable;
    }
  }

  // F. Ping failures: fewer recent failures than last time count as success.
  const uint16_t prev = s->lastFailureCount;
  s->lastFailureCount = in.failCount;
  if (in.failCount < prev) {
    pinger.ResetRtt(guid);
    PingSucceeded(s, guid);
  } else if (!in.failing) {
    PingSucceeded(s, guid);
  } else if (!held) {
    ++s->failingPingSeconds;
  }

  // G. Back-off: pings that keep failing are sent ever more rarely, and the
  // network is Failed while they do.
  const int interval = BackoffIntervalMs(s->backoffStep, maxTransportRetry);
  const uint32_t entrySeconds = std::max<uint32_t>(10, static_cast<uint32_t>((interval + 999) / 1000));
  bool failed = false;
  bool advance = false;
  if (in.failCount >= prev && in.failing && s->pingMode == kPingBackoff) {
    if (!held) {
      advance = s->failingPingSeconds >= entrySeconds;
      failed = true;
    }
  } else if (s->pingMode != kPingBackoff && s->failingPingSeconds >= entrySeconds) {
    RTC_LOG(LS_INFO) << "Entering ping backoff on " << guid << " after " << s->failingPingSeconds
                     << " seconds of failing pings";
    s->pingMode = kPingBackoff;
    advance = true;
    failed = true;
  }
  if (advance) {
    if (s->backoffStep <= 3 && interval < BackoffIntervalMs(s->backoffStep + 1, maxTransportRetry)) {
      const int old = s->backoffStep++;
      RTC_LOG(LS_INFO) << "Advancing ping backoff step on " << guid << " from " << old << " to " << s->backoffStep
                       << " (interval " << BackoffIntervalMs(s->backoffStep, maxTransportRetry) << "ms)";
    }
    s->failingPingSeconds = 0;
  }
  if (failed) {
    if (quality == kStable || quality == kInitial || quality == kFailing) {
      RTC_LOG(LS_INFO) << "Setting network quality to FAILED for " << guid
                       << " due to sustained ping failure, backoff step " << s->backoffStep;
      setNetworkQuality(guid, kFailed);
    }
    s->frequentSeconds = 0;
    s->debounceSeconds = 0;
    return false;
  }

  // H. The ping mode.
  bool want = quality != kStable || s->graceSeconds > 0 || in.failCount > 0 || (in.active && in.inUse);
  bool pingWant = in.failCount < prev || ((in.failing || in.failCount > 0) && !held) ||
                  s->failingRequestSeconds > 0 || quality != kStable;
  if (quality == kStable && noAnswers) {
    want = want || hasRequests;
    pingWant = pingWant || hasRequests;
  }
  if (!want) {
    s->pingMode = kPingOff;
    s->frequentSeconds = 0;
  } else {
    s->pingMode = s->debounceSeconds == 0 && pingWant ? kPingFrequent : kPingNormal;
    if (s->graceSeconds > 0) --s->graceSeconds;
    if (s->pingMode == kPingFrequent) {
      if (++s->frequentSeconds >= kFrequentPasses) {
        RTC_LOG(LS_INFO) << "Demoting from FREQUENT to NORMAL on " << guid << " after " << s->frequentSeconds
                         << " seconds; debouncing for " << kDebouncePasses << "s";
        s->pingMode = kPingNormal;
        s->frequentSeconds = 0;
        s->debounceSeconds = kDebouncePasses;
      }
    } else {
      s->frequentSeconds = 0;
    }
  }
  if (s->debounceSeconds > 0) --s->debounceSeconds;
  return s->pingMode == kPingFrequent && modeBefore != kPingFrequent;
}

}  // namespace proxyproto

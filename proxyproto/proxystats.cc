#include "proxyproto/proxystats.h"

#include <json/json.h>

#include <cstdio>
#include <set>

#include "proxyproto/icmpproxy.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "proxyproto/tcpproxy.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace proxyproto {

namespace {

constexpr uint32_t kMsgLogStats = 1;
constexpr uint32_t kMsgPing = 3;

std::string Mbps(double bytesPerSecond) {
  char text[32];
  snprintf(text, sizeof(text), "%.2f", bytesPerSecond * 8 / 1000000);
  return text;
}

}  // namespace

ProxyStats::~ProxyStats() = default;

void ProxyStats::SetTransportRetryCapReader(std::function<int()> reader) {
  std::lock_guard<std::mutex> lock(cap_lock_);
  cap_reader_ = std::move(reader);
}

int ProxyStats::TransportRetryCap() {
  std::lock_guard<std::mutex> lock(cap_lock_);
  return cap_reader_ ? cap_reader_() : 0;
}

void ProxyStats::StartStatsUpdating() {
  if (started_) return;
  RTC_LOG(LS_INFO) << "ProxyStats StartStatsUpdating";
  rtc::Thread* thread = rtc::Thread::Current();
  thread->Clear(this, kMsgLogStats);
  thread->PostDelayed(RTC_FROM_HERE, 1000, this, kMsgLogStats);
  thread->Clear(this, kMsgPing);
  thread->PostDelayed(RTC_FROM_HERE, 1000, this, kMsgPing);
  lastPass_ = rtc::TimeMillis();
  started_ = true;
}

void ProxyStats::Reset() {
  if (started_) LogStats();
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
  started_ = false;
  networkTable_.clear();
  totalPacketsSent_ = totalPacketsRecv_ = totalBytesSent_ = totalBytesRecv_ = 0;
}

ProxyStats::NetworkStats* ProxyStats::GetOrCreateNetwork(const std::string& guid) {
  auto it = networkTable_.find(guid);
  if (it != networkTable_.end()) return &it->second;
  bool known = false;
  if (!guid.empty())
    for (const kelvaron::NetworkData& network : ProxyNetworks()) known = known || network.guid == guid;
  if (!known) {
    RTC_LOG(LS_ERROR) << "Network guid: " << guid << " unknown, nothing to do";
    return nullptr;
  }
  NetworkStats& entry = networkTable_[guid];
  entry.guid = guid;
  return &entry;
}

void ProxyStats::UpdateNetworks(const std::vector<kelvaron::NetworkData>& networks,
                                const std::vector<std::string>& removed) {
  for (const std::string& guid : removed) networkTable_.erase(guid);
  for (const kelvaron::NetworkData& network : networks) GetOrCreateNetwork(network.guid);
}

void ProxyStats::CountSent(const std::string& guid, uint32_t bytes) {
  NetworkStats* entry = GetOrCreateNetwork(guid);
  if (!entry) return;
  ++totalPacketsSent_;
  totalBytesSent_ += bytes;
  entry->sentBytes += bytes;
  ++entry->sentPacketCount;
}

void ProxyStats::CountReceived(const std::string& guid, uint32_t bytes) {
  NetworkStats* entry = GetOrCreateNetwork(guid);
  if (!entry) return;
  ++totalPacketsRecv_;
  totalBytesRecv_ += bytes;
  entry->recvBytes += bytes;
  ++entry->recvPacketCount;
}

void ProxyStats::CountDnsQuery(const std::string& guid) {
  if (NetworkStats* entry = GetOrCreateNetwork(guid)) {
    ++entry->dnsQueries;
    ++entry->totalDnsQueries;
  }
}

void ProxyStats::CountDnsAnswer(const std::string& guid) {
  if (NetworkStats* entry = GetOrCreateNetwork(guid)) {
    ++entry->dnsAnswers;
    ++entry->totalDnsAnswers;
    entry->failingRequestSeconds = 0;
  }
}

void ProxyStats::CountTcpConnectStarted(const std::string& guid) {
  if (NetworkStats* entry = GetOrCreateNetwork(guid)) ++entry->tcpConnectsStarted;
}

void ProxyStats::CountTcpConnected(const std::string& guid) {
  if (NetworkStats* entry = GetOrCreateNetwork(guid)) {
    ++entry->tcpConnects;
    ++entry->totalTcpConnects;
    entry->failingRequestSeconds = 0;
  }
}

void ProxyStats::CountIcmpRequest(const std::string& guid) {
  if (NetworkStats* entry = GetOrCreateNetwork(guid)) {
    ++entry->icmpRequests;
    ++entry->totalIcmpRequests;
  }
}

void ProxyStats::CountIcmpReply(const std::string& guid) {
  if (NetworkStats* entry = GetOrCreateNetwork(guid)) {
    ++entry->icmpReplies;
    ++entry->totalIcmpReplies;
  }
}

void ProxyStats::AppendPacketCounters(Json::Value* object) {
  (*object)["proxyPacketsSent"] = Json::UInt64(totalPacketsSent_);
  (*object)["proxyPacketsRecv"] = Json::UInt64(totalPacketsRecv_);
  (*object)["proxyBytesSent"] = Json::UInt64(totalBytesSent_);
  (*object)["proxyBytesRecv"] = Json::UInt64(totalBytesRecv_);
  totalPacketsSent_ = totalPacketsRecv_ = totalBytesSent_ = totalBytesRecv_ = 0;
}

void ProxyStats::AppendNetworkStats(Json::Value* array) {
  double sumSend = 0, sumRecv = 0;
  uint64_t sumSent = 0, sumReceived = 0;
  const std::vector<kelvaron::NetworkData> networks = ProxyNetworks();
  for (const auto& [guid, entry] : networkTable_) {
    Json::Value item(Json::objectValue);
    item["cnnct"] = isNetworkInUse(guid);
    item["guid"] = guid;
    item["key"] = guid + "%proxy";
    item["protocol"] = "proxy";
    std::string address4, address6;
    int priority = 0;
    for (const kelvaron::NetworkData& network : networks) {
      if (network.guid != guid) continue;
      if (network.local_address.family() == AF_INET) {
        address4 = network.local_address.ToString();
        priority = network.priority;
      } else if (network.local_address.family() == AF_INET6) {
        address6 = network.local_address.ToString();
      }
    }
    item["priority"] = priority;
    item["totBps"] = (entry.sendRate + entry.recvRate) * 8;
    item["sndBps"] = entry.sendRate * 8;
    item["sndBytes"] = Json::UInt64(entry.sentBytes);
    item["rcvBps"] = entry.recvRate * 8;
    item["rcvBytes"] = Json::UInt64(entry.recvBytes);
    item["ltMs"] = entry.latencyMs;
    item["jtMs"] = 0;
    item["lsR"] = 0.0;
    item["lsS"] = entry.lossRate;
    item["privateIp"] = address6.empty() ? address4 : address6;
    array->append(item);
    sumSend += entry.sendRate;
    sumRecv += entry.recvRate;
    sumSent += entry.sentBytes;
    sumReceived += entry.recvBytes;
  }
  Json::Value summary(Json::objectValue);
  summary["cnnct"] = !getBestNetwork(false).guid.empty();
  summary["guid"] = "kelvaron";
  summary["key"] = "kelvaron%proxy";
  summary["protocol"] = "proxy";
  summary["totBps"] = (sumSend + sumRecv) * 8;
  summary["sndBps"] = sumSend * 8;
  summary["rcvBps"] = sumRecv * 8;
  summary["sndBytes"] = Json::UInt64(sumSent);
  summary["rcvBytes"] = Json::UInt64(sumReceived);
  array->append(summary);
}

void ProxyStats::LogStats() {
  if (!started_) return;
  const int64_t now = rtc::TimeMillis();
  const double seconds = now > lastPass_ ? (now - lastPass_) / 1000.0 : 1.0;
  lastPass_ = now;
  const std::set<std::string> inUse = getNetworksInUse(rtc::IPAddress());
  const int mode = getRoutingMode();
  bool pingSoon = false;
  for (auto& [guid, entry] : networkTable_) {
    if (!isUsableNetwork(guid)) continue;
    entry.sendRate = (entry.sentBytes - entry.prevSentBytes) / seconds;
    entry.recvRate = (entry.recvBytes - entry.prevRecvBytes) / seconds;
    TcpProxy::updateTcpInfo(guid, static_cast<uint32_t>(entry.sentBytes - entry.prevSentBytes), entry.sendRate);
    entry.prevSentBytes = entry.sentBytes;
    entry.prevRecvBytes = entry.recvBytes;
    const uint16_t latency = std::max(TcpProxy::getRtt(guid), pinger_->AverageRtt(guid));
    const float loss = TcpProxy::getLossRate(guid);
    entry.latencyMs = latency;
    entry.lossRate = loss;
    setNetworkLatency(guid, latency);
    const bool active = entry.sendRate > 100 || entry.recvRate > 100 || entry.dnsQueries || entry.tcpConnectsStarted;
    if (mode == 0) {
      // Every usable network is good enough while one network carries all.
      setNetworkQuality(guid, kStable);
    } else {
      QualityInputs in;
      in.guid = guid;
      in.sendRate = entry.sendRate;
      in.recvRate = entry.recvRate;
      in.latency = latency;
      in.failing = pinger_->IsFailing(guid);
      in.failCount = pinger_->FailureCount(guid);
      in.loss = loss;
      in.quality = getNetworkQuality(guid);
      in.active = active;
      in.inUse = inUse.count(guid) != 0;
      in.dnsQueries = entry.dnsQueries;
      in.dnsAnswers = entry.dnsAnswers;
      in.tcpConnectsStarted = entry.tcpConnectsStarted;
      in.tcpConnects = entry.tcpConnects;
      in.icmpRequests = entry.icmpRequests;
      in.icmpReplies = entry.icmpReplies;
      pingSoon = RunQualityStep(&entry, in, *pinger_, TransportRetryCap()) || pingSoon;
    }
    if (active) {
      char percent[32];
      snprintf(percent, sizeof(percent), "%.2f", loss * 100);
      RTC_LOG(LS_INFO) << "Proxy Usage net: " << guid << ", Down: " << Mbps(entry.recvRate)
                       << " Mbps, Up: " << Mbps(entry.sendRate) << " Mbps, DNS: " << entry.dnsAnswers << "/"
                       << entry.dnsQueries << ", TCP Connects: " << entry.tcpConnects << "/"
                       << entry.tcpConnectsStarted << ", Lat: " << latency << "ms, Loss: " << percent
                       << "%, State: " << qualityLevelToString(getNetworkQuality(guid));
    }
    entry.dnsQueries = entry.dnsAnswers = entry.tcpConnectsStarted = entry.tcpConnects = 0;
    entry.icmpRequests = entry.icmpReplies = 0;
  }
  if (pingSoon) {
    // A network that has just become FREQUENT is pinged without waiting.
    rtc::Thread* thread = rtc::Thread::Current();
    thread->Clear(this, kMsgPing);
    thread->Post(RTC_FROM_HERE, this, kMsgPing);
  }
}

bool ProxyStats::PingNetworks() {
  if (!started_) return false;
  const int64_t now = rtc::TimeMillis();
  bool frequent = false;
  for (auto& [guid, entry] : networkTable_) {
    // Makes the ICMP proxy account for overdue echoes.
    pinger_->IsFailing(guid);
    int interval = 1000;
    switch (entry.pingMode) {
      case kPingFrequent:
        interval = 200;
        frequent = true;
        break;
      case kPingBackoff:
        interval = BackoffIntervalMs(entry.backoffStep, TransportRetryCap());
        break;
      case kPingOff:
        continue;
      default:
        break;
    }
    if (now - entry.lastPingTime >= interval) {
      pinger_->SendHealthPing(guid);
      entry.lastPingTime = now;
    }
  }
  return frequent;
}

bool ProxyStats::GetNetworkStats(const std::string& guid, NetworkStats* out) const {
  auto it = networkTable_.find(guid);
  if (it == networkTable_.end()) return false;
  *out = it->second;
  return true;
}

void ProxyStats::OnMessage(rtc::Message* msg) {
  rtc::Thread* thread = rtc::Thread::Current();
  switch (msg->message_id) {
    case kMsgLogStats:
      LogStats();
      thread->PostDelayed(RTC_FROM_HERE, 1000, this, kMsgLogStats);
      SignalStatsUpdated();
      break;
    case kMsgPing:
      thread->PostDelayed(RTC_FROM_HERE, PingNetworks() ? 200 : 1000, this, kMsgPing);
      break;
    default:
      RTC_LOG(LS_ERROR) << "ProxyStats unrecognized msg id " << msg->message_id;
  }
}

}  // namespace proxyproto

#ifndef PROXYPROTO_PROXYSTATS_H_
#define PROXYPROTO_PROXYSTATS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "proxyproto/networkquality.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace Json {
class Value;
}

namespace proxyproto {

// What the local proxy carried on each physical network: bytes and packets
// both ways, DNS queries and answers, TCP connects started and completed,
// echo requests and replies. Once a second it takes each usable network's
// rates and latency; the health-ping cycle pings every network whose ping
// mode asks for it, always towards the configured ping destination.
//
// Threads: the proxy thread (counts come from the proxy sockets there);
// the report calls are made there too, through the controller.
class ProxyStats : public rtc::MessageHandler {
 public:
  // The quality step's state (networkquality.h) rides along.
  struct NetworkStats : QualityState {
    std::string guid;
    uint64_t sentBytes = 0, recvBytes = 0;
    uint64_t prevSentBytes = 0, prevRecvBytes = 0;
    uint64_t sentPacketCount = 0, recvPacketCount = 0;
    double sendRate = 0, recvRate = 0;
    uint64_t dnsQueries = 0, dnsAnswers = 0, tcpConnectsStarted = 0, tcpConnects = 0, icmpRequests = 0,
             icmpReplies = 0;
    // Totals since the entry was made, for the tests and the log.
    uint64_t totalDnsQueries = 0, totalDnsAnswers = 0, totalTcpConnects = 0, totalIcmpRequests = 0,
             totalIcmpReplies = 0;
    uint16_t latencyMs = 0;
    float lossRate = 0;
  };

  ProxyStats() = default;
  ~ProxyStats() override;

  void StartStatsUpdating();
  void Reset();
  void UpdateNetworks(const std::vector<kelvaron::NetworkData>& networks, const std::vector<std::string>& removed);

  void CountSent(const std::string& guid, uint32_t bytes);
  void CountReceived(const std::string& guid, uint32_t bytes);
  void CountDnsQuery(const std::string& guid);
  void CountDnsAnswer(const std::string& guid);
  void CountTcpConnectStarted(const std::string& guid);
  void CountTcpConnected(const std::string& guid);
  void CountIcmpRequest(const std::string& guid);
  void CountIcmpReply(const std::string& guid);
  void CountFailover() { ++failovers_; }

  // "proxyPacketsSent" ... "proxyBytesRecv", then the totals restart.
  void AppendPacketCounters(Json::Value* object);
  // One entry per network and a summary ("kelvaron%proxy").
  void AppendNetworkStats(Json::Value* array);

  // Reads the cap, in seconds, of the health-ping back-off (the owner's
  // "maximum_transport_retry" connection setting; 0: none), each time the
  // back-off needs it. Null: no cap. Any thread.
  void SetTransportRetryCapReader(std::function<int()> reader);
  // Where the quality step asks the ICMP proxy (tests may hand another).
  void SetHealthPinger(HealthPinger* pinger) { pinger_ = pinger ? pinger : &IcmpHealthPinger(); }

  void LogStats();
  // One cycle of health pings; true when some network is FREQUENT.
  bool PingNetworks();

  // A copy of one network's entry; false when there is none.
  bool GetNetworkStats(const std::string& guid, NetworkStats* out) const;
  bool started() const { return started_; }

  void OnMessage(rtc::Message* msg) override;

  sigslot::signal<> SignalStatsUpdated;

 private:
  NetworkStats* GetOrCreateNetwork(const std::string& guid);

  std::map<std::string, NetworkStats> networkTable_;
  bool started_ = false;
  uint64_t totalPacketsSent_ = 0, totalPacketsRecv_ = 0, totalBytesSent_ = 0, totalBytesRecv_ = 0;
  uint64_t failovers_ = 0;
  int64_t lastPass_ = 0;
  int TransportRetryCap();

  std::mutex cap_lock_;
  std::function<int()> cap_reader_;
  HealthPinger* pinger_ = &IcmpHealthPinger();
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXYSTATS_H_

#ifndef PROXYPROTO_PROXYCONTROLLER_H_
#define PROXYPROTO_PROXYCONTROLLER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "proxyproto/networkchoice.h"
#include "rtc/sigslot.h"

namespace Json {
class Value;
}

namespace kelvaron {
class Packet;
}

namespace rtc {
class Thread;
}

namespace proxyproto {

class ProxyManager;
class ProxyStats;
struct ProxyConfig;

// How the load balancer spreads proxied flows over the networks: 0
// "single", 1 "failover", 2 "round_robin". Unknown names and numbers read
// as "single".
int routingModeFromString(const std::string& name);
std::string routingModeToString(int mode);
// The proxy layer's process-wide routing mode; any thread.
void setRoutingMode(int mode);
int getRoutingMode();

// The local proxy layer as the adapter path meets it: packets the blocker
// sends to the local proxy go in here, and the IP packets the proxy sends to
// the computer come out of SignalPacketOut. Without a proxy configured the
// mode is 0 and nothing is taken.
//
// It owns the proxy thread ("proxy"), on which the user-space stack, the
// proxy sockets and the statistics run; calls from other threads are posted
// there, and the adapter's packets are copied on the way.
//
// Threads: any for the calls; SignalPacketOut is emitted on the proxy
// thread.
class ProxyController : public NetworkChoiceObserver, public sigslot::has_slots<> {
 public:
  // Proxy modes; in kProxyAll every packet goes through the proxy.
  static constexpr int kProxyOff = 0;
  static constexpr int kProxyAll = 3;
  // PacketIn answers.
  static constexpr int kTaken = 0;
  static constexpr int kRefused = 2;

  ProxyController();
  ~ProxyController() override;

  // The process-wide controller; made on first use only when |create|.
  static std::shared_ptr<ProxyController> getInstance(bool create);
  // Installs |controller| as the process-wide one (tests); null removes it.
  static void SetInstanceForTesting(std::shared_ptr<ProxyController> controller);

  // Hands an adapter packet to the proxy layer's network interface.
  virtual int PacketIn(kelvaron::Packet* packet);
  // The same for one IP packet's bytes (copied).
  int handleTunPacket(const uint8_t* data, size_t length);
  virtual int GetProxyMode() const;
  // |on|: every packet goes through the proxy (the mode becomes kProxyAll)
  // until switched off again.
  virtual void setProxyOnly(bool on);
  // The adapter's addresses and DNS servers; the proxy runs while the mode
  // is not off.
  void setConfig(const ProxyConfig& config);
  ProxyConfig getConfig() const;
  // Closes every proxied flow.
  void resetProxies();
  void startStatsUpdating();
  void resetStats();
  // Runs |fn| on the proxy thread and waits for it (tests, reports).
  void RunOnProxyThread(const std::function<void()>& fn);
  ProxyStats* stats() { return stats_.get(); }

  // Counting, from the proxy sockets on the proxy thread.
  void countSent(const std::string& guid, size_t bytes);
  void countReceived(const std::string& guid, size_t bytes);
  void countDnsQuery(const std::string& guid);
  void countDnsAnswer(const std::string& guid);
  void countTcpConnectStarted(const std::string& guid);
  void countTcpConnected(const std::string& guid);
  void countIcmpRequest(const std::string& guid);
  void countIcmpReply(const std::string& guid);

  // The health pings' back-off cap (ProxyStats::SetTransportRetryCapReader).
  void setTransportRetryCapReader(std::function<int()> reader);
  // Where "pellmore_report_stats" goes: (report name, payload).
  void setReportSink(std::function<void(const std::string&, const Json::Value&)> sink);
  Json::Value pellmoreStatsPayload() const;

  // NetworkChoiceObserver.
  void OnQualityChanged(const std::string& guid, int level) override;
  void OnBestNetworkChanged(int routingMode, const kelvaron::NetworkData& last, const kelvaron::NetworkData& best,
                            int reason, const NetworkQuality& lastQuality, const NetworkQuality& quality) override;
  void ResetFlowsOnNetwork(const std::string& guid) override;

  // The network of a captive-portal sign-in, empty when none. Any thread.
  void setCaptiveInterface(const std::string& guid);
  std::string getCaptiveInterface() const;
  // The networks the proxy layer may use, and the one it takes for the
  // system's default route (a guid, empty for none). Without a proxy engine
  // they are only kept. Any thread.
  void setNetworks(const std::vector<kelvaron::NetworkData>& networks);
  std::vector<kelvaron::NetworkData> getNetworks() const;
  void setDefaultInterface(const std::string& guid);
  std::string getDefaultInterface() const;
  // The host the load balancer's health pings go to; empty: its default.
  virtual void setMonitoringPingDestination(const std::string& host);
  // Sends "pellmore_report_stats" to the local API's clients.
  virtual void reportPellmoreStats();
  // The proxy layer's own entries for the statistics reports: one per
  // proxied network plus a summary, appended to |connections| (an array);
  // and its packet and byte totals added to |tunnel| (an object), which
  // restarts them. Without a running proxy there is nothing to add.
  virtual void appendNetworkStats(Json::Value* connections);
  virtual void appendPacketCounters(Json::Value* tunnel);

  // (bytes, length, flag, error slot): an IP packet for the computer.
  sigslot::signal<const uint8_t*, size_t, bool, int*> SignalPacketOut;

 private:
  void OnManagerPacket(const uint8_t* data, size_t length);
  bool IsProxyThread() const;
  // Proxy thread: hands every queued adapter packet to the manager.
  void DrainInbound();

  // Adapter packets waiting for the proxy thread, each as its length (two
  // bytes, host order) and its bytes.
  static constexpr size_t kLengthBytes = 2;
  static constexpr size_t kMaxQueuedPacket = 0xFFFF;
  static constexpr size_t kInboundLimit = 8 << 20;
  std::mutex inbound_lock_;
  std::vector<uint8_t> inbound_;
  bool drain_posted_ = false;
  // Proxy thread only: the batch being handed over.
  std::vector<uint8_t> draining_;

  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<ProxyManager> manager_;
  std::unique_ptr<ProxyStats> stats_;
  mutable std::mutex sink_lock_;
  std::function<void(const std::string&, const Json::Value&)> report_sink_;
  mutable std::mutex captive_lock_;
  std::string captive_interface_;
  // The network choice: what the proxy may use and its default.
  mutable std::mutex networks_lock_;
  std::vector<kelvaron::NetworkData> networks_;
  std::string default_interface_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXYCONTROLLER_H_

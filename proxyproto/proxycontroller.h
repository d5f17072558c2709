#ifndef PROXYPROTO_PROXYCONTROLLER_H_
#define PROXYPROTO_PROXYCONTROLLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "rtc/sigslot.h"

namespace Json {
class Value;
}

namespace kelvaron {
class Packet;
}

namespace proxyproto {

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
// Threads: PacketIn and GetProxyMode on the main thread; SignalPacketOut is
// emitted on the proxy's own thread.
class ProxyController {
 public:
  // Proxy modes; in kProxyAll every packet goes through the proxy.
  static constexpr int kProxyOff = 0;
  static constexpr int kProxyAll = 3;
  // PacketIn answers.
  static constexpr int kTaken = 0;
  static constexpr int kRefused = 2;

  virtual ~ProxyController() = default;

  // The process-wide controller; made on first use only when |create|.
  static std::shared_ptr<ProxyController> getInstance(bool create);
  // Installs |controller| as the process-wide one (tests); null removes it.
  static void SetInstanceForTesting(std::shared_ptr<ProxyController> controller);

  // Hands an adapter packet to the proxy layer's network interface.
  virtual int PacketIn(kelvaron::Packet* packet);
  virtual int GetProxyMode() const { return kProxyOff; }
  // |on|: every packet goes through the proxy (the mode becomes kProxyAll)
  // until switched off again.
  virtual void setProxyOnly(bool on) {}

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
  virtual void setMonitoringPingDestination(const std::string& host) {}
  // Sends "pellmore_report_stats" to the local API's clients.
  virtual void reportPellmoreStats() {}
  // The proxy layer's own entries for the statistics reports: one per
  // proxied network plus a summary, appended to |connections| (an array);
  // and its packet and byte totals added to |tunnel| (an object), which
  // restarts them. Without a running proxy there is nothing to add.
  virtual void appendNetworkStats(Json::Value* connections) {}
  virtual void appendPacketCounters(Json::Value* tunnel) {}

  // (bytes, length, flag, error slot): an IP packet for the computer.
  sigslot::signal<const uint8_t*, size_t, bool, int*> SignalPacketOut;

 private:
  mutable std::mutex captive_lock_;
  std::string captive_interface_;
  // The network choice: what the proxy may use and its default.
  mutable std::mutex networks_lock_;
  std::vector<kelvaron::NetworkData> networks_;
  std::string default_interface_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXYCONTROLLER_H_

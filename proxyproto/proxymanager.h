#ifndef PROXYPROTO_PROXYMANAGER_H_
#define PROXYPROTO_PROXYMANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace proxyproto {

// What the local proxy is configured with. Two configurations are equal
// when everything but the MTU is.
struct ProxyConfig {
  bool enabled = false;
  // IPv4: the adapter's address, the DNS address the adapter gives the
  // applications, and the physical network's DNS server that replaces it.
  std::string tunAddress;
  std::string tunDnsAddress;
  std::string dnsServer;
  // The same for IPv6.
  std::string tunAddress6;
  std::string tunDnsAddress6;
  std::string dnsServer6;
  int mtu = 0;

  bool operator==(const ProxyConfig& other) const;
  bool operator!=(const ProxyConfig& other) const { return !(*this == other); }
};

enum ProxyMode : int { PROXY_MODE_OFF = 0, PROXY_MODE_FILTERED = 1, PROXY_MODE_CAPTIVE = 2, PROXY_MODE_ALL = 3 };

// The largest packet the layer reads or assembles in one piece.
extern std::atomic<int> maxPacketSize;

// The configuration in force; proxy thread.
ProxyConfig ActiveConfig();
// The networks the proxy layer may use, in list order.
std::vector<kelvaron::NetworkData> ProxyNetworks();

// The engine of the local proxy: the user-space stack's interface and
// listener, the sorting of adapter packets by protocol (UDP flows get their
// endpoint first, ICMP never enters the stack), the holding of the stack's
// SYN+ACK until the outside connection is up, and the idle sweep of the
// flow tables every 60 s.
//
// Threads: everything on the proxy thread; GetMode also from any thread.
class ProxyManager : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  ProxyManager();
  ~ProxyManager() override;

  // Networks that went away are put in |removed|.
  void setNetworks(const std::vector<kelvaron::NetworkData>& networks, std::vector<std::string>* removed);
  void setConfig(const ProxyConfig& config);
  void setDefaultInterface(const std::string& guid);
  void setCaptiveInterface(const std::string& guid);
  // 0 taken, 2 not taken; the bytes are copied where the stack keeps them.
  int handleTunPacket(uint8_t* data, size_t length);
  void setProxyOnly(bool on);
  int getMode() const;
  void resetProxies();
  ProxyConfig getConfig() const { return config_; }
  bool isIPv4Available() const;
  bool isIPv6Available() const;
  void setKeyedFlowReading(uint64_t key, bool enable);
  void closeKeyedFlow(uint64_t key);
  bool running() const;

  void OnMessage(rtc::Message* msg) override;

  // (packet, length): an IP packet for the adapter. Valid during the call.
  sigslot::signal<const uint8_t*, size_t> SignalTunPacket;
  sigslot::signal<> SignalProxyStateChanged;

 private:
  void applyConfig(const ProxyConfig& config, int modeBefore);
  void onStackPacket(const uint8_t* data, size_t length);
  void onForward(const uint8_t* data, size_t length) { SignalTunPacket(data, length); }

  std::atomic<bool> proxy_only_{false};
  std::atomic<bool> enabled_{false};
  ProxyConfig config_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXYMANAGER_H_

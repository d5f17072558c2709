#ifndef PROXYPROTO_NETWORKCHOICE_H_
#define PROXYPROTO_NETWORKCHOICE_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "packetfiltering/localnetworks.h"
#include "rtc/ip_address.h"
#include "rtc/socket_address.h"

// Which physical network carries a flow that the local proxy takes out of
// the tunnel. Process-wide: the networks the proxy may use, a quality level
// and latency per network, the routing mode (proxycontroller.h), a default
// and a captive-portal interface, and mapping rules that tie destination
// addresses to preferred networks. When the best network changes, the
// observer hears of it and, by routing mode, the flows of networks that
// should no longer carry traffic are closed.
//
// Threads: any; one recursive lock guards the state. The observer is called
// after the lock is released, except for OnBestNetworkChanged, which the
// re-evaluation calls while holding it.
namespace proxyproto {

enum QualityLevel : int { kStable = 0, kInitial = 1, kFailing = 2, kFailed = 3, kUnknown = 4 };
std::string qualityLevelToString(int level);

struct NetworkQuality {
  // Milliseconds; 0: none measured.
  uint16_t latency = 0;
  int level = kInitial;
};

// What the network choice tells the proxy layer above it.
class NetworkChoiceObserver {
 public:
  virtual ~NetworkChoiceObserver() = default;
  virtual void OnQualityChanged(const std::string& guid, int level) = 0;
  // |reason|: 0 networks or interfaces changed, 1 a quality change.
  virtual void OnBestNetworkChanged(int routingMode, const kelvaron::NetworkData& last,
                                    const kelvaron::NetworkData& best, int reason, const NetworkQuality& lastQuality,
                                    const NetworkQuality& quality) = 0;
  // Close the proxied flows that leave over |guid|.
  virtual void ResetFlowsOnNetwork(const std::string& guid) = 0;
};
// |observer| must outlive its installation; null removes it.
void setNetworkChoiceObserver(NetworkChoiceObserver* observer);

void setNetworks(const std::vector<kelvaron::NetworkData>& networks, std::vector<std::string>* removed);
void setDefaultInterface(const std::string& guid);
std::string getDefaultInterface();
void setCaptiveInterface(const std::string& guid);
std::string getCaptiveInterface();

// The stored level, or kUnknown for a network without a record.
int getNetworkQuality(const std::string& guid);
void setNetworkQuality(const std::string& guid, int level);
void setNetworkLatency(const std::string& guid, uint16_t latency);
void clearNetworkQualities();
void forEachNetworkQuality(const std::function<void(const kelvaron::NetworkData&, const NetworkQuality&)>& visit);

// The network for a flow to |destination| (an empty guid when none);
// |preferLatency| for DNS flows.
kelvaron::NetworkData getNetworkForDestination(const rtc::SocketAddress& destination, bool preferLatency);
kelvaron::NetworkData getBestNetwork(bool preferLatency);
std::set<std::string> getNetworksInUse(const rtc::IPAddress& address);
bool isNetworkInUse(const std::string& guid);
bool isUsableNetwork(const std::string& guid);
bool isLocalDestination(const rtc::IPAddress& address);
// Flows to |address| prefer the first network that |pattern| (guid,
// provider name, type: the fields set) matches.
void addCustomMappingRule(const rtc::IPAddress& address, const kelvaron::NetworkData& pattern);
void resetFlowsOnNetwork(const std::string& guid);

// Back to the start-up state (tests).
void resetNetworkChoiceForTesting();

// The network choice as the local-proxy filter below it asks for it.
class NetworkChoiceLocalNetworks : public kelvaron::packetfiltering::LocalNetworks {
 public:
  bool IsLocalDestination(const rtc::IPAddress& address) override { return isLocalDestination(address); }
  void AddCustomMappingRule(const rtc::IPAddress& address, const std::string& isp) override;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_NETWORKCHOICE_H_

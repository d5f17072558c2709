#ifndef WEBRTC_KELVARONNETWORKMANAGER_H_
#define WEBRTC_KELVARONNETWORKMANAGER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc/sigslot.h"
#include "webrtc/connectionsessionstats.h"
#include "webrtc/kelvaronnetwork.h"

namespace kelvaron {

// The network monitor as the tunnel's ports and connections see it: the
// list of usable networks, each network's priority and failure record, and
// the session statistics collector it holds. The adapter scan, data-usage
// accounting and the other reports of the monitor build on this class; the
// part here keeps what it is told (AddNetwork, SetNetworkPriority, the
// attempt reports) and answers from it.
//
// Thread: the main network thread.
class KelvaronNetworkManager : public sigslot::has_slots<> {
 public:
  KelvaronNetworkManager();
  virtual ~KelvaronNetworkManager();
  KelvaronNetworkManager(const KelvaronNetworkManager&) = delete;
  KelvaronNetworkManager& operator=(const KelvaronNetworkManager&) = delete;

  // The live networks in the order they were added (networks offered by
  // sharing peers among them).
  virtual void GetNetworks(std::vector<std::shared_ptr<KelvaronNetwork>>* networks) const;
  // Adds or replaces (same guid) a network; reports the change.
  void AddNetwork(std::shared_ptr<KelvaronNetwork> network);
  void RemoveNetwork(const std::string& guid);
  // Tells listeners that |guid| is never to be used again.
  void IgnoreNetwork(const std::string& guid);

  // The user's priority of a network, ALWAYS until one is set; |working|
  // asks for the effective one the tunnel acts on.
  virtual int GetNetworkPriority(const std::string& guid, bool working) const;
  void SetNetworkPriority(const std::string& guid, int priority);

  // Networks the service never uses (VPN adapters).
  virtual bool IsIgnoredAdapter(const rtc::Network& network) const;

  // Failure back-off: 0 without recorded failures, 1 for fewer than 3,
  // else 2.
  virtual int GetNetworkFailureLevel(const std::string& guid) const;
  void OnNetworkAttemptSuccess(const std::string& guid, bool flag);
  void OnNetworkAttemptFail(const std::string& guid);
  void ClearNetworkFailures() { failures_.clear(); }

  // Stored dynamic data of a network (empty when unknown).
  virtual std::string GetIsp(const std::string& guid) const { return ""; }
  virtual std::string GetDynamicType(const std::string& guid) const { return ""; }
  virtual std::string GetCountryCode(const std::string& guid) const { return ""; }

  ConnectionSessionStats* GetConnectionSessionStats() { return &session_stats_; }

  sigslot::signal<> SignalNetworksChanged;
  sigslot::signal<const std::string&> SignalNetworkIgnored;

 private:
  std::vector<std::shared_ptr<KelvaronNetwork>> networks_;
  std::map<std::string, int> priorities_;
  std::map<std::string, int> failures_;
  ConnectionSessionStats session_stats_;
};

}  // namespace kelvaron

#endif  // WEBRTC_KELVARONNETWORKMANAGER_H_

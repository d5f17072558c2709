#ifndef FIREWALL_IPLEAKFILTER_H_
#define FIREWALL_IPLEAKFILTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/iphelper.h"
#include "platform/nftables.h"

namespace kelvaron {

// Confines every physical adapter to the service's own traffic and to local,
// link-local and multicast destinations: all other traffic leaving through
// those adapters, the host's own and forwarded alike, is dropped, so only the virtual adapter carries the
// programs' traffic. The rules name the interfaces let through, not those
// confined, so an adapter that appears later is confined from its first
// packet. One packet-filter table with a fixed name (the shutdown
// tool removes it by that name): owned by this object's session when not
// persistent, so it vanishes with the process; a plain table that outlives
// the process when persistent (the kill switch).
//
// Threads: used from the thread that runs the adapter configuration, one
// operation at a time; no lock.
class IPLeakFilter {
 public:
  using SessionFactory = std::function<std::unique_ptr<platform::NftSession>()>;

  static constexpr const char* kTableName = "kelvaron_ipleak";

  // Leaves what an earlier run left in place: a kill switch that outlived a
  // crash holds until the first Refresh replaces it in one transaction, or
  // Remove deletes it. Null arguments: the system's.
  explicit IPLeakFilter(platform::IpHelper* ipHelper = nullptr, SessionFactory sessionFactory = {});
  ~IPLeakFilter();
  IPLeakFilter(const IPLeakFilter&) = delete;
  IPLeakFilter& operator=(const IPLeakFilter&) = delete;

  // Brings the filter to the wanted state; true when it holds afterwards. A
  // refresh that fails leaves an active set as it was.
  bool Refresh(bool shouldFilter, bool persistent, uint32_t tunIndex);
  // Removes everything of the filter; always true.
  bool Remove();
  // Deletes the table whoever made it: the start-up and shutdown-tool sweep.
  void RemoveLeftovers();

  bool IsActive() const { return active_; }
  bool IsPersistent() const { return persistent_; }

  // The rules of the output chain and of the forward chain, in order. They
  // confine every interface but loopback, encapsulation tunnels and the tun
  // adapter (when |links| holds |tunIndex|), also one that appears after the
  // refresh. |confineDns| (the kill switch, which outlives the process and
  // with it the DNS leak filter): DNS goes by none of the confined
  // interfaces, not even to a local address, unless the service sends it.
  static std::vector<std::string> RenderRules(const std::vector<platform::IpHelper::Link>& links,
                                              uint32_t tunIndex, bool confineDns = false);
  // The interfaces confined at present: all but loopback, tunnels and the
  // tun adapter.
  static std::vector<platform::IpHelper::Link> SelectFilteredInterfaces(
      const std::vector<platform::IpHelper::Link>& links, uint32_t tunIndex);

 private:
  platform::IpHelper& helper_;
  SessionFactory session_factory_;
  std::unique_ptr<platform::NftSession> session_;
  bool active_ = false;
  bool persistent_ = false;
};

}  // namespace kelvaron

#endif  // FIREWALL_IPLEAKFILTER_H_

#ifndef ROUTE_ROUTEMANAGER_H_
#define ROUTE_ROUTEMANAGER_H_

#include <cstdint>
#include <string>

#include "platform/iphelper.h"
#include "route/routeentry.h"
#include "rtc/ip_address.h"

namespace kelvaron {

class TunManager;

// The host routes the service needs outside the tunnel and the default
// gateway of every interface, over three process-wide objects: the route
// registry (id -> record, ids from 0 and never reused), the default-route
// table and the route lock that guards both.
//
// Threads: every operation may be called from any thread; the route lock (a
// re-entrant one, as the add takes it again inside the search and the
// registration) serialises them. The system calls run in the network
// namespace of the calling thread.
class RouteManager {
 public:
  // The gateway of the first default route of the interface (decimal index
  // text) and family; no address when there is none.
  static rtc::IPAddress GetDefaultGateway(const std::string& interfaceName, int family);

  // A /32 or /128 route to |destination| through the interface's default
  // gateway (on-link without one). Answers the route id the caller now holds
  // one reference to, or -1 when no route was made.
  static int AddHostRoute(const rtc::IPAddress& destination, int interfaceIndex);
  // Gives back one reference; the last one deletes the system route (only
  // when this service made it) and the record. Unknown ids are ignored.
  static void ReleaseRoute(int id);
  static void AddRouteRef(int id);
  // The lowest id whose record equals |entry|; -1 and false when none.
  static bool FindRoute(const RouteEntry& entry, int* id);
  // Records a copy of |entry| (reference count 1) under a new id; the
  // caller's record loses its interface name.
  static int RegisterRoute(RouteEntry& entry);

  // Stored for the process; no route operation reads it.
  static void SetTunManager(TunManager* tunManager);

  // Policy routing for a per-link socket bound to |source|: a routing table
  // of its own for the interface holding one default route through
  // |gateway| (on-link when none), and a rule that sends everything from
  // |source| to that table, so the tunnel's split default routes never catch
  // it. Answers false when either could not be made (logged).
  static bool AddLinkPolicyRoute(const rtc::IPAddress& source, int interfaceIndex, const rtc::IPAddress& gateway);
  static void RemoveLinkPolicyRoute(const rtc::IPAddress& source, int interfaceIndex);

  // Deletes every route and rule that carries this service's protocol tag:
  // what a run that ended abnormally left behind. Called once at start-up
  // and by the shutdown tool; the registry is emptied as well.
  static void RemoveLeftoverRoutes();

  // The tables used; the system's by default.
  static void SetIpHelperForTesting(platform::IpHelper* helper);
  // Empties the registry, restarts the ids at 0 and empties the default-route
  // table, without touching the system.
  static void ResetForTesting();

  // Routing tables of the per-link policy routes: this base plus the
  // interface index. Rules sit before the main table's rule (32766).
  static constexpr uint32_t kLinkTableBase = 0x4B000;
  static constexpr uint32_t kLinkRulePriority = 10000;
};

// Rebuilds the default-route table from the system's routes.
void UpdateDefaultRoutes();

// Fills a system route row for a host route.
void FillIpForwardRow(platform::IpHelper::Route* row, const rtc::IPAddress& destination, int interfaceIndex,
                      const rtc::IPAddress& nextHop);

// Deletes this service's routes on the interface whose prefix length is 0 or
// 1 in |family| (AF_INET or AF_INET6): default routes and both halves of a
// split default route. Failures of single deletions are ignored.
void DeleteRoutesForInterface(int family, int interfaceIndex);

// The tables the route operations use.
platform::IpHelper& RouteIpHelper();

}  // namespace kelvaron

#endif  // ROUTE_ROUTEMANAGER_H_

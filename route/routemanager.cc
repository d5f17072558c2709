/*
 * Keeps reference-counted host routes and a snapshot of the system's default routes in one
 * process-wide state under a re-entrant lock. UpdateDefaultRoutes takes the snapshot and
 * AddHostRoute looks up its gateway there, so without a refresh first a host route is made
 * on-link. Releasing the last reference undoes the system route if the record made it. The
 * per-link policy routes and the cleanup functions keep no records: they read the system's tables
 * and recognise their own entries by table number or protocol tag.
 */
#include "route/routemanager.h"

#include <map>
#include <vector>

#include "rtc/critical_section.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr int32_t kHostRouteTag = -1;
constexpr int32_t kDefaultRouteTag = 0;
constexpr uint32_t kHostRouteMetric = 1;

// The lock guards the registry, the ids, the default routes and the tunnel manager pointer.
// RouteIpHelper reads helper without it, so change helper only while no other thread works with
// routes.
struct RouteState {
  rtc::RecursiveCriticalSection lock;
  std::map<int32_t, RouteEntry> registry;
  int32_t next_id = 0;
  std::vector<RouteEntry> default_routes;
  TunManager* tun_manager = nullptr;
  platform::IpHelper* helper = nullptr;
};

// Never destroyed: routes may be released from other objects' destructors at exit.
RouteState& State() {
  // Created on first use; C++ guarantees that concurrent first calls initialise a local static
  // once.
  static RouteState* state = new RouteState();
  return *state;
}

}  // namespace

platform::IpHelper& RouteIpHelper() {
  RouteState& state = State();
  return state.helper ? *state.helper : platform::IpHelper::Default();
}

void RouteManager::SetIpHelperForTesting(platform::IpHelper* helper) { State().helper = helper; }

// The helper and the tunnel manager stay as they are set.
void RouteManager::ResetForTesting() {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  state.registry.clear();
  state.next_id = 0;
  state.default_routes.clear();
}

// Shared by AddHostRoute and RouteEntry::Remove, so the row to delete is built exactly like the
// row that was added. The row is reset first, so nothing from an earlier use remains in it.
void FillIpForwardRow(platform::IpHelper::Route* row, const rtc::IPAddress& destination, int interfaceIndex,
                      const rtc::IPAddress& nextHop) {
  *row = platform::IpHelper::Route();
  row->destination = destination;
  row->prefix_length = destination.family() == AF_INET ? 32 : 128;
  row->next_hop = nextHop;
  row->index = interfaceIndex;
  row->metric = kHostRouteMetric;
  row->protocol = platform::IpHelper::kOwnRouteProtocol;
  row->table = platform::IpHelper::kMainTable;
}

void RouteEntry::Remove() {
  if (ownsSystemRoute) {
    platform::IpHelper::Route row;
    FillIpForwardRow(&row, destination, interfaceIndex, nextHop);
    int result = RouteIpHelper().DeleteRoute(row);
    // A route that is already gone is the wanted outcome, so it is not logged as a failure.
    if (result != 0 && result != platform::IpHelper::kErrorNotFound)
      RTC_LOG(LS_INFO) << "failed to remove route entry " << result;
  }
  interfaceName.clear();
}

void UpdateDefaultRoutes() {
  std::vector<platform::IpHelper::Route> routes;
  // Read the system first: the lock is not held across a system call that
  // may take a while, and the table is swapped in whole, so a reader on
  // another thread sees either the old or the new table.
  RTC_LOG(LS_INFO) << "UpdateDefaultRoutes";
  int result = RouteIpHelper().GetRoutes(AF_UNSPEC, &routes);
  // Stays empty when the read fails, and the swap below then drops the old entries too.
  std::vector<RouteEntry> table;
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Error calling GetIpForwardTable2 " << result
                      << platform::NetlinkFailureText("reading the routes", result);
  } else {
    for (const auto& route : routes) {
      // Only whole default routes of the main table count. This leaves out the per-link tables
      // that AddLinkPolicyRoute fills, and the /1 halves of a split default route.
      if (route.prefix_length != 0 || route.table != platform::IpHelper::kMainTable) continue;
      const int family = route.destination.family();
      if (family != AF_INET && family != AF_INET6) continue;
      RouteEntry entry;
      entry.destination = route.destination;
      // An on-link route is stored with the unspecified address rather than none, so
      // GetDefaultGateway can tell it from a missing route.
      entry.nextHop = route.next_hop.IsNil() ? rtc::GetAnyIP(family) : route.next_hop;
      entry.tag = kDefaultRouteTag;
      // GetDefaultGateway compares this text, and AddHostRoute forms its name the same way, so
      // interface 3 is "3" in both.
      entry.interfaceName = std::to_string(route.index);
      RTC_LOG(LS_INFO) << "Default Route: dest = " << entry.destination.ToString()
                       << ", nexthop = " << entry.nextHop.ToString() << ", interface = " << route.index;
      table.push_back(std::move(entry));
    }
  }
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  // The old entries end up in the local table, which is declared before the lock and therefore
  // freed after the lock is released.
  state.default_routes.swap(table);
}

rtc::IPAddress RouteManager::GetDefaultGateway(const std::string& interfaceName, int family) {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  // The first match wins, in the order the system listed the routes; metrics are not compared.
  for (const auto& entry : state.default_routes) {
    if (entry.interfaceName == interfaceName && entry.destination.family() == family) return entry.nextHop;
  }
  return {};
}

bool RouteManager::FindRoute(const RouteEntry& entry, int* id) {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  // The map is ordered by id, so the first match is the lowest one.
  for (const auto& [key, record] : state.registry) {
    if (record == entry) {
      *id = key;
      return true;
    }
  }
  *id = -1;
  return false;
}

int RouteManager::RegisterRoute(RouteEntry& entry) {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  // Ids only count up, so a stale id cannot release a route that was registered later.
  const int32_t id = state.next_id++;
  RouteEntry& record = state.registry[id];
  record = entry;
  // Set after the copy, which would otherwise overwrite it with the caller's count.
  record.refCount = 1;
  entry.interfaceName.clear();
  return id;
}

void RouteManager::AddRouteRef(int id) {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  auto it = state.registry.find(id);
  if (it != state.registry.end()) ++it->second.refCount;
}

int RouteManager::AddHostRoute(const rtc::IPAddress& destination, int interfaceIndex) {
  const int family = destination.family();
  if (family != AF_INET && family != AF_INET6) return -1;
  // Records keep the index in 16 bits; a larger one must not be cut down to
  // the index of some other interface.
  if (interfaceIndex <= 0 || interfaceIndex > 0xFFFF) {
    RTC_LOG(LS_ERROR) << "failed to create route entry: interface index " << interfaceIndex << " out of range";
    return -1;
  }
  RouteState& state = State();
  // Held from the gateway lookup to the registration. Two threads asking for the same destination
  // would otherwise both miss in FindRoute and register two records for one system route.
  rtc::CritScope lock(&state.lock);
  const std::string name = std::to_string(interfaceIndex);
  rtc::IPAddress gateway = GetDefaultGateway(name, family);
  if (gateway.IsNil()) gateway = rtc::GetAnyIP(family);

  RouteEntry entry;
  entry.destination = destination;
  entry.nextHop = gateway;
  entry.tag = kHostRouteTag;
  entry.interfaceName = name;
  entry.interfaceIndex = static_cast<uint16_t>(interfaceIndex);
  int id;
  // The gateway is part of the comparison. If the interface's default gateway has changed since
  // the first call, the old record does not match and a second one is registered under its own id.
  if (FindRoute(entry, &id)) {
    AddRouteRef(id);
    return id;
  }
  platform::IpHelper::Route row;
  FillIpForwardRow(&row, destination, interfaceIndex, gateway);
  const int result = RouteIpHelper().AddRoute(row);
  if (result != 0 && result != platform::IpHelper::kErrorObjectAlreadyExists)
    RTC_LOG(LS_INFO) << "failed to create route entry " << result;
  // When the route existed already, the record is still registered and counted, but releasing it
  // leaves the system route in place.
  entry.ownsSystemRoute = result == 0;
  return RegisterRoute(entry);
}

void RouteManager::ReleaseRoute(int id) {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  auto it = state.registry.find(id);
  if (it == state.registry.end()) return;
  // After two AddHostRoute calls for one destination the count is 2: the first release lowers it
  // to 1, the second goes on to delete.
  if (it->second.refCount > 1) {
    --it->second.refCount;
    return;
  }
  // Copied because erase destroys the record, while Remove still needs its destination, index and
  // gateway. Remove runs under the lock, so a concurrent AddHostRoute for the same destination
  // cannot add its route just before this deletion takes it away.
  RouteEntry copy = it->second;
  state.registry.erase(it);
  copy.Remove();
}

void RouteManager::SetTunManager(TunManager* tunManager) {
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  state.tun_manager = tunManager;
}

void DeleteRoutesForInterface(int family, int interfaceIndex) {
  std::vector<platform::IpHelper::Route> routes;
  platform::IpHelper& helper = RouteIpHelper();
  int result = helper.GetRoutes(family, &routes);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Error calling GetIpForwardTable2 " << result
                      << platform::NetlinkFailureText("reading the routes", result);
    return;
  }
  for (const auto& route : routes) {
    // The protocol tag limits this to the service's own routes; default routes set up by others on
    // the interface stay.
    if (route.index != interfaceIndex || route.prefix_length > 1 || route.destination.family() != family ||
        route.protocol != platform::IpHelper::kOwnRouteProtocol)
      continue;
    helper.DeleteRoute(route);
  }
}

namespace {

// Adding and removing both build the rule here, so the two always describe the same one. The table
// number is the base 307200 (0x4B000) plus the index: interface 3 uses table 307203.
platform::IpHelper::Rule LinkRule(const rtc::IPAddress& source, int interfaceIndex) {
  platform::IpHelper::Rule rule;
  rule.family = source.family();
  rule.source = source;
  rule.source_prefix = source.family() == AF_INET ? 32 : 128;
  rule.table = RouteManager::kLinkTableBase + static_cast<uint32_t>(interfaceIndex);
  rule.priority = RouteManager::kLinkRulePriority;
  return rule;
}

}  // namespace

bool RouteManager::AddLinkPolicyRoute(const rtc::IPAddress& source, int interfaceIndex,
                                      const rtc::IPAddress& gateway) {
  const int family = source.family();
  if ((family != AF_INET && family != AF_INET6) || interfaceIndex <= 0) return false;
  platform::IpHelper& helper = RouteIpHelper();
  platform::IpHelper::Route route;
  route.destination = rtc::GetAnyIP(family);
  route.prefix_length = 0;
  // A gateway of the other family, or none at all, gives an on-link default route.
  route.next_hop = gateway.family() == family ? gateway : rtc::IPAddress();
  route.index = interfaceIndex;
  route.table = kLinkTableBase + static_cast<uint32_t>(interfaceIndex);
  // The route goes in before the rule, so traffic from the source is not sent to a table that is
  // still empty. An existing route counts as success, because several source addresses of one link
  // share its table.
  int result = helper.AddRoute(route);
  if (result != 0 && result != platform::IpHelper::kErrorObjectAlreadyExists) {
    RTC_LOG(LS_ERROR) << "Cannot add the link route of interface " << interfaceIndex << ": " << result;
    return false;
  }
  result = helper.AddRule(LinkRule(source, interfaceIndex));
  if (result != 0 && result != platform::IpHelper::kErrorObjectAlreadyExists) {
    RTC_LOG(LS_ERROR) << "Cannot add the link rule for " << source.ToSensitiveString() << ": " << result;
    return false;
  }
  return true;
}

void RouteManager::RemoveLinkPolicyRoute(const rtc::IPAddress& source, int interfaceIndex) {
  platform::IpHelper& helper = RouteIpHelper();
  // The rule goes first, so that the search below finds only the rules of other addresses.
  helper.DeleteRule(LinkRule(source, interfaceIndex));
  // The table may serve other addresses of the same link: it goes with the
  // last rule that points at it.
  const uint32_t table = kLinkTableBase + static_cast<uint32_t>(interfaceIndex);
  std::vector<platform::IpHelper::Rule> rules;
  // If the rules cannot be read, the table is kept, since another address may still depend on it.
  if (helper.GetRules(source.family(), &rules) != 0) return;
  for (const auto& rule : rules)
    if (rule.table == table) return;
  std::vector<platform::IpHelper::Route> routes;
  if (helper.GetRoutes(source.family(), &routes) != 0) return;
  for (const auto& route : routes)
    if (route.table == table && route.protocol == platform::IpHelper::kOwnRouteProtocol) helper.DeleteRoute(route);
}

void RouteManager::RemoveLeftoverRoutes() {
  platform::IpHelper& helper = RouteIpHelper();
  int removed = 0;
  // Each family is read separately, and a failed read skips only that list. Single deletions that
  // fail are left out of the count.
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<platform::IpHelper::Rule> rules;
    if (helper.GetRules(family, &rules) == 0) {
      for (const auto& rule : rules)
        if (rule.protocol == platform::IpHelper::kOwnRouteProtocol && helper.DeleteRule(rule) == 0) ++removed;
    }
    std::vector<platform::IpHelper::Route> routes;
    if (helper.GetRoutes(family, &routes) == 0) {
      for (const auto& route : routes)
        if (route.protocol == platform::IpHelper::kOwnRouteProtocol && helper.DeleteRoute(route) == 0) ++removed;
    }
  }
  if (removed) RTC_LOG(LS_INFO) << "Removed " << removed << " leftover routes and rules";
  RouteState& state = State();
  rtc::CritScope lock(&state.lock);
  // Ids handed out before this become unknown, so releasing them later does nothing. The id
  // counter and the default-route table are kept.
  state.registry.clear();
}

}  // namespace kelvaron

#include "firewall/ipleakfilter.h"

#include <net/if_arp.h>
#include <net/if.h>

#include "firewall/nftsyntax.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

// Local destinations that stay reachable on a confined adapter.
constexpr const char* kLocalRangesV4[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                          "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255"};
constexpr const char* kLocalRangesV6[] = {"fe80::/10", "fc00::/7", "ff00::/8"};

// Encapsulation tunnels (their packets leave again, encapsulated, through a
// confined adapter). The last is ip6gre, not in the C library's list.
constexpr uint16_t kTunnelTypes[] = {ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT, ARPHRD_IPGRE, 823};

bool IsTunnelType(uint16_t type) {
  for (uint16_t tunnel : kTunnelTypes)
    if (tunnel == type) return true;
  return false;
}

std::string TableName() { return IPLeakFilter::kTableName; }

}  // namespace

IPLeakFilter::IPLeakFilter(platform::IpHelper* ipHelper, SessionFactory sessionFactory)
    : helper_(ipHelper ? *ipHelper : platform::IpHelper::Default()),
      session_factory_(sessionFactory ? std::move(sessionFactory) : [] { return platform::NftSession::Create(); }) {}

IPLeakFilter::~IPLeakFilter() { Remove(); }

void IPLeakFilter::RemoveLeftovers() {
  auto session = session_factory_();
  if (!session) return;
  const int count = NftSweepTable(*session, TableName());
  if (count > 0) RTC_LOG(LS_INFO) << "IPLeakFilter: cleaned up " << count << " leftover filters";
}

std::vector<platform::IpHelper::Link> IPLeakFilter::SelectFilteredInterfaces(
    const std::vector<platform::IpHelper::Link>& links, uint32_t tunIndex) {
  std::vector<platform::IpHelper::Link> selected;
  for (const auto& link : links) {
    if ((link.flags & IFF_LOOPBACK) || IsTunnelType(link.type) || static_cast<uint32_t>(link.index) == tunIndex)
      continue;
    selected.push_back(link);
  }
  return selected;
}

std::vector<std::string> IPLeakFilter::RenderRules(const std::vector<platform::IpHelper::Link>& links,
                                                   uint32_t tunIndex, bool confineDns) {
  auto join = [](const auto& items) {
    std::string list;
    for (const auto& item : items) list += (list.empty() ? "" : ", ") + std::string(item);
    return "{ " + list + " }";
  };
  std::vector<std::string> types;
  types.push_back(std::to_string(ARPHRD_LOOPBACK));
  for (uint16_t type : kTunnelTypes) types.push_back(std::to_string(type));
  std::vector<std::string> rules;
  rules.push_back("meta oiftype " + join(types) + " accept");
  for (const auto& link : links) {
    if (static_cast<uint32_t>(link.index) == tunIndex) rules.push_back(NftOutputInterface(link.name, link.index) + " accept");
  }
  rules.push_back(NftOwnMark() + " accept");
  if (confineDns) {
    // The local ranges below hold the link's router and, after a crash, the
    // tunnel's resolver that the resolver file still names: a query to
    // either would leave in clear. Only the tunnel and the service's own
    // lookups may carry DNS.
    rules.push_back(std::string("udp dport ") + kNftDnsPorts + " drop");
    rules.push_back(std::string("tcp dport ") + kNftDnsPorts + " drop");
  }
  rules.push_back("ip daddr " + join(kLocalRangesV4) + " accept");
  rules.push_back("ip6 daddr " + join(kLocalRangesV6) + " accept");
  rules.push_back("drop");
  return rules;
}

bool IPLeakFilter::Refresh(bool shouldFilter, bool persistent, uint32_t tunIndex) {
  if (!shouldFilter) {
    Remove();
    return true;
  }
  const bool had_session = session_ != nullptr;
  if (!had_session) {
    session_ = session_factory_();
    if (!session_) {
      // The first words are the ones whoever reads these logs knows.
      RTC_LOG(LS_ERROR) << "IPLeakFilter: FwpmEngineOpen0 failed: no nftables session (netlink socket refused)";
      return false;
    }
  }
  std::vector<platform::IpHelper::Link> links;
  if (int result = helper_.GetLinks(&links)) {
    RTC_LOG(LS_ERROR) << "IPLeakFilter: GetAdaptersAddresses failed: " << result
                      << platform::NetlinkFailureText("reading the links", result);
    if (!had_session) session_.reset();
    return false;
  }
  const auto filtered = SelectFilteredInterfaces(links, tunIndex);

  // One transaction: an active set is replaced as a whole, a new one is made
  // from nothing and replaces whatever table an earlier run left (the kill
  // switch of a run that crashed holds until this moment); any rule the
  // filter refuses fails all of it. A change of persistence makes the table
  // again in the same transaction, so no packet meets a moment without it.
  const std::string table = "inet " + TableName();
  const bool rebuild = !active_ || persistent != persistent_;
  std::string text;
  if (!rebuild) {
    text = "flush chain " + table + " output\nflush chain " + table + " forward\n";
  } else {
    text = NftDropTable(TableName());
    const bool owner = !persistent && NftUseOwnerFlag(*session_);
    text += "add table " + table + (owner ? " { flags owner; }" : "") + "\n";
    // Forwarded traffic (containers, virtual machines, a shared connection)
    // leaves by the same links as the host's own.
    for (const char* hook : {"output", "forward"}) text += NftAddHookChain(TableName(), hook);
  }
  for (const auto& rule : RenderRules(links, tunIndex, persistent)) {
    for (const char* chain : {"output", "forward"}) text += "add rule " + table + " " + chain + " " + rule + "\n";
  }
  std::string error;
  if (!session_->Run(text, nullptr, &error)) {
    RTC_LOG(LS_ERROR) << "IPLeakFilter: FwpmTransactionCommit0 failed: nftables refused the rules: " << error;
    if (!active_) session_.reset();
    return false;
  }
  if (filtered.empty()) RTC_LOG(LS_WARNING) << "IPLeakFilter: no physical interfaces to filter";
  active_ = true;
  persistent_ = persistent;
  return true;
}

bool IPLeakFilter::Remove() {
  if (session_) {
    std::string error;
    if (!session_->Run(NftDropTable(TableName()), nullptr, &error))
      RTC_LOG(LS_ERROR) << "IPLeakFilter: table not removed: " << error;
    session_.reset();
  } else {
    RemoveLeftovers();
  }
  active_ = false;
  return true;
}

}  // namespace kelvaron

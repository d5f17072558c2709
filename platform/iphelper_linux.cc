#include "platform/iphelper.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

namespace platform {

std::string NetlinkFailureText(const char* what, int code) {
  const char* text = code == IpHelper::kErrorObjectAlreadyExists ? "it exists already"
                     : code == IpHelper::kErrorNotFound          ? "not found"
                                                                 : strerrordesc_np(code);
  return std::string(" (") + what + " over rtnetlink: " + (text ? text : "unknown error") + ")";
}

namespace {

int MapError(int err) {
  switch (err) {
    case EEXIST:
      return IpHelper::kErrorObjectAlreadyExists;
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL:
      return IpHelper::kErrorNotFound;
    default:
      return err;
  }
}

// One request and its answer on a fresh rtnetlink socket of the calling
// thread's namespace. |on_message| sees each message of a dump.
int Transact(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message = {}) {
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC),
                                                         mnl_socket_close);
  if (!sock) return errno;
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  const uint32_t portid = mnl_socket_get_portid(sock.get());
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  request->nlmsg_seq = seq;
  request->nlmsg_flags |= NLM_F_REQUEST;
  // Flag bits of dumps and of creation overlap (NLM_F_EXCL is NLM_F_MATCH),
  // so what kind of request this is comes from the caller.
  if (!on_message) request->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(sock.get(), request, request->nlmsg_len) < 0) return errno;

  struct Context {
    const std::function<void(const nlmsghdr*)>* on_message;
  } context{&on_message};
  auto callback = [](const nlmsghdr* nlh, void* data) -> int {
    auto* ctx = static_cast<Context*>(data);
    if (*ctx->on_message) (*ctx->on_message)(nlh);
    return MNL_CB_OK;
  };
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.get(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    int result = mnl_cb_run(buffer.data(), static_cast<size_t>(n), seq, portid, callback, &context);
    if (result < 0) return errno;
    if (result == MNL_CB_STOP) return 0;
  }
}

void PutAddress(nlmsghdr* nlh, uint16_t type, const rtc::IPAddress& ip) {
  if (ip.family() == AF_INET) {
    in_addr a = ip.ipv4_address();
    mnl_attr_put(nlh, type, sizeof(a), &a);
  } else if (ip.family() == AF_INET6) {
    in6_addr a = ip.ipv6_address();
    mnl_attr_put(nlh, type, sizeof(a), &a);
  }
}

rtc::IPAddress GetAddress(int family, const nlattr* attr) {
  const size_t len = mnl_attr_get_payload_len(attr);
  if (family == AF_INET && len >= sizeof(in_addr)) {
    in_addr a;
    std::memcpy(&a, mnl_attr_get_payload(attr), sizeof(a));
    return rtc::IPAddress(a);
  }
  if (family == AF_INET6 && len >= sizeof(in6_addr)) {
    in6_addr a;
    std::memcpy(&a, mnl_attr_get_payload(attr), sizeof(a));
    return rtc::IPAddress(a);
  }
  return {};
}

// The attributes of one message, indexed by type.
template <size_t N>
struct Attributes {
  const nlattr* at[N + 1] = {};

  void Parse(const nlmsghdr* nlh, size_t header_size) {
    mnl_attr_parse(
        nlh, static_cast<unsigned>(header_size),
        [](const nlattr* attr, void* data) -> int {
          auto* self = static_cast<Attributes*>(data);
          const uint16_t type = mnl_attr_get_type(attr);
          if (type <= N) self->at[type] = attr;
          return MNL_CB_OK;
        },
        this);
  }
  void ParseNested(const nlattr* nest) {
    mnl_attr_parse_nested(
        nest,
        [](const nlattr* attr, void* data) -> int {
          auto* self = static_cast<Attributes*>(data);
          const uint16_t type = mnl_attr_get_type(attr);
          if (type <= N) self->at[type] = attr;
          return MNL_CB_OK;
        },
        this);
  }
};

class NetlinkIpHelper : public IpHelper {
 public:
  int GetLinks(std::vector<Link>* links) override {
    links->clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_DUMP;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    return Transact(nlh, [links](const nlmsghdr* msg) {
      if (msg->nlmsg_type != RTM_NEWLINK) return;
      const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(msg));
      Attributes<IFLA_MAX> attrs;
      attrs.Parse(msg, sizeof(ifinfomsg));
      Link link;
      link.index = info->ifi_index;
      link.type = info->ifi_type;
      link.flags = info->ifi_flags;
      if (attrs.at[IFLA_IFNAME]) link.name = mnl_attr_get_str(attrs.at[IFLA_IFNAME]);
      if (attrs.at[IFLA_MTU]) link.mtu = static_cast<int>(mnl_attr_get_u32(attrs.at[IFLA_MTU]));
      if (attrs.at[IFLA_ADDRESS] && mnl_attr_get_payload_len(attrs.at[IFLA_ADDRESS]) == 6)
        std::memcpy(link.mac.data(), mnl_attr_get_payload(attrs.at[IFLA_ADDRESS]), 6);
      if (attrs.at[IFLA_LINKINFO]) {
        Attributes<IFLA_INFO_MAX> info_attrs;
        info_attrs.ParseNested(attrs.at[IFLA_LINKINFO]);
        if (info_attrs.at[IFLA_INFO_KIND]) link.kind = mnl_attr_get_str(info_attrs.at[IFLA_INFO_KIND]);
      }
      links->push_back(std::move(link));
    });
  }

  int SetLinkUp(int index, bool up) override {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = index;
    ifm->ifi_change = IFF_UP;
    ifm->ifi_flags = up ? IFF_UP : 0;
    return MapError(Transact(nlh));
  }

  int SetMtu(int index, int mtu) override {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = index;
    mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
    return MapError(Transact(nlh));
  }

  int GetAddresses(int family, std::vector<Address>* addresses) override {
    addresses->clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_DUMP;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(family);
    return Transact(nlh, [addresses](const nlmsghdr* msg) {
      if (msg->nlmsg_type != RTM_NEWADDR) return;
      const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
      Attributes<IFA_MAX> attrs;
      attrs.Parse(msg, sizeof(ifaddrmsg));
      // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
      const nlattr* local = attrs.at[IFA_LOCAL] ? attrs.at[IFA_LOCAL] : attrs.at[IFA_ADDRESS];
      if (!local) return;
      Address address;
      address.index = static_cast<int>(info->ifa_index);
      address.address = GetAddress(info->ifa_family, local);
      address.prefix_length = info->ifa_prefixlen;
      if (!address.address.IsNil()) addresses->push_back(address);
    });
  }

  int AddAddress(const Address& address) override { return ChangeAddress(RTM_NEWADDR, address); }
  int DeleteAddress(const Address& address) override { return ChangeAddress(RTM_DELADDR, address); }

  int GetRoutes(int family, std::vector<Route>* routes) override {
    routes->clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<uint8_t>(family);
    return Transact(nlh, [routes](const nlmsghdr* msg) {
      if (msg->nlmsg_type != RTM_NEWROUTE) return;
      const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
      if (info->rtm_type != RTN_UNICAST && info->rtm_type != RTN_UNREACHABLE) return;
      Attributes<RTA_MAX> attrs;
      attrs.Parse(msg, sizeof(rtmsg));
      Route route;
      route.unreachable = info->rtm_type == RTN_UNREACHABLE;
      // Multipath routes are not ours to manage.
      if (!route.unreachable && !attrs.at[RTA_OIF]) return;
      route.prefix_length = info->rtm_dst_len;
      route.protocol = info->rtm_protocol;
      route.table = attrs.at[RTA_TABLE] ? mnl_attr_get_u32(attrs.at[RTA_TABLE]) : info->rtm_table;
      if (attrs.at[RTA_OIF]) route.index = static_cast<int>(mnl_attr_get_u32(attrs.at[RTA_OIF]));
      route.destination = attrs.at[RTA_DST] ? GetAddress(info->rtm_family, attrs.at[RTA_DST])
                                            : rtc::GetAnyIP(info->rtm_family);
      if (attrs.at[RTA_GATEWAY]) route.next_hop = GetAddress(info->rtm_family, attrs.at[RTA_GATEWAY]);
      if (attrs.at[RTA_PRIORITY]) route.metric = mnl_attr_get_u32(attrs.at[RTA_PRIORITY]);
      routes->push_back(route);
    });
  }

  int AddRoute(const Route& route) override { return ChangeRoute(RTM_NEWROUTE, route); }
  int DeleteRoute(const Route& route) override { return ChangeRoute(RTM_DELROUTE, route); }

  int AddNeighbor(int index, const rtc::IPAddress& address, const std::array<uint8_t, 6>& mac) override {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWNEIGH;
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ndm = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    ndm->ndm_family = static_cast<uint8_t>(address.family());
    ndm->ndm_ifindex = index;
    ndm->ndm_state = NUD_PERMANENT;
    ndm->ndm_flags = NTF_ROUTER;
    PutAddress(nlh, NDA_DST, address);
    mnl_attr_put(nlh, NDA_LLADDR, mac.size(), mac.data());
    return MapError(Transact(nlh));
  }

  int GetRules(int family, std::vector<Rule>* rules) override {
    rules->clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETRULE;
    nlh->nlmsg_flags = NLM_F_DUMP;
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
    frh->family = static_cast<uint8_t>(family);
    return Transact(nlh, [rules](const nlmsghdr* msg) {
      if (msg->nlmsg_type != RTM_NEWRULE) return;
      const auto* info = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(msg));
      Attributes<FRA_MAX> attrs;
      attrs.Parse(msg, sizeof(fib_rule_hdr));
      Rule rule;
      rule.family = info->family;
      rule.source_prefix = info->src_len;
      rule.table = attrs.at[FRA_TABLE] ? mnl_attr_get_u32(attrs.at[FRA_TABLE]) : info->table;
      if (attrs.at[FRA_PRIORITY]) rule.priority = mnl_attr_get_u32(attrs.at[FRA_PRIORITY]);
      rule.protocol = attrs.at[FRA_PROTOCOL] ? mnl_attr_get_u8(attrs.at[FRA_PROTOCOL]) : 0;
      if (attrs.at[FRA_SRC]) rule.source = GetAddress(info->family, attrs.at[FRA_SRC]);
      rules->push_back(rule);
    });
  }

  int AddRule(const Rule& rule) override { return ChangeRule(RTM_NEWRULE, rule); }
  int DeleteRule(const Rule& rule) override { return ChangeRule(RTM_DELRULE, rule); }

 private:
  int ChangeAddress(uint16_t type, const Address& address) {
    const int family = address.address.family();
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    if (type == RTM_NEWADDR) nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(family);
    ifa->ifa_prefixlen = static_cast<uint8_t>(address.prefix_length);
    ifa->ifa_index = static_cast<uint32_t>(address.index);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    // Addresses are set by hand: usable at once, without duplicate detection.
    if (family == AF_INET6) ifa->ifa_flags = IFA_F_NODAD;
    if (family == AF_INET) PutAddress(nlh, IFA_LOCAL, address.address);
    PutAddress(nlh, IFA_ADDRESS, address.address);
    return MapError(Transact(nlh));
  }

  int ChangeRoute(uint16_t type, const Route& route) {
    const int family = route.destination.family();
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    if (type == RTM_NEWROUTE) nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<uint8_t>(family);
    rtm->rtm_dst_len = static_cast<uint8_t>(route.prefix_length);
    rtm->rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table) : uint8_t{RT_TABLE_UNSPEC};
    rtm->rtm_protocol = route.protocol;
    rtm->rtm_type = route.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
    const bool via = !route.unreachable && !route.next_hop.IsNil() && !rtc::IPIsAny(route.next_hop);
    rtm->rtm_scope = type == RTM_DELROUTE                  ? RT_SCOPE_NOWHERE
                     : via || route.unreachable ? RT_SCOPE_UNIVERSE
                                                : RT_SCOPE_LINK;
    mnl_attr_put_u32(nlh, RTA_TABLE, route.table);
    PutAddress(nlh, RTA_DST, route.destination);
    if (route.index && !route.unreachable) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.index));
    if (via) PutAddress(nlh, RTA_GATEWAY, route.next_hop);
    mnl_attr_put_u32(nlh, RTA_PRIORITY, route.metric);
    return MapError(Transact(nlh));
  }

  int ChangeRule(uint16_t type, const Rule& rule) {
    if (rule.family != AF_INET && rule.family != AF_INET6) return EAFNOSUPPORT;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    if (type == RTM_NEWRULE) nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
    frh->family = static_cast<uint8_t>(rule.family);
    frh->src_len = static_cast<uint8_t>(rule.source_prefix);
    frh->action = FR_ACT_TO_TBL;
    frh->table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t{RT_TABLE_UNSPEC};
    mnl_attr_put_u32(nlh, FRA_TABLE, rule.table);
    mnl_attr_put_u32(nlh, FRA_PRIORITY, rule.priority);
    mnl_attr_put_u8(nlh, FRA_PROTOCOL, rule.protocol);
    if (rule.source_prefix > 0) PutAddress(nlh, FRA_SRC, rule.source);
    return MapError(Transact(nlh));
  }
};

}  // namespace

IpHelper& IpHelper::Default() {
  static NetlinkIpHelper* helper = new NetlinkIpHelper();
  return *helper;
}

std::string ToString(const IpHelper::Route& route) {
  std::ostringstream out;
  if (route.unreachable) out << "unreachable ";
  out << route.destination.ToString() << "/" << route.prefix_length;
  if (!route.next_hop.IsNil() && !rtc::IPIsAny(route.next_hop)) out << " via " << route.next_hop.ToString();
  out << " dev " << route.index << " metric " << route.metric << " proto " << int{route.protocol} << " table "
      << route.table;
  return out.str();
}

}  // namespace platform

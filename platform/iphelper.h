#ifndef PLATFORM_IPHELPER_H_
#define PLATFORM_IPHELPER_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ip_address.h"

namespace platform {

// The host's interface, address, route, neighbour and policy-rule tables.
//
// Every operation answers 0 on success, kErrorObjectAlreadyExists when the
// object to add is there already, kErrorNotFound when the object to delete is
// not, and otherwise the errno of the failure. Each call works in the network
// namespace of the calling thread and may be made from any thread.
class IpHelper {
 public:
  static constexpr int kErrorObjectAlreadyExists = 5010;
  static constexpr int kErrorNotFound = 1168;

  // Routes and rules this program makes carry this protocol tag, so that
  // whatever it deletes or sweeps is its own and never another program's.
  static constexpr uint8_t kOwnRouteProtocol = 75;
  static constexpr uint32_t kMainTable = 254;

  struct Link {
    int index = 0;
    std::string name;
    uint16_t type = 0;     // ARPHRD_*
    uint32_t flags = 0;    // IFF_*
    std::string kind;      // "tun", "veth", ...; empty for plain devices
    int mtu = 0;
    std::array<uint8_t, 6> mac{};
  };

  struct Address {
    int index = 0;
    rtc::IPAddress address;
    int prefix_length = 0;
  };

  struct Route {
    rtc::IPAddress destination;  // its family is the route's
    int prefix_length = 0;
    rtc::IPAddress next_hop;     // no address: on-link
    int index = 0;
    uint32_t metric = 0;
    uint8_t protocol = kOwnRouteProtocol;
    uint32_t table = kMainTable;
    // Packets to the destination are refused ("network unreachable") instead
    // of sent: no next hop, no interface.
    bool unreachable = false;
  };

  // "from <source>/<source_prefix> lookup <table>" at |priority|.
  struct Rule {
    int family = 0;
    rtc::IPAddress source;
    int source_prefix = 0;
    uint32_t table = 0;
    uint32_t priority = 0;
    uint8_t protocol = kOwnRouteProtocol;
  };

  virtual ~IpHelper() = default;

  virtual int GetLinks(std::vector<Link>* links) = 0;
  virtual int SetLinkUp(int index, bool up) = 0;
  virtual int SetMtu(int index, int mtu) = 0;

  // |family| AF_UNSPEC lists both families.
  virtual int GetAddresses(int family, std::vector<Address>* addresses) = 0;
  virtual int AddAddress(const Address& address) = 0;
  virtual int DeleteAddress(const Address& address) = 0;

  // Routes of every table: unicast and unreachable ones.
  virtual int GetRoutes(int family, std::vector<Route>* routes) = 0;
  virtual int AddRoute(const Route& route) = 0;
  // Deletes only a route whose protocol tag matches as well.
  virtual int DeleteRoute(const Route& route) = 0;

  // A permanent neighbour entry marked as router.
  virtual int AddNeighbor(int index, const rtc::IPAddress& address, const std::array<uint8_t, 6>& mac) = 0;

  virtual int GetRules(int family, std::vector<Rule>* rules) = 0;
  virtual int AddRule(const Rule& rule) = 0;
  virtual int DeleteRule(const Rule& rule) = 0;

  // The system's tables over rtnetlink.
  static IpHelper& Default();
};

// "10.0.0.0/8 via 10.0.0.1 dev 3 metric 1 proto 75 table 254": for logs and tests.
std::string ToString(const IpHelper::Route& route);

// " (<what> over rtnetlink: <the failure in words>)": what failed, said in
// this system's terms, to follow a log line that names the operation by its
// traditional name. |code| is an IpHelper answer.
std::string NetlinkFailureText(const char* what, int code);

}  // namespace platform

#endif  // PLATFORM_IPHELPER_H_

#ifndef PACKETFILTERING_IPSUBNETSTORE_H_
#define PACKETFILTERING_IPSUBNETSTORE_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rtc/ip_address.h"

namespace kelvaron::packetfiltering {

// Named subnets, IPv4 and IPv6 together, searched by address. IPv4 subnets
// are held in their IPv4-mapped IPv6 form so that one sorted list serves
// both families; a search tests only the one subnet that starts nearest
// below the address, which is what keeps it a binary search over a long
// built-in list (so nested subnets are not searched into).
//
// Threads: filled once, then searched on the owner's thread; no lock.
class IpSubnetStore {
 public:
  // Adds every (subnet text "address/length", name) pair, then sorts; a
  // pair that does not read as a subnet is logged ("Error adding interval ")
  // and skipped.
  void AddSubnets(const std::vector<std::pair<std::string, std::string>>& subnets);
  // Adds one pair (unsorted until the next AddSubnets); false when the text
  // is no subnet.
  bool AddSubnet(const std::string& text, const std::string& name);
  // The name of the subnet that holds |address|, empty when none does.
  std::string Find(const rtc::IPAddress& address) const;

 private:
  using Start = std::array<uint8_t, 16>;
  struct Details {
    int prefix_length = 0;
    std::string name;
  };
  std::vector<Start> starts_;
  std::map<Start, Details> details_;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_IPSUBNETSTORE_H_

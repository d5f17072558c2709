#ifndef PACKETFILTERING_IPSUBNETSTORE_H_
#define PACKETFILTERING_IPSUBNETSTORE_H_

#include <string>
#include <utility>
#include <vector>

#include "rtc/ip_address.h"

namespace kelvaron::packetfiltering {

// Named subnets, IPv4 and IPv6 together, searched by address.
//
// Threads: filled once, then searched on the owner's thread; no lock.
class IpSubnetStore {
 public:
  // Adds every (subnet text "address/length", name) pair; a pair that does
  // not read as a subnet is logged ("Error adding interval ") and skipped.
  void AddSubnets(const std::vector<std::pair<std::string, std::string>>& subnets);
  // The name of the subnet that holds |address|, empty when none does.
  std::string Find(const rtc::IPAddress& address) const;

 private:
  struct Subnet {
    rtc::IPAddress network;
    int prefix;
    std::string name;
  };
  std::vector<Subnet> subnets_;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_IPSUBNETSTORE_H_

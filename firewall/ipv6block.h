#ifndef FIREWALL_IPV6BLOCK_H_
#define FIREWALL_IPV6BLOCK_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nftables.h"

namespace kelvaron {

// Holds the programs' IPv6 back while the tunnel adapter cannot carry it
// (below an MTU of 1280 the kernel takes IPv6 off the adapter, and IPv6
// would leave by a physical default route instead): every IPv6 packet to a
// destination outside the link-local, unique-local and multicast ranges is
// refused with "no route", as an unreachable route would refuse it. Unlike
// such a route, the block is a packet-filter table owned by this object's
// session, so it goes with the process, also when the process is killed:
// IPv6 is never left dead by a crash. Loopback and the service's own
// (marked) sockets pass.
//
// Threads: used from the thread that runs the adapter configuration, one
// operation at a time; no lock.
class Ipv6Block {
 public:
  using SessionFactory = std::function<std::unique_ptr<platform::NftSession>()>;

  static constexpr const char* kTableName = "kelvaron_ipv6block";

  // Removes a table a run on a kernel without owner tables left. Null
  // |sessions|: the system's packet filter.
  explicit Ipv6Block(SessionFactory sessions = {});
  ~Ipv6Block();
  Ipv6Block(const Ipv6Block&) = delete;
  Ipv6Block& operator=(const Ipv6Block&) = delete;

  // Brings the block to |blocked|; true when it holds afterwards.
  bool Set(bool blocked);
  bool IsBlocked() const { return session_ != nullptr; }

  // The rules of the output and forward chains, in order.
  static std::vector<std::string> RenderRules();

 private:
  SessionFactory sessions_;
  std::unique_ptr<platform::NftSession> session_;
};

}  // namespace kelvaron

#endif  // FIREWALL_IPV6BLOCK_H_

#ifndef TESTS_SUPPORT_TWOLINKS_H_
#define TESTS_SUPPORT_TWOLINKS_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace kelvaron::testing {

// Two networks of one client: a client namespace (entered by the calling
// thread) joined to a server namespace by two veth pairs, "<tag>a" and
// "<tag>b" (their server ends add "p"), on 10.<net>.1.0/24 and
// 10.<net>.2.0/24 (client .1, server .2). The server's own address
// 10.<net>.9.9 sits on its loopback and is routed over the first link only
// (the second route has a worse metric), so whatever leaves by the second
// link was bound to it.
class TwoLinkLab {
 public:
  TwoLinkLab(const std::string& tag, int net)
      : server(tag + "srv", false), client(tag + "cli"), tag_(tag), prefix_("10." + std::to_string(net) + ".") {
    ok_ = server.ok() && client.ok();
    for (int i : {0, 1}) {
      Run(client, {"ip", "link", "add", link(i), "type", "veth", "peer", "name", peer(i), "netns", server.name()});
      Run(client, {"ip", "addr", "add", client_address(i) + "/24", "dev", link(i)});
      Run(server, {"ip", "addr", "add", Subnet(i) + "2/24", "dev", peer(i)});
    }
    Run(server, {"ip", "addr", "add", server_address() + "/32", "dev", "lo"});
    for (const std::string& name : {std::string("lo"), link(0), link(1)}) Run(client, {"ip", "link", "set", name, "up"});
    for (const std::string& name : {std::string("lo"), peer(0), peer(1)}) Run(server, {"ip", "link", "set", name, "up"});
    Run(client, {"ip", "route", "add", server_address() + "/32", "via", Subnet(0) + "2", "dev", link(0)});
    Run(client,
        {"ip", "route", "add", server_address() + "/32", "via", Subnet(1) + "2", "dev", link(1), "metric", "100"});
  }

  bool ok() const { return ok_; }
  // The client's end of link |i| (0 or 1), and the server's end.
  std::string link(int i) const { return tag_ + (i == 0 ? "a" : "b"); }
  std::string peer(int i) const { return link(i) + "p"; }
  std::string client_address(int i) const { return Subnet(i) + "1"; }
  std::string server_address() const { return prefix_ + "9.9"; }
  // Bytes the server's end of link |i| has received.
  long ServerRxBytes(int i) const {
    return std::atol(server.Exec({"cat", "/sys/class/net/" + peer(i) + "/statistics/rx_bytes"}).c_str());
  }

  ScopedNetns server;
  ScopedNetns client;  // this thread lives in it

 private:
  std::string Subnet(int i) const { return prefix_ + (i == 0 ? "1." : "2."); }
  void Run(const ScopedNetns& ns, std::vector<std::string> argv) {
    bool step_ok = false;
    ns.Exec(argv, &step_ok);
    ok_ = ok_ && step_ok;
  }

  std::string tag_;
  std::string prefix_;
  bool ok_ = false;
};

}  // namespace kelvaron::testing

#endif  // TESTS_SUPPORT_TWOLINKS_H_

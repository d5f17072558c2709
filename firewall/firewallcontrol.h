#ifndef FIREWALL_FIREWALLCONTROL_H_
#define FIREWALL_FIREWALLCONTROL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nftables.h"

namespace kelvaron {

// One hole in the service's packet filter: an allow rule for local ports
// that exists from this object's construction to its destruction. Each rule
// is a table of its own whose name carries the rule's grouping and id. The
// table belongs to this object's filter session where the kernel allows it,
// so it also goes when the process dies; on an older kernel the rules of a
// run that ended abnormally are found by their grouping and removed by
// Cleanup. An accept is final only within its own table's chain: the rule
// cannot open a port that another program's table drops.
//
// Threads: any thread; each operation opens its own filter session. Callers
// serialise changes of the port-forwarding holders.
class FirewallControl {
 public:
  using SessionFactory = std::function<std::unique_ptr<platform::NftSession>()>;

  static constexpr const char* kPortForwardingGroup = "Kelvaron Port Forwarding";
  static constexpr const char* kNetworkSharingGroup = "Kelvaron Network Sharing";

  // |direction| 0 inbound, 1 outbound; |protocol| 6 TCP or 17 UDP;
  // |restrictToProgram|: only the service's own (marked) sockets.
  FirewallControl(std::string name, int32_t direction, uint16_t protocol, std::vector<uint16_t> ports,
                  bool restrictToProgram);
  ~FirewallControl();
  FirewallControl(const FirewallControl&) = delete;
  FirewallControl& operator=(const FirewallControl&) = delete;

  // Base name, " TCP"/" UDP", "-IN"/"-OUT", " <id>".
  std::string GetRuleName() const;
  uint32_t id() const { return id_; }
  // The table that holds the rule.
  std::string GetTableName() const;
  std::string RenderTable() const;

  // Removes every rule of both groupings.
  static void Cleanup();

  static void SetSessionFactoryForTesting(SessionFactory factory);

 private:
  void open();
  void close();
  static void commonSetup(const std::function<void(platform::NftSession&)>& action);
  void AddRule(platform::NftSession& session);
  void RemoveRule(platform::NftSession& session);
  static void RemoveProductRules(platform::NftSession& session);

  const std::string name_;
  const int32_t direction_;
  const uint16_t protocol_;
  const std::vector<uint16_t> ports_;
  const bool restrict_to_program_;
  const uint32_t id_;
  // The session that made the table (and owns it when |owner_|).
  std::unique_ptr<platform::NftSession> session_;
  bool owner_ = false;
};

// Replaces the port-forwarding rules: the old ones go first, then one rule
// per non-empty list.
void SetPortForwardingRules(const std::vector<uint16_t>& tcpPorts, const std::vector<uint16_t>& udpPorts);
void ClearPortForwardingRules();

}  // namespace kelvaron

#endif  // FIREWALL_FIREWALLCONTROL_H_

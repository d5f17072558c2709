/*
 * Turns an allow rule for local ports into an nftables table of its own, loaded when the object is
 * constructed and deleted when it is destroyed. The constructor fixes the rule's fields and id,
 * then opens a session, settles the owner flag and runs the rendered text; destruction runs the
 * matching delete through the same session. The session factory and the two port-forwarding
 * holders are process-wide state without a lock. Cleanup takes another path: it opens a
 * short-lived session and deletes tables by name prefix, without needing the objects that made
 * them.
 */
#include "firewall/firewallcontrol.h"

#include <sstream>

#include "firewall/nftsyntax.h"
#include "networksharing/randomuint32.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

// The sweep in RemoveProductRules recognises tables by the first two prefixes, so changing either
// would strand tables that an earlier run left under the old name. Tables with the third prefix
// are not swept.
constexpr const char* kPortForwardingPrefix = "kelvaron_pf_";
constexpr const char* kNetworkSharingPrefix = "kelvaron_ns_";
constexpr const char* kOtherPrefix = "kelvaron_fw_";

// An empty factory means real sessions. The object is allocated once and never destroyed, so it
// stays usable during static destruction.
FirewallControl::SessionFactory& Factory() {
  static FirewallControl::SessionFactory* factory = new FirewallControl::SessionFactory();
  return *factory;
}

// Owns the current TCP forwarding rule, or null. The holder itself is never destroyed, so a rule
// still in it at process exit does not run its destructor; its table then goes with the owner flag
// or a later Cleanup.
std::shared_ptr<FirewallControl>& TcpHolder() {
  static auto* holder = new std::shared_ptr<FirewallControl>();
  return *holder;
}
std::shared_ptr<FirewallControl>& UdpHolder() {
  static auto* holder = new std::shared_ptr<FirewallControl>();
  return *holder;
}

}  // namespace

FirewallControl::FirewallControl(std::string name, int32_t direction, uint16_t protocol,
                                 std::vector<uint16_t> ports, bool restrictToProgram)
    : name_(std::move(name)),
      direction_(direction),
      protocol_(protocol),
      ports_(std::move(ports)),
      restrict_to_program_(restrictToProgram),
      id_(networksharing::randomUInt32()) {
  // Must come after all fields are set, because the table name and rule text are built from them.
  open();
}

FirewallControl::~FirewallControl() { close(); }

void FirewallControl::SetSessionFactoryForTesting(SessionFactory factory) { Factory() = std::move(factory); }

std::string FirewallControl::GetRuleName() const {
  // Protocol 6, direction 0 and id 17 with the port-forwarding group give "Kelvaron Port
  // Forwarding TCP-IN <17>". Other protocol or direction values simply add no suffix.
  std::string rule = name_;
  if (protocol_ == 6) rule += " TCP";
  if (protocol_ == 17) rule += " UDP";
  if (direction_ == 1) rule += "-OUT";
  if (direction_ == 0) rule += "-IN";
  return rule + " <" + std::to_string(id_) + ">";
}

std::string FirewallControl::GetTableName() const {
  const char* prefix = name_ == kPortForwardingGroup   ? kPortForwardingPrefix
                       : name_ == kNetworkSharingGroup ? kNetworkSharingPrefix
                                                       : kOtherPrefix;
  return prefix + std::to_string(id_);
}

std::string FirewallControl::RenderTable() const {
  // Local ports: the destination port of inbound traffic, the source port of
  // outbound traffic.
  const bool inbound = direction_ != 1;
  std::string match = restrict_to_program_ ? NftOwnMark() + " " : std::string();
  // Ports are matched only for TCP and UDP. With an empty list, or another protocol, the rule
  // accepts the whole protocol: 6 without ports becomes "meta l4proto 6".
  if ((protocol_ == 6 || protocol_ == 17) && !ports_.empty()) {
    std::string list;
    // Ports 8080 and 8443 give "8080, 8443", which is wrapped below as "{ 8080, 8443 }"; a single
    // port stays bare.
    for (uint16_t port : ports_) list += (list.empty() ? "" : ", ") + std::to_string(port);
    match += std::string(protocol_ == 6 ? "tcp" : "udp") + (inbound ? " dport " : " sport ") +
             (ports_.size() == 1 ? list : "{ " + list + " }");
  } else {
    match += "meta l4proto " + std::to_string(protocol_);
  }
  const char* chain = inbound ? "input" : "output";
  std::ostringstream text;
  text << "table inet " << GetTableName() << " {\n" << (owner_ ? "\tflags owner\n" : "") << "\tchain " << chain << " {\n\t\ttype filter hook " << chain
       << " priority filter; policy accept;\n\t\t" << match << " accept comment \"" << GetRuleName()
       << "\"\n\t}\n}\n";
  return text.str();
}

void FirewallControl::commonSetup(const std::function<void(platform::NftSession&)>& action) {
  std::unique_ptr<platform::NftSession> session = Factory() ? Factory()() : platform::NftSession::Create();
  if (!session) {
    RTC_LOG(LS_ERROR) << "CoCreateInstance failed:" << " no packet filter session";
    return;
  }
  action(*session);
}

void FirewallControl::open() {
  // The session lives as long as the rule: it owns the table.
  session_ = Factory() ? Factory()() : platform::NftSession::Create();
  if (!session_) {
    RTC_LOG(LS_ERROR) << "CoCreateInstance failed:" << " no packet filter session";
    return;
  }
  // Must be settled before AddRule, since RenderTable reads it to decide on the "flags owner"
  // line.
  owner_ = NftUseOwnerFlag(*session_);
  AddRule(*session_);
}

void FirewallControl::close() {
  // Without a session no table was loaded, so there is nothing to delete. A refused AddRule keeps
  // its session, and the delete is still run.
  if (!session_) return;
  RemoveRule(*session_);
  session_.reset();
}

void FirewallControl::AddRule(platform::NftSession& session) {
  std::string error;
  if (!session.Run(RenderTable(), nullptr, &error)) RTC_LOG(LS_ERROR) << "Firewall Rule Add failed: " << error;
}

void FirewallControl::RemoveRule(platform::NftSession& session) {
  std::string error;
  if (!session.Run(NftDropTable(GetTableName()), nullptr, &error))
    RTC_LOG(LS_ERROR) << "Firewall Rule Remove failed: " << error;
}

void FirewallControl::RemoveProductRules(platform::NftSession& session) {
  std::string listing;
  if (!session.Run("list tables inet\n", &listing, nullptr)) {
    RTC_LOG(LS_ERROR) << "Failed to get enumerator for firewall rules";
    return;
  }
  std::istringstream in(listing);
  std::string word, family, table;
  // Takes three words per round, matching lines such as "table inet kelvaron_pf_17".
  while (in >> word >> family >> table) {
    if (word != "table" || family != "inet") continue;
    if (table.rfind(kPortForwardingPrefix, 0) != 0 && table.rfind(kNetworkSharingPrefix, 0) != 0) continue;
    RTC_LOG(LS_INFO) << "Removing firewall rule: " << table;
    std::string error;
    // Each table is deleted in its own transaction, so one refusal is logged and the rest still
    // go.
    if (!session.Run("delete table inet " + table + "\n", nullptr, &error))
      RTC_LOG(LS_ERROR) << "Firewall Rule Remove failed: " << error;
  }
}

void FirewallControl::Cleanup() { commonSetup(&FirewallControl::RemoveProductRules); }

void ClearPortForwardingRules() {
  TcpHolder().reset();
  UdpHolder().reset();
}

void SetPortForwardingRules(const std::vector<uint16_t>& tcpPorts, const std::vector<uint16_t>& udpPorts) {
  // Destroys the old rules first, even when both new lists are empty; between this and the new
  // rules no forwarding port is held open.
  ClearPortForwardingRules();
  if (!tcpPorts.empty())
    TcpHolder() = std::make_shared<FirewallControl>(FirewallControl::kPortForwardingGroup, 0, 6, tcpPorts, false);
  if (!udpPorts.empty())
    UdpHolder() = std::make_shared<FirewallControl>(FirewallControl::kPortForwardingGroup, 0, 17, udpPorts, false);
}

}  // namespace kelvaron

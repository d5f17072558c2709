#ifndef PACKETFILTERING_APPBLOCKER_H_
#define PACKETFILTERING_APPBLOCKER_H_

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "packetfiltering/applookup.h"
#include "packetfiltering/firewallfilter.h"
#include "packetfiltering/flowkey.h"
#include "packetfiltering/flowrecords.h"
#include "packetfiltering/localproxyfilter.h"
#include "packetfiltering/packetinformation.h"
#include "packetfiltering/priorityflowclassifier.h"
#include "rtc/ip_address.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"

namespace kelvaron {
class FlowSummary;
class Packet;
}

namespace kelvaron::packetfiltering {

// The blocker's answer for a packet on the adapter path.
enum SocketBehavior : int {
  SOCKET_UNDECIDED = 0,     // no decision; the packet passes
  SOCKET_BLOCK = 1,         // an application rule or torrent detection blocks it
  SOCKET_PROXY = 2,         // to the local proxy
  SOCKET_REJECT = 3,        // firewall, no IPv6, a flow moved to or from the proxy
  SOCKET_DNS_NXDOMAIN = 4,  // answer the DNS query with "no such name"
  SOCKET_DNS_EMPTY = 5,     // answer the DNS query with no addresses
  SOCKET_PRIORITY = 6,      // passes as a priority flow
  SOCKET_ALLOW = 7,         // passes
};

// Decides, packet by packet on the adapter path, whether a flow passes into
// the tunnel, passes as a priority flow, goes to the local proxy, is
// rejected, or (a DNS query) is answered here.
//
// New flows are decided from cheap facts (firewall, local proxy, IPv6) and
// their facts queued to the blocker's own thread "pkt-filt", which finds the
// process that owns the flow's socket, makes the flow's record and applies
// the application rules, torrent detection and priority classification;
// later packets are decided from the record. While application block rules
// are in force, a new flow's first packet is decided by its program at once
// (the process is looked up on the caller's thread), so that a blocked
// program never gets a packet through.
//
// Threads: CheckTunPacket, IsTunSubnetPacket, the priority operations and
// the setters on the main thread; OnMessage on "pkt-filt". The flow lock
// guards records, rules and the IPv6 flags; the queue lock guards |running_|
// and the pending queue; the flow lock is taken first when both are held.
class AppBlocker : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  // Directions of CheckTunPacket.
  static constexpr uint8_t kFromAdapter = 0;
  static constexpr uint8_t kToAdapter = 1;
  // Default MTU for MSS clamping.
  static constexpr uint16_t kDefaultMtu = 1328;
  // A record idle this long counts as absent.
  static constexpr int64_t kIdleSeconds = 60;
  // Facts waiting for "pkt-filt" beyond this are not queued: their flows
  // are queued again by a later packet.
  static constexpr size_t kMaxPending = 4096;
  // The name browsers ask to learn whether the network wants their own
  // DNS-over-HTTPS off.
  static constexpr const char* kDohCanaryDomain = "use-application-dns.net";

  // |owners| (not owned): where processes are looked up; the running
  // system's by default.
  explicit AppBlocker(platform::SocketOwners* owners = nullptr);
  ~AppBlocker() override;
  AppBlocker(const AppBlocker&) = delete;
  AppBlocker& operator=(const AppBlocker&) = delete;

  // The process-wide blocker.
  static AppBlocker& Get();
  // Replaces it (tests); null restores the built-in one. Install before the
  // packets flow.
  static void SetForTesting(AppBlocker* blocker);

  void SetMainThread(rtc::Thread* thread);
  // Where messages 704 and 705 go (the packet handler).
  void SetPacketHandler(std::weak_ptr<rtc::MessageHandler> handler);
  void Start(bool blockTorrents, int proxyMode);
  void Stop();

  virtual int ShouldBlockPacket(PacketInformation& info, int proxyMode);
  // The adapter path's entry: decides and clamps the MSS of SYNs that pass.
  virtual int CheckTunPacket(Packet* packet, uint8_t direction, int proxyMode);
  // Whether the packet's remote end lies in the adapter's own subnet.
  virtual bool IsTunSubnetPacket(const Packet* packet, uint8_t direction);

  void SetMtu(uint16_t mtu) { mtu_.store(mtu); }
  virtual void SetTunIPv4(const rtc::IPAddress& address, const rtc::IPAddress& mask);
  virtual void SetTunIPv6(const rtc::IPAddress& address, int prefixLength);
  void SetRequestDisableDoH(bool on) { requestDisableDoH_.store(on); }
  void SetAppLookupEnabled(bool on) { appLookupEnabled_.store(on); }
  void SetIPv6Availability(bool tunnelIPv6, bool proxyIPv6);

  // The service's application list ("apps" of the login answer).
  void SetAppList(const Json::Value& list);
  // Forgets the records of flows that ended.
  virtual void RemoveFlows(const std::vector<FlowSummary>& flows);
  // Empties the flow maps (|alsoReported|: forgets which applications were
  // reported, too).
  virtual void clearFlows(bool alsoReported);
  // The settings groups of the local proxy, the firewall and the streaming
  // priorities, each with the whole traffic rule list. Known flows are
  // judged again.
  virtual void SetLocalProxySettings(const Json::Value& group, const Json::Value& rules);
  virtual void SetFirewallSettings(const Json::Value& group, const Json::Value& rules);
  virtual void SetStreamingSettings(const Json::Value& group, const Json::Value& rules);
  // DSCP value -> 1 for priority, 0 for not.
  virtual void SetDscpPriorities(const std::map<uint8_t, int>& priorities);

  // The flows the flow manager rates as priority streams.
  void AddPriorityFlow(uint64_t flowId);
  bool IsPriorityFlow(uint64_t flowId);
  void RemovePriorityFlow(uint64_t flowId);
  virtual bool IsUserPriorityFlow(uint64_t flowId);

  void OnMessage(rtc::Message* msg) override;

  FirewallFilter& firewallFilter() { return firewall_; }
  LocalProxyFilter& localProxyFilter() { return local_proxy_; }
  PriorityFlowClassifier& priorityClassifier() { return priority_; }
  AppLookup& appLookup() { return lookup_; }

  // The title of a watched-list entry whose domain or program was seen.
  sigslot::signal<const std::string&> SignalWatchedListHit;
  // A blocked application, first time: (report, wasDynamic,
  // forceDisconnect). Emitted on the deciding thread.
  sigslot::signal<const Json::Value&, bool, bool> SignalAppBlocked;

  // Tests.
  size_t PendingForTesting();
  std::shared_ptr<FlowRecord> FindRecordForTesting(const PacketInformation& info);

 private:
  enum : uint32_t { MSG_WORK = 0, MSG_TICK = 1 };
  using FlowMap = std::unordered_map<FlowKey, std::shared_ptr<FlowRecord>, FlowKeyHash>;

  bool OnMainThread() const;
  int64_t Now() const;
  int DecideDns(PacketInformation& info, int proxyMode, bool onMain);
  bool IsTunSubnet(const PacketInformation& info);
  int CheckExistingPortBehavior(PacketInformation& info, bool onMain);
  // Steps after the lookup: make the record and decide (flow lock not held).
  int DecideWithApplication(PacketInformation& info, const Json::Value& appFacts, bool onMain);
  int DecideNewRecord(PacketInformation& info, Json::Value& appFacts, FlowRecord& record, bool onMain);
  bool WantsLookupNow(const PacketInformation& info);
  FlowMap* MapFor(uint16_t ipVersion);
  std::shared_ptr<FlowRecord> FindFlowRecord(PacketInformation& info, bool onMain);
  std::shared_ptr<FlowRecord> AddPacketToPortList(const Json::Value& appFacts, const PacketInformation& info);
  std::shared_ptr<AppRecord> GetAppRecord(const Json::Value& appFacts);
  bool CheckAppHost(FlowRecord& record, PacketInformation& info);
  void MarkPriorityFlow(const PacketInformation& info);
  // Whether the application is blocked for a new flow (and reports it).
  bool ApplyBlockRules(Json::Value& appFacts, const PacketInformation& info, AppRecord& app);
  void ReportBlockedSocket(const Json::Value& appFacts, const PacketInformation& info, AppRecord& app,
                           int32_t detectionType);
  bool AppBlockedForClassifier(const AppRecord& app) const;
  int DecidePriority(PacketInformation& info, FlowRecord& record, bool blocked, bool classify);
  void OnAppResolved(int pid, const std::string& key, const std::string& friendlyName);
  void OnWatchedListHit(const std::string& title);
  void PruneAppRecords();
  void ClearFlowsLocked(bool alsoReported);
  void Post(uint32_t id, rtc::MessageData* data);

  platform::SocketOwners* const owners_;
  FirewallFilter firewall_;
  LocalProxyFilter local_proxy_;
  PriorityFlowClassifier priority_;
  AppLookup lookup_;

  std::atomic<bool> blockTorrents_{false};
  std::atomic<int> proxyMode_{0};
  bool tunnelIPv6_ = false;
  bool proxyIPv6_ = false;
  std::atomic<bool> requestDisableDoH_{true};
  std::atomic<bool> appLookupEnabled_{true};
  std::atomic<uint16_t> mtu_{kDefaultMtu};
  std::atomic<int64_t> lastTick_{0};

  std::weak_ptr<rtc::MessageHandler> packet_handler_;
  std::atomic<rtc::Thread*> main_thread_{nullptr};
  std::unique_ptr<rtc::Thread> thread_;

  std::recursive_mutex flow_lock_;
  FlowMap flows4_;
  FlowMap flows6_;
  std::unordered_map<std::string, std::shared_ptr<AppRecord>> apps_;
  std::vector<AppRule> block_rules_;
  std::vector<AppRule> allow_rules_;
  std::set<std::string> reported_;
  std::set<uint64_t> user_priority_;
  std::unordered_map<std::string, int64_t> watched_hits_;

  std::recursive_mutex queue_lock_;
  bool running_ = false;
  std::deque<PacketInformation> pending_;

  std::mutex subnet_lock_;
  rtc::IPAddress tun_v4_;
  rtc::IPAddress tun_v4_mask_;
  rtc::IPAddress tun_v6_;
  int tun_v6_prefix_ = 128;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_APPBLOCKER_H_

/*
 * Decides what happens to each packet of the tunnel interface: allow, prioritise, proxy, reject,
 * block or answer as DNS. Packets enter through CheckTunPacket; ShouldBlockPacket answers from an
 * existing flow record where it can and otherwise applies the firewall, proxy, application and
 * torrent rules. Flows that need no immediate process lookup are allowed and queued for the worker
 * thread, which files their record afterwards. Flow and application records are guarded by
 * flow_lock_, the queue by queue_lock_; where both are held, flow_lock_ is taken first. Settings
 * changes re-mark the records already filed.
 */
#include "packetfiltering/appblocker.h"

#include <netinet/in.h>

#include <cstring>

#include "base/packet.h"
#include "net/base/flowsummary.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/flownames.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron::packetfiltering {

namespace {

// Null selects the built-in instance in Get.
std::atomic<AppBlocker*> installed{nullptr};

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDnsTypeAaaa = 28;

bool IsTcpOrUdp(const PacketInformation& info) {
  return (info.protocol == IPPROTO_TCP || info.protocol == IPPROTO_UDP) && (info.ipVersion == 4 || info.ipVersion == 6);
}

// Changes the byte at |offset| of a TCP segment and keeps its checksum
// right: in the one's complement sum a byte counts as the high or low half
// of its 16-bit word, so taking the old half out and putting the new one in
// is enough.
void ReplaceByte(uint8_t* tcp, size_t offset, uint8_t value) {
  const uint16_t old_half = offset % 2 == 0 ? static_cast<uint16_t>(tcp[offset] << 8) : tcp[offset];
  const uint16_t new_half = offset % 2 == 0 ? static_cast<uint16_t>(value << 8) : value;
  // Example: checksum 0x1234, a byte at an even offset going from 0x05 to 0x04. 0xEDCB + 0xFAFF +
  // 0x0400 is 0x1ECCA, which folds to 0xECCB and inverts to 0x1334: the data fell by 0x0100, so
  // the checksum rose by as much.
  uint32_t sum = static_cast<uint16_t>(~((tcp[16] << 8) | tcp[17]));
  sum += static_cast<uint16_t>(~old_half);
  sum += new_half;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  tcp[16] = static_cast<uint8_t>(checksum >> 8);
  tcp[17] = static_cast<uint8_t>(checksum);
  tcp[offset] = value;
}

// Lowers the MSS option of a TCP SYN or SYN-ACK to what fits the tunnel.
// A smaller MSS is left alone: raising what a peer announced would make the
// other side send segments that peer cannot take.
void ClampMss(uint8_t* ip, size_t length, uint16_t mtu) {
  if (length < 20) return;
  const int version = ip[0] >> 4;
  size_t offset = 0;
  uint16_t limit = 0;
  if (version == 4) {
    const size_t header = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (header < 20 || ip[9] != IPPROTO_TCP) return;
    // A later fragment carries no TCP header, so the bytes here would be misread as one.
    if (((ip[6] & 0x1f) << 8 | ip[7]) != 0) return;  // not the first fragment
    offset = header;
    if (mtu <= 40) return;
    // 40 is an IPv4 and a TCP header of 20 bytes each, so an MTU of 1400 gives 1360. The check
    // before it keeps the subtraction from reaching zero or wrapping.
    limit = static_cast<uint16_t>(mtu - 40);
  } else if (version == 6) {
    if (length < 40) return;
    uint8_t next = ip[6];
    offset = 40;
    for (int hops = 0; next != IPPROTO_TCP; ++hops) {
      // Ends the walk after nine extension headers, and makes sure the eight bytes that such a
      // header has at least are inside the packet.
      if (hops > 8 || offset + 8 > length) return;
      if (next == 0 || next == 43 || next == 60) {
        const uint8_t following = ip[offset];
        // The length byte counts units of eight bytes beyond the first eight, so 1 means 16 bytes.
        // The next type is read beforehand because the offset moves here.
        offset += (static_cast<size_t>(ip[offset + 1]) + 1) * 8;
        next = following;
      } else if (next == 44) {
        // The upper 13 bits are the fragment offset. The first fragment has zero there and still
        // holds the TCP header, so the walk goes on.
        if (((ip[offset + 2] << 8 | ip[offset + 3]) & 0xfff8) != 0) return;
        next = ip[offset];
        offset += 8;
      } else {
        return;
      }
    }
    if (mtu <= 60) return;
    // The IPv6 header takes 40 bytes instead of 20: an MTU of 1400 gives 1340.
    limit = static_cast<uint16_t>(mtu - 60);
  } else {
    return;
  }
  // The extension headers may have moved the offset past the end, so the fixed part of the TCP
  // header is checked before it is read.
  if (offset + 20 > length) return;
  uint8_t* tcp = ip + offset;
  if (!(tcp[13] & 0x02)) return;
  const size_t header = static_cast<size_t>(tcp[12] >> 4) * 4;
  // 20 bytes means there are no options; a larger header must lie wholly inside the packet.
  if (header <= 20 || offset + header > length) return;
  for (size_t i = 20; i < header;) {
    const uint8_t kind = tcp[i];
    if (kind == 0) return;
    // Padding is a single byte without a length, unlike the options handled below.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= header) return;
    const uint8_t option_length = tcp[i + 1];
    // The length includes the kind and length bytes; a zero would keep the loop on the same option
    // forever.
    if (option_length < 2) return;
    if (kind == 2) {
      if (option_length != 4 || i + 4 > header) return;
      const uint16_t mss = static_cast<uint16_t>(tcp[i + 2] << 8 | tcp[i + 3]);
      if (mss > limit) {
        // Each call leaves a valid checksum behind, so the second one can build on the first.
        ReplaceByte(tcp, i + 2, static_cast<uint8_t>(limit >> 8));
        ReplaceByte(tcp, i + 3, static_cast<uint8_t>(limit));
      }
      return;
    }
    i += option_length;
  }
}

}  // namespace

AppBlocker& AppBlocker::Get() {
  // Allocated once and never deleted, so it stays usable by other threads while the process exits.
  static AppBlocker* built_in = new AppBlocker();
  AppBlocker* blocker = installed.load(std::memory_order_acquire);
  return blocker ? *blocker : *built_in;
}

void AppBlocker::SetForTesting(AppBlocker* blocker) { installed.store(blocker, std::memory_order_release); }

AppBlocker::AppBlocker(platform::SocketOwners* owners)
    : owners_(owners), lookup_(owners), thread_(rtc::Thread::Create()) {
  thread_->SetName("pkt-filt");
  thread_->Start();
  // The worker has nothing to do until Start or a queued packet posts to it.
  lookup_.SignalAppResolved.connect(this, &AppBlocker::OnAppResolved);
}

AppBlocker::~AppBlocker() {
  RTC_LOG(LS_INFO) << "Deleting AppBlocker";
  Stop();
  thread_->Stop();
  // Stop cleared the flows already, but a message still being handled at that moment may have
  // filed new ones. The worker has ended by now, so this pass is final.
  clearFlows(true);
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  // Pruning keeps applications marked as dynamically blocked; these go here.
  apps_.clear();
}

void AppBlocker::SetMainThread(rtc::Thread* thread) { main_thread_.store(thread); }

void AppBlocker::SetPacketHandler(std::weak_ptr<rtc::MessageHandler> handler) {
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  packet_handler_ = std::move(handler);
}

void AppBlocker::Start(bool blockTorrents, int proxyMode) {
  blockTorrents_.store(blockTorrents);
  proxyMode_.store(proxyMode);
  clearFlows(true);
  lastTick_.store(Now());
  std::lock_guard<std::recursive_mutex> lock(queue_lock_);
  // On a running blocker the call only changes the modes and drops the flows; a second timer
  // message would start a second chain of ticks.
  if (running_) return;
  running_ = true;
  RTC_LOG(LS_INFO) << "Starting app processor";
  // Queueing posts a message only when the queue was empty, so entries left over from before
  // depend on this one.
  thread_->Post(RTC_FROM_HERE, this, MSG_WORK);
  thread_->PostDelayed(RTC_FROM_HERE, 1000, this, MSG_TICK);
}

void AppBlocker::Stop() {
  RTC_LOG(LS_INFO) << "Stopping AppBlocker";
  thread_->Clear(this);
  {
    std::lock_guard<std::recursive_mutex> lock(queue_lock_);
    // A tick that is being handled while the messages are cleared can still post another; that one
    // finds running_ false and ends the chain.
    running_ = false;
  }
  clearFlows(true);
}

void AppBlocker::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_TICK) {
    // The packet path reads this stored time, in seconds, instead of asking the clock for each
    // packet.
    lastTick_.store(Now());
    std::lock_guard<std::recursive_mutex> lock(queue_lock_);
    if (running_) thread_->PostDelayed(RTC_FROM_HERE, 1000, this, MSG_TICK);
    return;
  }
  if (msg->message_id != MSG_WORK) return;
  for (;;) {
    PacketInformation info;
    {
      std::lock_guard<std::recursive_mutex> lock(queue_lock_);
      if (!running_ || pending_.empty()) break;
      // Entries are taken one at a time and the queue lock is released before the decision. The
      // decision takes the flow lock, whose holder may be waiting for the queue lock, so keeping
      // this one could deadlock.
      info = std::move(pending_.front());
      pending_.pop_front();
    }
    // The answer is dropped because the packet was already allowed; the call is made for the
    // record it files. The proxy mode has no effect off the main thread.
    ShouldBlockPacket(info, LocalProxyFilter::kProxyModeOff);
  }
  std::lock_guard<std::recursive_mutex> lock(queue_lock_);
  if (!running_) {
    RTC_LOG(LS_INFO) << "No longer enabled, stopping app processor";
    pending_.clear();
    thread_->Clear(this, MSG_WORK);
  }
}

bool AppBlocker::OnMainThread() const {
  rtc::Thread* current = rtc::Thread::Current();
  if (current == thread_.get()) return false;
  rtc::Thread* main = main_thread_.load();
  // Until SetMainThread is called, a thread other than the worker counts as the main thread.
  return main == nullptr || current == main;
}

int64_t AppBlocker::Now() const { return rtc::TimeMillis() / 1000; }

int AppBlocker::CheckTunPacket(Packet* packet, uint8_t direction, int proxyMode) {
  PacketInformation info(packet, direction, true);
  const int answer = ShouldBlockPacket(info, proxyMode);
  const uint16_t mtu = mtu_.load();
  // An MTU of 0 turns clamping off. Proxied and refused packets are left untouched.
  if ((answer == SOCKET_PRIORITY || answer == SOCKET_ALLOW) && mtu != 0 && info.protocol == IPPROTO_TCP &&
      info.tcpSyn)
    ClampMss(packet->GetPayload(), packet->GetPayloadLength(), mtu);
  return answer;
}

bool AppBlocker::IsTunSubnetPacket(const Packet* packet, uint8_t direction) {
  PacketInformation info(packet, 0, direction, false);
  return IsTunSubnet(info);
}

void AppBlocker::SetTunIPv4(const rtc::IPAddress& address, const rtc::IPAddress& mask) {
  std::lock_guard<std::mutex> lock(subnet_lock_);
  tun_v4_mask_ = mask;
  // Kept as the network's own address, whatever address of it was given.
  const uint32_t bits = mask.family() == AF_INET ? mask.v4AddressAsHostOrderInteger() : 0;
  // IsTunSubnet masks only the remote address, so this side must be masked already: under a 24-bit
  // mask a last octet of 5 is stored as 0.
  tun_v4_ = address.family() == AF_INET ? rtc::IPAddress(address.v4AddressAsHostOrderInteger() & bits) : address;
}

void AppBlocker::SetTunIPv6(const rtc::IPAddress& address, int prefixLength) {
  std::lock_guard<std::mutex> lock(subnet_lock_);
  tun_v6_ = address;
  tun_v6_prefix_ = prefixLength;
}

void AppBlocker::SetIPv6Availability(bool tunnelIPv6, bool proxyIPv6) {
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  tunnelIPv6_ = tunnelIPv6;
  proxyIPv6_ = proxyIPv6;
}

bool AppBlocker::IsTunSubnet(const PacketInformation& info) {
  std::lock_guard<std::mutex> lock(subnet_lock_);
  if (info.ipVersion == 6) {
    if (tun_v6_.family() != AF_INET6 || tun_v6_prefix_ > 128 || tun_v6_prefix_ < 0) return false;
    const in6_addr own = tun_v6_.ipv6_address();
    // A prefix of 60 compares 7 whole bytes and then the top 4 bits of the eighth with the mask
    // 0xf0.
    const int whole = tun_v6_prefix_ / 8;
    if (std::memcmp(own.s6_addr, info.remoteAddress.data(), static_cast<size_t>(whole)) != 0) return false;
    const int bits = tun_v6_prefix_ % 8;
    // Must come before the partial byte is read: for a prefix of 128, whole is 16, one past the
    // end of the address.
    if (bits == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (own.s6_addr[whole] & mask) == (info.remoteAddress[static_cast<size_t>(whole)] & mask);
  }
  if (info.ipVersion == 4) {
    if (tun_v4_.family() != AF_INET) return false;
    const uint32_t mask = tun_v4_mask_.family() == AF_INET ? tun_v4_mask_.v4AddressAsHostOrderInteger() : 0;
    // A zero mask covers every IPv4 remote address.
    if (mask == 0) return true;
    uint32_t remote = 0;
    std::memcpy(&remote, info.remoteAddress.data(), 4);
    return (ntohl(remote) & mask) == tun_v4_.v4AddressAsHostOrderInteger();
  }
  return false;
}

int AppBlocker::DecideDns(PacketInformation& info, int proxyMode, bool onMain) {
  if (info.direction == PacketInformation::kIncoming) {
    // The names learned here are what CheckAppHost later finds for flows that carry no host name
    // of their own.
    DnsCache::Instance().ParseDnsResponse(info.payload, info.payloadLength);
    return SOCKET_PRIORITY;
  }
  std::vector<DnsCache::Question> questions;
  DnsCache::Instance().CollectDnsQuestions(info.payload, info.payloadLength, &questions);
  bool asks_aaaa = false;
  for (const auto& question : questions) asks_aaaa |= question.first == kDnsTypeAaaa;
  for (const auto& question : questions) {
    // One refused name refuses the entire query, whatever else it asks. This is settled before the
    // choice of path, so it holds for proxied queries too.
    if (requestDisableDoH_.load() && question.second == kDohCanaryDomain) return SOCKET_DNS_NXDOMAIN;
    if (firewall_.ShouldBlockHost(question.second)) return SOCKET_DNS_NXDOMAIN;
  }
  bool proxied = proxyMode == LocalProxyFilter::kProxyModeAll;
  if (!proxied && proxyMode == LocalProxyFilter::kProxyModeFiltered) {
    for (const auto& question : questions) {
      if (local_proxy_.IsProxiedHost(question.second)) {
        proxied = true;
        break;
      }
    }
  }
  bool ipv6_usable;
  {
    std::lock_guard<std::recursive_mutex> lock(flow_lock_);
    ipv6_usable = proxied ? proxyIPv6_ : tunnelIPv6_;
  }
  const int carried = proxied ? SOCKET_PROXY : SOCKET_PRIORITY;
  if (ipv6_usable) return carried;
  // The chosen path has no IPv6. A query that itself travels over IPv6 cannot be carried; over
  // IPv4, one that asks for an AAAA record gets an empty answer and others pass. With proxied true
  // and proxyIPv6_ false, an A query still yields SOCKET_PROXY.
  if (info.ipVersion == 6) return SOCKET_REJECT;
  return asks_aaaa ? SOCKET_DNS_EMPTY : carried;
}

// Runs on the main thread for live packets and on the worker for queued copies. DNS, firewall and
// proxy choices for a new flow are made on the main thread only; the worker goes on to the process
// lookup.
int AppBlocker::ShouldBlockPacket(PacketInformation& info, int proxyMode) {
  if (info.isFragment) return SOCKET_UNDECIDED;
  const bool onMain = OnMainThread();
  if (onMain && info.remotePortHost() == kDnsPort && info.payload && info.payloadLength > 0)
    return DecideDns(info, proxyMode, onMain);
  // Traffic to the tunnel's own subnet gets no flow record and meets no rules. A packet with a
  // DSCP mark falls through, so that the ordinary decision can see it.
  if (IsTunSubnet(info) && info.dscp == 0) {
    const uint16_t port = info.remotePortHost();
    return info.protocol == IPPROTO_UDP && (port == kDnsPort || port == 5201) ? SOCKET_PRIORITY : SOCKET_ALLOW;
  }

  Json::Value appFacts;
  {
    std::unique_lock<std::recursive_mutex> lock(flow_lock_);
    // An answer from the record ends the work here; zero means that the flow has to be judged as a
    // new one.
    const int existing = CheckExistingPortBehavior(info, onMain);
    if (existing != 0) return existing;
    if (onMain) {
      if (firewall_.ShouldBlockFlow(info)) {
        // The record keeps the verdict, so later packets of the flow are rejected by
        // CheckExistingPortBehavior without running the rules again.
        if (auto record = AddPacketToPortList(Json::Value(Json::objectValue), info)) {
          record->firewallBlocked = true;
          return SOCKET_REJECT;
        }
      }
      bool to_proxy = local_proxy_.ShouldProxy(info, proxyMode);
      const uint16_t port = info.remotePortHost();
      // In captive mode these ports go to the proxy unless an unproxied flow to the same address
      // is on file, so a remote address already reached directly is not split over two paths.
      if (!to_proxy && proxyMode == LocalProxyFilter::kProxyModeCaptive && (port == 53 || port == 80 || port == 443)) {
        to_proxy = true;
        if (FlowMap* map = MapFor(info.ipVersion)) {
          for (const auto& [key, record] : *map) {
            if (!record->proxied && key.remoteAddress == info.remoteAddress) {
              to_proxy = false;
              break;
            }
          }
        }
      }
      if (to_proxy) {
        auto record = AddPacketToPortList(Json::Value(Json::objectValue), info);
        // There is no record for a FIN or RST, so the end of a flow unknown here is rejected
        // rather than handed to the proxy.
        if (!record) return SOCKET_REJECT;
        record->proxied = true;
        return info.ipVersion == 6 && !proxyIPv6_ ? SOCKET_REJECT : SOCKET_PROXY;
      }
      if (info.ipVersion == 6 && !tunnelIPv6_) return SOCKET_REJECT;
      if (!WantsLookupNow(info)) {
        std::lock_guard<std::recursive_mutex> queue(queue_lock_);
        const bool was_empty = pending_.empty();
        // With a full queue the packet is still allowed. Its flow has no record yet, so a later
        // packet can be queued in its place.
        if (pending_.size() < kMaxPending) {
          pending_.push_back(info);
          // The payload pointer refers to the live packet's memory, which the queued copy must not
          // rely on once this call has returned.
          pending_.back().payload = nullptr;
          // One message drains the whole queue, so only the first entry needs to post.
          if (was_empty) thread_->Post(RTC_FROM_HERE, this, MSG_WORK);
        }
        return SOCKET_ALLOW;
      }
    }
  }
  // The process lookup runs without the flow lock: its cache lock comes
  // first when both are held.
  if (appLookupEnabled_.load() && IsTcpOrUdp(info))
    appFacts = lookup_.Lookup(info);
  else
    appFacts = Json::Value(Json::objectValue);
  return DecideWithApplication(info, appFacts, onMain);
}

// Waiting for the process lookup pays only when a block rule could turn its result into a refusal.
// The caller holds the flow lock, which guards block_rules_.
bool AppBlocker::WantsLookupNow(const PacketInformation& info) {
  return appLookupEnabled_.load() && blockTorrents_.load() && IsTcpOrUdp(info) && !block_rules_.empty();
}

int AppBlocker::DecideWithApplication(PacketInformation& info, const Json::Value& lookedUp, bool onMain) {
  Json::Value appFacts = lookedUp.isObject() ? lookedUp : Json::Value(Json::objectValue);
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  // The flow lock was free during the process lookup, so another thread may have filed the flow
  // meanwhile. Without this second look its record would be replaced and its counts and marks
  // lost.
  const int existing = CheckExistingPortBehavior(info, onMain);
  if (existing != 0) return existing;
  auto record = AddPacketToPortList(appFacts, info);
  if (!record) return SOCKET_UNDECIDED;
  return DecideNewRecord(info, appFacts, *record, onMain);
}

// Judges the first packet of a freshly filed flow, with the flow lock held. Priority is weighed
// before the torrent block, so a flow that is both gets SOCKET_PRIORITY.
int AppBlocker::DecideNewRecord(PacketInformation& info, Json::Value& appFacts, FlowRecord& record, bool onMain) {
  ++record.packets[info.direction ? 1 : 0];
  const bool host_checked = CheckAppHost(record, info);
  if (host_checked) {
    // Called for its side effect: a host name that has just become known moves the record to a key
    // containing it.
    FindFlowRecord(info, onMain);
    local_proxy_.CheckWatchedDomain(info, [this](const std::string& title) { OnWatchedListHit(title); });
    if (firewall_.ShouldBlockFlow(info)) {
      record.firewallBlocked = true;
      return SOCKET_REJECT;
    }
  }
  const bool blocked = ApplyBlockRules(appFacts, info, *record.app);
  if (record.priority && record.userPriority) return SOCKET_PRIORITY;
  // Without a settled host name the classifier waits for a later packet, unless the record is
  // already marked.
  if (host_checked || record.priority) {
    const int answer = DecidePriority(info, record, blocked, true);
    if (answer != 0) return answer;
  }
  // The marks on the application are kept even with blocking off; only the refusal depends on the
  // setting.
  if (blocked && blockTorrents_.load()) return SOCKET_BLOCK;
  if (tunnelIPv6_) return SOCKET_ALLOW;
  return info.ipVersion == 6 ? SOCKET_REJECT : SOCKET_ALLOW;
}

// Asks the classifier; for a priority flow notes a user's rule and marks
// the record. 0 when the flow is not a priority flow.
int AppBlocker::DecidePriority(PacketInformation& info, FlowRecord& record, bool blocked, bool classify) {
  bool user = false;
  const bool is_priority = priority_.IsPriority(info, blocked, &user) || record.priority;
  if (!is_priority) return 0;
  if (user && !record.userPriority) {
    // Set once per record; the flow id is stored too, so that IsUserPriorityFlow can answer
    // without the packet or its record.
    record.userPriority = true;
    user_priority_.insert(info.flowId);
  }
  if (!record.priority) MarkPriorityFlow(info);
  return SOCKET_PRIORITY;
}

// Answers a packet from its flow's record, or returns 0 when there is none to go by. Settled
// verdicts return first; after that the packet is counted and may still change the record through
// a newly found host name, a firewall match or a torrent payload.
int AppBlocker::CheckExistingPortBehavior(PacketInformation& info, bool onMain) {
  auto record = FindFlowRecord(info, onMain);
  if (!record) return 0;
  const int64_t tick = lastTick_.load();
  // Before the first tick is stored, the clock is read directly.
  const int64_t now = tick != 0 ? tick : Now();
  // A record idle for longer than the limit no longer speaks for the flow, and the caller judges
  // it anew. The comparison is in seconds.
  if (record->lastSeen + kIdleSeconds < now) return 0;
  record->lastSeen = now;
  // Tested before the proxied mark, because a settings change rejects a TCP flow through this flag
  // to make it reopen.
  if (record->firewallBlocked) return SOCKET_REJECT;
  if (record->proxied) return info.ipVersion == 6 && !proxyIPv6_ ? SOCKET_REJECT : SOCKET_PROXY;

  ++record->packets[info.direction ? 1 : 0];
  if (CheckAppHost(*record, info)) FindFlowRecord(info, onMain);
  auto on_hit = [this](const std::string& title) { OnWatchedListHit(title); };
  local_proxy_.CheckWatchedDomain(info, on_hit);
  if (firewall_.ShouldBlockFlow(info)) {
    record->firewallBlocked = true;
    return SOCKET_REJECT;
  }
  AppRecord& app = *record->app;
  if (!app.name.empty()) local_proxy_.CheckWatchedApplication(app.name, on_hit);

  // The payload is examined only while neither a rule nor an earlier detection has settled the
  // application. The mark sits on the shared application record, so it counts for its other flows
  // as well.
  if (app.staticAction == kAppNone && !app.dynamicBlocked && TorrentDetector::MatchesPayload(info)) {
    app.dynamicBlocked = true;
    app.isHighLikelihood = true;
    if (blockTorrents_.load()) {
      Json::Value facts(Json::objectValue);
      facts["name"] = app.name;
      facts["friendlyName"] = app.friendlyName;
      ReportBlockedSocket(facts, info, app, 32);
    }
  }

  if (record->priority && record->userPriority) return SOCKET_PRIORITY;
  if (DecidePriority(info, *record, AppBlockedForClassifier(app), true) != 0) return SOCKET_PRIORITY;
  if (!blockTorrents_.load()) return SOCKET_ALLOW;
  // A rule outranks detection: an application with an allow rule passes even when it was marked as
  // dynamically blocked.
  switch (app.staticAction) {
    case kAppBlock:
    case kAppSilentBlock:
      return SOCKET_BLOCK;
    case kAppAllow:
      return SOCKET_ALLOW;
    default:
      return app.dynamicBlocked ? SOCKET_BLOCK : SOCKET_ALLOW;
  }
}

AppBlocker::FlowMap* AppBlocker::MapFor(uint16_t ipVersion) {
  if (ipVersion == 4) return &flows4_;
  if (ipVersion == 6) return &flows6_;
  return nullptr;
}

std::shared_ptr<FlowRecord> AppBlocker::FindFlowRecord(PacketInformation& info, bool onMain) {
  // A SYN on the main thread opens a new connection, so an old record on the same ports must not
  // answer for it. The worker sees queued copies later and may look.
  if (info.protocol == IPPROTO_TCP && info.tcpSyn && onMain) return nullptr;
  FlowMap* map = MapFor(info.ipVersion);
  if (!map) return nullptr;
  FlowKey key = info.toFlowKey();
  auto it = map->find(key);
  if (it == map->end() && info.protocol == IPPROTO_UDP) {
    // MarkPriorityFlow files records with exact set, so UDP needs this second attempt.
    key.exact = true;
    it = map->find(key);
  }
  if (it == map->end()) return nullptr;
  std::shared_ptr<FlowRecord> record = it->second;
  if (it->first.hostName.empty() && !info.hostName.empty()) {
    // The host name is part of the key, so the record moves instead of being edited in place. The
    // copy taken above keeps it alive between erase and insert.
    map->erase(it);
    map->emplace(info.toFlowKey(), record);
  }
  return record;
}

// Files a new record for the packet's flow, replacing an earlier one under the same key. Returns
// null for a FIN or RST, which would only leave a record for a flow that is ending, and for an
// unknown IP version. Flow lock held.
std::shared_ptr<FlowRecord> AppBlocker::AddPacketToPortList(const Json::Value& appFacts,
                                                            const PacketInformation& info) {
  if (info.tcpFin || info.tcpRst) return nullptr;
  auto record = std::make_shared<FlowRecord>();
  record->lastSeen = Now();
  record->app = GetAppRecord(appFacts);
  record->hostName = info.hostName;
  record->hostKnown = !info.hostName.empty();
  FlowMap* map = MapFor(info.ipVersion);
  if (!map) return nullptr;
  FlowKey key = info.toFlowKey();
  bool known = map->count(key) > 0;
  if (!known && info.protocol == IPPROTO_UDP) {
    FlowKey exact = key;
    exact.exact = true;
    known = map->count(exact) > 0;
  }
  // Inserting alone would keep an old record with this key.
  map->erase(key);
  map->emplace(key, record);
  // The names are sent once, when the flow is first filed with a known application; replacing a
  // record does not repeat them.
  if (!known && info.flowId != 0 && appFacts.isObject() && appFacts.isMember("name")) {
    auto* data = new FlowNamesMessageData();
    data->flowId = info.flowId;
    rtc::GetStringFromJsonObject(appFacts, "name", &data->parsedName);
    rtc::GetStringFromJsonObject(appFacts, "friendlyName", &data->name);
    Post(FlowNamesMessageData::kAppNames, data);
  }
  return record;
}

// Takes over the data: it goes out with the message, or is deleted here when the handler is gone
// or no main thread is set.
void AppBlocker::Post(uint32_t id, rtc::MessageData* data) {
  std::shared_ptr<rtc::MessageHandler> handler = packet_handler_.lock();
  rtc::Thread* main = main_thread_.load();
  if (!handler || !main) {
    delete data;
    return;
  }
  main->Post(rtc::Location(id == FlowNamesMessageData::kAppNames ? "addPacketToPortList" : "checkAppHost", __FILE__,
                           __LINE__),
             handler.get(), id, data);
}

// Flows of one application share a record, so a mark set through one applies to the others.
// Without a key the flow gets a record of its own, which is not entered in apps_ and affects no
// other flow.
std::shared_ptr<AppRecord> AppBlocker::GetAppRecord(const Json::Value& appFacts) {
  const std::string key = AppLookup::GetAppKey(appFacts, false);
  if (!key.empty()) {
    auto it = apps_.find(key);
    if (it != apps_.end()) return it->second;
  }
  auto record = std::make_shared<AppRecord>();
  if (!key.empty()) {
    record->name = key;
    record->friendlyName = key;
    apps_[key] = record;
  }
  return record;
}

// Returns true once the question of the host name is settled, which can also mean that no name was
// found. The caller has already counted the packet.
bool AppBlocker::CheckAppHost(FlowRecord& record, PacketInformation& info) {
  if (record.hostKnown) return true;
  if (!info.hostName.empty()) {
    record.hostKnown = true;
    record.hostName = info.hostName;
  } else if (info.isHostCandidate() && record.packets[0] + record.packets[1] < 4) {
    // The name may still appear in one of the first packets: with counts of 1 to 3 the answer is
    // postponed, and at 4 the DNS cache is asked instead.
    return false;
  } else {
    record.hostKnown = true;
    const rtc::IPAddress remote = info.remoteIp();
    const std::string name =
        info.ipVersion == 6 ? DnsCache::Instance().LookupV6(remote) : DnsCache::Instance().LookupV4(remote);
    if (!name.empty()) {
      info.hostName = name;
      record.hostName = name;
    }
  }
  if (info.flowId != 0) {
    auto* data = new FlowNamesMessageData();
    data->flowId = info.flowId;
    data->name = info.hostName;
    Post(FlowNamesMessageData::kHostName, data);
  }
  return true;
}

void AppBlocker::MarkPriorityFlow(const PacketInformation& info) {
  FlowMap* map = MapFor(info.ipVersion);
  if (!map) return;
  FlowKey key = info.toFlowKey();
  auto it = map->find(key);
  if (it == map->end() && info.protocol == IPPROTO_UDP) {
    key.exact = true;
    it = map->find(key);
  }
  if (it == map->end()) return;
  // This copy keeps the record alive while it moves from its old key to the exact one.
  std::shared_ptr<FlowRecord> record = it->second;
  record->priority = true;
  map->erase(it);
  FlowKey exact = info.toFlowKey();
  exact.exact = true;
  map->emplace(exact, record);
}

bool AppBlocker::AppBlockedForClassifier(const AppRecord& app) const {
  if (app.staticAction == kAppBlock || app.staticAction == kAppSilentBlock) return true;
  if (app.staticAction == kAppNone) return app.dynamicBlocked;
  return false;
}

// Returns whether the application counts as blocked, whatever the blocking setting. A block rule
// is tried first, then an earlier detection, then the torrent classifier. The result stays on the
// application record, so its later flows take a shorter path.
bool AppBlocker::ApplyBlockRules(Json::Value& appFacts, const PacketInformation& info, AppRecord& app) {
  if (app.staticAction == kAppNone) {
    for (const AppRule& rule : block_rules_) {
      if (!AppRuleMatches(rule.match, appFacts)) continue;
      app.staticAction = rule.action;
      app.staticName = rule.name;
      appFacts["matchname"] = rule.name;
      // The first matching rule wins.
      break;
    }
  }
  const bool report = blockTorrents_.load();
  if (app.staticAction == kAppBlock || app.staticAction == kAppSilentBlock) {
    if (report) ReportBlockedSocket(appFacts, info, app, 16);
    return true;
  }
  if (app.staticAction == kAppAllow) return false;
  if (app.dynamicBlocked) {
    if (report) ReportBlockedSocket(appFacts, info, app, 128 | app.detectionType);
    return true;
  }
  const TorrentDetector::Classification torrent = TorrentDetector::Classify(info);
  if (!torrent.torrent) return false;
  // Allow rules are consulted only when the traffic looks like a torrent; a match then exempts the
  // application permanently instead of marking it.
  for (const AppRule& rule : allow_rules_) {
    if (!AppRuleMatches(rule.match, appFacts)) continue;
    app.staticAction = kAppAllow;
    app.staticName = rule.name;
    appFacts["matchname"] = rule.name;
    return false;
  }
  app.dynamicBlocked = true;
  if (torrent.highLikelihood) app.isHighLikelihood = true;
  if (report) ReportBlockedSocket(appFacts, info, app, torrent.detectionType);
  return true;
}

void AppBlocker::ReportBlockedSocket(const Json::Value& appFacts, const PacketInformation& info, AppRecord& app,
                                     int32_t detectionType) {
  if (!blockTorrents_.load() || app.staticAction == kAppSilentBlock) return;
  // Updated ahead of the check for earlier reports, so the record follows the latest detection
  // even when no new report goes out.
  if (detectionType != 0 && detectionType != app.detectionType) app.detectionType = detectionType;
  const bool forceDisconnect = app.staticAction == kAppBlock ? true : app.isHighLikelihood;
  const bool wasDynamic = app.dynamicBlocked;
  const std::string key = AppLookup::GetAppKey(appFacts, false);
  // An application is reported once, until clearFlows(true) empties the set.
  if (reported_.count(key)) return;
  Json::Value report = appFacts.isObject() ? appFacts : Json::Value(Json::objectValue);
  if (info.ipVersion == 4 || info.ipVersion == 6) report["ipv"] = info.ipVersion;
  if (info.protocol == IPPROTO_UDP)
    report["protocol"] = "udp";
  else if (info.protocol == IPPROTO_TCP)
    report["protocol"] = "tcp";
  else
    report["protocol"] = info.protocol;
  report["localPort"] = info.localPortHost();
  report["remotePort"] = info.remotePortHost();
  report["detectionType"] = detectionType;
  report["nameFromTracker"] = app.name;
  report["friendlyName"] = app.friendlyName;
  report["dynamicBlocked"] = app.dynamicBlocked;
  report["isHighLikelihood"] = app.isHighLikelihood;
  report["staticAction"] = AppActionName(app.staticAction);
  if (app.staticAction != kAppNone) report["staticName"] = app.staticName;
  RTC_LOG(LS_INFO) << "Blocked Socket | " << rtc::JsonToCompactString(report);
  reported_.insert(key);
  // The callers hold the flow lock. A handler on this thread may call back in because the lock is
  // recursive, but it must not wait for another thread that needs it.
  SignalAppBlocked(report, wasDynamic, forceDisconnect);
}

void AppBlocker::OnAppResolved(int pid, const std::string& key, const std::string& friendlyName) {
  if (key.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  // Until its name is resolved an application is filed under its process id. Flows share the
  // record itself, so they see the new name without being touched.
  auto it = apps_.find("~|" + std::to_string(pid));
  if (it == apps_.end()) return;
  std::shared_ptr<AppRecord> record = it->second;
  record->name = key;
  record->friendlyName = friendlyName;
  apps_.erase(it);
  // If the key is already taken, the entry there stays and this record lives on only through its
  // flows.
  apps_.emplace(key, record);
}

void AppBlocker::OnWatchedListHit(const std::string& title) {
  {
    std::lock_guard<std::recursive_mutex> lock(flow_lock_);
    const int64_t now = Now();
    auto it = watched_hits_.find(title);
    // At most one signal per title in ten seconds: after a hit at 100, those up to 109 are dropped
    // and one at 110 passes.
    if (it != watched_hits_.end() && now - it->second <= 9) return;
    watched_hits_[title] = now;
  }
  SignalWatchedListHit(title);
}

void AppBlocker::SetAppList(const Json::Value& list) {
  std::vector<AppRule> block, allow;
  ParseAppList(list, &block, &allow);
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  // The lists themselves are compared: a changed list of the same length is
  // a change too.
  if (block == block_rules_ && allow == allow_rules_) return;
  block_rules_ = std::move(block);
  allow_rules_ = std::move(allow);
  for (auto& [key, app] : apps_) {
    // No break here, so the last match stands: an application that matches both lists ends with
    // the allow rule's action.
    for (const std::vector<AppRule>* rules : {&block_rules_, &allow_rules_}) {
      for (const AppRule& rule : *rules) {
        if (key.find(rule.match) == std::string::npos) continue;
        app->staticAction = rule.action;
        app->staticName = rule.name;
      }
    }
  }
}

void AppBlocker::RemoveFlows(const std::vector<FlowSummary>& flows) {
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  for (const FlowSummary& flow : flows) {
    if (FlowMap* map = MapFor(flow.flowKey.ipVersion)) {
      FlowKey key = flow.flowKey;
      key.exact = false;
      auto it = map->find(key);
      if (it == map->end() && key.protocol == IPPROTO_UDP) {
        key.exact = true;
        it = map->find(key);
      }
      if (it != map->end()) map->erase(it);
    }
    user_priority_.erase(flow.flowId);
  }
  // Comes last, because the flows just erased were holding references to their applications.
  PruneAppRecords();
}

void AppBlocker::clearFlows(bool alsoReported) {
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  if (alsoReported) reported_.clear();
  flows4_.clear();
  flows6_.clear();
  PruneAppRecords();
}

// A use count of 1 means that only apps_ still holds the record. Detected applications are kept,
// so the verdict outlives their flows. Flow lock held.
void AppBlocker::PruneAppRecords() {
  for (auto it = apps_.begin(); it != apps_.end();) {
    if (!it->second->dynamicBlocked && it->second.use_count() == 1)
      it = apps_.erase(it);
    else
      ++it;
  }
}

void AppBlocker::SetLocalProxySettings(const Json::Value& group, const Json::Value& rules) {
  local_proxy_.SetSettings(group, rules);
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  const int mode = proxyMode_.load();
  for (FlowMap* map : {&flows4_, &flows6_}) {
    for (auto& [key, record] : *map) {
      // The packet is rebuilt from the key, so the rules see what the key holds and no payload.
      PacketInformation info = PacketInformation::fromFlowKey(key);
      const bool tcp = key.protocol == IPPROTO_TCP;
      if (local_proxy_.ShouldProxy(info, mode)) {
        if (record->proxied || record->firewallBlocked) continue;
        // A TCP connection cannot move: it is rejected so that the
        // application opens a new one, which the proxy then takes.
        if (tcp) {
          record->firewallBlocked = true;
          record->proxied = false;
        } else {
          record->proxied = true;
        }
      } else if (record->proxied && !record->firewallBlocked) {
        record->proxied = false;
        // The same holds in the other direction: a proxied TCP connection is rejected so that it
        // reopens on the direct path, while other protocols just switch.
        if (tcp) record->firewallBlocked = true;
      }
    }
  }
}

void AppBlocker::SetFirewallSettings(const Json::Value& group, const Json::Value& rules) {
  firewall_.SetSettings(group, rules);
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  for (FlowMap* map : {&flows4_, &flows6_}) {
    for (auto& [key, record] : *map) {
      PacketInformation info = PacketInformation::fromFlowKey(key);
      if (firewall_.ShouldBlockFlow(info)) {
        if (!record->firewallBlocked) {
          record->firewallBlocked = true;
          record->proxied = false;
        }
      } else if (record->firewallBlocked && key.protocol != IPPROTO_TCP) {
        // TCP flows stay rejected even when the rules now allow them. The flag may come from a
        // proxy change, and a new connection is judged afresh from its SYN.
        record->firewallBlocked = false;
      }
    }
  }
}

void AppBlocker::SetStreamingSettings(const Json::Value& group, const Json::Value& rules) {
  priority_.SetPriorityRules(rules);
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  user_priority_.clear();
  for (FlowMap* map : {&flows4_, &flows6_}) {
    for (auto& [key, record] : *map) {
      if (record->firewallBlocked) continue;
      PacketInformation info = PacketInformation::fromFlowKey(key);
      bool user = false;
      const bool priority = priority_.IsPriority(info, AppBlockedForClassifier(*record->app), &user);
      // Only the flags change; moving records to exact keys, as MarkPriorityFlow does, would alter
      // the map while it is being walked.
      record->priority = priority;
      record->userPriority = priority && user;
    }
  }
}

void AppBlocker::SetDscpPriorities(const std::map<uint8_t, int>& priorities) {
  std::map<uint8_t, bool> map;
  // Any nonzero level counts as priority; the grading itself is not passed on.
  for (const auto& [dscp, priority] : priorities) map[dscp] = priority != 0;
  priority_.SetDscpPriorities(map);
}

void AppBlocker::AddPriorityFlow(uint64_t flowId) { priority_.AddFlow(flowId); }

bool AppBlocker::IsPriorityFlow(uint64_t flowId) { return priority_.ContainsFlow(flowId); }

void AppBlocker::RemovePriorityFlow(uint64_t flowId) { priority_.RemoveFlow(flowId); }

bool AppBlocker::IsUserPriorityFlow(uint64_t flowId) {
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  return user_priority_.count(flowId) > 0;
}

size_t AppBlocker::PendingForTesting() {
  std::lock_guard<std::recursive_mutex> lock(queue_lock_);
  return pending_.size();
}

std::shared_ptr<FlowRecord> AppBlocker::FindRecordForTesting(const PacketInformation& info) {
  std::lock_guard<std::recursive_mutex> lock(flow_lock_);
  // A copy is needed because the lookup takes a packet it may change. Passing false for the main
  // thread lets SYN packets find their record too.
  PacketInformation copy = info;
  return FindFlowRecord(copy, false);
}

}  // namespace kelvaron::packetfiltering

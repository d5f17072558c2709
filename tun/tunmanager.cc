/*
 * Carries packets between the host's virtual adapter and the tunnel, and keeps the adapter's
 * addresses, DNS choice and counters. The reader thread hands packets to BufferReadPacket, which
 * queues them; ReadPackets takes batches out and lets the app blocker or the proxy deal with some
 * of them locally; what goes back to the adapter is queued on the writer. When the queue or the
 * packet pools run short, reads are marked blocked until a dequeue or a timed recheck on the main
 * thread wakes the reader. state_ is 0 when closed, 1 while attaching and 2 when attached.
 * Initialize must come before an attach, because it makes the reader and writer threads.
 */
#include "tun/tunmanager.h"

#include <cstdlib>

#include "base/ipchecksum.h"
#include "base/packetpoolmanager.h"
#include "base/statskeynames.h"
#include "base/syscommandexec.h"
#include "firewall/dnsleakfilter.h"
#include "firewall/ipleakfilter.h"
#include "firewall/ipv6block.h"
#include "packetfiltering/appblocker.h"
#include "proxyproto/proxycontroller.h"
#include "route/routemanager.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "tun/tunadapter.h"

namespace kelvaron {

namespace {

using packetfiltering::AppBlocker;

// The tunnel header's read stamp is the wall clock's low 16 bits.
uint16_t NowMillis16() { return static_cast<uint16_t>(rtc::TimeUTCMillis()); }
// Queue times are intervals: the monotonic clock keeps them from jumping
// with the wall clock.
uint32_t NowMillis32() { return static_cast<uint32_t>(rtc::TimeMillis()); }

// The adapter's own IPv6 address whose DNS answer is empty (see GetDnsServerV6).
constexpr const char* kIpv6AdapterAddress = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";
constexpr const char* kIpv6DnsServer = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0001";
// Public resolvers for GetConfiguredDnsServer without a configured one.
constexpr const char* kPublicDnsV4 = "1.1.1.1";
constexpr const char* kPublicDnsV6 = "2606:4700:4700::1111";

// Ones, then zeros: the only masks a prefix length can express.
bool IsContiguousMask(const rtc::IPAddress& mask) {
  // Inverting a valid mask leaves only low ones, and adding 1 to those shares no bit with them.
  // 0xFFFFFF00 inverts to 0xFF, and 0xFF & 0x100 is 0. 0xFF00FF00 inverts to 0x00FF00FF, and the
  // sum 0x00FF0100 still shares 0x00FF0000, so it is refused. An all-zero mask passes, since
  // 0xFFFFFFFF + 1 wraps to 0.
  const uint32_t inverted = ~mask.v4AddressAsHostOrderInteger();
  return (inverted & (inverted + 1)) == 0;
}

// Packets for which this is true skip the app blocker's check in both places that ask it about
// adapter traffic: ReadPackets leaves them in the batch as they are, and the transport-down filter
// does not count them as blocked.
bool CarriesTunnelNumbers(Packet* packet) {
  return packet->GetFlow() != 0 || packet->GetSeqNum() != 0 || packet->IsCompressedOrAggregated();
}

}  // namespace

std::string GetConfiguredDnsServer(const Json::Value& value, int family, bool noDefault) {
  auto matching = [family](const Json::Value& item, std::string* out) {
    rtc::IPAddress ip;
    // Entries that are not strings, do not parse or belong to the other family are passed over
    // rather than ending the search, so one bad list entry does not hide a good one after it.
    if (!item.isString() || !rtc::IPFromString(item.asString(), &ip) || ip.family() != family) return false;
    *out = ip.ToString();
    return true;
  };
  std::string server;
  if (value.isString()) {
    if (matching(value, &server)) return server;
  } else if (value.isArray()) {
    // The first match in list order wins; later servers of the same family are ignored.
    for (const auto& item : value)
      if (matching(item, &server)) return server;
  }
  if (noDefault) return {};
  return family == AF_INET6 ? kPublicDnsV6 : kPublicDnsV4;
}

TunManager::TunManager() : TunManager(Platform()) {}

// The defaults must be filled in before the filters are made at the end, because those are handed
// ipHelper and nftSessions. A caller's ipHelper and resolver are held as plain pointers and must
// outlive the manager: the destructor can still use both through Close.
TunManager::TunManager(Platform platform) : platform_(std::move(platform)) {
  if (!platform_.ipHelper) platform_.ipHelper = &platform::IpHelper::Default();
  if (!platform_.resolver) {
    // The resolver's tools run on "sys-cmd" in the order queued: the main
    // thread configures the adapter without waiting for them.
    own_resolver_ = platform::Resolver::Create("/etc/resolv.conf", [](const std::vector<std::string>& argv) {
      SysCommandExec::RunCommand(argv);
      return true;
    });
    // platform_.resolver is only a borrowed view here; own_resolver_ holds the object, so the
    // other methods need not know whose resolver it is.
    platform_.resolver = own_resolver_.get();
  }
  if (!platform_.nftSessions) platform_.nftSessions = [] { return platform::NftSession::Create(); };
  if (!platform_.openDevice) {
    // The layer-3 adapter takes the kernel's TCP bursts whole: one read for
    // up to 64 KiB instead of one per segment.
    platform_.openDevice = [](platform::TunKind kind, const std::string& name, int* error) {
      return kind == platform::TunKind::kTun ? platform::OpenTunDeviceWithOffloads(name, error)
                                             : platform::OpenTunDevice(kind, name, error);
    };
  }
  // What an abnormally ended run left in the resolver and the routing tables
  // goes first; the DNS filter and the IPv6 block sweep their own tables as
  // they are made. A kill switch left by a crash stays until Initialize
  // replaces or removes it.
  platform_.resolver->RemoveLeftovers();
  RouteManager::RemoveLeftoverRoutes();
  dns_leak_filter_ = std::make_unique<DnsLeakFilter>(platform_.ipHelper, platform_.nftSessions);
  ip_leak_filter_ = std::make_unique<IPLeakFilter>(platform_.ipHelper, platform_.nftSessions);
  ipv6_block_ = std::make_unique<Ipv6Block>(platform_.nftSessions);
}

TunManager::~TunManager() {
  // Signals of other threads (reader, pools, proxy) must not reach a
  // half-destroyed manager.
  disconnect_all();
  // Anything but 0 counts, so an attach that got only as far as state 1 is closed too.
  if (state_ != 0) Close();
  // Does nothing if Close has already removed the writer. It has to run while writer_thread_ still
  // exists, because the writer's Stop is executed on that thread.
  StopTunWriter();
  if (reader_thread_) reader_thread_->Stop();
  reader_thread_.reset();
  {
    rtc::CritScope lock(&writer_lock_);
    if (writer_thread_) writer_thread_->Stop();
    writer_thread_.reset();
  }
  // The devices go last: the reader and the writer work on plain pointers to them, so both threads
  // must have ended first.
  tun_adapter_.reset();
  tap_device_.reset();
}

// Without a settings source the result has every switch off and a null driver, for which
// SelectTunBackend picks the TUN back end.
AdapterSettings TunManager::Settings() const { return platform_.settings ? platform_.settings() : AdapterSettings(); }

DnsLeakFilter& TunManager::dns_leak_filter() { return *dns_leak_filter_; }
IPLeakFilter& TunManager::ip_leak_filter() { return *ip_leak_filter_; }
platform::IpHelper& TunManager::ip() { return *platform_.ipHelper; }

void TunManager::Initialize(rtc::Thread* mainThread) {
  {
    rtc::CritScope lock(&main_lock_);
    main_thread_ = mainThread;
    reader_thread_ = rtc::Thread::CreateWithSocketServer();
    reader_thread_->SetName("tun-rx");
    reader_thread_->Start();
  }
  // Not nested in the main lock: swapping the writer takes the writer lock
  // first and the main lock inside it.
  {
    rtc::CritScope writer_lock(&writer_lock_);
    writer_thread_ = rtc::Thread::CreateWithSocketServer();
    writer_thread_->SetName("tun-tx");
    writer_thread_->Start();
  }
  rtc::CritScope lock(&main_lock_);
  read_queue_.SetTunManager(this);
  read_queue_.SetDropWhenPoolsLow(true);
  // Takes the main lock a second time on this thread, which works only because the lock is
  // recursive.
  UpdateReadQueueLimit();
  PacketPoolManager::Instance().SignalPacketsAvailable.connect(this, &TunManager::CheckPacketsAvailable);
  if (auto proxy = proxyproto::ProxyController::getInstance(true))
    proxy->SignalPacketOut.connect(this, &TunManager::OnProxyPacket);
  // The kill switch as the settings want it from the start: a table that an
  // earlier run left is replaced in one transaction, or removed when the
  // switch is off, never removed first and made again.
  refreshIPLeakFilter();
}

void TunManager::UpdateReadQueueLimit() {
  rtc::CritScope lock(&main_lock_);
  // Half of the jumbo pool is the most the read queue may hold, which leaves the other half for
  // packets elsewhere: a 64 MiB pool gives a limit of 32 MiB. The limit is not recomputed by
  // itself, so this has to be called again when the pool's maximum changes.
  read_queue_.SetByteLimit(PacketPoolManager::Instance().GetJumboPoolMaxBytes() / 2);
}

int TunManager::ProxyMode() {
  auto proxy = proxyproto::ProxyController::getInstance(false);
  // No controller counts as proxy off, so callers need no null check.
  return proxy ? proxy->GetProxyMode() : proxyproto::ProxyController::kProxyOff;
}

// Runs on the reader thread. The status array carries results both ways: Enqueue gets it first,
// then status[2] is settled here as the reader's answer, 0 to go on reading and 1 to hold off
// until it is woken.
void TunManager::BufferReadPacket(Packet* packet, uint8_t status[4]) {
  std::string gateway;
  {
    // The main thread may be setting a new allocation meanwhile.
    rtc::CritScope lock(&gateway_lock_);
    gateway = reader_gateway_;
  }
  packet->CacheInnerHeaderFields(gateway);
  packet->SetTunReadTime(NowMillis16());
  if (packet->IsVerbose() && !rtc::LogMessage::IsNoop(rtc::LS_INFO)) {
    RTC_LOG(LS_INFO) << "VerbosePacket: Read packet from TUN with payload length " << packet->GetPayloadLength()
                     << ", " << packet->GetSrcStr() << " -> " << packet->GetDestStr();
  }
  rtc::CritScope lock(&main_lock_);
  read_queue_.Enqueue(packet, status, NowMillis32());
  // Counted for each packet handed in, whatever Enqueue did with it; drops are counted by the
  // queue itself.
  ++incoming_packets_;
  incoming_bytes_ += packet->GetPayloadLength();
  const bool pools_low = PacketPoolManager::Instance().IsAnyPoolLow();
  // A count of 1 is how a queue that was empty until now shows, when the consumer may be idle.
  // With more packets waiting, the signal is repeated only if Enqueue raised one of its first two
  // status bytes or a pool is low.
  if (status[0] || status[1] || read_queue_.GetQueuedPacketCount() == 1 || pools_low) SignalPacketsAvailable();
  // With nothing queued the reader goes on even if a pool is low: no later dequeue would come to
  // lift the block.
  if (read_queue_.IsEmpty()) {
    status[2] = 0;
  } else if (status[2] == 0 && !pools_low) {
    // Room left: the reader goes on.
  } else {
    // Only the change to blocked arms the recheck; after that OnPacketsAvailable re-arms it.
    // Clearing first leaves one pending message instead of a growing pile.
    if (!reads_blocked_ && main_thread_) {
      main_thread_->Clear(this, MSG_TUN_PACKETS_AVAILABLE);
      main_thread_->PostDelayed(rtc::Location("BufferReadPacket", __FILE__, __LINE__), kRecheckMs, this,
                                MSG_TUN_PACKETS_AVAILABLE);
    }
    reads_blocked_ = true;
    status[2] = 1;
  }
}

// The timed way out of a block, for when pools recover without any ReadPackets call to notice it.
// While the shortage lasts and reads are blocked, it posts itself again every kRecheckMs.
void TunManager::OnPacketsAvailable() {
  bool wake = false;
  {
    rtc::CritScope lock(&main_lock_);
    if (!PacketPoolManager::Instance().IsAnyPoolLow() && !read_queue_.IsFull()) {
      reads_blocked_ = false;
      wake = true;
    } else if (reads_blocked_ && main_thread_) {
      main_thread_->Clear(this, MSG_TUN_PACKETS_AVAILABLE);
      main_thread_->PostDelayed(rtc::Location("OnPacketsAvailable", __FILE__, __LINE__), kRecheckMs, this,
                                MSG_TUN_PACKETS_AVAILABLE);
    }
  }
  // The wake comes after the main lock is released, since the woken reader needs that lock in
  // BufferReadPacket.
  if (wake && reader_) reader_->Wake();
}

void TunManager::CheckPacketsAvailable() {
  // Posts instead of acting at once, so the check runs on the main thread whichever thread the
  // pool's signal came from, and after the pools have had a second to refill.
  if (main_thread_)
    main_thread_->PostDelayed(rtc::Location("CheckPacketsAvailable", __FILE__, __LINE__), kRecheckMs, this,
                              MSG_TUN_PACKETS_AVAILABLE);
}

bool TunManager::UnblockReadsLocked() {
  // Clearing the flag makes this answer true once per block, so one block leads to one wake from
  // here.
  if (reads_blocked_ && !PacketPoolManager::Instance().IsAnyPoolLow() && !read_queue_.IsFull()) {
    reads_blocked_ = false;
    return true;
  }
  return false;
}

bool TunManager::IsBlockedByAppBlocker(Packet* packet) {
  if (CarriesTunnelNumbers(packet)) return false;
  const int answer = AppBlocker::Get().CheckTunPacket(packet, AppBlocker::kFromAdapter, ProxyMode());
  // This is a range test: it depends on the numeric order of the answer codes, and an answer added
  // between these two would count as blocked as well.
  return answer >= packetfiltering::SOCKET_BLOCK && answer <= packetfiltering::SOCKET_DNS_EMPTY;
}

// Takes up to the given budgets out of the read queue, then asks the app blocker about each
// packet. True means that the batch holds at least one packet for the tunnel. The main lock is
// held only around queue work; the app blocker and the proxy are called from the loop without it.
bool TunManager::ReadPackets(PacketQueue& batch, bool* moreReady, size_t byteBudget, size_t packetBudget,
                             bool transportDown) {
  if (state_ == 0) {
    RTC_LOG(LS_ERROR) << "tun-common: can't read when closed";
    *moreReady = false;
    return false;
  }
  bool wake_reader = false;
  {
    rtc::CritScope lock(&main_lock_);
    // Checked before the dequeue because pools may have recovered since the block, and again after
    // it because the dequeue itself may have made room. The first check also covers an empty
    // queue, where no dequeue follows.
    wake_reader = UnblockReadsLocked();
    if (read_queue_.IsEmpty()) {
      *moreReady = false;
    } else {
      FlowCodelQueue::Filter filter;
      if (transportDown) filter = [this](Packet* packet) { return IsBlockedByAppBlocker(packet); };
      read_queue_.Dequeue(batch, byteBudget, packetBudget, filter, NowMillis32());
      *moreReady = read_queue_.HasReadyFlows(transportDown);
      wake_reader |= UnblockReadsLocked();
    }
  }
  // Posted rather than called, so the reader is woken after this pass, and OnMessage checks then
  // whether there still is one.
  if (wake_reader && main_thread_)
    main_thread_->Post(rtc::Location("ReadPackets", __FILE__, __LINE__), this, MSG_TUN_WAKE_READER);

  for (auto it = batch.begin(); it != batch.end();) {
    Packet* packet = it->get();
    if (CarriesTunnelNumbers(packet)) {
      ++it;
      continue;
    }
    const int answer = AppBlocker::Get().CheckTunPacket(packet, AppBlocker::kFromAdapter, ProxyMode());
    switch (answer) {
      case packetfiltering::SOCKET_BLOCK:
      case packetfiltering::SOCKET_REJECT:
        RejectPacket(packet);
        batch.clear();
        return false;
      case packetfiltering::SOCKET_PROXY: {
        auto proxy = proxyproto::ProxyController::getInstance(false);
        if (proxy && proxy->GetProxyMode() != proxyproto::ProxyController::kProxyOff) {
          if (proxy->PacketIn(packet) == proxyproto::ProxyController::kTaken) {
            // The proxy has taken the packet over, so it must not go into the tunnel as well.
            it = batch.erase(it);
            continue;
          }
          rtc::CritScope lock(&main_lock_);
          read_queue_.RemoveFlow(packet->GetCachedFlowId());
        }
        batch.clear();
        return false;
      }
      case packetfiltering::SOCKET_DNS_NXDOMAIN:
      case packetfiltering::SOCKET_DNS_EMPTY:
        // The query is turned into its own answer in place and sent back to the adapter. It is
        // written before the erase, because packet is only borrowed from the batch entry. The
        // entry goes even if the conversion fails, so the query does not reach the tunnel.
        if (ConvertToDnsResponse(packet, answer == packetfiltering::SOCKET_DNS_NXDOMAIN)) {
          int error = 0;
          WritePacket(packet, &error);
        }
        it = batch.erase(it);
        continue;
      case packetfiltering::SOCKET_PRIORITY:
        // A packet that already has the flag needs neither the queue update nor the signal again.
        // The inner scope ends the lock before SignalFlowPriority, so its slots run without the
        // main lock.
        if (!packet->HasFlag(Packet::PRIORITY_PACKET)) {
          const uint64_t flow_id = packet->GetCachedFlowId();
          {
            rtc::CritScope lock(&main_lock_);
            read_queue_.SetFlowPriority(flow_id, true);
          }
          packet->SetFlag(Packet::PRIORITY_PACKET, true);
          SignalFlowPriority(flow_id, AppBlocker::Get().IsUserPriorityFlow(flow_id));
        }
        ++it;
        continue;
      default:
        ++it;
        continue;
    }
  }
  return !batch.empty();
}

void TunManager::RejectPacket(Packet* packet) {
  int error = 0;
  PacketRef unreachable;
  // The ICMP message must be built first: ConvertToTcpReset rewrites the packet itself, and the
  // ICMP error has to describe the packet as it was read.
  if (BuildIcmpUnreachable(*packet, &unreachable)) WritePacket(unreachable.get(), &error);
  if (ConvertToTcpReset(packet)) WritePacket(packet, &error);
}

// True means only that a writer was there to take the packet; a failure in queueing shows in
// *error alone. "Outgoing" here is towards the adapter, "incoming" is what was read from it.
// Holding the main lock keeps StopTunWriter from taking the writer away during the call.
bool TunManager::WritePacket(Packet* packet, int* error) {
  rtc::CritScope lock(&main_lock_);
  if (!packet || !writer_) return false;
  ++outgoing_packets_;
  outgoing_bytes_ += packet->GetPayloadLength();
  writer_->QueuePacket(packet, error);
  return true;
}

bool TunManager::WriteAllowedPacket(Packet* packet, int* error) {
  const int answer = AppBlocker::Get().CheckTunPacket(packet, AppBlocker::kToAdapter, ProxyMode());
  // Only these two answers stop a packet on its way to the adapter; proxy, DNS and priority
  // answers let it through. False can also mean that there is no writer, and *error is left alone
  // when the packet is refused.
  if (answer == packetfiltering::SOCKET_BLOCK || answer == packetfiltering::SOCKET_REJECT) return false;
  return WritePacket(packet, error);
}

void TunManager::OnProxyPacket(const uint8_t* bytes, size_t length, bool flag, int* error) {
  // Packets are taken only while attached. An early return leaves *error as the caller set it, and
  // bytes from the proxy are not added to the outgoing counters.
  if (flag || state_ != 2) return;
  // The main lock keeps the writer from going away under the proxy's thread.
  rtc::CritScope lock(&main_lock_);
  if (!writer_) return;
  writer_->QueueBuffer(nullptr, bytes, length, nullptr);
  if (error) *error = 0;
}

void TunManager::StartTunWriter() {
  RTC_LOG(LS_INFO) << "Starting TunWriter";
  rtc::CritScope lock(&writer_lock_);
  CreateTunWriter();
  if (!writer_thread_ || !writer_) return;
  // The task holds a plain pointer. It stays valid because StopTunWriter runs Stop on the same
  // thread, behind this task, before the writer is freed.
  TunWriter* writer = writer_.get();
  writer_thread_->PostTask([writer] { writer->Start(); }, rtc::Location("StartTunWriter", __FILE__, __LINE__));
}

void TunManager::StopTunWriter() {
  RTC_LOG(LS_INFO) << "Stopping TunWriter";
  rtc::CritScope lock(&writer_lock_);
  if (!writer_) return;
  if (writer_thread_) {
    TunWriter* writer = writer_.get();
    // Waits with the writer lock held, so the writer's Stop must not need that lock. The main lock
    // is not taken here, and WritePacket can go on queueing until the swap below.
    writer_thread_->BlockingCall([writer] { writer->Stop(); }, rtc::Location("StopTunWriter", __FILE__, __LINE__));
  }
  // The writer is moved out under the main lock but destroyed after it is released, so other
  // threads are not held up by its destruction.
  std::unique_ptr<TunWriter> gone;
  {
    rtc::CritScope main(&main_lock_);
    gone = std::move(writer_);
  }
}

void TunManager::SetIPv4Address(const std::string& address, const std::string& gateway, const std::string& mask) {
  RTC_LOG(LS_INFO) << "IPv4 address set to " << address;
  // The allocation comes from the server: nothing that is not an address
  // reaches the host's configuration.
  rtc::IPAddress ip, gw, netmask;
  // All three values are checked before any field changes, so a refused allocation leaves the
  // previous one whole. An accepted one is only stored, apart from the app blocker being told at
  // once; SetTunIp puts it on the adapter.
  if (!rtc::IPFromString(address, &ip) || ip.family() != AF_INET || !rtc::IPFromString(gateway, &gw) ||
      gw.family() != AF_INET || !rtc::IPFromString(mask, &netmask) || netmask.family() != AF_INET ||
      !IsContiguousMask(netmask)) {
    RTC_LOG(LS_ERROR) << "Refusing IPv4 allocation that does not parse: " << address << " " << gateway << " "
                      << mask;
    return;
  }
  ipv4_address_ = ip.ToString();
  ipv4_gateway_ = gw.ToString();
  {
    rtc::CritScope lock(&gateway_lock_);
    reader_gateway_ = ipv4_gateway_;
  }
  ipv4_mask_ = netmask.ToString();
  AppBlocker::Get().SetTunIPv4(ip, netmask);
}

// Accepts an address with or without a prefix length; without one it is a single host, /128. Close
// clears the stored address, so it has to be set again before a later attach is to carry IPv6.
void TunManager::SetIPv6Address(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  uint32_t prefix = 128;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    char* end = nullptr;
    // An empty prefix becomes 999 to fall outside the range, and end stays null then: the test for
    // empty digits below must come first, before *end is read. Signs are refused by hand because
    // strtoul accepts them.
    const unsigned long value = digits.empty() ? 999 : strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || digits[0] == '-' || digits[0] == '+' || value > 128) {
      RTC_LOG(LS_ERROR) << "Refusing IPv6 address with prefix length " << digits;
      return;
    }
    prefix = static_cast<uint32_t>(value);
  }
  rtc::IPAddress ip;
  if (!rtc::IPFromString(address, &ip) || ip.family() != AF_INET6) {
    RTC_LOG(LS_ERROR) << "Refusing IPv6 address that does not parse: " << address;
    return;
  }
  // Keeps the text as given, not ToString's form: GetDnsServerV6 compares it as a string with a
  // constant written with leading zeros, such as "032b", which a shortened form would not match.
  ipv6_address_ = address;
  ipv6_prefix_length_ = prefix;
  AppBlocker::Get().SetTunIPv6(ip, static_cast<int>(prefix));
}

void TunManager::SetDnsServers(const std::vector<std::string>& servers) { dns_servers_ = servers; }

void TunManager::ReapplyMtu() {
  if (mtu_ < 1) return;
  RTC_LOG(LS_INFO) << "Reapplying MTU of " << mtu_;
  // mtu_ is passed its own value, so AdjustMtu sees no crossing of the IPv6 minimum and only sets
  // the link's MTU again.
  AdjustMtu(static_cast<uint64_t>(mtu_));
}

std::string TunManager::GetDnsServerV4() {
  // With everything proxied there is no public fallback: if no IPv4 server is configured the
  // answer is empty, and ApplyDnsSettings then gives the adapter none.
  if (ProxyMode() == proxyproto::ProxyController::kProxyAll) return GetConfiguredDnsServer(Settings().dnsAddresses, AF_INET, true);
  return ipv4_gateway_;
}

std::string TunManager::GetDnsServerV6() {
  if (ProxyMode() == proxyproto::ProxyController::kProxyAll) return GetConfiguredDnsServer(Settings().dnsAddresses, AF_INET6, true);
  if (!ipv6_address_.empty() && ipv6_address_ != kIpv6AdapterAddress) return kIpv6DnsServer;
  return {};
}

void TunManager::LogStats() {
  rtc::CritScope lock(&main_lock_);
  RTC_LOG(LS_INFO) << "-----Tun Manager Stats-----";
  RTC_LOG(LS_INFO) << "Incoming packets: " << incoming_packets_ << ", Outgoing packets: " << outgoing_packets_
                   << ", Dropped incoming: " << read_queue_.GetDroppedCount();
  RTC_LOG(LS_INFO) << "Incoming bytes: " << incoming_bytes_ << ", Outgoing bytes: " << outgoing_bytes_;
  if (reader_)
    RTC_LOG(LS_INFO) << "Buffer full waits: " << reader_->GetBufferFullWaits()
                     << ", Packet pool waits: " << reader_->GetPoolWaits();
  RTC_LOG(LS_INFO) << "Read Queue Size: " << read_queue_.GetQueuedPacketCount()
                   << ", Bytes: " << read_queue_.GetQueuedBytes();
  RTC_LOG(LS_INFO) << "Reads blocked: " << reads_blocked_ << ", Full Queue: " << read_queue_.IsFull();
  if (writer_) writer_->LogStats();
  RTC_LOG(LS_INFO) << "-------------------";
}

// Replaces the tun member of json and leaves its other members alone. The totals cover the current
// session only, since ClearReadQueue sets them to zero on attach and on close.
void TunManager::StatsToJson(Json::Value& json) {
  rtc::CritScope lock(&main_lock_);
  Json::Value tun(Json::objectValue);
  tun[kStatsKeys.packets_in] = Json::UInt64(incoming_packets_);
  tun[kStatsKeys.packets_out] = Json::UInt64(outgoing_packets_);
  tun[kStatsKeys.bytes_in] = Json::UInt64(incoming_bytes_);
  tun[kStatsKeys.bytes_out] = Json::UInt64(outgoing_bytes_);
  tun[kStatsKeys.buffer_waits] = Json::UInt64(reader_ ? reader_->GetBufferFullWaits() : 0);
  tun[kStatsKeys.packet_waits] = Json::UInt64(reader_ ? reader_->GetPoolWaits() : 0);
  tun[kStatsKeys.read_queue] = Json::UInt64(read_queue_.GetQueuedPacketCount());
  tun[kStatsKeys.dropped_incoming] = Json::UInt64(read_queue_.GetDroppedCount());
  json[kStatsKeys.tun] = tun;
}

void TunManager::SetQuantum(uint64_t rate, int max) {
  rtc::CritScope lock(&main_lock_);
  read_queue_.SetQuantum(rate, max);
}

void TunManager::SetAckDelay(int ms) {
  ack_delay_ms_.store(ms, std::memory_order_relaxed);
  rtc::CritScope lock(&main_lock_);
  if (writer_) writer_->SetAckDelayMs(ms);
}

// An attach calls this before state_ becomes 2, so packets queued in an earlier session are not
// sent in the new one.
void TunManager::ClearReadQueue() {
  rtc::CritScope lock(&main_lock_);
  read_queue_.Clear();
  incoming_packets_ = outgoing_packets_ = incoming_bytes_ = outgoing_bytes_ = 0;
}

void TunManager::RequestResetTun() {
  // Only posts, which is what lets any thread call it; the reset itself touches adapter state that
  // belongs to the main thread. A Close that runs to its end clears requests still waiting, so a
  // burst can collapse into one reset.
  if (main_thread_) main_thread_->Post(rtc::Location("RequestResetTun", __FILE__, __LINE__), this, MSG_TUN_RESET);
}

void TunManager::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_TUN_RESET:
      RTC_LOG(LS_INFO) << "Trying to reset tun";
      // Close comes only after an adapter has been located; if none can be found, nothing is
      // closed or attached here.
      if (LocateTun() == 0) {
        Close();
        AttachToTun();
      }
      break;
    case MSG_TUN_PACKETS_AVAILABLE:
      OnPacketsAvailable();
      break;
    case MSG_TUN_WAKE_READER:
      if (reader_) reader_->Wake();
      break;
    default:
      break;
  }
}

}  // namespace kelvaron

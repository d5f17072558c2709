/*
 * Carries adapter packets and control calls from any thread over to one proxy thread, where the
 * manager and the statistics live. Inbound packets are copied into a byte queue that a posted task
 * drains into the manager; packets the manager emits leave through SignalPacketOut. Setters that
 * change the manager block until the proxy thread has applied them, while resets and failover
 * counts coming from the network choice are posted. The controller registers itself as the
 * observer of the network choice and turns its changes into reports. Separate locks guard the
 * queue, the report sink, the captive guid and the network list.
 */
#include "proxyproto/proxycontroller.h"

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/packet.h"
#include "proxyproto/icmpproxy.h"
#include "proxyproto/proxymanager.h"
#include "proxyproto/proxystats.h"
#include "proxyproto/tcpproxy.h"
#include "proxyproto/udpproxy.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace proxyproto {

namespace {

// Allocated once and never freed, so it stays usable while other statics are being destroyed at
// exit.
std::mutex& InstanceLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Callers hold InstanceLock() while they read or replace the pointer.
std::shared_ptr<ProxyController>& Instance() {
  static auto* instance = new std::shared_ptr<ProxyController>();
  return *instance;
}

std::atomic<int> g_routing_mode{0};

}  // namespace

// The match is exact and case-sensitive, so "Failover" or an empty name gives 0.
int routingModeFromString(const std::string& name) {
  if (name == "failover") return 1;
  if (name == "round_robin") return 2;
  return 0;
}

std::string routingModeToString(int mode) {
  switch (mode) {
    case 1:
      return "failover";
    case 2:
      return "round_robin";
    default:
      return "single";
  }
}

// The number is stored unchecked: after setRoutingMode(7), getRoutingMode() returns 7, which
// routingModeToString() names "single".
void setRoutingMode(int mode) { g_routing_mode = mode; }

int getRoutingMode() { return g_routing_mode; }

// The controller is constructed with the lock held, so two threads can't make two. The lock isn't
// recursive: nothing the constructor runs or waits for may call getInstance().
std::shared_ptr<ProxyController> ProxyController::getInstance(bool create) {
  std::lock_guard<std::mutex> lock(InstanceLock());
  if (!Instance() && create) Instance() = std::make_shared<ProxyController>();
  return Instance();
}

void ProxyController::SetInstanceForTesting(std::shared_ptr<ProxyController> controller) {
  std::lock_guard<std::mutex> lock(InstanceLock());
  Instance() = std::move(controller);
}

ProxyController::ProxyController() {
  thread_ = rtc::Thread::CreateWithSocketServer();
  thread_->SetName("proxy");
  thread_->Start();
  // The manager and the statistics are created on the thread that will use them. The call waits,
  // so both exist before the observer is registered below and can be called.
  thread_->BlockingCall([this] {
    manager_ = std::make_unique<ProxyManager>();
    stats_ = std::make_unique<ProxyStats>();
    manager_->SignalTunPacket.connect(this, &ProxyController::OnManagerPacket);
  });
  setNetworkChoiceObserver(this);
}

// Undoes the constructor in reverse: the observer goes first so that no new callback is directed
// here, then both objects die on their own thread, which must still be running for that.
ProxyController::~ProxyController() {
  setNetworkChoiceObserver(nullptr);
  thread_->BlockingCall([this] {
    stats_.reset();
    manager_.reset();
  });
  thread_->Stop();
}

bool ProxyController::IsProxyThread() const { return thread_->IsCurrent(); }

void ProxyController::RunOnProxyThread(const std::function<void()>& fn) { thread_->BlockingCall(fn); }

void ProxyController::OnManagerPacket(const uint8_t* data, size_t length) {
  SignalPacketOut(data, length, false, nullptr);
}

int ProxyController::PacketIn(kelvaron::Packet* packet) {
  if (!packet) return kRefused;
  return handleTunPacket(packet->GetPayload(), packet->GetPayloadLength());
}

int ProxyController::handleTunPacket(const uint8_t* data, size_t length) {
  if (GetProxyMode() == kProxyOff || length == 0) {
    RTC_LOG(LS_ERROR) << "netif input failed";
    return kRefused;
  }
  // The queue stores each length in 16 bits. A packet of 65536 bytes would be recorded as 0 and
  // throw off the reading of everything behind it.
  if (length > kMaxQueuedPacket) return kRefused;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(inbound_lock_);
    // The proxy thread is far behind: drop, as a full adapter queue would.
    if (inbound_.size() + kLengthBytes + length > kInboundLimit) return kRefused;
    // The limit of 8388608 bytes counts the prefixes too: a 1500-byte packet takes 1502, so 5584
    // of them fit and the next is refused.
    const uint16_t size = static_cast<uint16_t>(length);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&size);
    inbound_.insert(inbound_.end(), head, head + kLengthBytes);
    inbound_.insert(inbound_.end(), data, data + length);
    // Only the packet that finds no task pending posts one; three packets queued before the drain
    // runs cause a single task.
    post = !drain_posted_;
    drain_posted_ = true;
  }
  // One task takes every packet queued until it runs: a wake-up per burst
  // rather than per packet.
  if (post) thread_->PostTask([this] { DrainInbound(); });
  return kTaken;
}

void ProxyController::DrainInbound() {
  {
    // The swap keeps the lock short: packets are handled without it while senders fill the other
    // buffer. Clearing the flag under the same lock means a packet queued after the swap posts a
    // new task and isn't stranded.
    std::lock_guard<std::mutex> lock(inbound_lock_);
    draining_.swap(inbound_);
    drain_posted_ = false;
  }
  if (manager_) {
    TcpProxy::beginInputBatch();
    // With packets of 40 and 1500 bytes, the lengths are read at 0 and 42, the data at 2 and 44,
    // and the loop ends at 1544.
    for (size_t at = 0; at + kLengthBytes <= draining_.size();) {
      uint16_t size = 0;
      // Copied out because a prefix can start at an odd offset, after a packet of odd length.
      memcpy(&size, draining_.data() + at, kLengthBytes);
      at += kLengthBytes;
      manager_->handleTunPacket(draining_.data() + at, size);
      at += size;
    }
    TcpProxy::endInputBatch();
  }
  // Kept with its capacity for the next swap.
  draining_.clear();
}

int ProxyController::GetProxyMode() const { return manager_ ? manager_->getMode() : kProxyOff; }

void ProxyController::setProxyOnly(bool on) {
  thread_->BlockingCall([this, on] { manager_->setProxyOnly(on); });
}

void ProxyController::setConfig(const ProxyConfig& config) {
  thread_->BlockingCall([this, config] { manager_->setConfig(config); });
}

ProxyConfig ProxyController::getConfig() const { return ActiveConfig(); }

void ProxyController::resetProxies() {
  thread_->BlockingCall([this] { manager_->resetProxies(); });
}

void ProxyController::startStatsUpdating() {
  thread_->BlockingCall([this] { stats_->StartStatsUpdating(); });
}

void ProxyController::resetStats() {
  thread_->BlockingCall([this] { stats_->Reset(); });
}

// Counts directly, without a thread hop. The destructor drops the statistics before the manager,
// so a count made while the manager is torn down finds null and is ignored.
void ProxyController::countSent(const std::string& guid, size_t bytes) {
  if (stats_) stats_->CountSent(guid, static_cast<uint32_t>(bytes));
}
void ProxyController::countReceived(const std::string& guid, size_t bytes) {
  if (stats_) stats_->CountReceived(guid, static_cast<uint32_t>(bytes));
}
void ProxyController::countDnsQuery(const std::string& guid) {
  if (stats_) stats_->CountDnsQuery(guid);
}
void ProxyController::countDnsAnswer(const std::string& guid) {
  if (stats_) stats_->CountDnsAnswer(guid);
}
void ProxyController::countTcpConnectStarted(const std::string& guid) {
  if (stats_) stats_->CountTcpConnectStarted(guid);
}
void ProxyController::countTcpConnected(const std::string& guid) {
  if (stats_) stats_->CountTcpConnected(guid);
}
void ProxyController::countIcmpRequest(const std::string& guid) {
  if (stats_) stats_->CountIcmpRequest(guid);
}
void ProxyController::countIcmpReply(const std::string& guid) {
  if (stats_) stats_->CountIcmpReply(guid);
}

void ProxyController::setMonitoringPingDestination(const std::string& host) {
  IcmpProxy::setMonitoringPingDestination(host);
}

void ProxyController::setTransportRetryCapReader(std::function<int()> reader) {
  stats_->SetTransportRetryCapReader(std::move(reader));
}

void ProxyController::setReportSink(std::function<void(const std::string&, const Json::Value&)> sink) {
  std::lock_guard<std::mutex> lock(sink_lock_);
  report_sink_ = std::move(sink);
}

Json::Value ProxyController::pellmoreStatsPayload() const {
  Json::Value payload(Json::objectValue);
  Json::Value networks(Json::arrayValue);
  forEachNetworkQuality([&](const kelvaron::NetworkData& network, const NetworkQuality& quality) {
    Json::Value item(Json::objectValue);
    item["guid"] = network.guid;
    item["quality"] = qualityLevelToString(quality.level);
    networks.append(item);
  });
  payload["networks"] = networks;
  // In round_robin mode no single network is the best one, so the guid is a JSON null.
  payload["best_guid"] = getRoutingMode() == 2 ? Json::Value() : Json::Value(getBestNetwork(false).guid);
  return payload;
}

void ProxyController::reportPellmoreStats() {
  // Built before the lock is taken, so the network choice isn't walked while holding it. The sink
  // itself runs under the lock and must not call setReportSink().
  const Json::Value payload = pellmoreStatsPayload();
  // Called under the lock, so that a sink being removed is not running.
  std::lock_guard<std::mutex> lock(sink_lock_);
  if (report_sink_) report_sink_("pellmore_report_stats", payload);
}

void ProxyController::appendNetworkStats(Json::Value* connections) {
  if (!manager_ || !manager_->running()) return;
  // Only while the statistics run: a session the proxy carries.
  thread_->BlockingCall([this, connections] {
    if (stats_->started()) stats_->AppendNetworkStats(connections);
  });
}

void ProxyController::appendPacketCounters(Json::Value* tunnel) {
  if (!manager_ || !manager_->running()) return;
  thread_->BlockingCall([this, tunnel] { stats_->AppendPacketCounters(tunnel); });
}

void ProxyController::OnQualityChanged(const std::string&, int) { reportPellmoreStats(); }

void ProxyController::OnBestNetworkChanged(int, const kelvaron::NetworkData& last, const kelvaron::NetworkData& best,
                                           int reason, const NetworkQuality& lastQuality,
                                           const NetworkQuality& quality) {
  reportPellmoreStats();
  // Counts a failover only when there was a network before and its level was neither Initial nor
  // equal to the new one: Failed to Stable counts, Stable to Stable doesn't.
  if (reason == 1 && !last.guid.empty() && lastQuality.level != kInitial && lastQuality.level != quality.level) {
    thread_->PostTask([this] {
      if (stats_) stats_->CountFailover();
    });
  }
}

void ProxyController::ResetFlowsOnNetwork(const std::string& guid) {
  // The guid is captured by value, since the task may run after the caller's string is gone.
  thread_->PostTask([guid] {
    TcpProxy::closeSocketsForInterface(guid);
    UdpProxy::closeSocketsForInterface(guid);
    IcmpProxy::closeSocketsForInterface(guid);
  });
}

void ProxyController::setCaptiveInterface(const std::string& guid) {
  {
    std::lock_guard<std::mutex> lock(captive_lock_);
    captive_interface_ = guid;
  }
  // The qualification matters: unqualified, the name would find this method and recurse.
  proxyproto::setCaptiveInterface(guid);
}

std::string ProxyController::getCaptiveInterface() const {
  std::lock_guard<std::mutex> lock(captive_lock_);
  return captive_interface_;
}

void ProxyController::setNetworks(const std::vector<kelvaron::NetworkData>& networks) {
  {
    std::lock_guard<std::mutex> lock(networks_lock_);
    networks_ = networks;
  }
  // Runs after the lock is released, so proxy-thread code may call getNetworks() meanwhile without
  // a deadlock. The manager fills the removed guids, which the statistics then take, so the order
  // is fixed.
  thread_->BlockingCall([this, networks] {
    std::vector<std::string> removed;
    manager_->setNetworks(networks, &removed);
    stats_->UpdateNetworks(networks, removed);
  });
}

std::vector<kelvaron::NetworkData> ProxyController::getNetworks() const {
  std::lock_guard<std::mutex> lock(networks_lock_);
  return networks_;
}

void ProxyController::setDefaultInterface(const std::string& guid) {
  std::lock_guard<std::mutex> lock(networks_lock_);
  if (guid == default_interface_) return;
  RTC_LOG(LS_INFO) << "default interface set to " << guid;
  default_interface_ = guid;
  // Forwarded with the lock still held, so concurrent calls reach the network choice in the order
  // they were stored here.
  proxyproto::setDefaultInterface(guid);
}

std::string ProxyController::getDefaultInterface() const {
  std::lock_guard<std::mutex> lock(networks_lock_);
  return default_interface_;
}

}  // namespace proxyproto

#include "proxyproto/proxymanager.h"

#include <mutex>

#include "proxyproto/icmpproxy.h"
#include "proxyproto/lwipstack.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxysocket.h"
#include "proxyproto/tcpproxy.h"
#include "proxyproto/udpproxy.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace proxyproto {

std::atomic<int> maxPacketSize{1500};

namespace {

constexpr uint32_t kMsgSweep = 1;
constexpr int kSweepIntervalMs = 60000;
// The stack's own timers (retransmits, delayed ACKs, refused data).
constexpr uint32_t kMsgTimers = 2;
constexpr int kTimerIntervalMs = 100;

std::mutex g_config_lock;
ProxyConfig g_active_config;

}  // namespace

bool ProxyConfig::operator==(const ProxyConfig& other) const {
  return enabled == other.enabled && tunAddress == other.tunAddress && tunDnsAddress == other.tunDnsAddress &&
         dnsServer == other.dnsServer && tunAddress6 == other.tunAddress6 &&
         tunDnsAddress6 == other.tunDnsAddress6 && dnsServer6 == other.dnsServer6;
}

ProxyConfig ActiveConfig() {
  std::lock_guard<std::mutex> lock(g_config_lock);
  return g_active_config;
}

std::vector<kelvaron::NetworkData> ProxyNetworks() {
  std::vector<kelvaron::NetworkData> list;
  forEachNetworkQuality([&](const kelvaron::NetworkData& network, const NetworkQuality&) { list.push_back(network); });
  return list;
}

ProxyManager::ProxyManager() {
  AllocScratchBuffer();
  IcmpProxy::SignalIcmpPacket.connect(this, &ProxyManager::onForward);
  TcpProxy::SignalConnectedPacket.connect(this, &ProxyManager::onForward);
}

ProxyManager::~ProxyManager() {
  IcmpProxy::SignalIcmpPacket.disconnect(this);
  TcpProxy::SignalConnectedPacket.disconnect(this);
  resetProxies();
  LwipStack::Get().Stop();
}

void ProxyManager::setNetworks(const std::vector<kelvaron::NetworkData>& networks,
                               std::vector<std::string>* removed) {
  proxyproto::setNetworks(networks, removed);
  if (running()) IcmpProxy::configureSockets();
}

void ProxyManager::setDefaultInterface(const std::string& guid) { proxyproto::setDefaultInterface(guid); }

void ProxyManager::setCaptiveInterface(const std::string& guid) { proxyproto::setCaptiveInterface(guid); }

int ProxyManager::getMode() const {
  if (proxy_only_) return PROXY_MODE_ALL;
  if (!getCaptiveInterface().empty()) return PROXY_MODE_CAPTIVE;
  if (enabled_) return PROXY_MODE_FILTERED;
  return PROXY_MODE_OFF;
}

bool ProxyManager::running() const { return LwipStack::Get().running(); }

void ProxyManager::setConfig(const ProxyConfig& config) {
  const int before = getMode();
  if (config != config_) applyConfig(config, before);
  const int mode = getMode();
  if ((mode == PROXY_MODE_FILTERED || mode == PROXY_MODE_ALL) && config.mtu > 0) maxPacketSize = config.mtu;
  rtc::Thread* thread = rtc::Thread::Current();
  thread->Clear(this, kMsgSweep);
  if (mode != PROXY_MODE_OFF) thread->PostDelayed(RTC_FROM_HERE, kSweepIntervalMs, this, kMsgSweep);
}

void ProxyManager::setProxyOnly(bool on) {
  const int before = getMode();
  proxy_only_ = on;
  if ((before == PROXY_MODE_ALL) != (getMode() == PROXY_MODE_ALL)) applyConfig(config_, before);
}

void ProxyManager::applyConfig(const ProxyConfig& config, int modeBefore) {
  if (modeBefore != PROXY_MODE_OFF && running()) {
    LwipStack::Get().Stop();
    resetProxies();
    RTC_LOG(LS_INFO) << "local proxy stopped";
  }
  config_ = config;
  enabled_ = config.enabled;
  {
    std::lock_guard<std::mutex> lock(g_config_lock);
    g_active_config = config;
  }
  if (getMode() != PROXY_MODE_OFF) {
    if (!LwipStack::Get().Start([this](const uint8_t* data, size_t length) { onStackPacket(data, length); },
                                &TcpProxy::onAccept))
      return;
    AllocScratchBuffer();
    IcmpProxy::configureSockets();
    rtc::Thread* thread = rtc::Thread::Current();
    thread->Clear(this, kMsgTimers);
    thread->PostDelayed(RTC_FROM_HERE, kTimerIntervalMs, this, kMsgTimers);
    RTC_LOG(LS_INFO) << "local proxy v4 started on " << config.tunAddress;
    if (!config.tunAddress6.empty()) RTC_LOG(LS_INFO) << "local proxy v6 started on " << config.tunAddress6;
  }
  SignalProxyStateChanged();
}

int ProxyManager::handleTunPacket(uint8_t* data, size_t length) {
  if (!running() || getMode() == PROXY_MODE_OFF) {
    RTC_LOG(LS_ERROR) << "netif input failed";
    return 2;
  }
  if (length == 0) return 0;
  const int version = data[0] >> 4;
  if (version == 4) {
    if (length < 20) return 0;
    const uint8_t first = data[16];
    const bool any = data[16] == 0 && data[17] == 0 && data[18] == 0 && data[19] == 0;
    const bool broadcast = data[16] == 255 && data[17] == 255 && data[18] == 255 && data[19] == 255;
    if (any || broadcast || (first & 0xF0) == 0xE0) return 0;
    const uint8_t protocol = data[9];
    if (protocol == 1) return IcmpProxy::handlePacket(data, length, std::string(), false) == 0 ? 0 : 2;
    if (protocol == 17) UdpProxy::handlePacket(data, length);
  } else if (version == 6) {
    if (length < 40) return 0;
    size_t header = 0;
    uint8_t protocol = 0;
    if (FindIPv6Transport(data, length, &header, &protocol)) {
      if (protocol == 58) return IcmpProxy::handlePacket(data, length, std::string(), false) == 0 ? 0 : 2;
      if (protocol == 17) UdpProxy::handlePacket(data, length);
    }
  } else {
    return 0;
  }
  LwipStack::Get().Input(data, length);
  LwipStack::Get().CheckTimeouts();
  return 0;
}

void ProxyManager::onStackPacket(const uint8_t* data, size_t length) {
  if (TcpProxy::onSynAck(data, length)) return;
  SignalTunPacket(data, length);
}

void ProxyManager::resetProxies() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, kMsgSweep);
  TcpProxy::closeAll();
  UdpProxy::closeAll();
  IcmpProxy::closeSockets();
  FreeScratchBuffer();
  clearNetworkQualities();
}

bool ProxyManager::isIPv4Available() const {
  rtc::IPAddress address;
  rtc::IPFromString("1.1.1.1", &address);
  return getNetworkForDestination(rtc::SocketAddress(address, 0), false).local_address.family() == AF_INET;
}

bool ProxyManager::isIPv6Available() const {
  rtc::IPAddress address;
  rtc::IPFromString("::1", &address);
  return getNetworkForDestination(rtc::SocketAddress(address, 0), false).local_address.family() == AF_INET6;
}

void ProxyManager::setKeyedFlowReading(uint64_t key, bool enable) { TcpProxy::setKeyedFlowReading(key, enable); }

void ProxyManager::closeKeyedFlow(uint64_t key) { TcpProxy::closeKeyedFlow(key); }

void ProxyManager::OnMessage(rtc::Message* msg) {
  rtc::Thread* thread = rtc::Thread::Current();
  switch (msg->message_id) {
    case kMsgSweep:
      TcpProxy::sweepIdle();
      UdpProxy::sweepIdle();
      thread->Clear(this, kMsgSweep);
      if (getMode() != PROXY_MODE_OFF) thread->PostDelayed(RTC_FROM_HERE, kSweepIntervalMs, this, kMsgSweep);
      break;
    case kMsgTimers:
      if (!running()) break;
      LwipStack::Get().CheckTimeouts();
      thread->PostDelayed(RTC_FROM_HERE, kTimerIntervalMs, this, kMsgTimers);
      break;
    default:
      RTC_LOG(LS_ERROR) << "Unknown message id " << msg->message_id;
  }
}

}  // namespace proxyproto

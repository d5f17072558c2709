#include "webrtc/connection/kelvaronportallocator.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/networkid.h"
#include "route/routemanager.h"
#include "rtc/interface_binding.h"
#include "rtc/logging.h"
#include "rtc/network_constants.h"
#include "rtc/p2p_constants.h"
#include "rtc/thread.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

bool IsShareHost(const KelvaronNetwork& network) { return network.type() == rtc::ADAPTER_TYPE_NETWORK_SHARE_HOST; }
bool IsShareClient(const KelvaronNetwork& network) { return network.type() == rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT; }
bool IsProxy(const KelvaronNetwork& network) { return IsProxyNetworkId(network.guid(), nullptr); }

std::string Describe(const KelvaronNetwork& network) { return network.ToString() + "(" + network.guid() + ")"; }

}  // namespace

// ---- allocator ----

KelvaronPortAllocator::KelvaronPortAllocator(KelvaronNetworkManager* network_manager,
                                             rtc::BasicPacketSocketFactory* socket_factory,
                                             WebSocketFactory* ws_factory)
    : network_manager_(network_manager),
      socket_factory_(socket_factory),
      ws_factory_(ws_factory),
      gateway_lookup_(&RouteManager::GetDefaultGateway) {
  Initialize();
}

KelvaronPortAllocator::~KelvaronPortAllocator() = default;

cricket::PortAllocatorSession* KelvaronPortAllocator::CreateSessionInternal(const std::string& content_name,
                                                                            int component, const std::string& ice_ufrag,
                                                                            const std::string& ice_pwd) {
  return new KelvaronPortAllocatorSession(this, content_name, component, ice_ufrag, ice_pwd, flags());
}

// ---- session ----

KelvaronPortAllocatorSession::KelvaronPortAllocatorSession(KelvaronPortAllocator* allocator,
                                                           const std::string& content_name, int component,
                                                           const std::string& ice_ufrag, const std::string& ice_pwd,
                                                           uint32_t flags)
    : cricket::PortAllocatorSession(content_name, component, ice_ufrag, ice_pwd, flags),
      allocator_(allocator),
      socket_factory_(allocator->socket_factory()) {
  if (KelvaronNetworkManager* manager = allocator_->network_manager()) {
    manager->SignalNetworksChanged.connect(this, &KelvaronPortAllocatorSession::OnNetworksChanged);
    manager->SignalNetworkIgnored.connect(this, &KelvaronPortAllocatorSession::OnNetworkIgnored);
  }
}

KelvaronPortAllocatorSession::~KelvaronPortAllocatorSession() {
  std::vector<PortEntry> ports;
  ports.swap(ports_);
  for (const PortEntry& entry : ports) {
    entry.port->UnsubscribePortDestroyed(this);
    entry.port->SignalCandidateReady.disconnect(this);
    entry.port->SignalPortComplete.disconnect(this);
    entry.port->SignalPortError.disconnect(this);
    entry.port->Deallocate();
  }
  for (const auto& port : destroyed_ports_) port->ClearPortDestroyedSubscriptions();
  destroyed_ports_.clear();
  if (network_thread_) network_thread_->Clear(this);
  if (socket_factory_) socket_factory_->SignalSocketCreated.disconnect(this);
}

void KelvaronPortAllocatorSession::StartGettingPorts() {
  network_thread_ = rtc::Thread::Current();
  if (!socket_factory_) {
    owned_socket_factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(network_thread_->socketserver());
    socket_factory_ = owned_socket_factory_.get();
  }
  socket_factory_->SignalSocketCreated.connect(this, &KelvaronPortAllocatorSession::OnSocketCreated);
  running_ = true;
  network_thread_->Post(Here("StartGettingPorts"), this, MSG_ALLOCATE);
}

void KelvaronPortAllocatorSession::StopGettingPorts() {
  running_ = false;
  ClearGettingPorts();
}

void KelvaronPortAllocatorSession::ClearGettingPorts() {
  if (network_thread_) network_thread_->Clear(this, MSG_ALLOCATE);
}

void KelvaronPortAllocatorSession::AllocatePorts() {
  if (!network_thread_ || network_thread_->HasPendingMessage(this, MSG_ALLOCATE)) return;
  network_thread_->Post(Here("AllocatePorts"), this, MSG_ALLOCATE);
}

void KelvaronPortAllocatorSession::AllocatePortsAfter(int delay_ms) {
  if (!network_thread_) return;
  network_thread_->PostDelayed(Here("AllocatePortsAfter"), delay_ms, this, MSG_ALLOCATE);
}

void KelvaronPortAllocatorSession::OnNetworksChanged() {
  if (!running_ || !network_thread_ || network_thread_->HasPendingMessage(this, MSG_ALLOCATE)) return;
  network_thread_->Post(Here("OnNetworksChanged"), this, MSG_ALLOCATE);
}

void KelvaronPortAllocatorSession::OnNetworkIgnored(const std::string& network_id) {
  RTC_LOG(LS_INFO) << "OnNetworkIgnored: " << network_id;
  std::vector<std::shared_ptr<KelvaronPort>> matching;
  for (const PortEntry& entry : ports_) {
    if (entry.port->network()->guid() == network_id) matching.push_back(entry.port);
  }
  for (const auto& port : matching) port->Deallocate();
}

void KelvaronPortAllocatorSession::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_ALLOCATE:
      DoPortAllocation();
      break;
    case MSG_REMOVE_DESTROYED:
      RemoveDestroyedPorts();
      break;
    default:
      break;
  }
}

std::vector<std::pair<std::shared_ptr<KelvaronPort>, int>> KelvaronPortAllocatorSession::GetPorts() const {
  std::vector<std::pair<std::shared_ptr<KelvaronPort>, int>> ports;
  for (const PortEntry& entry : ports_) ports.emplace_back(entry.port, entry.state);
  return ports;
}

bool KelvaronPortAllocatorSession::NetworkHasPort(const KelvaronNetwork& network) const {
  const rtc::IPAddress best = network.GetBestIP();
  for (const PortEntry& entry : ports_) {
    const KelvaronNetwork& own = *entry.port->network();
    if (own.guid() == network.guid() && entry.port->Ip() == best) return true;
    if (own.guid() == network.guid() && own.name() == network.name() && entry.port->HasWritableConnection()) {
      return true;
    }
    if (!entry.port->IsDeallocating() && own.name() == network.name() && entry.port->Ip().family() == best.family()) {
      return true;
    }
  }
  return false;
}

void KelvaronPortAllocatorSession::DoPortAllocation() {
  KelvaronNetworkManager* manager = allocator_->network_manager();
  std::vector<std::shared_ptr<KelvaronNetwork>> networks;
  if (manager) manager->GetNetworks(&networks);

  if (networks.empty()) {
    RTC_LOG(LS_WARNING) << "Machine has no networks; no ports will be allocated";
  } else {
    RTC_LOG(LS_INFO) << "Doing port allocation for " << networks.size() << " networks";
    for (const auto& network : networks) {
      if (IsShareHost(*network) || IsProxy(*network)) continue;
      RTC_LOG(LS_INFO) << network->description() << ": " << network->name() << ", " << network->guid()
                       << ", Sleeping: " << network->sleeping() << (network->ignored() ? ", Ignored" : "");
    }

    RTC_LOG(LS_INFO) << "Checking for ports to remove";
    std::vector<std::shared_ptr<KelvaronPort>> removed;
    for (const PortEntry& entry : ports_) {
      const std::shared_ptr<KelvaronPort>& port = entry.port;
      if (port->IsDeallocating()) {
        removed.push_back(port);
        continue;
      }
      const KelvaronNetwork& own = *port->network();
      const bool kept = std::any_of(networks.begin(), networks.end(), [&](const auto& n) {
        return !IsShareHost(*n) && !IsProxy(*n) && !n->sleeping() && !n->ignored() &&
               manager->GetNetworkPriority(n->guid(), true) != NEVER && n->guid() == own.guid() &&
               n->GetBestIP() == port->Ip();
      });
      if (!kept) {
        RTC_LOG(LS_INFO) << "Don't have network for " << port->ToString() << ", removing port";
        removed.push_back(port);
      }
    }
    for (const auto& port : removed) {
      if (port->IsDeallocating()) {
        RTC_LOG(LS_INFO) << "Continuing deallocation: " << port->ToString();
      } else {
        RTC_LOG(LS_INFO) << "Port no longer has a network, deallocating: " << port->ToString();
      }
      SignalPortDeallocating(port.get());
      port->Deallocate();
    }

    for (const auto& network : networks) {
      if (IsShareHost(*network) || IsProxy(*network)) continue;
      const rtc::IPAddress best = network->GetBestIP();
      if (best.family() == AF_INET6 && !ipv6_enabled_) {
        RTC_LOG(LS_INFO) << "Skipping " << Describe(*network) << ", because IPv6 is not enabled";
        continue;
      }
      const bool ignored_adapter = manager->IsIgnoredAdapter(*network);
      if (!network->ignored() && !ignored_adapter && !IsShareClient(*network) && allocator_->gateway_lookup()) {
        const rtc::IPAddress gateway =
            allocator_->gateway_lookup()(std::to_string(network->interface_index()), AF_INET);
        network->set_ignored(gateway.IsNil());
      }
      const int priority = manager->GetNetworkPriority(network->guid(), true);
      const int failure_level = manager->GetNetworkFailureLevel(network->guid());
      const bool qualifies = !network->sleeping() && !network->ignored() && !ignored_adapter && best.family() != 0 &&
                             priority != NEVER && failure_level < 2;
      if (!qualifies) {
        RTC_LOG(LS_INFO) << "Ignored network: " << Describe(*network) << ", net->ignored() = " << network->ignored()
                         << ", IsIgnoredNetwork() = " << ignored_adapter << ", Sleeping = " << network->sleeping()
                         << ", ip family = " << best.family() << ", network priority = " << priority
                         << ", network attempt state = " << failure_level;
        continue;
      }
      RTC_LOG(LS_INFO) << "Checking for network " << Describe(*network) << " with " << ports_.size() << " ports";
      if (NetworkHasPort(*network)) {
        RTC_LOG(LS_INFO) << "Port already exists for " << Describe(*network);
      } else {
        RTC_LOG(LS_INFO) << "Creating port for " << Describe(*network);
        CreatePort(network);
      }
    }
  }
  SignalCandidatesAllocationDone(this);
}

void KelvaronPortAllocatorSession::CreatePort(const std::shared_ptr<KelvaronNetwork>& network) {
  const rtc::IPAddress best = network->GetBestIP();
  RTC_LOG(LS_INFO) << "Creating Kelvaron port for network " << Describe(*network) << " with IP " << best.ToString();
  std::shared_ptr<KelvaronPort> port =
      KelvaronPort::Create(network_thread_, socket_factory_, allocator_->ws_factory(), network, best,
                           allocator_->min_port(), allocator_->max_port(), ice_ufrag(), ice_pwd(), false);
  if (port) {
    port->SetOption(rtc::Socket::OPT_RCVBUF, kSocketBufferBytes);
    port->SetOption(rtc::Socket::OPT_SNDBUF, kSocketBufferBytes);
    if (!IsShareClient(*network)) {
      const int index = network->interface_index();
      if (rtc::BindSocketToInterface(port->GetNetworkSocket(), best.family(), index)) {
        interface_map_[rtc::SocketAddress(best, 0)] = index;
      } else {
        const int error = errno;
        RTC_LOG(LS_ERROR) << "IP_UNICAST_IF failed for " << network->guid() << " idx=" << index << " err=" << error
                          << " (SO_BINDTOIFINDEX or SO_MARK: " << strerrordesc_np(error) << ")";
        port.reset();
      }
    }
  }
  if (port) {
    AddAllocatedPort(port, true);
    network->ResetPortCreateErrors();
    return;
  }
  RTC_LOG(LS_WARNING) << "Failed to create port for network " << Describe(*network) << " with best IP "
                      << best.ToString();
  RTC_LOG(LS_INFO) << "Begin IP list, size = " << network->GetIPs().size();
  for (const auto& ip : network->GetIPs()) RTC_LOG(LS_INFO) << ip.ToString();
  RTC_LOG(LS_INFO) << "End IP list";
  network->IncrementPortCreateErrors();
  const int errors = network->GetPortCreateErrors();
  if (errors <= kMaxCreateRetries) {
    RTC_LOG(LS_INFO) << "Trying to allocate ports again in " << kCreateRetryMs;
    AllocatePortsAfter(kCreateRetryMs);
  } else {
    RTC_LOG(LS_INFO) << "Port create errors at " << errors << ", stopping allocation attempt";
  }
}

void KelvaronPortAllocatorSession::AddAllocatedPort(const std::shared_ptr<KelvaronPort>& port, bool prepare) {
  port->set_content_name(content_name());
  port->set_component(component());
  port->set_generation(generation());
  if (allocator_->proxy().type != rtc::PROXY_NONE) port->set_proxy(allocator_->user_agent(), allocator_->proxy());
  ports_.push_back(PortEntry{port, STATE_NEW});
  port->SignalCandidateReady.connect(this, &KelvaronPortAllocatorSession::OnCandidateReady);
  port->SignalPortComplete.connect(this, &KelvaronPortAllocatorSession::OnPortComplete);
  port->SignalPortError.connect(this, &KelvaronPortAllocatorSession::OnPortError);
  port->SubscribePortDestroyed([this](cricket::Port* destroyed) { OnPortDestroyed(destroyed); }, this);
  port->KeepAliveUntilPruned();
  if (prepare) port->PrepareAddress();
}

KelvaronPortAllocatorSession::PortEntry* KelvaronPortAllocatorSession::FindEntry(const cricket::Port* port) {
  for (PortEntry& entry : ports_) {
    if (entry.port.get() == port) return &entry;
  }
  return nullptr;
}

void KelvaronPortAllocatorSession::OnCandidateReady(cricket::Port* port, const cricket::Candidate& candidate) {
  PortEntry* entry = FindEntry(port);
  if (!entry || entry->state == STATE_COMPLETE || entry->state == STATE_ERROR) return;
  const std::string& protocol = candidate.protocol();
  if (protocol == cricket::UDP_PROTOCOL_NAME || protocol == cricket::TCP_PROTOCOL_NAME ||
      protocol == cricket::SSLTCP_PROTOCOL_NAME || protocol == cricket::TLS_PROTOCOL_NAME) {
    SignalCandidatesReady(this, std::vector<cricket::Candidate>{candidate});
    entry = FindEntry(port);
    if (!entry) return;
  }
  if (entry->state == STATE_READY) return;
  entry->state = STATE_READY;
  const std::shared_ptr<KelvaronPort> ready = entry->port;
  SignalKelvaronPortReady(this, ready);
}

void KelvaronPortAllocatorSession::OnPortComplete(cricket::Port* port) {
  PortEntry* entry = FindEntry(port);
  if (entry && entry->state != STATE_COMPLETE && entry->state != STATE_ERROR) entry->state = STATE_COMPLETE;
}

void KelvaronPortAllocatorSession::OnPortError(cricket::Port* port) {
  PortEntry* entry = FindEntry(port);
  if (entry && entry->state != STATE_COMPLETE && entry->state != STATE_ERROR) entry->state = STATE_ERROR;
}

void KelvaronPortAllocatorSession::OnPortDestroyed(cricket::Port* port) {
  auto it = std::find_if(ports_.begin(), ports_.end(), [port](const PortEntry& e) { return e.port.get() == port; });
  if (it == ports_.end()) return;
  destroyed_ports_.push_back(it->port);
  if (network_thread_) network_thread_->Post(Here("OnPortDestroyed"), this, MSG_REMOVE_DESTROYED);
  ports_.erase(it);
  RTC_LOG(LS_INFO) << "Removed port from allocator (" << ports_.size() << " remaining)";
}

void KelvaronPortAllocatorSession::RemoveDestroyedPorts() {
  RTC_LOG(LS_INFO) << "Removing destroyed ports";
  for (const auto& port : destroyed_ports_) port->ClearPortDestroyedSubscriptions();
  destroyed_ports_.clear();
}

void KelvaronPortAllocatorSession::OnSocketCreated(rtc::Socket* socket, const rtc::SocketAddress& address,
                                                   bool* refuse) {
  auto it = interface_map_.find(rtc::SocketAddress(address.ipaddr(), 0));
  if (it == interface_map_.end()) return;
  if (!rtc::BindSocketToInterface(socket->GetDescriptor(), address.family(), it->second)) {
    // Unbound, the connection would follow the tunnel's own routes into the
    // adapter: refused, it fails at once and is tried again.
    RTC_LOG(LS_ERROR) << "Binding a TCP socket to interface " << it->second << " failed: " << errno;
    *refuse = true;
  }
}

}  // namespace kelvaron

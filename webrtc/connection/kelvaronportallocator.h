#ifndef WEBRTC_CONNECTION_KELVARONPORTALLOCATOR_H_
#define WEBRTC_CONNECTION_KELVARONPORTALLOCATOR_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc/basic_packet_socket_factory.h"
#include "rtc/message_handler.h"
#include "rtc/port_allocator.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"

namespace kelvaron {

class KelvaronNetwork;
class KelvaronNetworkManager;
class KelvaronPort;
class KelvaronPortAllocatorSession;
class WebSocketFactory;

// The recorded IPv4 default gateway of an interface (decimal index text,
// address family); no address when it has none.
using DefaultGatewayLookup = std::function<rtc::IPAddress(const std::string& interface_name, int family)>;

// Decides on which networks the tunnel has a port: one session per connect
// keeps one per-network port for every usable network.
// Thread: the network ("main") thread.
class KelvaronPortAllocator : public cricket::PortAllocator {
 public:
  KelvaronPortAllocator(KelvaronNetworkManager* network_manager, rtc::BasicPacketSocketFactory* socket_factory,
                        WebSocketFactory* ws_factory);
  ~KelvaronPortAllocator() override;

  // The session filters networks itself.
  void SetNetworkIgnoreMask(int network_ignore_mask) override {}

  KelvaronNetworkManager* network_manager() const { return network_manager_; }
  rtc::BasicPacketSocketFactory* socket_factory() const { return socket_factory_; }
  WebSocketFactory* ws_factory() const { return ws_factory_; }

  // Where sessions learn whether a network has an IPv4 default route: the
  // route manager's default-route table unless replaced (tests). Unset, no
  // network is marked ignored for the lack of one.
  void SetDefaultGatewayLookup(DefaultGatewayLookup lookup) { gateway_lookup_ = std::move(lookup); }
  const DefaultGatewayLookup& gateway_lookup() const { return gateway_lookup_; }

 protected:
  cricket::PortAllocatorSession* CreateSessionInternal(const std::string& content_name, int component,
                                                       const std::string& ice_ufrag,
                                                       const std::string& ice_pwd) override;

 private:
  KelvaronNetworkManager* const network_manager_;
  rtc::BasicPacketSocketFactory* const socket_factory_;
  WebSocketFactory* const ws_factory_;
  DefaultGatewayLookup gateway_lookup_;
};

// One gathering of per-network ports: allocation passes (message 0) create
// a port on every qualifying network and deallocate ports whose network
// went away or became unusable; destroyed ports are let go from a posted
// message (1), never inside their own notification.
// Thread: the network thread, for every call, signal and message.
//
// The session listens to the network manager's reports of changed and
// ignored networks from its construction on.
class KelvaronPortAllocatorSession : public cricket::PortAllocatorSession, public rtc::MessageHandler {
 public:
  enum : uint32_t { MSG_ALLOCATE = 0, MSG_REMOVE_DESTROYED = 1 };
  enum PortState { STATE_NEW = 0, STATE_READY = 1, STATE_COMPLETE = 2, STATE_ERROR = 3 };

  // Every port gets 1 MiB socket buffers: a link of several hundred Mbps
  // must not drop bursts in the kernel.
  static constexpr int kSocketBufferBytes = 1048576;
  static constexpr int kMaxCreateRetries = 4;
  static constexpr int kCreateRetryMs = 1000;

  KelvaronPortAllocatorSession(KelvaronPortAllocator* allocator, const std::string& content_name, int component,
                               const std::string& ice_ufrag, const std::string& ice_pwd, uint32_t flags);
  ~KelvaronPortAllocatorSession() override;

  void StartGettingPorts() override;
  void StopGettingPorts() override;
  void ClearGettingPorts() override;
  bool IsGettingPorts() override { return running_; }

  void AllocatePorts();
  void AllocatePortsAfter(int delay_ms);
  void SetIpv6Enabled(bool enabled) { ipv6_enabled_ = enabled; }
  void OnNetworksChanged();
  void OnNetworkIgnored(const std::string& network_id);

  void OnMessage(rtc::Message* msg) override;

  KelvaronPortAllocator* allocator() const { return allocator_; }
  // The ports and their states, in creation order.
  std::vector<std::pair<std::shared_ptr<KelvaronPort>, int>> GetPorts() const;

  // (session, port): a port produced its first usable candidate.
  sigslot::signal<KelvaronPortAllocatorSession*, const std::shared_ptr<KelvaronPort>&> SignalKelvaronPortReady;
  // An allocation pass removes the port; it is deallocated next.
  sigslot::signal<KelvaronPort*> SignalPortDeallocating;

 private:
  struct PortEntry {
    std::shared_ptr<KelvaronPort> port;
    int state = STATE_NEW;
  };

  void DoPortAllocation();
  void CreatePort(const std::shared_ptr<KelvaronNetwork>& network);
  void AddAllocatedPort(const std::shared_ptr<KelvaronPort>& port, bool prepare);
  PortEntry* FindEntry(const cricket::Port* port);
  void OnCandidateReady(cricket::Port* port, const cricket::Candidate& candidate);
  void OnPortComplete(cricket::Port* port);
  void OnPortError(cricket::Port* port);
  void OnPortDestroyed(cricket::Port* port);
  void RemoveDestroyedPorts();
  void OnSocketCreated(rtc::Socket* socket, const rtc::SocketAddress& address, bool* refuse);
  bool NetworkHasPort(const KelvaronNetwork& network) const;

  KelvaronPortAllocator* const allocator_;
  rtc::Thread* network_thread_ = nullptr;
  rtc::BasicPacketSocketFactory* socket_factory_ = nullptr;
  std::unique_ptr<rtc::BasicPacketSocketFactory> owned_socket_factory_;
  bool running_ = false;
  bool ipv6_enabled_ = false;
  std::vector<PortEntry> ports_;
  std::vector<std::shared_ptr<KelvaronPort>> destroyed_ports_;
  std::map<rtc::SocketAddress, int> interface_map_;
};

// Appends the raw pointers of |source| to |destination| (emptied first
// when |clear|).
template <typename T>
void AppendPointers(std::vector<T*>* destination, const std::vector<T*>& source, bool clear) {
  if (clear) destination->clear();
  destination->insert(destination->end(), source.begin(), source.end());
}
template <typename T>
void AppendRawPointers(std::vector<T*>* destination, const std::vector<std::shared_ptr<T>>& source, bool clear) {
  if (clear) destination->clear();
  for (const auto& pointer : source) destination->push_back(pointer.get());
}

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_KELVARONPORTALLOCATOR_H_

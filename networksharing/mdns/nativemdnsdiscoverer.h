#ifndef NETWORKSHARING_MDNS_NATIVEMDNSDISCOVERER_H_
#define NETWORKSHARING_MDNS_NATIVEMDNSDISCOVERER_H_

#include <memory>
#include <vector>

#include "networksharing/mdns/mdnsdiscoverer.h"
#include "rtc/async_udp_socket.h"
#include "rtc/ip_address.h"
#include "rtc/sigslot.h"

namespace networksharing {

// Discovery on this computer's IPv4 networks: one multicast socket per
// network, a PTR query for the sharing service every five seconds, and the
// share records read from the answers.
//
// Each socket is bound to its network's interface and listens on the mDNS
// port with its own membership only, so it hears what arrives on that
// network and nothing else; the network's address is kept with it as the
// local address of what it finds. When the port is taken without sharing
// (another responder owns it), the socket queries from a port of its own and
// asks for unicast answers.
//
// Thread: the main thread, whose socket server serves the sockets.
class NativeMdnsDiscoverer : public MdnsDiscoverer, public sigslot::has_slots<> {
 public:
  NativeMdnsDiscoverer(rtc::Thread* thread, DiscoveryFirewallRule firewall_rule);
  ~NativeMdnsDiscoverer() override;

  void OnMessage(rtc::Message* msg) override;
  size_t socketCount() const { return sockets_.size(); }

 protected:
  void startNative(const std::vector<kelvaron::NetworkData>& networks) override;
  void closeNative() override;

 private:
  struct Entry {
    std::unique_ptr<rtc::AsyncUDPSocket> socket;
    rtc::IPAddress local;
    bool on_mdns_port = false;
  };
  void sendQueries();
  void OnMdnsPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                    const int64_t& time);

  std::vector<Entry> sockets_;
  DiscoveryFirewallRule make_firewall_rule_;
  std::shared_ptr<void> firewall_rule_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_MDNS_NATIVEMDNSDISCOVERER_H_

#ifndef WEBRTC_CONNECTION_KELVARONPORT_H_
#define WEBRTC_CONNECTION_KELVARONPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/websocket/wsport.h"
#include "rtc/candidate.h"
#include "rtc/p2p_constants.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "rtc/stun.h"
#include "rtc/tcp_port.h"
#include "rtc/udp_port.h"

namespace kelvaron {

class KelvaronConnection;
class KelvaronNetwork;
class KelvaronPort;
class WebSocketFactory;

// The TCP side of a per-network port: client connections only.
// Thread: the network thread.
class KelvaronTCPPort : public cricket::TCPPort {
 public:
  KelvaronTCPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                  uint16_t min_port, uint16_t max_port, const std::string& username, const std::string& password);
  ~KelvaronTCPPort() override;

  // A bonded connection over a new TCP connection to |remote|, owned by
  // |owner|; empty when none could be made.
  std::shared_ptr<KelvaronConnection> CreateConnection(const std::shared_ptr<KelvaronPort>& owner,
                                                       const cricket::Candidate& remote,
                                                       cricket::CandidateOrigin origin);
};

// The websocket side of a per-network port.
// Thread: the network thread.
class KelvaronWebSocketPort : public WSPort {
 public:
  KelvaronWebSocketPort(rtc::Thread* thread, WebSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
                        uint16_t max_port, const std::string& username, const std::string& password);
  ~KelvaronWebSocketPort() override;

  // A bonded connection over a new websocket to |remote|, owned by |owner|;
  // empty when none could be made.
  std::shared_ptr<KelvaronConnection> CreateConnection(const std::shared_ptr<KelvaronPort>& owner,
                                                       const cricket::Candidate& remote,
                                                       cricket::CandidateOrigin origin);
};

// The tunnel's presence on one network adapter: a UDP port (one socket
// bound to the network's best address, don't-fragment set) that owns a
// TCP and a websocket sub-port on the same network. It turns the server's candidates into
// bonded connections on the right transport, keeps them, tracks whether
// the port is failing and whether TCP is worth using on it, and deallocates
// itself with all its connections.
//
// Thread: the network thread. Owned by shared pointer (the allocator
// session and the channel); Destroy only announces the end, the object goes
// with its last owner.
class KelvaronPort : public cricket::UDPPort, public std::enable_shared_from_this<KelvaronPort> {
 public:
  // The port is failing once it went this many updates without a usable
  // connection.
  static constexpr int kFailingUpdates = 15;

  // A port with its UDP socket ready, or nullptr. |ip| is the network's
  // best address, which the base binds to. Without a websocket factory the
  // port has no websocket sub-port.
  static std::shared_ptr<KelvaronPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                              WebSocketFactory* ws_factory, std::shared_ptr<KelvaronNetwork> network,
                                              const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port,
                                              const std::string& username, const std::string& password, bool flag);
  ~KelvaronPort() override;

  void PrepareAddress() override;

  // A bonded connection to |remote| over its protocol ("udp", "tcp",
  // "https"); empty
  // on refusal. (Named apart from the base's CreateConnection, which makes
  // a bare transport connection.)
  std::shared_ptr<KelvaronConnection> CreateKelvaronConnection(const cricket::Candidate& remote,
                                                               cricket::CandidateOrigin origin);
  // Destroys every connection and announces the port's end; once.
  void Deallocate();
  bool IsDeallocating() const { return deallocating_; }

  void OnKelvaronConnectionDestroyed(KelvaronConnection* connection);

  bool HasWritableConnection() const;
  int CountWritableConnections() const;
  int CountConnections(const std::string& protocol, bool include_recovering) const;
  int CountConnectionsByProtocol(const std::string& protocol) const;
  std::shared_ptr<KelvaronConnection> FindConnection(const rtc::SocketAddress& address,
                                                     const std::string& protocol) const;
  bool HasTcpCandidates() const;
  bool HasWebSocketCandidates() const;
  // The websocket sub-port may still try one of |remotes|.
  bool CanCreateWebSocketConnection(const std::vector<cricket::Candidate>& remotes) const;
  bool IsMarkedForRemoval() const { return marked_for_removal_; }
  void SetMarkedForRemoval(bool marked) { marked_for_removal_ = marked; }
  bool IsTcpInactive() const { return tcp_inactive_; }
  void ResetTcpInactive();
  bool HasTcpWorked() const { return tcp_has_worked_; }
  bool HasCreatedConnection() const { return has_created_connection_; }
  bool IsFailing() const { return failing_count_ > kFailingUpdates; }
  void UpdateFailing();
  void set_failing(bool failing);
  uint64_t GetPortId() const { return port_id_; }
  void SetIceRoleOnAll(cricket::IceRole role);

  const std::shared_ptr<KelvaronNetwork>& network() const { return network_; }
  KelvaronTCPPort* tcp_port() const { return tcp_port_.get(); }
  KelvaronWebSocketPort* ws_port() const { return ws_port_.get(); }
  const std::vector<std::shared_ptr<KelvaronConnection>>& connections() const { return connections_; }

  // The TCP sub-port produced a candidate.
  sigslot::signal<KelvaronPort*> SignalTcpCandidateReady;
  // The websocket sub-port produced a candidate.
  sigslot::signal<KelvaronPort*> SignalWebSocketCandidateReady;
  // Connectivity checks from unknown addresses on a sub-port, re-emitted
  // with this port.
  sigslot::signal<cricket::Port*, const rtc::SocketAddress&, cricket::ProtocolType, cricket::StunMessage*,
                  const std::string&, bool>
      SignalTcpUnknownAddress;
  sigslot::signal<cricket::Port*, const rtc::SocketAddress&, cricket::ProtocolType, cricket::StunMessage*,
                  const std::string&, bool>
      SignalWebSocketUnknownAddress;

  std::string ToString() const override;

 private:
  KelvaronPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, WebSocketFactory* ws_factory,
               std::shared_ptr<KelvaronNetwork> network, uint16_t min_port, uint16_t max_port,
               const std::string& username, const std::string& password);

  static uint64_t NextPortId();
  // Takes a new connection into the list; false when it got no id.
  bool Register(const std::shared_ptr<KelvaronConnection>& connection);
  void ReleaseLater(std::shared_ptr<KelvaronConnection> connection, const char* where);
  void OnTcpCandidateReady(cricket::Port* port, const cricket::Candidate& candidate);
  void OnTcpUnknownAddress(cricket::Port* port, const rtc::SocketAddress& address, cricket::ProtocolType proto,
                           cricket::StunMessage* message, const std::string& remote_ufrag, bool flag);
  void OnTcpPortDestroyed(cricket::Port* port);
  void OnWSCandidateReady(cricket::Port* port, const cricket::Candidate& candidate);
  void OnWSUnknownAddress(cricket::Port* port, const rtc::SocketAddress& address, cricket::ProtocolType proto,
                          cricket::StunMessage* message, const std::string& remote_ufrag, bool flag);
  void OnWebSocketPortDestroyed(cricket::Port* port);

  const std::shared_ptr<KelvaronNetwork> network_;
  const uint64_t port_id_;
  std::unique_ptr<KelvaronTCPPort> tcp_port_;
  std::unique_ptr<KelvaronWebSocketPort> ws_port_;
  bool deallocating_ = false;
  bool marked_for_removal_ = false;
  bool tcp_inactive_ = false;
  bool tcp_has_worked_ = false;
  bool has_created_connection_ = false;
  int failing_count_ = 0;
  std::vector<std::shared_ptr<KelvaronConnection>> connections_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_KELVARONPORT_H_

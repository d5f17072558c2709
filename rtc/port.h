#ifndef RTC_PORT_H_
#define RTC_PORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc/async_packet_socket.h"
#include "rtc/candidate.h"
#include "rtc/message_handler.h"
#include "rtc/network.h"
#include "rtc/p2p_constants.h"
#include "rtc/packet_socket_factory.h"
#include "rtc/proxy_info.h"
#include "rtc/sigslot.h"
#include "rtc/socket.h"
#include "rtc/stun.h"
#include "rtc/weak_ptr.h"

namespace rtc {
class Thread;
}

namespace cricket {

class Connection;

// A transport endpoint on one network: it produces local candidates, makes
// connections from them to remote candidates and owns those connections.
// Connections are found by remote address in the port's address map; a port
// may also own parallel connections that are not in the map.
//
// A port is not freed by Destroy: that only announces the end (": Port
// deleted" and the destroyed notifications); whoever owns the object frees
// it.
//
// Thread: the thread given at construction, for every call, signal and
// message.
class Port : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  Port(rtc::Thread* thread, const std::string& type, rtc::PacketSocketFactory* factory,
       const rtc::Network* network, uint16_t min_port, uint16_t max_port, const std::string& username_fragment,
       const std::string& password);
  ~Port() override;

  // ---- operations of ports, in the order of the port interface ----
  virtual bool SupportsProtocol(const std::string& protocol) const = 0;
  // Gathers the port's candidates (SignalCandidateReady, then
  // SignalPortComplete, or SignalPortError).
  virtual void PrepareAddress() = 0;
  // A connection to |remote_candidate|, owned by the port and entered in its
  // address map; nullptr when the port cannot reach it.
  virtual Connection* CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) = 0;
  virtual int SetOption(rtc::Socket::Option option, int value) = 0;
  virtual int GetOption(rtc::Socket::Option option, int* value) = 0;
  virtual int GetError() = 0;
  virtual ProtocolType GetProtocol() const = 0;
  // Sends |data| to |address| on the port's socket; |payload| is false for
  // connectivity checks and their answers.
  virtual int SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
                     const rtc::PacketOptions& options, bool payload) = 0;
  // For ports that share a socket with others; false: not handled.
  virtual bool HandleIncomingPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                    const rtc::SocketAddress& remote_address, int64_t packet_time_us);
  virtual void OnSentPacket(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& sent_packet);
  // The operating system's descriptor of the port's own socket, -1 when it
  // has none.
  virtual int GetNetworkSocket() const { return -1; }
  // Another connection to |remote_candidate|, beside any it has already, not
  // entered in the address map (nullptr when the port's transport cannot do
  // that).
  virtual Connection* CreateParallelConnection(const Candidate& remote_candidate) { return nullptr; }

  void OnMessage(rtc::Message* message) override;

  rtc::Thread* thread() const { return thread_; }
  rtc::PacketSocketFactory* socket_factory() const { return factory_; }
  const rtc::Network* Network() const { return network_; }
  // The network's best address when the port was made.
  const rtc::IPAddress& Ip() const { return ip_; }
  const std::string& Type() const { return type_; }
  uint16_t min_port() const { return min_port_; }
  uint16_t max_port() const { return max_port_; }

  const std::string& content_name() const { return content_name_; }
  void set_content_name(const std::string& name) { content_name_ = name; }
  int component() const { return component_; }
  void set_component(int component) { component_ = component; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t generation) { generation_ = generation; }
  const std::string& username_fragment() const { return username_fragment_; }
  const std::string& password() const { return password_; }

  IceRole GetIceRole() const { return ice_role_; }
  void SetIceRole(IceRole role) { ice_role_ = role; }
  uint64_t IceTiebreaker() const { return tiebreaker_; }
  void SetIceTiebreaker(uint64_t tiebreaker) { tiebreaker_ = tiebreaker; }

  void set_proxy(const std::string& user_agent, const rtc::ProxyInfo& proxy) {
    user_agent_ = user_agent;
    proxy_ = proxy;
  }
  const std::string& user_agent() const { return user_agent_; }
  const rtc::ProxyInfo& proxy() const { return proxy_; }

  // The owner keeps the port: it is not to end when its last connection
  // goes (ports of this system never end on their own; kept for owners that
  // state it).
  void KeepAliveUntilPruned() { keep_alive_until_pruned_ = true; }
  bool keep_alive_until_pruned() const { return keep_alive_until_pruned_; }

  const std::vector<Candidate>& Candidates() const { return candidates_; }

  // The address map.
  const std::map<rtc::SocketAddress, Connection*>& connections() const { return connections_; }
  Connection* GetConnection(const rtc::SocketAddress& remote_address) const;
  // Takes |connection| over and maps its remote address to it; a connection
  // mapped there before is destroyed.
  void AddOrReplaceConnection(Connection* connection);
  // Takes |connection| over without mapping it.
  void AddParallelConnection(Connection* connection);
  // Ends |connection| now (SignalDestroyed) and frees it soon, outside any
  // callback that may be running.
  void DestroyConnection(Connection* connection);
  // The same from a posted message.
  void DestroyConnectionAsync(Connection* connection);
  size_t num_connections() const { return owned_.size(); }

  // Same family as the port's address and, for IPv6, the same link-local
  // status.
  bool IsCompatibleAddress(const rtc::SocketAddress& address) const;

  // Logs ": Port deleted" and runs the destroyed notifications, once.
  void Destroy();
  rtc::WeakPtr<Port> NewWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // Destroyed notifications. |key| (may be null) names a subscription for
  // UnsubscribePortDestroyed.
  void SubscribePortDestroyed(std::function<void(Port*)> callback, const void* key = nullptr);
  void UnsubscribePortDestroyed(const void* key);
  // Drops every destroyed notification: the port's owner does this before it
  // lets go of a port that already reported its end.
  void ClearPortDestroyedSubscriptions() { destroyed_subscriptions_.clear(); }

  // The port's protocol and network on a packet's information.
  void CopyPortInformationToPacketInfo(rtc::PacketInfo* info) const;

  // A slot for the port's socket: connections may send again.
  void OnReadyToSend(rtc::AsyncPacketSocket* socket);

  virtual std::string ToString() const;

  sigslot::signal<Port*, const Candidate&> SignalCandidateReady;
  sigslot::signal<Port*> SignalPortComplete;
  sigslot::signal<Port*> SignalPortError;
  // A valid connectivity check from an address without a connection:
  // (port, address, protocol, the check, the sender's user fragment, false).
  sigslot::signal<Port*, const rtc::SocketAddress&, ProtocolType, StunMessage*, const std::string&, bool>
      SignalUnknownAddress;
  sigslot::signal<const rtc::SentPacket&> SignalSentPacket;

 protected:
  enum { MSG_DESTROY_CONNECTION = 1, MSG_DELETE_CONNECTIONS = 2 };

  // Adds a local candidate and announces it.
  void AddAddress(const rtc::SocketAddress& address, const rtc::SocketAddress& base_address,
                  const rtc::SocketAddress& related_address, const std::string& protocol,
                  const std::string& relay_protocol, const std::string& tcptype, const std::string& type,
                  uint32_t type_preference, uint32_t relay_preference, const std::string& url, bool is_final);

  // Every connection the port owns, mapped or parallel.
  std::vector<Connection*> owned_connections() const;

  // A packet from an address without a connection: a valid check is
  // reported through SignalUnknownAddress, an invalid one refused; anything
  // else is dropped.
  void OnReadPacketFromUnknownAddress(const char* data, size_t size, const rtc::SocketAddress& address,
                                      ProtocolType proto);

 private:
  struct DestroyedSubscription {
    const void* key;
    uint64_t serial;
    std::function<void(Port*)> callback;
  };

  rtc::Thread* const thread_;
  rtc::PacketSocketFactory* const factory_;
  const std::string type_;
  const rtc::Network* const network_;
  const rtc::IPAddress ip_;
  const uint16_t min_port_;
  const uint16_t max_port_;
  std::string content_name_;
  int component_ = 1;
  uint32_t generation_ = 0;
  const std::string username_fragment_;
  const std::string password_;
  IceRole ice_role_ = ICEROLE_UNKNOWN;
  uint64_t tiebreaker_;
  std::string user_agent_;
  rtc::ProxyInfo proxy_;
  bool keep_alive_until_pruned_ = false;
  bool destroyed_ = false;
  std::vector<Candidate> candidates_;
  std::map<rtc::SocketAddress, Connection*> connections_;
  std::vector<std::unique_ptr<Connection>> owned_;
  // Ended connections waiting to be freed by MSG_DELETE_CONNECTIONS.
  std::vector<std::unique_ptr<Connection>> ended_;
  std::vector<DestroyedSubscription> destroyed_subscriptions_;
  uint64_t next_subscription_serial_ = 0;
  rtc::WeakPtrFactory<Port> weak_factory_{this};
};

}  // namespace cricket

#endif  // RTC_PORT_H_

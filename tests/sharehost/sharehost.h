#ifndef TESTS_SHAREHOST_SHAREHOST_H_
#define TESTS_SHAREHOST_SHAREHOST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "networksharing/networksharedata.h"
#include "networksharing/sharemessage.h"
#include "rtc/async_packet_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "rtc/thread.h"

namespace sharehost {

// A device that lends its link, written from the share protocol: it takes
// share connections, pairs by secret key or pair request, checks tokens,
// answers token challenges, and relays a tunnel's UDP packets to the tunnel
// target it was asked for. As an impostor it claims another host's uuid,
// copies the client's user data into its own and tries to get the client to
// send it a token and traffic.
//
// Thread: the thread whose socket server it was made on.
class ShareHost : public sigslot::has_slots<> {
 public:
  struct Options {
    rtc::SocketAddress listen;  // port 0: any
    networksharing::NetworkShareInfo info;
    std::string secret;         // the connect code's secret
    bool accept_pairs = false;  // answer pair requests with a token
    bool impostor = false;
    bool answer_heartbeats = true;
    // Name another address than its own as the tunnels' endpoint.
    bool tunnel_elsewhere = false;
  };

  explicit ShareHost(const Options& options);
  ~ShareHost() override;

  bool Start();
  rtc::SocketAddress address() const;
  // The connect code of this host (Base64 of its share JSON).
  std::string ConnectCode() const;
  // The mDNS TXT value: Base64 of its advertisement.
  std::string Advertisement() const;

  void set_answer_heartbeats(bool on) { options_.answer_heartbeats = on; }
  // Drops every connection and relay, as a host that disappeared.
  void DropAll();

  // What happened, for tests and the program's output.
  struct Counters {
    int connections = 0;
    int tokens_received = 0;   // AUTH_TOKEN messages from clients
    int secrets_received = 0;
    int accepts_sent = 0;
    int tunnels = 0;
    uint64_t relayed_packets = 0;  // client packets relayed to the target
    int heartbeats = 0;
    int pauses = 0;  // PAUSE_TUNNEL from authenticated clients
    int resumes = 0;
  };
  const Counters& counters() const { return counters_; }
  // Called with a line for every event.
  std::function<void(const std::string&)> on_event;

 private:
  struct Relay;
  struct Client {
    std::unique_ptr<rtc::AsyncPacketSocket> socket;
    networksharing::NetworkShareInfo info;
    std::string challenge;
    std::string pending_token;  // sent, waiting for the client to return it
    bool authenticated = false;
    std::vector<std::unique_ptr<Relay>> relays;
  };

  void OnNewConnection(rtc::AsyncListenSocket* listener, rtc::AsyncPacketSocket* socket);
  void OnPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                const int64_t& time);
  void OnClosed(rtc::AsyncPacketSocket* socket, int error);
  void Send(Client* client, const networksharing::ShareMessage& message);
  void SendUserData(Client* client);
  void Accept(Client* client);
  void OpenTunnel(Client* client, const std::string& target);
  void Event(const std::string& text);
  Client* Find(rtc::AsyncPacketSocket* socket);

  Options options_;
  std::unique_ptr<rtc::AsyncListenSocket> listener_;
  std::map<rtc::AsyncPacketSocket*, std::unique_ptr<Client>> clients_;
  // Tokens by client uuid.
  std::map<std::string, std::string> tokens_;
  Counters counters_;
  int next_tunnel_ = 1;
};

// Answers mDNS queries for the sharing service on one address: PTR, SRV
// (the share port), A and TXT "userData".
class MdnsResponder : public sigslot::has_slots<> {
 public:
  MdnsResponder(const rtc::IPAddress& address, uint16_t share_port, const std::string& user_data);
  ~MdnsResponder() override;
  bool Start();
  int answered() const { return answered_; }

 private:
  void OnPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                const int64_t& time);
  rtc::IPAddress address_;
  uint16_t port_;
  std::string user_data_;
  std::unique_ptr<rtc::AsyncUDPSocket> socket_;
  int answered_ = 0;
};

}  // namespace sharehost

#endif  // TESTS_SHAREHOST_SHAREHOST_H_

#ifndef RTC_TRANSPORT_TEST_UTIL_H_
#define RTC_TRANSPORT_TEST_UTIL_H_

// Test helpers for sockets, ports and connections (header only: not part of
// the library).

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/async_tcp_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/candidate.h"
#include "rtc/ip_address.h"
#include "rtc/network.h"
#include "rtc/p2p_constants.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/physical_socket_server.h"
#include "rtc/stun.h"
#include "rtc/thread.h"

namespace rtc {

// Runs the current thread's loop until |condition| holds. The bound is only
// a guard against hanging when the code under test is broken.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    Thread::Current()->ProcessMessages(5);
  }
  return true;
}

// Runs what is ready now (I/O and due messages), for a few rounds.
inline void ProcessPending() {
  for (int i = 0; i < 5; ++i) Thread::Current()->ProcessMessages(1);
}

inline PhysicalSocketServer* CurrentSocketServer() {
  return static_cast<PhysicalSocketServer*>(Thread::Current()->socketserver());
}

inline IPAddress Ip(const char* text) {
  IPAddress ip;
  IPFromString(text, &ip);
  return ip;
}

// The loopback network as the network monitor would describe it.
inline std::unique_ptr<Network> LoopbackNetwork(const char* ip = "127.0.0.1") {
  const IPAddress address = Ip(ip);
  auto network = std::make_unique<Network>("lo", "Loopback", TruncateIP(address, address.family() == AF_INET ? 8 : 128),
                                           address.family() == AF_INET ? 8 : 128, ADAPTER_TYPE_LOOPBACK);
  network->AddIP(InterfaceAddress(address));
  return network;
}

}  // namespace rtc

namespace cricket {

// The far end of connection tests, written from the wire rules alone (the
// later test server follows the same rules): it answers connectivity checks
// with the shared codec, records data and echoes it when asked, and can
// fall silent.
// Thread: the test's thread.
class CheckResponder : public sigslot::has_slots<> {
 public:
  CheckResponder(ProtocolType proto, const std::string& ufrag, const std::string& password)
      : proto_(proto), ufrag_(ufrag), password_(password) {
    rtc::PhysicalSocketServer* ss = rtc::CurrentSocketServer();
    const rtc::SocketAddress bind(rtc::Ip("127.0.0.1"), 0);
    if (proto == PROTO_UDP) {
      udp_.reset(rtc::AsyncUDPSocket::Create(ss, bind));
      udp_->SignalReadPacket.connect(this, &CheckResponder::OnPacket);
      address_ = udp_->GetLocalAddress();
    } else {
      rtc::Socket* socket = ss->CreateSocket(AF_INET, SOCK_STREAM);
      socket->Bind(bind);
      socket->Listen(8);
      address_ = socket->GetLocalAddress();
      listener_ = std::make_unique<rtc::AsyncTcpListenSocket>(socket);
      listener_->SignalNewConnection.connect(this, &CheckResponder::OnNewConnection);
    }
  }

  const rtc::SocketAddress& address() const { return address_; }

  // The candidate a client port connects to.
  Candidate candidate() const {
    Candidate c;
    c.set_component(0);
    c.set_protocol(ProtoToString(proto_));
    c.set_address(address_);
    c.set_username(ufrag_);
    c.set_password(password_);
    c.set_type(LOCAL_PORT_TYPE);
    if (proto_ == PROTO_TCP) c.set_tcptype(TCPTYPE_PASSIVE_STR);
    return c;
  }

  void set_silent(bool silent) { silent_ = silent; }
  // Answers to checks leave this long after the check came: a long path.
  void set_answer_delay_ms(int delay_ms) { answer_delay_ms_ = delay_ms; }
  // Packets that arrived while silent.
  int ignored() const { return ignored_; }
  // Ends every TCP connection from this side.
  void CloseTcpConnections() {
    for (const auto& socket : tcp_) socket->Close();
  }
  // Stops accepting TCP connections.
  void StopListening() { listener_.reset(); }
  void set_echo(bool echo) { echo_ = echo; }
  int checks_answered() const { return checks_answered_; }
  int checks_refused() const { return checks_refused_; }
  const std::vector<std::string>& received() const { return received_; }
  size_t num_tcp_connections() const { return tcp_.size(); }

  // Sends |data| to every peer seen so far.
  void SendToPeers(const std::string& data) {
    rtc::PacketOptions options;
    if (udp_) {
      for (const auto& peer : udp_peers_) udp_->SendTo(data.data(), data.size(), peer, options);
    }
    for (const auto& socket : tcp_) socket->Send(data.data(), data.size(), options);
  }

 private:
  void OnNewConnection(rtc::AsyncListenSocket* listener, rtc::AsyncPacketSocket* socket) {
    socket->SignalReadPacket.connect(this, &CheckResponder::OnPacket);
    tcp_.emplace_back(socket);
  }

  void OnPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                const int64_t&) {
    if (silent_) {
      ++ignored_;
      return;
    }
    rtc::PacketOptions options;
    if (udp_ && std::find(udp_peers_.begin(), udp_peers_.end(), from) == udp_peers_.end()) {
      udp_peers_.push_back(from);
    }
    std::string answer;
    if (AnswerBindingRequest(data, size, from, ufrag_, password_, &answer)) {
      StunMessage parsed(0, std::string());
      parsed.Read(answer.data(), answer.size());
      (parsed.type() == STUN_BINDING_RESPONSE ? checks_answered_ : checks_refused_)++;
      const auto send = [socket, answer, from, options] {
        socket->SendTo(answer.data(), answer.size(), from, options);
      };
      if (answer_delay_ms_ > 0) {
        rtc::Thread::Current()->PostDelayedTask(webrtc::SafeTask(safety_.flag(), send), answer_delay_ms_);
      } else {
        send();
      }
      return;
    }
    received_.emplace_back(data, size);
    if (echo_) socket->SendTo(data, size, from, options);
  }

  const ProtocolType proto_;
  const std::string ufrag_;
  const std::string password_;
  rtc::SocketAddress address_;
  std::unique_ptr<rtc::AsyncUDPSocket> udp_;
  std::vector<rtc::SocketAddress> udp_peers_;
  std::unique_ptr<rtc::AsyncTcpListenSocket> listener_;
  std::vector<std::unique_ptr<rtc::AsyncPacketSocket>> tcp_;
  bool silent_ = false;
  int ignored_ = 0;
  bool echo_ = false;
  int checks_answered_ = 0;
  int checks_refused_ = 0;
  std::vector<std::string> received_;
  int answer_delay_ms_ = 0;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace cricket

#endif  // RTC_TRANSPORT_TEST_UTIL_H_

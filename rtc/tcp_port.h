#ifndef RTC_TCP_PORT_H_
#define RTC_TCP_PORT_H_

#include <map>
#include <memory>

#include "rtc/connection.h"
#include "rtc/port.h"

namespace cricket {

// A port whose connections each have a TCP socket of their own, connecting
// out from the network's best address (RFC 6544 "active"; it never
// listens). Several connections to one remote candidate are possible: one
// in the address map, the others parallel.
// Thread: as Port.
class TCPPort : public Port {
 public:
  static std::unique_ptr<TCPPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password);

  TCPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
          uint16_t max_port, const std::string& username, const std::string& password);
  ~TCPPort() override;

  bool SupportsProtocol(const std::string& protocol) const override;
  // One "active" candidate on the discard port (RFC 6544).
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) override;
  Connection* CreateParallelConnection(const Candidate& remote_candidate) override;
  // Options are kept and applied to every connection's socket, present and
  // future.
  int SetOption(rtc::Socket::Option option, int value) override;
  int GetOption(rtc::Socket::Option option, int* value) override;
  int GetError() override { return error_; }
  ProtocolType GetProtocol() const override { return PROTO_TCP; }
  // Through the socket of the connection mapped to |address|.
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address, const rtc::PacketOptions& options,
             bool payload) override;

  const std::map<rtc::Socket::Option, int>& socket_options() const { return socket_options_; }

 private:
  bool MayConnectTo(const Candidate& remote_candidate) const;

  std::map<rtc::Socket::Option, int> socket_options_;
  int error_ = 0;
};

// A connection over its own outgoing TCP socket, framed (2-byte lengths).
// When the socket closes after it had connected, the connection reconnects
// at once and keeps its write state meanwhile; it times out and is
// destroyed when that fails or takes longer than kTcpReconnectTimeoutMs.
// A first connect that fails ends the connection the same way.
// Thread: as Connection.
class TCPConnection : public Connection {
 public:
  TCPConnection(rtc::WeakPtr<Port> port, const Candidate& remote_candidate);
  ~TCPConnection() override;

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int GetError() override { return error_; }
  int GetNetworkSocket() const override;
  uint16_t local_port() const override { return local_port_ ? local_port_ : Connection::local_port(); }

  rtc::AsyncPacketSocket* socket() const { return socket_.get(); }

 protected:
  int SendStunPacket(const void* data, size_t size) override;
  void OnShutdown() override;

 private:
  void CreateOutgoingSocket();
  void OnConnect(rtc::AsyncPacketSocket* socket);
  void OnSocketReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                          const rtc::SocketAddress& remote_address, const int64_t& packet_time_us);
  void OnSocketReadyToSend(rtc::AsyncPacketSocket* socket);
  void OnClose(rtc::AsyncPacketSocket* socket, int error);
  void GiveUp();

  // A closed socket is replaced from a posted task, never inside its own
  // callback.
  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  int error_ = 0;
  // The bound port of |socket_|, read once per socket: sends ask for it.
  uint16_t local_port_ = 0;
  bool ever_connected_ = false;
  bool reconnecting_ = false;
  webrtc::ScopedTaskSafety task_safety_;
};

}  // namespace cricket

#endif  // RTC_TCP_PORT_H_

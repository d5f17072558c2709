#ifndef NET_WEBSOCKET_WSPORT_H_
#define NET_WEBSOCKET_WSPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "rtc/connection.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/port.h"

namespace kelvaron {

class AsyncWebSocket;
class WebSocketFactory;

// The websocket transport's port: its candidates have the protocol "https"
// and every connection is outgoing, a TLS websocket to the server's HTTPS
// port for networks where UDP and TCP do not get through. The port never
// listens. A process-wide registry of failed attempts per (network, server
// address) stops new connections after repeated failures.
//
// Thread: the port's thread (the main network thread), registry included.
class WSPort : public cricket::Port {
 public:
  // Failed attempts per network and server address before no more are
  // made.
  static constexpr int kMaxFailedAttempts = 10;
  // Server addresses the registry remembers.
  static constexpr size_t kMaxRememberedAddresses = 10;

  WSPort(rtc::Thread* thread, WebSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
         uint16_t max_port, const std::string& username, const std::string& password);
  ~WSPort() override;

  bool SupportsProtocol(const std::string& protocol) const override;
  // One candidate, "https", TCP type "active" on port 9: the port is never
  // connected to.
  void PrepareAddress() override;
  cricket::Connection* CreateConnection(const cricket::Candidate& remote_candidate,
                                        cricket::CandidateOrigin origin) override;
  // The port has no socket of its own.
  int SetOption(rtc::Socket::Option option, int value) override { return -1; }
  int GetOption(rtc::Socket::Option option, int* value) override { return -1; }
  int GetError() override { return error_; }
  cricket::ProtocolType GetProtocol() const override { return cricket::PROTO_HTTPS; }
  // Connectivity checks: sent on the websocket of the address's connection.
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address, const rtc::PacketOptions& options,
             bool payload) override;
  bool HandleIncomingPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                            const rtc::SocketAddress& remote_address, int64_t packet_time_us) override {
    return false;
  }
  void OnSentPacket(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& sent_packet) override;
  int GetNetworkSocket() const override { return -1; }

  WebSocketFactory* factory() const { return factory_; }

  static bool MayCreateHttpsConnection(const WSPort* port, const cricket::Candidate& remote_candidate);
  static void RecordFailedHttpsAttempt(const WSPort* port, const cricket::Candidate& remote_candidate);
  static void ClearFailedHttpsAttempts();

 private:
  WebSocketFactory* const factory_;
  int error_ = 0;
};

// A connection of the websocket port over one AsyncWebSocket. It makes its
// own socket at once; until the first connect, a failed socket or a close
// makes it try again after growing delays (1000 ms five times, then 2000 to
// 6000 ms) until its retries are used up or the registry refuses the
// server; a close after it connected leaves it "pretending to be writable"
// until a connectivity check is answered, and it is destroyed 5000 ms later
// if none is.
//
// Thread: its port's thread.
class WSConnection : public cricket::Connection {
 public:
  static constexpr int kReconnectionTimeoutMs = 5000;
  static constexpr int kMaxRetries = 10;
  static constexpr int kFirstRetryDelayMs = 1000;

  WSConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote_candidate);
  ~WSConnection() override;

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int GetError() override { return error_; }
  // The websocket's TCP socket while the socket is open, else -1.
  int GetNetworkSocket() const override;

  AsyncWebSocket* socket() const { return socket_.get(); }
  bool pretending_to_be_writable() const { return pretending_to_be_writable_; }

 protected:
  void OnConnectionRequestResponse(cricket::ConnectionRequest* request, cricket::StunMessage* response) override;
  void OnShutdown() override;

 private:
  WSPort* ws_port() const;
  void CreateOutgoingWSSocket();
  void ConnectSocketSignals(AsyncWebSocket* socket);
  void OnConnect(rtc::AsyncPacketSocket* socket);
  void OnClose(rtc::AsyncPacketSocket* socket, int error);
  void OnSocketReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                          const rtc::SocketAddress& remote_address, const int64_t& packet_time_us);
  void OnSocketReadyToSend(rtc::AsyncPacketSocket* socket);
  // After a failed socket or a close before the first connect.
  void RetryOrDestroy(const char* task_name, bool may_retry);
  void DestroyThroughPort();

  std::unique_ptr<AsyncWebSocket> socket_;
  int error_ = 0;
  bool connection_pending_ = false;
  bool pretending_to_be_writable_ = false;
  int retries_left_ = kMaxRetries;
  int retry_delay_ms_ = kFirstRetryDelayMs;
  int64_t connect_time_ = 0;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_WSPORT_H_

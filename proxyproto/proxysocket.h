#ifndef PROXYPROTO_PROXYSOCKET_H_
#define PROXYPROTO_PROXYSOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/networkdata.h"
#include "rtc/ip_address.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/socket.h"
#include "rtc/socket_address.h"

namespace proxyproto {

// Where the SOCKS5 client plugs in: a network whose record carries a SOCKS
// proxy address (`second_share_string`, "socks5h://host:port") and
// credentials (`first_share_string`, "user:password") is reached through
// that proxy, and the proxy sockets ask the connector for their outside
// socket instead of opening one on the network themselves. The built-in
// connector speaks SOCKS5 with socks::SocksProxyClient; tests may install
// another.
class SocksConnector {
 public:
  virtual ~SocksConnector() = default;
  // An rtc::Socket that reaches |destination| through the proxy at |proxy|,
  // connecting at once (its connect event tells when the flow is ready);
  // protocol 6 stream, 17 datagrams, 1 or 58 ICMP. nullptr when it cannot
  // be made.
  virtual rtc::Socket* Create(const kelvaron::NetworkData& network, int family, const rtc::SocketAddress& proxy,
                              const std::string& user, const std::string& password,
                              const rtc::SocketAddress& destination, int protocol) = 0;
};
// |connector| must outlive its installation; null restores the built-in
// one. Proxy thread.
void SetSocksConnector(SocksConnector* connector);

// The proxy layer's one read buffer, 65535 bytes, shared by all proxy
// sockets on the proxy thread; every read handler consumes it before it
// returns.
void AllocScratchBuffer();
void FreeScratchBuffer();
uint8_t* GetScratchBuffer();
constexpr size_t kScratchBufferSize = 0xFFFF;

// (a & 0xFFFF) | ((b & 0xFFFF) << 16).
uint64_t MakeFlowKey(uint32_t a, uint32_t b);
// Whether a failed socket call's error ends the flow: the network or the
// peer is gone, or the socket is broken. Takes the system's error number
// (errno) or a socket code of rtc/socket_errors.h.
bool IsFatalSocketError(int error);
// "<text> (<number>)" for the log.
std::string SocketErrorText(int error);
// "socks5h://host:port" -> host and port; false for a text shorter than the
// scheme or without ':' after it.
bool ParseSocksUrl(const std::string& url, std::string* host, int* port);
// "user:password" (the password may hold ':'); false when empty or no ':'.
bool ParseSocksCredentials(const std::string& text, std::string* user, std::string* password);

// The outside half of one proxied flow: one socket towards the flow's real
// destination, on the physical network the network choice picks, directly
// or through the network's SOCKS5 proxy. Subclasses join it to the stack
// side (TCP, UDP) or to the adapter (ICMP).
//
// Threads: made, used and destroyed on the proxy thread, whose socket server
// serves the outside socket.
class ProxySocket : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  using CloseCallback = void (*)(ProxySocket* socket);
  // Types of CreateSocket.
  enum : int { kStream = 1, kDatagram = 2, kRaw = 3 };

  ~ProxySocket() override;

  virtual bool Connect() = 0;
  // The outside socket exists and is connected or connecting.
  virtual bool IsConnected();
  // Closes the outside socket; |closeStackSide| also ends the stack's side.
  virtual void Close(bool closeStackSide);
  virtual int Send(const uint8_t* data, size_t length) = 0;
  virtual std::string ToString() const = 0;

  uint64_t GetFlowKey() const { return flow_key_; }
  void SetCloseCallback(CloseCallback callback) { close_callback_ = callback; }
  virtual void SetNetwork(const kelvaron::NetworkData& network) { network_ = network; }
  const kelvaron::NetworkData& network() const { return network_; }
  int GetDescriptor() const;
  int GetLastDescriptor() const { return last_descriptor_; }
  void SetIdle(bool idle) { idle_ = idle; }
  bool IsIdle() const { return idle_; }
  void SetReadEnabled(bool enable);

  // Closes on the next turn of the loop, then tells the owner.
  void ScheduleClose();
  // Reads again after 0, 10, 20 ... ms until a read goes through.
  void RetryReadEvent();
  void CancelReadRetry();

  void OnMessage(rtc::Message* msg) override;

 protected:
  ProxySocket() = default;

  // Picks the network for |destination| and opens the outside socket on it,
  // directly or through the network's SOCKS5 proxy.
  bool CreateSocket(const rtc::SocketAddress& destination, int family, int type, int protocol);
  bool CreateLocalSocket(const kelvaron::NetworkData& network, int family, int type, int protocol);
  bool CreateSocksSocket(const kelvaron::NetworkData& network, const rtc::SocketAddress& destination, int family,
                         int protocol);
  bool UsesSocks() const { return uses_socks_; }

  virtual void OnReadEvent(rtc::Socket* socket) {}
  virtual void OnWriteEvent(rtc::Socket* socket) {}
  virtual void OnConnectEvent(rtc::Socket* socket) {}
  virtual void OnCloseEvent(rtc::Socket* socket, int error) { ScheduleClose(); }

  // Counting on this socket's network, when a proxy controller exists.
  void CountSent(size_t bytes);
  void CountReceived(size_t bytes);

  std::unique_ptr<rtc::Socket> socket_;
  uint64_t flow_key_ = 0;
  bool idle_ = false;
  kelvaron::NetworkData network_;

 private:
  void Attach();
  void HandleRead(rtc::Socket* socket);
  void HandleWrite(rtc::Socket* socket);
  void HandleConnect(rtc::Socket* socket);
  void HandleClose(rtc::Socket* socket, int error);

  CloseCallback close_callback_ = nullptr;
  int read_retries_ = 0;
  int last_descriptor_ = -1;
  int descriptor_ = -1;
  bool uses_socks_ = false;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXYSOCKET_H_

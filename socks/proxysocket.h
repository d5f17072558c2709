#ifndef SOCKS_PROXYSOCKET_H_
#define SOCKS_PROXYSOCKET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/networkdata.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/socket.h"
#include "rtc/socket_address.h"
#include "rtc/thread.h"

namespace proxyproto {

// What the proxy sockets need of the local proxy layer above them: the
// network a destination goes out on, and where the bytes on each network
// are counted. The proxy layer installs it; without one no network is
// chosen and nothing is counted.
class ProxySocketEnvironment {
 public:
  virtual ~ProxySocketEnvironment() = default;
  // The network to use now for |destination|; an empty guid when none.
  virtual kelvaron::NetworkData NetworkForDestination(const rtc::SocketAddress& destination) = 0;
  virtual void CountSent(const std::string& guid, size_t bytes) {}
  virtual void CountReceived(const std::string& guid, size_t bytes) {}
};
// Any thread; the environment must outlive its use.
void SetProxySocketEnvironment(ProxySocketEnvironment* environment);

// The outside half of one proxied flow: one socket towards the flow's real
// destination, opened on the physical network the proxy's network choice
// picks, directly or through that network's SOCKS5 proxy (the SOCKS flow
// then looks like any socket). The TCP, UDP and ICMP proxy sockets derive
// from it and handle the stack side. The base binds the outside socket's
// events to the virtual handlers, closes later on request, reads again with
// a growing back-off, and keeps the idle flag of the proxies' time-outs.
//
// Thread: the one that creates it, which runs a socket server; its socket's
// events, posted messages and its owner's calls all run there.
class ProxySocket : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  using CloseCallback = std::function<void(ProxySocket*)>;
  enum : uint32_t { MSG_CLOSE = 1, MSG_READ_AGAIN = 2 };
  // Types of CreateSocket.
  enum : int { kStream = 1, kDatagram = 2, kRaw = 3 };

  ProxySocket();
  ~ProxySocket() override;

  virtual bool Connect() = 0;
  // The outside socket exists and is connected or connecting.
  virtual bool IsConnected();
  // Closes the outside socket; |closeStackSide| is for the subclasses.
  virtual void Close(bool closeStackSide);
  virtual int Send(const void* data, size_t length) = 0;
  virtual std::string ToString() = 0;
  virtual uint64_t GetFlowKey() { return flow_key_; }
  virtual void SetCloseCallback(CloseCallback callback) { close_callback_ = std::move(callback); }
  virtual void SetNetwork(const kelvaron::NetworkData& network) { network_ = network; }
  // The outside socket's descriptor, -1 when none is open.
  virtual int GetDescriptor();
  virtual void OnReadEvent(rtc::Socket* socket) {}
  virtual void OnWriteEvent(rtc::Socket* socket) {}
  virtual void OnConnectEvent(rtc::Socket* socket) {}
  virtual void OnCloseEvent(rtc::Socket* socket, int error);

  void OnMessage(rtc::Message* msg) override;

  // Chooses the network and makes the outside socket. |type|: kStream,
  // kDatagram or kRaw; |protocol|: the IP protocol number.
  bool CreateSocket(const rtc::SocketAddress& destination, int family, int type, int protocol);
  bool CreateLocalSocket(const kelvaron::NetworkData& network, int family, int type, int protocol);

  // Closes (and tells the owner) once the current event is over.
  void ScheduleClose();
  // Reads again: at once the first time, then 10, 20, 30 ms ... later,
  // until a read goes through (CancelReadRetry).
  void RetryReadEvent();
  void CancelReadRetry();
  void SetReadEnabled(bool enable);
  void SetIdle(bool idle) { idle_ = idle; }
  bool IsIdle() const { return idle_; }
  int GetLastDescriptor() const { return last_descriptor_; }
  const kelvaron::NetworkData& network() const { return network_; }

 protected:
  bool CreateSocksSocket(const kelvaron::NetworkData& network, const rtc::SocketAddress& destination, int family,
                         int type, int protocol);
  void CountSent(size_t bytes);
  void CountReceived(size_t bytes);
  rtc::Socket* outside() { return outside_.get(); }

  uint64_t flow_key_ = 0;

 private:
  void Attach(rtc::Socket* socket);
  void HandleRead(rtc::Socket* socket);
  void HandleWrite(rtc::Socket* socket);
  void HandleConnect(rtc::Socket* socket);
  void HandleClose(rtc::Socket* socket, int error);

  rtc::Thread* const thread_;
  std::unique_ptr<rtc::Socket> outside_;
  bool idle_ = false;
  kelvaron::NetworkData network_;
  CloseCallback close_callback_;
  int32_t read_retries_ = 0;
  int32_t last_descriptor_ = -1;
};

// The proxy layer's one read buffer of 65535 bytes, used on the proxy
// thread only; every reader consumes what it read before it returns.
constexpr size_t kScratchBufferSize = 0xFFFF;
void AllocScratchBuffer();
void FreeScratchBuffer();
// Allocates it first when absent; null when that fails.
uint8_t* GetScratchBuffer();

// |a| in the low 16 bits, |b| in the next 16.
inline uint64_t MakeFlowKey(uint32_t a, uint32_t b) {
  return static_cast<uint64_t>(a & 0xFFFF) | (static_cast<uint64_t>(b & 0xFFFF) << 16);
}

// Whether a failed socket call's error ends the flow: the network or the
// peer is gone, or the socket is broken. Takes the system's error number
// (errno) or a socket code of rtc/socket_errors.h.
bool IsFatalSocketError(int error);

}  // namespace proxyproto

#endif  // SOCKS_PROXYSOCKET_H_

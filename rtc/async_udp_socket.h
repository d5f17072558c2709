#ifndef RTC_ASYNC_UDP_SOCKET_H_
#define RTC_ASYNC_UDP_SOCKET_H_

#include <memory>
#include <vector>

#include "rtc/async_packet_socket.h"
#include "rtc/socket.h"
#include "rtc/socket_server.h"

namespace rtc {

// Datagrams over a UDP socket (or a wrapped raw socket): each read event
// delivers every datagram that waits, up to a budget so that one busy socket
// cannot starve the rest of the loop, read a batch per system call.
//
// Thread: the socket server's thread.
class AsyncUDPSocket : public AsyncPacketSocket {
 public:
  // Largest datagram delivered whole; the rest of a larger one is cut.
  static constexpr size_t kMaxPacketSize = 65536;
  // Datagrams taken from the kernel per system call.
  static constexpr int kReadBatch = 16;

  // A new datagram socket of |factory| bound to |bind_address|; nullptr when
  // it cannot be made or bound.
  static AsyncUDPSocket* Create(SocketFactory* factory, const SocketAddress& bind_address);

  // Takes over |socket|, a datagram socket (bound or not).
  explicit AsyncUDPSocket(Socket* socket);
  ~AsyncUDPSocket() override;

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  int SendTo(const void* data, size_t size, const SocketAddress& address, const PacketOptions& options) override;
  int Close() override;
  State GetState() const override;
  int GetOption(Socket::Option option, int* value) override;
  int SetOption(Socket::Option option, int value) override;
  int GetError() const override;
  void SetError(int error) override;
  int GetDescriptor() const override;

 private:
  void OnReadEvent(Socket* socket);
  void OnWriteEvent(Socket* socket);
  void OnSent(int size, const PacketOptions& options);

  std::unique_ptr<Socket> socket_;
  bool closed_ = false;
  std::unique_ptr<char[]> buffer_;
  std::vector<Socket::Datagram> batch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rtc

#endif  // RTC_ASYNC_UDP_SOCKET_H_

#ifndef SOCKS_SOCKSCLIENTSOCKET_H_
#define SOCKS_SOCKSCLIENTSOCKET_H_

#include <memory>

#include "rtc/socket.h"
#include "socks/socksproxyclient.h"

namespace socks {

// A SOCKS5 flow as an ordinary socket, so that the proxy sockets treat
// direct and proxied flows alike: sends go to the client, the client's
// bytes arrive as read events during which Recv takes them, its ready state
// is the connect event and its end the close event. Binding, listening and
// options are not a SOCKS flow's and fail.
//
// Thread: the client's.
class SocksClientSocket : public rtc::Socket, public sigslot::has_slots<> {
 public:
  explicit SocksClientSocket(std::unique_ptr<SocksProxyClient> client);
  ~SocksClientSocket() override;

  rtc::SocketAddress GetLocalAddress() const override { return rtc::SocketAddress(); }
  rtc::SocketAddress GetRemoteAddress() const override { return rtc::SocketAddress(); }
  int Bind(const rtc::SocketAddress& address) override { return -1; }
  int Connect(const rtc::SocketAddress& address) override { return -1; }
  int Send(const void* data, size_t size) override;
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address) override;
  // Up to |size| bytes of the block being delivered; the rest of a block is
  // not kept for a later read. -1 outside a read event.
  int Recv(void* buffer, size_t size, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t size, rtc::SocketAddress* address, int64_t* timestamp) override;
  int Listen(int backlog) override { return -1; }
  rtc::Socket* Accept(rtc::SocketAddress* address) override { return nullptr; }
  int Close() override;
  int GetError() const override;
  void SetError(int error) override {}
  void EnableReadEvents(bool enable) override {}
  ConnState GetState() const override;
  int GetOption(Option option, int* value) override { return -1; }
  int SetOption(Option option, int value) override { return -1; }

 private:
  void OnConnected();
  void OnClosed(int error);
  void OnData(const char* data, size_t length, const rtc::SocketAddress& from);

  std::unique_ptr<SocksProxyClient> client_;
  const char* block_ = nullptr;
  size_t block_length_ = 0;
  rtc::SocketAddress block_from_;
};

}  // namespace socks

#endif  // SOCKS_SOCKSCLIENTSOCKET_H_

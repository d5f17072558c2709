#ifndef SOCKS_SOCKSCLIENTSOCKET_H_
#define SOCKS_SOCKSCLIENTSOCKET_H_

#include <memory>
#include <vector>

#include "rtc/message_handler.h"
#include "rtc/socket.h"
#include "socks/socksproxyclient.h"

namespace socks {

// A SOCKS5 flow as an ordinary socket, so that the proxy sockets treat
// direct and proxied flows alike: sends go to the client, the client's
// bytes arrive as read events during which Recv takes them, its ready state
// is the connect event, its end the close event, and a control connection
// that takes bytes again the write event. Binding, listening and options
// are not a SOCKS flow's and fail.
//
// A TCP flow is a byte stream like a direct socket's: what a read does not
// take (the reader had less room, or had read events off) stays here in
// order and is offered again by a later read event, never dropped; while
// many wait, the server's bytes are left in the network. Up to
// kMaxHeldBytes wait; beyond that the flow ends with a close event
// (kSocketErrorNoBufferSpace). When the far end finishes, reads find the
// end (0) after the last waiting byte, as on a socket. Datagrams are taken during their read event
// or not at all, like a datagram socket's.
//
// Thread: the client's.
class SocksClientSocket : public rtc::Socket, public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // Stream bytes waiting for the reader: from kPauseReadingAt on, the
  // control connection is not read until they are down to kResumeReadingAt.
  static constexpr size_t kPauseReadingAt = 256 * 1024;
  static constexpr size_t kResumeReadingAt = 64 * 1024;
  static constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;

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
  // The client's error, or kSocketErrorWouldBlock after a read that found
  // nothing.
  int GetError() const override;
  void SetError(int error) override {}
  // Off: stream bytes wait here. On again: waiting bytes get a read event.
  void EnableReadEvents(bool enable) override;
  ConnState GetState() const override;
  // Stream bytes that arrived and were not read yet.
  size_t BytesWaiting() const { return held_.size() - held_head_; }
  int GetOption(Option option, int* value) override { return -1; }
  int SetOption(Option option, int value) override { return -1; }

 private:
  void OnConnected();
  void OnClosed(int error);
  void OnData(const char* data, size_t length, const rtc::SocketAddress& from);
  void OnWritable();
  bool IsStream() const;
  // Announces waiting stream bytes on a later turn of the loop.
  void ScheduleRead();
  // A read event for the waiting stream bytes.
  void AnnounceHeld();
  void OnMessage(rtc::Message* msg) override;

  std::unique_ptr<SocksProxyClient> client_;
  const char* block_ = nullptr;
  size_t block_length_ = 0;
  rtc::SocketAddress block_from_;
  // Stream bytes not read yet, oldest first.
  std::vector<char> held_;
  size_t held_head_ = 0;
  bool reads_enabled_ = true;
  bool read_scheduled_ = false;
  bool would_block_ = false;
  // The control connection ended cleanly; reads find the end once the
  // waiting bytes are read.
  bool ended_ = false;
  bool paused_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace socks

#endif  // SOCKS_SOCKSCLIENTSOCKET_H_

#ifndef RTC_ASYNC_TCP_SOCKET_H_
#define RTC_ASYNC_TCP_SOCKET_H_

#include <memory>
#include <vector>

#include "rtc/async_packet_socket.h"
#include "rtc/socket.h"

namespace rtc {

// Packets over a TCP connection. Framed (the default), each packet travels
// as a 2-byte big-endian length followed by that many bytes, and each frame
// that arrives is delivered as one packet however the stream split or
// joined it. The frames sent during one turn of the socket's loop are
// written together when the turn ends (or when the queue is full), so a
// burst of packets costs one system call rather than one each. Unframed, bytes go out as they are and every read delivers what
// arrived (for protocols that frame their own messages).
//
// Thread: the socket server's thread.
class AsyncTCPSocket : public AsyncPacketSocket {
 public:
  static constexpr size_t kPacketLengthSize = 2;
  // The largest packet a 2-byte length can describe; its frame is
  // kPacketLengthSize bytes longer. A larger packet is refused with
  // kSocketErrorMessageTooLong rather than sent with a wrapped length.
  static constexpr size_t kMaxPacketSize = 65535;
  // Frames queued (waiting for the turn's end, or behind the kernel's send
  // buffer) before Send writes them at once or, when the kernel takes no
  // more, reports kSocketErrorWouldBlock (and SignalReadyToSend follows once
  // the queue drained).
  static constexpr size_t kMaxOutBufferSize = 2 * (kMaxPacketSize + kPacketLengthSize);

  // Binds |socket| (a stream socket, when |bind_address| is not nil) and
  // connects it to |remote_address|; nullptr (the socket destroyed) when
  // either fails at once.
  static AsyncTCPSocket* Create(Socket* socket, const SocketAddress& bind_address,
                                const SocketAddress& remote_address, bool framed = true);

  // Takes over |socket|, connecting or connected.
  explicit AsyncTCPSocket(Socket* socket, bool framed = true);
  ~AsyncTCPSocket() override;

  bool framed() const { return framed_; }

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  // Framed: the whole packet is queued (returns |size|) or nothing is
  // (-1, kSocketErrorWouldBlock). Unframed: the bytes the kernel took, at
  // least 1, or -1.
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  // TCP has one peer: the address is ignored.
  int SendTo(const void* data, size_t size, const SocketAddress& address, const PacketOptions& options) override;
  int Close() override;
  State GetState() const override;
  int GetOption(Socket::Option option, int* value) override;
  int SetOption(Socket::Option option, int value) override;
  int GetError() const override;
  void SetError(int error) override;
  int GetDescriptor() const override;

 private:
  // A frame of |size| bytes does not fit behind what is queued.
  bool Full(size_t size) const;
  // Writes queued bytes; false on an error other than would-block.
  bool Flush();
  // Has the queue written when the turn ends (at once when the loop has no
  // turns); false on an error other than would-block.
  bool ScheduleFlush();
  void CancelFlush();
  friend class TurnEndCall<AsyncTCPSocket>;
  void OnTurnEnd();
  void OnConnectEvent(Socket* socket);
  void OnReadEvent(Socket* socket);
  void OnWriteEvent(Socket* socket);
  void OnCloseEvent(Socket* socket, int error);

  std::unique_ptr<Socket> socket_;
  const bool framed_;
  bool closed_ = false;
  std::vector<char> in_;  // capacity fixed at construction
  size_t in_size_ = 0;
  std::vector<char> out_;
  size_t out_head_ = 0;  // bytes of |out_| already written
  // Writes the turn's frames when the loop's turn ends.
  TurnEndCall<AsyncTCPSocket> flusher_{this};
  bool flush_scheduled_ = false;
  // The kernel's send buffer was full at the last write: the write event,
  // not the turn's end, resumes writing.
  bool write_blocked_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Accepts connections and hands each out as an AsyncTCPSocket.
// Thread: the socket server's thread.
class AsyncTcpListenSocket : public AsyncListenSocket {
 public:
  // Takes over |socket|, which listens already.
  explicit AsyncTcpListenSocket(Socket* socket, bool framed = true);
  ~AsyncTcpListenSocket() override;

  SocketAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }

 private:
  void OnReadEvent(Socket* socket);

  std::unique_ptr<Socket> socket_;
  const bool framed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rtc

#endif  // RTC_ASYNC_TCP_SOCKET_H_

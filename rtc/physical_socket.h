#ifndef RTC_PHYSICAL_SOCKET_H_
#define RTC_PHYSICAL_SOCKET_H_

#include <cstdint>
#include <memory>

#include "rtc/async_resolver.h"
#include "rtc/physical_socket_server.h"
#include "rtc/socket.h"
#include "rtc/udp_send_queue.h"

namespace rtc {

// A non-blocking operating-system socket watched by a PhysicalSocketServer.
// Made through PhysicalSocketServer::CreateSocket and WrapSocket.
//
// Readiness reaches the owner as signals: read while data (or, listening,
// a connection) waits (level-triggered: read it, or turn read events off),
// write once after an operation would have blocked, connect when an
// asynchronous connect succeeded, close when a stream ends (after the data
// before the end was read) or a connect failed. A listening socket reports
// the state CS_CONNECTING.
//
// Thread: the socket server's thread, for every call and signal.
class PhysicalSocket : public Socket, public sigslot::has_slots<> {
 public:
  // nullptr (errno set) when the operating system refuses the socket.
  static PhysicalSocket* Create(PhysicalSocketServer* ss, int family, int type);
  // Takes |fd| over (made non-blocking). It counts as connected: wrapped
  // descriptors are connected stream ends or raw sockets.
  static PhysicalSocket* Wrap(PhysicalSocketServer* ss, int fd);

  ~PhysicalSocket() override;

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& address) override;
  int Connect(const SocketAddress& address) override;
  int Send(const void* data, size_t size) override;
  int SendTo(const void* data, size_t size, const SocketAddress& address) override;
  int Recv(void* buffer, size_t size, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t size, SocketAddress* address, int64_t* timestamp) override;
  // recvmmsg: one system call for the batch, and none to learn that the
  // queue is empty when it came back short.
  int RecvFromBatch(Datagram* datagrams, int count) override;
  int Listen(int backlog) override;
  Socket* Accept(SocketAddress* address) override;
  int Close() override;
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  void EnableReadEvents(bool enable) override;
  ConnState GetState() const override { return state_; }
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;
  int GetDescriptor() const override { return fd_; }
  bool RunAtTurnEnd(TurnEndTask* task) override;
  void CancelTurnEnd(TurnEndTask* task) override;

 private:
  PhysicalSocket(PhysicalSocketServer* ss, int fd, int family, int type, ConnState state);

  // What the socket server watches on the socket's behalf.
  class Watcher : public Dispatcher {
   public:
    explicit Watcher(PhysicalSocket* socket) : socket_(socket) {}
    uint32_t GetRequestedEvents() override { return socket_->RequestedEvents(); }
    void OnEvent(uint32_t ff, int err) override { socket_->OnEvent(ff, err); }
    int GetDescriptor() override { return socket_->fd_; }

   private:
    PhysicalSocket* const socket_;
  };

  uint32_t RequestedEvents() const;
  void OnEvent(uint32_t ff, int err);

  int SendToNow(const void* data, size_t size, const SocketAddress& address);
  int SendToQueued(const void* data, size_t size, const SocketAddress& address);
  int SetBatching(bool on);
  // Sends the queue; a tail that would block waits for the write event.
  void FlushQueue();
  friend class TurnEndCall<PhysicalSocket>;
  void OnTurnEnd();

  int DoConnect(const SocketAddress& address);
  void OnResolved(AsyncResolverInterface* resolver);
  // Records errno as the socket's error; returns -1 for the caller.
  int Fail();
  // Turns |events| on or off and tells the server when that changes what
  // it watches. Stream sockets are watched only once they connect or
  // listen: epoll reports a fresh one as hung up.
  void SetEvents(uint32_t events, bool on);
  void Watch();
  void Unwatch();
  void HandleClose(int err);

  PhysicalSocketServer* const ss_;
  Watcher watcher_{this};
  int fd_;
  const int family_;
  const int type_;
  ConnState state_;
  int error_ = 0;
  uint32_t events_ = 0;
  bool read_enabled_ = true;
  bool watched_ = false;
  // A stream read returned end of file; the close event follows the read
  // event in which that happened.
  bool eof_ = false;
  SocketAddress connect_address_;
  std::unique_ptr<AsyncResolver> resolver_;
  // Batching (OPT_UDP_BATCHING): the turn's datagrams, and whether the
  // kernel hands over coalesced ones.
  std::unique_ptr<UdpSendQueue> send_queue_;
  // Runs the queued sends at the end of the loop's turn.
  TurnEndCall<PhysicalSocket> flusher_{this};
  bool flush_scheduled_ = false;
  // The queue's tail would block: further sends are refused with
  // would-block until the write event sent it.
  bool send_blocked_ = false;
  bool gro_ = false;
  // Read by OnEvent after each signal: a slot may destroy the socket.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rtc

#endif  // RTC_PHYSICAL_SOCKET_H_

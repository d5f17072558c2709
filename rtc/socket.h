#ifndef RTC_SOCKET_H_
#define RTC_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "rtc/sigslot.h"
#include "rtc/socket_address.h"

namespace rtc {

// Work a socket puts off until its loop has handled what is ready now (see
// PhysicalSocketServer::RunAtTurnEnd).
class TurnEndTask {
 public:
  virtual ~TurnEndTask() = default;
  virtual void OnTurnEnd() = 0;
};

// A socket's own turn-end work: calls the socket's OnTurnEnd, which the
// socket keeps private and opens to this adapter alone.
template <typename Owner>
class TurnEndCall : public TurnEndTask {
 public:
  explicit TurnEndCall(Owner* owner) : owner_(owner) {}
  void OnTurnEnd() override { owner_->OnTurnEnd(); }

 private:
  Owner* const owner_;
};

// A non-blocking socket served by a thread's socket server, with its
// readiness reported through signals. Errors are the socket codes of
// rtc/socket_errors.h (kSocketErrorWouldBlock when an operation would
// block), never raw errno values.
//
// The operations keep the order every implementation (the physical socket,
// the SOCKS client's socket) follows: destructor, GetLocalAddress,
// GetRemoteAddress, Bind, Connect, Send, SendTo, Recv, RecvFrom, Listen,
// Accept, Close, GetError, SetError, EnableReadEvents, GetState, GetOption,
// SetOption; then the system's native descriptor query.
//
// Thread: the thread whose socket server made it; every call and signal is
// on that thread.
class Socket {
 public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };

  enum Option {
    OPT_DONTFRAGMENT,  // 1: set the don't-fragment bit (path MTU discovery)
    OPT_RCVBUF,        // receive buffer, bytes
    OPT_SNDBUF,        // send buffer, bytes
    OPT_NODELAY,       // TCP: 1 turns Nagle's algorithm off
    OPT_REUSEADDR,     // SO_REUSEADDR
    // UDP: 1 holds datagrams sent during a loop turn and sends them together
    // at its end (runs of equal size as one segmented send), and takes
    // coalesced datagrams on receive (RecvFromBatch reports their segment
    // size). Sockets that cannot do it refuse the option.
    OPT_UDP_BATCHING,
  };

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket() = default;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& address) = 0;
  // 0 when connected or under way (the connect event tells the outcome);
  // -1 with the error otherwise. An address with a host name and no IP is
  // resolved first, off this thread.
  virtual int Connect(const SocketAddress& address) = 0;
  // Bytes sent, or -1 with the error.
  virtual int Send(const void* data, size_t size) = 0;
  virtual int SendTo(const void* data, size_t size, const SocketAddress& address) = 0;
  // Bytes received; 0 when a stream's peer has closed (a close event
  // follows); -1 with the error. |timestamp| (may be null) gets -1: receive
  // times are not measured.
  virtual int Recv(void* buffer, size_t size, int64_t* timestamp) = 0;
  virtual int RecvFrom(void* buffer, size_t size, SocketAddress* address, int64_t* timestamp) = 0;
  // One slot of RecvFromBatch: |data| and |capacity| given, |size| and
  // |from| filled in.
  struct Datagram {
    char* data = nullptr;
    size_t capacity = 0;
    size_t size = 0;
    SocketAddress from;
    // Non-zero when the kernel joined datagrams of one sender: |size| bytes
    // are datagrams of this size laid end to end, the last one maybe shorter.
    size_t segment_size = 0;
  };
  // Datagrams that wait, up to |count|, one per slot: how many were read
  // (fewer than |count| means none waits any more), or -1 with the error
  // when none could be. Here RecvFrom until |count| or an error; the
  // physical socket reads the whole batch in one system call.
  virtual int RecvFromBatch(Datagram* datagrams, int count) {
    int read = 0;
    for (; read < count; ++read) {
      Datagram& d = datagrams[read];
      const int received = RecvFrom(d.data, d.capacity, &d.from, nullptr);
      if (received < 0) return read > 0 ? read : -1;
      d.size = static_cast<size_t>(received);
      d.segment_size = 0;
    }
    return read;
  }
  virtual int Listen(int backlog) = 0;
  // A new connected socket owned by the caller, or nullptr with the error.
  virtual Socket* Accept(SocketAddress* address) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  // While off, the socket's data stays in the kernel and no read events come;
  // turning them on again reports data that waits.
  virtual void EnableReadEvents(bool enable) = 0;
  virtual ConnState GetState() const = 0;
  // 0 on success, -1 with the error.
  virtual int GetOption(Option option, int* value) = 0;
  virtual int SetOption(Option option, int value) = 0;

  // The operating system's descriptor of the socket, -1 when it has none:
  // for interface binding, TCP statistics and options this class lacks.
  virtual int GetDescriptor() const { return -1; }

  // Runs |task| once on the socket's thread when its loop has handled what
  // is ready now, before it next sleeps, so that what a turn wrote can leave
  // in one system call. False when the socket's loop has no such turns: the
  // caller then acts at once. Cancel before |task| goes.
  virtual bool RunAtTurnEnd(TurnEndTask* task) { return false; }
  virtual void CancelTurnEnd(TurnEndTask* task) {}

  // Data (or, on a listening socket, a connection) waits.
  sigslot::signal<Socket*> SignalReadEvent;
  // Writing may go on after an operation would have blocked.
  sigslot::signal<Socket*> SignalWriteEvent;
  // An asynchronous connect succeeded.
  sigslot::signal<Socket*> SignalConnectEvent;
  // The connection ended: 0 for an orderly close by the peer, else the
  // socket code of the failure (a failed connect included).
  sigslot::signal<Socket*, int> SignalCloseEvent;

 protected:
  Socket() = default;
};

}  // namespace rtc

#endif  // RTC_SOCKET_H_

/*
 * Wraps one non-blocking descriptor and turns the readiness that the socket server reports into
 * the owner's read, write, connect and close signals. The wanted events live in events_; the
 * server reads them through the watcher, filtered by RequestedEvents, and reports back into
 * OnEvent, which changes the state and fires the signals. A call that would block asks for the
 * write event, and OnEvent drops that request once it arrives. With batching on, SendTo collects
 * datagrams in a queue that is flushed when it fills, at the end of the loop's turn, on a write
 * event or in Close. Signal handlers may close or destroy the socket, so code that goes on after a
 * signal first checks the shared alive flag.
 */
#include "rtc/physical_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc/location.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"

namespace rtc {

namespace {

// Adds O_NONBLOCK to the flags read from the descriptor, so the status flags it already has are
// kept. A failure of either fcntl call gives false.
bool MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

PhysicalSocket* PhysicalSocket::Create(PhysicalSocketServer* ss, int family, int type) {
  // Both flags go into the socket call itself, so there is no moment in which the descriptor is
  // blocking or could leak into a child through exec.
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return new PhysicalSocket(ss, fd, family, type, CS_CLOSED);
}

// The family and type are asked from the descriptor because the caller passes neither. When any
// query fails the result is nullptr and the descriptor is left open, so it is still the caller's
// to close.
PhysicalSocket* PhysicalSocket::Wrap(PhysicalSocketServer* ss, int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  int type = 0;
  socklen_t type_length = sizeof(type);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || !MakeNonBlocking(fd)) {
    return nullptr;
  }
  return new PhysicalSocket(ss, fd, local.ss_family, type, CS_CONNECTED);
}

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* ss, int fd, int family, int type, ConnState state)
    : ss_(ss), fd_(fd), family_(family), type_(type), state_(state) {
  // Datagram and wrapped sockets can receive at once; a stream socket waits
  // for Connect or Listen.
  if (type_ != SOCK_STREAM || state_ == CS_CONNECTED) {
    // Set before Watch: adding the watcher makes the server read the requested events at once,
    // through RequestedEvents.
    events_ = DE_READ;
    Watch();
  }
}

// The flag is cleared first, so an OnEvent further up the stack, which holds its own reference to
// it, sees that the socket is gone and touches no member. Close then takes the watcher and the
// flusher off the server, which holds plain pointers to both.
PhysicalSocket::~PhysicalSocket() {
  *alive_ = false;
  Close();
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  SocketAddress address;
  // A closed socket or a failed query gives a default-constructed address; error_ is left as it
  // was.
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    address.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
  }
  return address;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  SocketAddress address;
  if (fd_ >= 0 && getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    address.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
  } else if (state_ == CS_CONNECTING) {
    address = connect_address_;  // not connected yet: where it is going
  }
  return address;
}

int PhysicalSocket::Fail() {
  error_ = SocketErrorFromErrno(errno);
  return -1;
}

int PhysicalSocket::Bind(const SocketAddress& address) {
  sockaddr_storage storage{};
  const size_t length = address.ToSockAddrStorage(&storage);
  // A length of 0 means the address could not be put into a sockaddr, so the call fails here
  // without reaching the system.
  if (length == 0) {
    error_ = kSocketErrorAddressFamilyNotSupported;
    return -1;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) != 0) return Fail();
  return 0;
}

int PhysicalSocket::Connect(const SocketAddress& address) {
  if (fd_ < 0) {
    error_ = kSocketErrorBadFile;
    return -1;
  }
  if (state_ != CS_CLOSED) {
    error_ = kSocketErrorAlready;
    return -1;
  }
  // Kept so that GetRemoteAddress has an answer while the connect is still under way.
  connect_address_ = address;
  if (address.IsUnresolvedIP()) {
    RTC_LOG(LS_VERBOSE) << "Resolving " << address.HostAsSensitiveURIString() << " before connecting";
    // Makes a second Connect during the lookup fail with "already". A stream socket is not watched
    // yet at this point; DoConnect starts that once there is an address.
    state_ = CS_CONNECTING;
    resolver_ = std::make_unique<AsyncResolver>();
    resolver_->SignalDone.connect(this, &PhysicalSocket::OnResolved);
    resolver_->Start(address);
    return 0;
  }
  return DoConnect(address);
}

// Shared by Connect and OnResolved. Returns 0 both for a connection made at once and for one still
// in progress; state_ tells them apart.
int PhysicalSocket::DoConnect(const SocketAddress& address) {
  sockaddr_storage storage{};
  const size_t length = address.ToSockAddrStorage(&storage);
  if (length == 0) {
    error_ = kSocketErrorAddressFamilyNotSupported;
    return -1;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0) {
    state_ = CS_CONNECTED;
  } else if (errno == EINPROGRESS) {
    // The connect event (or a close event) tells how it ends.
    error_ = kSocketErrorInProgress;
    state_ = CS_CONNECTING;
    SetEvents(DE_CONNECT, true);
  } else {
    return Fail();
  }
  // The read event is added before Watch so that the first registration carries the full set: for
  // a connect in progress events_ is DE_CONNECT | DE_READ, 0x0004 | 0x0001 = 0x0005. A socket that
  // is already watched gets its update from SetEvents, and Watch does nothing.
  SetEvents(DE_READ, true);
  Watch();
  return 0;
}

void PhysicalSocket::OnResolved(AsyncResolverInterface* resolver) {
  SocketAddress resolved;
  int error = resolver->GetError();
  // The lookup can succeed and still hold no address of this socket's family, for example only
  // IPv6 results for an IPv4 socket. That counts as unreachable.
  if (error == 0 && !resolver->GetResolvedAddress(family_, &resolved)) error = kSocketErrorHostUnreachable;
  state_ = CS_CLOSED;  // DoConnect starts from a closed socket
  if (error == 0 && DoConnect(resolved) == 0) return;
  // The lookup worked but DoConnect failed, so the reason is the one DoConnect left in error_.
  if (error == 0) error = error_;
  error_ = error;
  // This runs inside the resolver's own signal, and a close slot may destroy
  // the socket and with it the resolver: the close is told from the loop.
  std::weak_ptr<bool> alive = alive_;
  Thread::Current()->PostTask(
      [this, alive, error] {
        if (alive.lock()) SignalCloseEvent(this, error);
      },
      RTC_FROM_HERE);
}

int PhysicalSocket::Send(const void* data, size_t size) {
  if (type_ == SOCK_STREAM && state_ != CS_CONNECTED) {
    // Linux says EPIPE here; callers expect "not connected".
    error_ = kSocketErrorNotConnected;
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error; without it
  // SIGPIPE would by default end the process. A stream may take fewer bytes than asked, and the
  // count returned says how many.
  const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) SetEvents(DE_WRITE, true);
    return Fail();
  }
  return static_cast<int>(sent);
}

int PhysicalSocket::SendTo(const void* data, size_t size, const SocketAddress& address) {
  if (send_queue_) return SendToQueued(data, size, address);
  return SendToNow(data, size, address);
}

// Returning size means the datagram was accepted, not that it left. An error from an earlier
// queued datagram is therefore reported by a later call, and the datagram of that later call is
// not taken. While the queue is blocked, new datagrams are refused, so it does not grow until a
// write event has let it drain.
int PhysicalSocket::SendToQueued(const void* data, size_t size, const SocketAddress& address) {
  if (const int late = send_queue_->TakeLateError()) {
    error_ = SocketErrorFromErrno(late);
    return -1;
  }
  if (send_blocked_) {
    error_ = kSocketErrorWouldBlock;
    return -1;
  }
  if (send_queue_->Add(data, size, address)) {
    // A full queue is flushed now instead of at the end of the turn. If that blocks, this call
    // still succeeds, because its datagram is already in the queue.
    if (send_queue_->full()) {
      FlushQueue();
    } else if (!flush_scheduled_) {
      flush_scheduled_ = true;
      ss_->RunAtTurnEnd(&flusher_);
    }
    return static_cast<int>(size);
  }
  // Sent at once, after what waits: datagrams keep their order.
  if (!send_queue_->empty()) {
    FlushQueue();
    if (send_blocked_) {
      error_ = kSocketErrorWouldBlock;
      return -1;
    }
  }
  const int sent = SendToNow(data, size, address);
  if (sent >= 0) send_queue_->NoteSent(size, address);
  return sent;
}

void PhysicalSocket::FlushQueue() {
  // Only the change to blocked asks for the write event. OnEvent clears send_blocked_ before it
  // flushes again, so a flush that blocks once more asks anew.
  if (send_queue_->Flush() == EAGAIN && !send_blocked_) {
    send_blocked_ = true;
    SetEvents(DE_WRITE, true);
  }
}

void PhysicalSocket::OnTurnEnd() {
  flush_scheduled_ = false;
  // After a blocked flush the write event takes over, so the turn's end leaves the queue alone.
  if (send_queue_ && !send_blocked_) FlushQueue();
}

bool PhysicalSocket::RunAtTurnEnd(TurnEndTask* task) {
  ss_->RunAtTurnEnd(task);
  return true;
}

void PhysicalSocket::CancelTurnEnd(TurnEndTask* task) { ss_->CancelTurnEnd(task); }

int PhysicalSocket::SetBatching(bool on) {
  if (!on) {
    // Once on it stays on: queued datagrams must not change their path.
    if (!send_queue_) return 0;
    error_ = kSocketErrorInvalidArgument;
    return -1;
  }
  if (send_queue_) return 0;
  int protocol = 0;
  socklen_t length = sizeof(protocol);
  // SOCK_DGRAM alone does not prove UDP, since ICMP sockets can have that type too; the protocol
  // is checked because the queue and UDP_GRO are meant for UDP.
  if (fd_ < 0 || type_ != SOCK_DGRAM || getsockopt(fd_, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
      protocol != IPPROTO_UDP) {
    error_ = kSocketErrorNoProtocolOption;
    return -1;
  }
  // Kernels without receive coalescing still batch sends.
  const int one = 1;
  gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  send_queue_ = std::make_unique<UdpSendQueue>(fd_);
  return 0;
}

int PhysicalSocket::SendToNow(const void* data, size_t size, const SocketAddress& address) {
  sockaddr_storage storage{};
  const size_t length = address.ToSockAddrStorage(&storage);
  if (length == 0) {
    error_ = kSocketErrorAddressFamilyNotSupported;
    return -1;
  }
  const ssize_t sent =
      ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length));
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) SetEvents(DE_WRITE, true);
    return Fail();
  }
  return static_cast<int>(sent);
}

int PhysicalSocket::Recv(void* buffer, size_t size, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  const ssize_t received = ::recv(fd_, buffer, size, 0);
  if (received < 0) return Fail();
  // Zero bytes mean end of stream only when the caller asked for some and the socket is a stream;
  // an empty datagram is valid data. OnEvent acts on eof_ after the read signal returns.
  if (received == 0 && size > 0 && type_ == SOCK_STREAM) eof_ = true;
  return static_cast<int>(received);
}

int PhysicalSocket::RecvFrom(void* buffer, size_t size, SocketAddress* address, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  const ssize_t received = ::recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&storage), &length);
  if (received < 0) return Fail();
  if (address) {
    address->Clear();
    if (length > 0) address->FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
  }
  if (received == 0 && size > 0 && type_ == SOCK_STREAM) eof_ = true;
  return static_cast<int>(received);
}

// Takes at most 64 datagrams a call, which bounds the arrays on the stack; a larger count is cut,
// so a result of 64 does not mean the socket is empty. Each header is set up afresh because the
// kernel overwrites its name and control lengths.
int PhysicalSocket::RecvFromBatch(Datagram* datagrams, int count) {
  constexpr int kMaxBatch = 64;
  count = std::min(count, kMaxBatch);
  if (count <= 0) return 0;
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_storage addresses[kMaxBatch];
  alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(int))];
  for (int i = 0; i < count; ++i) {
    vectors[i].iov_base = datagrams[i].data;
    vectors[i].iov_len = datagrams[i].capacity;
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &addresses[i];
    messages[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if (gro_) {
      messages[i].msg_hdr.msg_control = control[i];
      messages[i].msg_hdr.msg_controllen = sizeof(control[i]);
    }
  }
  const int received = ::recvmmsg(fd_, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (received < 0) return Fail();
  for (int i = 0; i < received; ++i) {
    Datagram& d = datagrams[i];
    // A datagram longer than the slot is cut, as RecvFrom cuts it.
    d.size = std::min<size_t>(messages[i].msg_len, d.capacity);
    d.segment_size = 0;
    if (gro_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
        // A segment size is given only when the buffer holds more than one datagram. With 3000
        // bytes and a segment of 1200 it holds datagrams of 1200, 1200 and 600 bytes; with 1200
        // bytes and a segment of 1200 it is a single one, and segment_size stays 0.
        if (segment > 0 && static_cast<size_t>(segment) < d.size) d.segment_size = static_cast<size_t>(segment);
      }
    }
    d.from.Clear();
    if (messages[i].msg_hdr.msg_namelen > 0) {
      d.from.FromSockAddr(reinterpret_cast<sockaddr*>(&addresses[i]), messages[i].msg_hdr.msg_namelen);
    }
  }
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  if (::listen(fd_, backlog) != 0) return Fail();
  state_ = CS_CONNECTING;
  // Listening asks for DE_ACCEPT and not DE_CONNECT, which keeps OnEvent from taking an incoming
  // connection for the end of a connect, although both use CS_CONNECTING.
  SetEvents(DE_ACCEPT, true);
  Watch();
  return 0;
}

Socket* PhysicalSocket::Accept(SocketAddress* address) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    Fail();
    return nullptr;
  }
  if (address) address->FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
  // Starting as CS_CONNECTED makes the constructor watch the new socket for reading at once, on
  // the same server. The caller owns the result.
  return new PhysicalSocket(ss_, fd, family_, type_, CS_CONNECTED);
}

// A second call returns 0 and does nothing, so the destructor may call it after the owner did. No
// close signal is sent from here. Datagrams that still cannot leave after the last flush are
// dropped with the queue.
int PhysicalSocket::Close() {
  if (fd_ < 0) return 0;
  if (send_queue_) {
    // What the caller sent before closing still leaves, as far as it can.
    if (!send_blocked_) FlushQueue();
    if (flush_scheduled_) ss_->CancelTurnEnd(&flusher_);
    flush_scheduled_ = false;
    send_blocked_ = false;
    send_queue_.reset();
  }
  // Must come before the descriptor is closed and fd_ is reset, because the server asks the
  // watcher for the descriptor to take it out of epoll.
  Unwatch();
  resolver_.reset();
  const int result = ::close(fd_);
  fd_ = -1;
  state_ = CS_CLOSED;
  events_ = 0;
  return result == 0 ? 0 : Fail();
}

void PhysicalSocket::EnableReadEvents(bool enable) {
  if (read_enabled_ == enable) return;
  read_enabled_ = enable;
  if (watched_) ss_->Update(&watcher_);
}

uint32_t PhysicalSocket::RequestedEvents() const {
  // Masks the events instead of clearing them in events_, so turning reads on again restores what
  // was wanted. With DE_READ | DE_WRITE (0x0003) and reads off, the server sees only DE_WRITE
  // (0x0002).
  return read_enabled_ ? events_ : events_ & ~(DE_READ | DE_ACCEPT);
}

void PhysicalSocket::SetEvents(uint32_t events, bool on) {
  const uint32_t before = events_;
  events_ = on ? events_ | events : events_ & ~events;
  // The server is told only about a real change, which saves a system call when, say, several
  // sends in a row would block.
  if (watched_ && events_ != before) ss_->Update(&watcher_);
}

void PhysicalSocket::Watch() {
  if (watched_ || fd_ < 0) return;
  watched_ = ss_->Add(&watcher_);
  if (!watched_) RTC_LOG(LS_ERROR) << "Socket server cannot watch descriptor " << fd_;
}

void PhysicalSocket::Unwatch() {
  if (!watched_) return;
  ss_->Remove(&watcher_);
  watched_ = false;
}

int PhysicalSocket::GetOption(Option option, int* value) {
  if (option == OPT_UDP_BATCHING) {
    *value = send_queue_ ? 1 : 0;
    return 0;
  }
  int level = SOL_SOCKET;
  int name = 0;
  switch (option) {
    case OPT_DONTFRAGMENT:
      level = family_ == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
      name = family_ == AF_INET6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
      break;
    case OPT_RCVBUF:
      name = SO_RCVBUF;
      break;
    case OPT_SNDBUF:
      name = SO_SNDBUF;
      break;
    case OPT_NODELAY:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case OPT_REUSEADDR:
      name = SO_REUSEADDR;
      break;
    case OPT_UDP_BATCHING:
      break;  // answered above
  }
  int raw = 0;
  socklen_t length = sizeof(raw);
  if (getsockopt(fd_, level, name, &raw, &length) != 0) return Fail();
  // Turns the kernel's value back into the one SetOption takes. A buffer set to 100000 is read as
  // 200000 and reported as 100000.
  switch (option) {
    case OPT_DONTFRAGMENT:
      *value = raw == IP_PMTUDISC_DO ? 1 : 0;
      break;
    case OPT_RCVBUF:
    case OPT_SNDBUF:
      // Linux reports twice the size asked for (it counts its overhead);
      // report what was set.
      *value = raw / 2;
      break;
    default:
      *value = raw;
  }
  return 0;
}

int PhysicalSocket::SetOption(Option option, int value) {
  if (option == OPT_UDP_BATCHING) return SetBatching(value != 0);
  int level = SOL_SOCKET;
  int name = 0;
  int raw = value;
  switch (option) {
    case OPT_DONTFRAGMENT:
      level = family_ == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
      name = family_ == AF_INET6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
      raw = value ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;  // same values for IPv6
      break;
    case OPT_RCVBUF:
    case OPT_SNDBUF: {
      // The forcing variants pass the system-wide cap, which is far below
      // the sizes ports ask for; they need CAP_NET_ADMIN, so fall back.
      const int forced = option == OPT_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
      if (setsockopt(fd_, SOL_SOCKET, forced, &raw, sizeof(raw)) == 0) return 0;
      name = option == OPT_RCVBUF ? SO_RCVBUF : SO_SNDBUF;
      break;
    }
    case OPT_NODELAY:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case OPT_REUSEADDR:
      name = SO_REUSEADDR;
      break;
    case OPT_UDP_BATCHING:
      break;  // answered above
  }
  if (setsockopt(fd_, level, name, &raw, sizeof(raw)) != 0) return Fail();
  return 0;
}

// The order matters: connect comes before read so that the owner learns of the connection before
// its data, and close comes last so that data which arrived before the end can still be read.
void PhysicalSocket::OnEvent(uint32_t ff, int err) {
  // Any slot may close or destroy the socket: check after each one.
  const std::shared_ptr<bool> alive = alive_;
  if ((ff & DE_CONNECT) && state_ == CS_CONNECTING) {
    // A connected socket is writable nearly all the time, so with level-triggered events a request
    // left on would wake the loop again and again.
    SetEvents(DE_CONNECT, false);
    if (ff & DE_CLOSE) {
      // A failed connect without a pending error is reported as refused, so that the close signal
      // does not carry "no error".
      HandleClose(err ? err : ECONNREFUSED);
      return;
    }
    state_ = CS_CONNECTED;
    error_ = 0;
    SignalConnectEvent(this);
    if (!*alive) return;
  }
  if (ff & (DE_READ | DE_ACCEPT)) {
    SignalReadEvent(this);
    if (!*alive) return;
  }
  // The read slot may have closed the socket without destroying it; alive is then still true, and
  // the descriptor has to be checked as well.
  if ((ff & DE_WRITE) && fd_ >= 0) {
    SetEvents(DE_WRITE, false);  // asked for again by the next blocked send
    if (send_blocked_) {
      // Cleared before the flush because FlushQueue asks for the next write event only when the
      // flag is off. The owner hears of the write event only if the queue did not block again.
      send_blocked_ = false;
      FlushQueue();
    }
    // A queue still blocked asked for the next write event.
    if (!send_blocked_) {
      SignalWriteEvent(this);
      if (!*alive) return;
    }
  }
  if (fd_ < 0) return;
  if (ff & DE_CLOSE) {
    HandleClose(err);
  } else if (eof_) {
    HandleClose(0);
  }
}

void PhysicalSocket::HandleClose(int err) {
  if (type_ != SOCK_STREAM) {
    // A datagram socket reports ICMP errors this way (reading the error
    // cleared it); it stays usable.
    if (err) error_ = SocketErrorFromErrno(err);
    return;
  }
  // The end was already reported and the watching stopped, so the owner does not get a second
  // close signal.
  if (state_ == CS_CLOSED && !watched_) return;
  // A hung-up descriptor stays readable: stop watching it, or the loop would
  // spin until the owner closes it.
  Unwatch();
  state_ = CS_CLOSED;
  eof_ = false;
  error_ = SocketErrorFromErrno(err);
  // Kept as the last statement because a slot may destroy the socket. The descriptor is still open
  // here; the owner's Close or the destructor releases it.
  SignalCloseEvent(this, error_);
}

}  // namespace rtc

namespace rtc {

Socket* PhysicalSocketServer::CreateSocket(int family, int type) { return PhysicalSocket::Create(this, family, type); }

Socket* PhysicalSocketServer::WrapSocket(int fd) { return PhysicalSocket::Wrap(this, fd); }

}  // namespace rtc

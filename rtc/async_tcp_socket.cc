/*
 * Carries packets over a TCP stream and accepts incoming connections. A framed Send appends to
 * |out_|, which Flush writes at the turn's end, on the connect or write event, or early when the
 * queue is full; unframed bytes go straight to the socket. Reads collect in |in_|, from which
 * whole frames are signalled. Signal handlers may close or destroy the object, so the read and
 * accept loops hold a copy of |alive_| and check it before touching members again.
 */
#include "rtc/async_tcp_socket.h"

#include <cstring>

#include "rtc/byte_order.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/time_utils.h"

namespace rtc {

namespace {
// Room for one largest frame behind an unfinished one.
constexpr size_t kInBufferSize = 2 * (AsyncTCPSocket::kMaxPacketSize + AsyncTCPSocket::kPacketLengthSize);
// Reads per read event before the loop gets its turn back.
constexpr int kMaxReadsPerEvent = 16;
}  // namespace

AsyncTCPSocket* AsyncTCPSocket::Create(Socket* socket, const SocketAddress& bind_address,
                                       const SocketAddress& remote_address, bool framed) {
  // Owns the socket through the early returns, so a failed bind or connect destroys it. A connect
  // still in progress must return a non-negative value to get past the check below.
  std::unique_ptr<Socket> owned(socket);
  if (!bind_address.IsNil() && owned->Bind(bind_address) < 0) {
    RTC_LOG(LS_ERROR) << "Bind failed for " << bind_address.ToSensitiveString() << ": "
                      << SocketErrorText(owned->GetError()) << " (" << owned->GetError() << ")";
    return nullptr;
  }
  if (owned->Connect(remote_address) < 0) {
    RTC_LOG(LS_ERROR) << "Connect failed to " << remote_address.ToSensitiveString() << ": "
                      << SocketErrorText(owned->GetError()) << " (" << owned->GetError() << ")";
    return nullptr;
  }
  return new AsyncTCPSocket(owned.release(), framed);
}

// |in_| gets its full size here and is not resized later; |in_size_| says how much of it is
// filled. A socket that is already connected needs no connect event, since Send asks the socket
// for its state.
AsyncTCPSocket::AsyncTCPSocket(Socket* socket, bool framed)
    : socket_(socket), framed_(framed), in_(kInBufferSize) {
  socket_->SignalConnectEvent.connect(this, &AsyncTCPSocket::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &AsyncTCPSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &AsyncTCPSocket::OnWriteEvent);
  socket_->SignalCloseEvent.connect(this, &AsyncTCPSocket::OnCloseEvent);
}

AsyncTCPSocket::~AsyncTCPSocket() {
  *alive_ = false;
  // The loop must not call |flusher_|, a member, after this object is gone. |socket_| is still
  // alive here to take the cancellation.
  CancelFlush();
}

SocketAddress AsyncTCPSocket::GetLocalAddress() const { return socket_->GetLocalAddress(); }
SocketAddress AsyncTCPSocket::GetRemoteAddress() const { return socket_->GetRemoteAddress(); }

int AsyncTCPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  if (closed_) {
    SetError(kSocketErrorNotConnected);
    return -1;
  }
  int accepted = 0;
  if (!framed_) {
    // Nothing is queued in this mode. The kernel may take only part of the data, and the caller
    // has to send the rest.
    accepted = socket_->Send(data, size);
    if (accepted < 0) return -1;
  } else {
    // Checked before the cast to 16 bits: 65536 would become a length of 0, and the peer would
    // read the payload as frame headers.
    if (size > kMaxPacketSize) {
      SetError(kSocketErrorMessageTooLong);
      return -1;
    }
    const bool connected = socket_->GetState() == Socket::CS_CONNECTED;
    if (Full(size) && connected && !write_blocked_) {
      // The turn's frames leave now to make room.
      if (!Flush()) return -1;
    }
    // Asked again because the flush may have stopped at a full kernel buffer, or not run at all
    // while connecting or blocked. Nothing of this packet is queued yet, so the caller can offer
    // it again whole.
    if (Full(size)) {
      SetError(kSocketErrorWouldBlock);
      return -1;
    }
    char length[kPacketLengthSize];
    SetBE16(length, static_cast<uint16_t>(size));
    out_.insert(out_.end(), length, length + kPacketLengthSize);
    out_.insert(out_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    // Before the connection is up the frame waits; the connect event sends
    // it. Behind a full kernel buffer the write event does.
    if (connected && !write_blocked_ && !ScheduleFlush()) return -1;
    accepted = static_cast<int>(size);
  }
  // For a framed packet this reports queueing, not transmission, and the size leaves out the
  // 2-byte length.
  SentPacket sent(options.packet_id, TimeMillis(), options.info_signaled_after_sent);
  sent.info.packet_size_bytes = static_cast<size_t>(accepted);
  SignalSentPacket(this, sent);
  return accepted;
}

int AsyncTCPSocket::SendTo(const void* data, size_t size, const SocketAddress& address,
                           const PacketOptions& options) {
  return Send(data, size, options);
}

bool AsyncTCPSocket::Full(size_t size) const {
  // Bytes before |out_head_| are already written and do not count. Two largest frames just fit:
  // 65537 pending plus 65537 makes 131074, which equals the limit; with both queued, even an empty
  // packet is refused.
  const size_t pending = out_.size() - out_head_;
  return pending > 0 && pending + kPacketLengthSize + size > kMaxOutBufferSize;
}

bool AsyncTCPSocket::ScheduleFlush() {
  // One registration serves every frame queued in the same turn.
  if (flush_scheduled_) return true;
  if (socket_->RunAtTurnEnd(&flusher_)) {
    flush_scheduled_ = true;
    return true;
  }
  return Flush();
}

void AsyncTCPSocket::CancelFlush() {
  if (!flush_scheduled_) return;
  flush_scheduled_ = false;
  socket_->CancelTurnEnd(&flusher_);
}

void AsyncTCPSocket::OnTurnEnd() {
  // The registration is used up. Were the flag left set, ScheduleFlush would think a flush was
  // still coming and later frames would stay in the queue.
  flush_scheduled_ = false;
  // The connection may have changed between scheduling and the turn's end. When blocked, the write
  // event takes over.
  if (closed_ || write_blocked_ || socket_->GetState() != Socket::CS_CONNECTED) return;
  // A failure here is the connection's end: its close event follows, and
  // what the queue held is lost with the connection, as it would have been
  // in the kernel's buffer.
  if (!Flush()) {
    RTC_LOG(LS_WARNING) << "Send failed on TCP socket: " << SocketErrorText(socket_->GetError()) << " ("
                        << socket_->GetError() << ")";
  }
}

bool AsyncTCPSocket::Flush() {
  write_blocked_ = false;
  while (out_head_ < out_.size()) {
    const int sent = socket_->Send(out_.data() + out_head_, out_.size() - out_head_);
    if (sent < 0) {
      if (IsBlockingError(socket_->GetError())) {
        write_blocked_ = true;  // the write event resumes
        break;
      }
      return false;
    }
    // The kernel may take part of a frame; the next write goes on from the exact byte, which keeps
    // the stream's framing intact.
    out_head_ += static_cast<size_t>(sent);
  }
  // With 1000 bytes in the buffer and 600 written, the other 400 move to the front; with 400
  // written nothing moves and only |out_head_| advances.
  if (out_head_ == out_.size()) {
    out_.clear();
    out_head_ = 0;
  } else if (out_head_ > out_.size() / 2) {
    // Moving less than half the buffer keeps queueing linear overall.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_head_));
    out_head_ = 0;
  }
  return true;
}

int AsyncTCPSocket::Close() {
  // Set before the socket closes, so Send refuses from here on and a read loop further up the
  // stack stops. Queued frames are dropped, not flushed.
  closed_ = true;
  CancelFlush();
  write_blocked_ = false;
  out_.clear();
  out_head_ = 0;
  in_size_ = 0;
  return socket_->Close();
}

AsyncPacketSocket::State AsyncTCPSocket::GetState() const {
  if (closed_) return STATE_CLOSED;
  switch (socket_->GetState()) {
    case Socket::CS_CONNECTING:
      return STATE_CONNECTING;
    case Socket::CS_CONNECTED:
      return STATE_CONNECTED;
    case Socket::CS_CLOSED:
      break;
  }
  return STATE_CLOSED;
}

int AsyncTCPSocket::GetOption(Socket::Option option, int* value) { return socket_->GetOption(option, value); }
int AsyncTCPSocket::SetOption(Socket::Option option, int value) { return socket_->SetOption(option, value); }
int AsyncTCPSocket::GetError() const { return socket_->GetError(); }
void AsyncTCPSocket::SetError(int error) { socket_->SetError(error); }
int AsyncTCPSocket::GetDescriptor() const { return socket_->GetDescriptor(); }

void AsyncTCPSocket::OnConnectEvent(Socket* socket) {
  const std::shared_ptr<bool> alive = alive_;
  // Frames queued while connecting are written before the handlers of SignalConnect run.
  if (!Flush()) return;  // the close event follows
  SignalConnect(this);
}

void AsyncTCPSocket::OnReadEvent(Socket* socket) {
  const std::shared_ptr<bool> alive = alive_;
  const SocketAddress remote = socket_->GetRemoteAddress();
  for (int reads = 0; reads < kMaxReadsPerEvent; ++reads) {
    // Never 0 when framed: what remains after parsing is at most one byte short of a largest
    // frame, 65536 bytes, which leaves 65538. Unframed, |in_size_| stays 0 and the whole buffer is
    // free.
    const size_t room = in_.size() - in_size_;
    const int received = socket_->Recv(in_.data() + in_size_, room, nullptr);
    if (received <= 0) {
      // 0: the peer closed; the socket's close event follows this read event.
      if (received < 0 && !IsBlockingError(socket_->GetError())) {
        RTC_LOG(LS_WARNING) << "Receive failed on TCP socket: " << SocketErrorText(socket_->GetError()) << " ("
                            << socket_->GetError() << ")";
      }
      return;
    }
    if (!framed_) {
      SignalReadPacket(this, in_.data(), static_cast<size_t>(received), remote, -1);
      if (!*alive || closed_) return;
    } else {
      in_size_ += static_cast<size_t>(received);
      size_t pos = 0;
      // For the bytes 00 03 a b c 00 05 d e, the first pass delivers "abc" and moves |pos| to 5.
      // The second finds 2 of 5 payload bytes and stops, and the 4 bytes left move to the front
      // for the next read.
      while (in_size_ - pos >= kPacketLengthSize) {
        const size_t length = GetBE16(in_.data() + pos);
        if (in_size_ - pos - kPacketLengthSize < length) break;  // the rest comes later
        // An empty frame is consumed without a signal.
        if (length > 0) {
          SignalReadPacket(this, in_.data() + pos + kPacketLengthSize, length, remote, -1);
          // Close resets |in_size_| to 0, so going on after it would make in_size_ - pos wrap
          // around.
          if (!*alive || closed_) return;
        }
        pos += kPacketLengthSize + length;
      }
      if (pos > 0) {
        std::memmove(in_.data(), in_.data() + pos, in_size_ - pos);
        in_size_ -= pos;
      }
    }
    if (static_cast<size_t>(received) < room) return;  // the kernel had no more
  }
}

void AsyncTCPSocket::OnWriteEvent(Socket* socket) {
  if (!Flush()) return;  // the close event follows
  // Signalled only once the queue is empty; if the kernel filled up again, a later write event
  // gets here. Unframed, the queue is always empty, so each write event is passed on.
  if (out_head_ == out_.size()) SignalReadyToSend(this);
}

void AsyncTCPSocket::OnCloseEvent(Socket* socket, int error) { NotifyClosed(error); }

AsyncTcpListenSocket::AsyncTcpListenSocket(Socket* socket, bool framed) : socket_(socket), framed_(framed) {
  socket_->SignalReadEvent.connect(this, &AsyncTcpListenSocket::OnReadEvent);
}

AsyncTcpListenSocket::~AsyncTcpListenSocket() { *alive_ = false; }

void AsyncTcpListenSocket::OnReadEvent(Socket* socket) {
  const std::shared_ptr<bool> alive = alive_;
  // Takes every waiting connection in one event, until Accept returns null.
  for (;;) {
    SocketAddress from;
    Socket* accepted = socket_->Accept(&from);
    if (!accepted) return;
    SignalNewConnection(this, new AsyncTCPSocket(accepted, framed_));
    // The handler may have destroyed this listener, and |socket_| with it, so the loop must not
    // reach Accept again.
    if (!*alive) return;
  }
}

}  // namespace rtc

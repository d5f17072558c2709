#include "socks/socksclientsocket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"

namespace socks {

SocksClientSocket::SocksClientSocket(std::unique_ptr<SocksProxyClient> client) : client_(std::move(client)) {
  client_->SignalConnected.connect(this, &SocksClientSocket::OnConnected);
  client_->SignalClosed.connect(this, &SocksClientSocket::OnClosed);
  client_->SignalData.connect(this, &SocksClientSocket::OnData);
  client_->SignalWritable.connect(this, &SocksClientSocket::OnWritable);
}

SocksClientSocket::~SocksClientSocket() { Close(); }

int SocksClientSocket::Send(const void* data, size_t size) { return client_ ? client_->send(data, size) : -1; }

int SocksClientSocket::SendTo(const void* data, size_t size, const rtc::SocketAddress& address) {
  return client_ ? client_->sendTo(data, size, address) : -1;
}

int SocksClientSocket::Recv(void* buffer, size_t size, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  would_block_ = false;
  if (IsStream()) {
    const size_t waiting = held_.size() - held_head_;
    if (waiting == 0) {
      if (ended_) return 0;
      would_block_ = true;
      return -1;
    }
    const size_t count = std::min(size, waiting);
    std::memcpy(buffer, held_.data() + held_head_, count);
    held_head_ += count;
    if (held_head_ == held_.size()) {
      held_.clear();
      held_head_ = 0;
    }
    if (paused_ && BytesWaiting() <= kResumeReadingAt) {
      paused_ = false;
      client_->SetReading(true);
    }
    return static_cast<int>(count);
  }
  if (!block_) {
    would_block_ = true;
    return -1;
  }
  const size_t count = std::min(size, block_length_);
  std::memcpy(buffer, block_, count);
  return static_cast<int>(count);
}

int SocksClientSocket::RecvFrom(void* buffer, size_t size, rtc::SocketAddress* address, int64_t* timestamp) {
  if (address) *address = block_from_;
  return Recv(buffer, size, timestamp);
}

// The adapter may be closed or destroyed by a receiver of one of the
// client's own signals, and a signal must not be destroyed while it calls:
// the client goes once the current task is over.
int SocksClientSocket::Close() {
  if (!client_) return 0;
  client_->SignalConnected.disconnect(this);
  client_->SignalClosed.disconnect(this);
  client_->SignalData.disconnect(this);
  client_->SignalWritable.disconnect(this);
  held_.clear();
  held_head_ = 0;
  std::shared_ptr<SocksProxyClient> client(client_.release());
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->PostTask([client] {});
  return 0;
}

int SocksClientSocket::GetError() const {
  const int error = client_ ? client_->GetError() : 0;
  if (error == 0 && would_block_) return rtc::kSocketErrorWouldBlock;
  return error;
}

bool SocksClientSocket::IsStream() const { return client_ && client_->protocol() == IPPROTO_TCP; }

void SocksClientSocket::EnableReadEvents(bool enable) {
  reads_enabled_ = enable;
  if (enable && (held_.size() > held_head_ || ended_)) ScheduleRead();
}

void SocksClientSocket::ScheduleRead() {
  if (read_scheduled_) return;
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  read_scheduled_ = true;
  thread->Post(RTC_FROM_HERE, this, 0);
}

void SocksClientSocket::OnMessage(rtc::Message*) {
  read_scheduled_ = false;
  if (!client_ || !reads_enabled_) return;
  if (held_.size() > held_head_) {
    AnnounceHeld();
  } else if (ended_) {
    // The reader's read finds the end, as on a socket whose peer closed.
    SignalReadEvent(this);
  }
}

void SocksClientSocket::AnnounceHeld() {
  const size_t before = held_.size() - held_head_;
  std::weak_ptr<bool> alive = alive_;
  SignalReadEvent(this);
  // The reader may have destroyed this socket.
  if (alive.expired()) return;
  // Like a readable socket, what is left (or the end) is announced again,
  // as long as the reader takes something each time.
  const size_t after = BytesWaiting();
  if (client_ && reads_enabled_ && after < before && (after > 0 || ended_)) ScheduleRead();
}

void SocksClientSocket::OnWritable() { SignalWriteEvent(this); }

rtc::Socket::ConnState SocksClientSocket::GetState() const {
  if (!client_) return CS_CLOSED;
  return client_->state() == SocksProxyClient::Ready ? CS_CONNECTED : CS_CONNECTING;
}

void SocksClientSocket::OnConnected() { SignalConnectEvent(this); }

void SocksClientSocket::OnClosed(int error) {
  if (!IsStream() || error != 0 || client_->state() != SocksProxyClient::Ready) {
    SignalCloseEvent(this, error);
    return;
  }
  // The far end finished: like a socket's, reads take what is left and
  // then find the end (a read of 0), so no byte that arrived is lost.
  ended_ = true;
  if (reads_enabled_) ScheduleRead();
}

void SocksClientSocket::OnData(const char* data, size_t length, const rtc::SocketAddress& from) {
  if (IsStream()) {
    if (held_.size() - held_head_ + length > kMaxHeldBytes) {
      RTC_LOG(LS_ERROR) << "SOCKS flow reader fell more than " << kMaxHeldBytes << " bytes behind, closing";
      SignalCloseEvent(this, rtc::kSocketErrorNoBufferSpace);
      return;
    }
    if (held_head_ > 0 && held_head_ >= held_.size() / 2) {
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_head_));
      held_head_ = 0;
    }
    held_.insert(held_.end(), data, data + length);
    if (!paused_ && BytesWaiting() >= kPauseReadingAt) {
      // The reader is behind: let the server's bytes wait in the network.
      paused_ = true;
      client_->SetReading(false);
    }
    if (reads_enabled_) AnnounceHeld();
    return;
  }
  block_ = data;
  block_length_ = length;
  block_from_ = from;
  // The receiver may close (and so destroy the client), or destroy this
  // socket, during the event; the block is forgotten either way.
  std::weak_ptr<bool> alive = alive_;
  SignalReadEvent(this);
  if (alive.expired()) return;
  block_ = nullptr;
  block_length_ = 0;
}

}  // namespace socks

#include "socks/socksclientsocket.h"

#include <algorithm>
#include <cstring>

#include "rtc/thread.h"

namespace socks {

SocksClientSocket::SocksClientSocket(std::unique_ptr<SocksProxyClient> client) : client_(std::move(client)) {
  client_->SignalConnected.connect(this, &SocksClientSocket::OnConnected);
  client_->SignalClosed.connect(this, &SocksClientSocket::OnClosed);
  client_->SignalData.connect(this, &SocksClientSocket::OnData);
}

SocksClientSocket::~SocksClientSocket() { Close(); }

int SocksClientSocket::Send(const void* data, size_t size) { return client_ ? client_->send(data, size) : -1; }

int SocksClientSocket::SendTo(const void* data, size_t size, const rtc::SocketAddress& address) {
  return client_ ? client_->sendTo(data, size, address) : -1;
}

int SocksClientSocket::Recv(void* buffer, size_t size, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  if (!block_) return -1;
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
  std::shared_ptr<SocksProxyClient> client(client_.release());
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->PostTask([client] {});
  return 0;
}

int SocksClientSocket::GetError() const { return client_ ? client_->GetError() : 0; }

rtc::Socket::ConnState SocksClientSocket::GetState() const {
  if (!client_) return CS_CLOSED;
  return client_->state() == SocksProxyClient::Ready ? CS_CONNECTED : CS_CONNECTING;
}

void SocksClientSocket::OnConnected() { SignalConnectEvent(this); }

void SocksClientSocket::OnClosed(int error) { SignalCloseEvent(this, error); }

void SocksClientSocket::OnData(const char* data, size_t length, const rtc::SocketAddress& from) {
  block_ = data;
  block_length_ = length;
  block_from_ = from;
  // The receiver may close (and so destroy the client) during the event;
  // the block is forgotten either way.
  SignalReadEvent(this);
  block_ = nullptr;
  block_length_ = 0;
}

}  // namespace socks

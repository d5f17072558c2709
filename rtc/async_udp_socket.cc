#include "rtc/async_udp_socket.h"

#include <sys/socket.h>

#include <algorithm>

#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/time_utils.h"

namespace rtc {

namespace {
// Datagrams read per read event before the loop gets its turn back.
constexpr int kMaxReadsPerEvent = 64;
}  // namespace

AsyncUDPSocket* AsyncUDPSocket::Create(SocketFactory* factory, const SocketAddress& bind_address) {
  std::unique_ptr<Socket> socket(factory->CreateSocket(bind_address.family(), SOCK_DGRAM));
  if (!socket) return nullptr;
  if (socket->Bind(bind_address) < 0) {
    RTC_LOG(LS_ERROR) << "Bind failed for " << bind_address.ToSensitiveString() << ": "
                      << SocketErrorText(socket->GetError()) << " (" << socket->GetError() << ")";
    return nullptr;
  }
  return new AsyncUDPSocket(socket.release());
}

AsyncUDPSocket::AsyncUDPSocket(Socket* socket)
    : socket_(socket), buffer_(new char[kReadBatch * kMaxPacketSize]), batch_(kReadBatch) {
  // Pages of the slots are only touched by the datagrams that land in them.
  for (int i = 0; i < kReadBatch; ++i) {
    batch_[i].data = buffer_.get() + static_cast<size_t>(i) * kMaxPacketSize;
    batch_[i].capacity = kMaxPacketSize;
  }
  // Sends of a loop turn leave together and coalesced datagrams come in
  // whole; a socket that cannot batch sends and receives one by one.
  socket_->SetOption(Socket::OPT_UDP_BATCHING, 1);
  socket_->SignalReadEvent.connect(this, &AsyncUDPSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &AsyncUDPSocket::OnWriteEvent);
}

AsyncUDPSocket::~AsyncUDPSocket() { *alive_ = false; }

SocketAddress AsyncUDPSocket::GetLocalAddress() const { return socket_->GetLocalAddress(); }
SocketAddress AsyncUDPSocket::GetRemoteAddress() const { return socket_->GetRemoteAddress(); }

int AsyncUDPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  const int sent = socket_->Send(data, size);
  OnSent(sent, options);
  return sent;
}

int AsyncUDPSocket::SendTo(const void* data, size_t size, const SocketAddress& address,
                           const PacketOptions& options) {
  const int sent = socket_->SendTo(data, size, address);
  OnSent(sent, options);
  return sent;
}

void AsyncUDPSocket::OnSent(int size, const PacketOptions& options) {
  if (size < 0) return;
  SentPacket sent(options.packet_id, TimeMillis(), options.info_signaled_after_sent);
  sent.info.packet_size_bytes = static_cast<size_t>(size);
  SignalSentPacket(this, sent);
}

int AsyncUDPSocket::Close() {
  closed_ = true;
  return socket_->Close();
}

AsyncPacketSocket::State AsyncUDPSocket::GetState() const { return closed_ ? STATE_CLOSED : STATE_BOUND; }

int AsyncUDPSocket::GetOption(Socket::Option option, int* value) { return socket_->GetOption(option, value); }
int AsyncUDPSocket::SetOption(Socket::Option option, int value) { return socket_->SetOption(option, value); }
int AsyncUDPSocket::GetError() const { return socket_->GetError(); }
void AsyncUDPSocket::SetError(int error) { socket_->SetError(error); }
int AsyncUDPSocket::GetDescriptor() const { return socket_->GetDescriptor(); }

void AsyncUDPSocket::OnReadEvent(Socket* socket) {
  const std::shared_ptr<bool> alive = alive_;
  for (int delivered = 0; delivered < kMaxReadsPerEvent;) {
    const int received = socket_->RecvFromBatch(batch_.data(), kReadBatch);
    if (received < 0) {
      if (!IsBlockingError(socket_->GetError())) {
        RTC_LOG(LS_WARNING) << "Receive failed on UDP socket: " << SocketErrorText(socket_->GetError()) << " ("
                            << socket_->GetError() << ")";
      }
      return;
    }
    for (int i = 0; i < received; ++i) {
      const Socket::Datagram& d = batch_[i];
      // Datagrams the kernel joined go up one by one, as they were sent.
      const size_t step = d.segment_size ? d.segment_size : d.size;
      size_t offset = 0;
      do {
        const size_t size = std::min(step, d.size - offset);
        SignalReadPacket(this, d.data + offset, size, d.from, -1);
        if (!*alive || closed_) return;
        offset += size;
      } while (offset < d.size);
    }
    // A short batch emptied the queue: asking again would only hear that.
    if (received < kReadBatch) return;
    delivered += received;
  }
}

void AsyncUDPSocket::OnWriteEvent(Socket* socket) { SignalReadyToSend(this); }

}  // namespace rtc

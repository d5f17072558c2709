#include "net/websocket/asyncwebsocket.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/websocket/socketpair.h"
#include "net/websocket/websocketclientmanager.h"
#include "rtc/byte_order.h"
#include "rtc/critical_section.h"
#include "rtc/location.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

constexpr size_t kFrameHeader = 2;
constexpr size_t kInitialReceiveBuffer = 128;
// Room for the largest frame (2 + 65535 bytes) with one byte to spare.
constexpr size_t kMaxReceiveBuffer = 65538;

const rtc::RecursiveCriticalSection* ManagerLock() { return WebSocketClientManager::lock(); }

}  // namespace

AsyncWebSocket::AsyncWebSocket(const rtc::SocketAddress& local, const rtc::SocketAddress& remote,
                               const std::string& name, uint16_t local_port, bool server)
    : owner_(rtc::Thread::Current()),
      local_address_(local),
      remote_address_(remote),
      name_(name),
      server_(server),
      receive_buffer_(kInitialReceiveBuffer) {
  int descriptors[2];
  if (CreateSocketPair(descriptors) != 0) {
    RTC_LOG(LS_ERROR) << "Failed to create win socketpair " << rtc::SocketErrorFromErrno(errno);
    return;
  }
  private_descriptor_ = descriptors[0];
  public_descriptor_ = descriptors[1];
}

AsyncWebSocket::~AsyncWebSocket() {
  RTC_LOG(LS_INFO) << "Destroyed";
  *alive_ = false;
  Close();
  if (owner_) owner_->Clear(this);
}

bool AsyncWebSocket::Init() {
  auto* server = owner_ ? dynamic_cast<rtc::PhysicalSocketServer*>(owner_->socketserver()) : nullptr;
  if (!server) {
    RTC_LOG(LS_ERROR) << "Failed to get socket server for read thread " << (owner_ ? owner_->name() : "");
    return false;
  }
  wrapped_.reset(server->WrapSocket(public_descriptor_));
  if (!wrapped_) {
    RTC_LOG(LS_ERROR) << "Failed to wrap socket with fd " << public_descriptor_;
    return false;
  }
  wrapped_->SignalReadEvent.connect(this, &AsyncWebSocket::OnReadEvent);
  wrapped_->SignalWriteEvent.connect(this, &AsyncWebSocket::OnWriteEvent);
  return true;
}

int AsyncWebSocket::GetError() const { return wrapped_ ? wrapped_->GetError() : error_; }

void AsyncWebSocket::SetError(int error) {
  if (wrapped_) {
    wrapped_->SetError(error);
  } else {
    error_ = error;
  }
}

int AsyncWebSocket::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  if (!wrapped_) {
    RTC_LOG(LS_ERROR) << "Wrapped socket is null, unable to send";
    SetError(rtc::kSocketErrorNotConnected);
    return -1;
  }
  if (size > kMaxPacketSize) {
    SetError(rtc::kSocketErrorMessageTooLong);
    return -1;
  }
  if (!send_buffer_.empty()) {
    SetError(rtc::kSocketErrorWouldBlock);
    return -1;
  }
  char header[kFrameHeader];
  rtc::SetBE16(header, static_cast<uint16_t>(size));
  send_buffer_.append(header, kFrameHeader);
  send_buffer_.append(static_cast<const char*>(data), size);
  const int sent = Flush();
  if (sent > 0) return static_cast<int>(size);
  // Nothing of the frame left: the caller may offer it again later.
  SetError(rtc::kSocketErrorWouldBlock);
  send_buffer_.clear();
  return sent;
}

int AsyncWebSocket::SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
                           const rtc::PacketOptions& options) {
  return Send(data, size, options);
}

int AsyncWebSocket::Flush() {
  if (!wrapped_) {
    RTC_LOG(LS_ERROR) << "Wrapped socket is null, unable to flush buffer";
    return -1;
  }
  // Until the socket takes all or would block: only a send that would block
  // makes it report, later, that it can take more.
  int total = 0;
  while (!send_buffer_.empty()) {
    const int sent = wrapped_->Send(send_buffer_.data(), send_buffer_.size());
    if (sent <= 0) return total > 0 ? total : sent;
    send_buffer_.erase(0, static_cast<size_t>(sent));
    total += sent;
  }
  return total;
}

void AsyncWebSocket::OnWriteEvent(rtc::Socket* socket) {
  if (!send_buffer_.empty()) Flush();
  if (send_buffer_.empty()) SignalReadyToSend(this);
}

void AsyncWebSocket::OnReadEvent(rtc::Socket* socket) {
  bool read_any = false;
  while (true) {
    if (receive_buffer_.size() - received_ < kInitialReceiveBuffer && receive_buffer_.size() < kMaxReceiveBuffer) {
      receive_buffer_.resize(std::min(receive_buffer_.size() * 2, kMaxReceiveBuffer));
    }
    const size_t room = receive_buffer_.size() - received_;
    if (room == 0) break;
    const int read = wrapped_->Recv(receive_buffer_.data() + received_, room, nullptr);
    if (read <= 0) {
      const int error = wrapped_->GetError();
      if (read < 0 && !rtc::IsBlockingError(error)) RTC_LOG(LS_ERROR) << "Recv() returned error: " << error;
      break;
    }
    received_ += static_cast<size_t>(read);
    read_any = true;
    if (static_cast<size_t>(read) < room) break;
  }
  if (!read_any) return;

  std::weak_ptr<bool> alive = alive_;
  size_t offset = 0;
  while (received_ - offset >= kFrameHeader) {
    const size_t length = rtc::GetBE16(receive_buffer_.data() + offset);
    if (received_ - offset < kFrameHeader + length) break;
    SignalReadPacket(this, receive_buffer_.data() + offset + kFrameHeader, length, remote_address_, 0);
    if (alive.expired()) return;
    offset += kFrameHeader + length;
  }
  // A partial frame (or a lone length byte) waits at the front for the rest.
  if (offset > 0) {
    std::memmove(receive_buffer_.data(), receive_buffer_.data() + offset, received_ - offset);
    received_ -= offset;
  }
}

void AsyncWebSocket::PostMessage(uint32_t id) {
  owner_->Post(rtc::Location("PostMessageW", __FILE__, __LINE__), this, id);
}

void AsyncWebSocket::OnMessage(rtc::Message* message) {
  if (state_ == STATE_CLOSED) {
    RTC_LOG(LS_INFO) << "State is closed, not listening to messages";
    return;
  }
  switch (message->message_id) {
    case MSG_WS_CONNECTING:
      RTC_LOG(LS_INFO) << "LWS MSG_WS_CONNECTING";
      state_ = STATE_CONNECTING;
      break;
    case MSG_WS_CONNECTED:
      RTC_LOG(LS_INFO) << "LWS MSG_WS_CONNECTED " << name_;
      state_ = STATE_CONNECTED;
      SignalConnect(this);
      break;
    case MSG_WS_CLOSE: {
      RTC_LOG(LS_INFO) << "LWS MSG_WS_CLOSE " << private_descriptor();
      std::weak_ptr<bool> alive = alive_;
      NotifyClosed(0);
      if (alive.expired()) return;
      state_ = STATE_CLOSED;
      owner_->Clear(this);
      break;
    }
    default:
      RTC_LOG(LS_INFO) << "Unknown Message ID";
      break;
  }
}

int AsyncWebSocket::Close() {
  if (private_descriptor() >= 0) {
    WebSocketClientManager* manager = WebSocketClientManager::GetInstance();
    {
      rtc::CritScope lock(ManagerLock());
      if (!removed_) {
        manager->RemoveConnection(private_descriptor_, true);
        removed_ = true;
      }
    }
    rtc::CritScope lock(ManagerLock());
    // An adopted descriptor belongs to libwebsockets, which closes it.
    if (private_descriptor_ >= 0 && !adopted_) {
      RTC_LOG(LS_INFO) << "LWS asyncwebsocket close private fd: " << private_descriptor_;
      manager->CloseDescriptor(private_descriptor_);
    }
    private_descriptor_ = -1;
  }
  if (public_descriptor_ >= 0) {
    RTC_LOG(LS_INFO) << "LWS asyncwebsocket close public fd: " << public_descriptor_;
    if (wrapped_) {
      wrapped_->Close();
      wrapped_.reset();
    } else {
      close(public_descriptor_);
    }
    public_descriptor_ = -1;
  }
  return 0;
}

int AsyncWebSocket::private_descriptor() const {
  rtc::CritScope lock(ManagerLock());
  return private_descriptor_;
}

int AsyncWebSocket::network_descriptor() const {
  rtc::CritScope lock(ManagerLock());
  return network_descriptor_;
}

void AsyncWebSocket::set_network_descriptor(int descriptor) {
  rtc::CritScope lock(ManagerLock());
  network_descriptor_ = descriptor;
}

bool AsyncWebSocket::adopted() const {
  rtc::CritScope lock(ManagerLock());
  return adopted_;
}

void AsyncWebSocket::set_adopted(bool adopted) {
  rtc::CritScope lock(ManagerLock());
  if (private_descriptor_ >= 0) adopted_ = adopted;
}

void AsyncWebSocket::set_removed() {
  rtc::CritScope lock(ManagerLock());
  removed_ = true;
}

}  // namespace kelvaron

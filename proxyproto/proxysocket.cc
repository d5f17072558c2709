#include "proxyproto/proxysocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"

namespace proxyproto {

namespace {

constexpr uint32_t kMsgClose = 1;
constexpr uint32_t kMsgReadAgain = 2;
// "socks5h://" and any other scheme of that length.
constexpr size_t kSchemeLength = 10;

SocksConnector* g_socks_connector = nullptr;
uint8_t* g_scratch = nullptr;

}  // namespace

void SetSocksConnector(SocksConnector* connector) { g_socks_connector = connector; }

void AllocScratchBuffer() {
  if (!g_scratch) g_scratch = static_cast<uint8_t*>(malloc(kScratchBufferSize));
}

void FreeScratchBuffer() {
  free(g_scratch);
  g_scratch = nullptr;
}

uint8_t* GetScratchBuffer() {
  AllocScratchBuffer();
  return g_scratch;
}

uint64_t MakeFlowKey(uint32_t a, uint32_t b) {
  return static_cast<uint64_t>(a & 0xFFFF) | (static_cast<uint64_t>(b & 0xFFFF) << 16);
}

bool IsFatalSocketError(int error) {
  switch (error) {
    case 10049:  // address not available
    case 10050:  // network down
    case 10051:  // network unreachable
    case 10053:  // connection aborted
    case 10061:  // connection refused
    case 10064:  // host down
    case 10065:  // host unreachable
    case EBADF:
    case EXDEV:
    case EINVAL:
    case EPIPE:
    case ECONNRESET:
    case ENETRESET:
    case ENOTSOCK:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string SocketErrorText(int error) {
  return std::string(strerror(error)) + " (" + std::to_string(error) + ")";
}

bool ParseSocksUrl(const std::string& url, std::string* host, int* port) {
  if (url.size() < kSchemeLength) return false;
  const std::string rest = url.substr(kSchemeLength);
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  *host = rest.substr(0, colon);
  *port = 0;
  for (size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && *port < 65536; ++i)
    *port = *port * 10 + (rest[i] - '0');
  return true;
}

bool ParseSocksCredentials(const std::string& text, std::string* user, std::string* password) {
  const size_t colon = text.find(':');
  if (text.empty() || colon == std::string::npos) return false;
  *user = text.substr(0, colon);
  *password = text.substr(colon + 1);
  return true;
}

ProxySocket::~ProxySocket() { ProxySocket::Close(false); }

bool ProxySocket::IsConnected() {
  if (!socket_) return false;
  const rtc::Socket::ConnState state = socket_->GetState();
  return state == rtc::Socket::CS_CONNECTED || state == rtc::Socket::CS_CONNECTING;
}

void ProxySocket::Close(bool closeStackSide) {
  if (socket_) {
    last_descriptor_ = socket_->GetDescriptor();
    socket_->Close();
    socket_.reset();
  }
  read_retries_ = 0;
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
}

int ProxySocket::GetDescriptor() const { return socket_ ? socket_->GetDescriptor() : -1; }

void ProxySocket::SetReadEnabled(bool enable) {
  if (!socket_) return;
  socket_->EnableReadEvents(enable);
  if (enable) RetryReadEvent();
}

void ProxySocket::ScheduleClose() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Post(RTC_FROM_HERE, this, kMsgClose);
}

void ProxySocket::RetryReadEvent() {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  if (read_retries_ < 1) {
    thread->Post(RTC_FROM_HERE, this, kMsgReadAgain);
  } else {
    thread->PostDelayed(RTC_FROM_HERE, read_retries_ * 10, this, kMsgReadAgain);
  }
  ++read_retries_;
}

void ProxySocket::CancelReadRetry() {
  if (read_retries_ <= 0) return;
  read_retries_ = 0;
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, kMsgReadAgain);
}

void ProxySocket::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case kMsgClose:
      Close(true);
      if (close_callback_) close_callback_(this);
      break;
    case kMsgReadAgain:
      if (socket_) OnReadEvent(socket_.get());
      break;
    default:
      RTC_LOG(LS_ERROR) << "Proxy socket got unknown message type " << msg->message_id;
  }
}

bool ProxySocket::CreateSocket(const rtc::SocketAddress& destination, int family, int type, int protocol) {
  kelvaron::NetworkData network = getNetworkForDestination(destination, false);
  if (network.local_address.family() != family) {
    RTC_LOG(LS_ERROR) << "Failed to get best network for " << destination.ToString();
    return false;
  }
  network_ = network;
  if (g_socks_connector && !g_socks_connector->ProxyUrl(network).empty())
    return CreateSocksSocket(network, destination, family, protocol);
  return CreateLocalSocket(network, family, type, protocol);
}

bool ProxySocket::CreateLocalSocket(const kelvaron::NetworkData& network, int family, int type, int protocol) {
  rtc::Thread* thread = rtc::Thread::Current();
  auto* server = thread ? dynamic_cast<rtc::PhysicalSocketServer*>(thread->socketserver()) : nullptr;
  if (!server) {
    RTC_LOG(LS_ERROR) << "Failed to get PhysicalSocketServer";
    return false;
  }
  rtc::Socket* socket = nullptr;
  if (type == 3) {
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd >= 0) {
      socket = server->WrapSocket(fd);
      if (!socket) ::close(fd);
    }
  } else {
    socket = server->CreateSocket(family, type == 1 ? SOCK_STREAM : SOCK_DGRAM);
  }
  if (!socket) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to create socket: " << strerror(error) << " (" << error << ")";
    return false;
  }
  std::unique_ptr<rtc::Socket> owned(socket);
  rtc::SocketAddress local(network.local_address, 0);
  if (network.scope) local.SetScopeID(static_cast<int>(network.scope));
  const bool bound = owned->Bind(local) == 0 && network.BindSocket(owned->GetDescriptor());
  if (!bound) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to bind socket to " << network.local_address.ToString() << ", " << network.guid
                      << ": " << strerror(error) << " (" << error << ")";
    return false;
  }
  socket_ = std::move(owned);
  uses_socks_ = false;
  Attach();
  return true;
}

bool ProxySocket::CreateSocksSocket(const kelvaron::NetworkData& network, const rtc::SocketAddress& destination,
                                    int family, int protocol) {
  std::string host, user, password;
  int port = 0;
  if (!g_socks_connector || !ParseSocksUrl(g_socks_connector->ProxyUrl(network), &host, &port)) {
    RTC_LOG(LS_ERROR) << "Invalid proxy url";
    return false;
  }
  if (!ParseSocksCredentials(g_socks_connector->Credentials(network), &user, &password)) {
    RTC_LOG(LS_ERROR) << "Invalid proxy credentials";
    return false;
  }
  rtc::Socket* socket = g_socks_connector->Create(network, family, host, port, user, password, destination, protocol);
  if (!socket) return false;
  socket_.reset(socket);
  uses_socks_ = true;
  Attach();
  return true;
}

void ProxySocket::Attach() {
  socket_->SignalReadEvent.connect(this, &ProxySocket::HandleRead);
  socket_->SignalWriteEvent.connect(this, &ProxySocket::HandleWrite);
  socket_->SignalConnectEvent.connect(this, &ProxySocket::HandleConnect);
  socket_->SignalCloseEvent.connect(this, &ProxySocket::HandleClose);
}

void ProxySocket::HandleRead(rtc::Socket* socket) {
  if (socket) OnReadEvent(socket);
}
void ProxySocket::HandleWrite(rtc::Socket* socket) {
  if (socket) OnWriteEvent(socket);
}
void ProxySocket::HandleConnect(rtc::Socket* socket) {
  if (socket) OnConnectEvent(socket);
}
void ProxySocket::HandleClose(rtc::Socket* socket, int error) {
  if (socket) OnCloseEvent(socket, error);
}

void ProxySocket::CountSent(size_t bytes) {
  if (auto controller = ProxyController::getInstance(false)) controller->countSent(network_.guid, bytes);
}

void ProxySocket::CountReceived(size_t bytes) {
  if (auto controller = ProxyController::getInstance(false)) controller->countReceived(network_.guid, bytes);
}

}  // namespace proxyproto

#include "socks/proxysocket.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/socket_errors.h"
#include "socks/socksclientsocket.h"
#include "socks/socksproxyclient.h"

namespace proxyproto {

namespace {

std::atomic<ProxySocketEnvironment*> environment{nullptr};
uint8_t* scratch = nullptr;

// A SOCKS proxy address text: a ten-character scheme ("socks5h://"), then
// host:port.
constexpr size_t kSchemeLength = 10;

}  // namespace

void SetProxySocketEnvironment(ProxySocketEnvironment* value) { environment.store(value); }

void AllocScratchBuffer() {
  if (!scratch) scratch = new (std::nothrow) uint8_t[kScratchBufferSize];
}

void FreeScratchBuffer() {
  delete[] scratch;
  scratch = nullptr;
}

uint8_t* GetScratchBuffer() {
  AllocScratchBuffer();
  return scratch;
}

bool IsFatalSocketError(int error) {
  switch (error) {
    case rtc::kSocketErrorAddressNotAvailable:
    case rtc::kSocketErrorNetworkDown:
    case rtc::kSocketErrorNetworkUnreachable:
    case rtc::kSocketErrorConnectionAborted:
    case rtc::kSocketErrorConnectionRefused:
    case rtc::kSocketErrorHostDown:
    case rtc::kSocketErrorHostUnreachable:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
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

ProxySocket::ProxySocket() : thread_(rtc::Thread::Current()) {}

ProxySocket::~ProxySocket() { ProxySocket::Close(false); }

bool ProxySocket::IsConnected() {
  if (!outside_) return false;
  const rtc::Socket::ConnState state = outside_->GetState();
  return state == rtc::Socket::CS_CONNECTED || state == rtc::Socket::CS_CONNECTING;
}

int ProxySocket::GetDescriptor() { return outside_ ? outside_->GetDescriptor() : -1; }

void ProxySocket::Close(bool closeStackSide) {
  if (outside_) {
    last_descriptor_ = outside_->GetDescriptor();
    outside_->Close();
    outside_.reset();
  }
  if (thread_) thread_->Clear(this);
}

void ProxySocket::OnCloseEvent(rtc::Socket* socket, int error) { ScheduleClose(); }

void ProxySocket::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_CLOSE:
      Close(true);
      if (close_callback_) close_callback_(this);
      break;
    case MSG_READ_AGAIN:
      if (outside_) OnReadEvent(outside_.get());
      break;
    default:
      RTC_LOG(LS_ERROR) << "Proxy socket got unknown message type " << msg->message_id;
  }
}

bool ProxySocket::CreateSocket(const rtc::SocketAddress& destination, int family, int type, int protocol) {
  ProxySocketEnvironment* env = environment.load();
  kelvaron::NetworkData chosen = env ? env->NetworkForDestination(destination) : kelvaron::NetworkData();
  if (chosen.local_address.IsNil() || chosen.local_address.family() != family) {
    RTC_LOG(LS_ERROR) << "Failed to get best network for " << destination.ToSensitiveString();
    return false;
  }
  network_ = chosen;
  if (!network_.second_share_string.empty())
    return CreateSocksSocket(network_, destination, family, type, protocol);
  return CreateLocalSocket(network_, family, type, protocol);
}

bool ProxySocket::CreateLocalSocket(const kelvaron::NetworkData& network, int family, int type, int protocol) {
  auto* server = thread_ ? static_cast<rtc::PhysicalSocketServer*>(thread_->socketserver()) : nullptr;
  if (!server) {
    RTC_LOG(LS_ERROR) << "Failed to get PhysicalSocketServer";
    return false;
  }
  rtc::Socket* socket = nullptr;
  if (type == kRaw) {
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd >= 0) {
      socket = server->WrapSocket(fd);
      if (!socket) ::close(fd);
    }
  } else {
    socket = server->CreateSocket(family, type == kStream ? SOCK_STREAM : SOCK_DGRAM);
  }
  if (!socket) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to create socket: " << std::strerror(error) << " (" << error << ")";
    return false;
  }
  rtc::SocketAddress local(network.local_address, 0);
  if (network.scope != 0) local.SetScopeID(static_cast<int>(network.scope));
  bool bound = socket->Bind(local) == 0;
  int error = bound ? 0 : errno;
  // The socket must leave by its own network whatever the routes say.
  if (bound) {
    errno = 0;
    if (!network.BindSocket(socket->GetDescriptor())) {
      bound = false;
      // A record without an interface has nothing to bind to.
      error = errno != 0 ? errno : ENODEV;
    }
  }
  if (!bound) {
    RTC_LOG(LS_ERROR) << "Failed to bind socket to " << local.ToSensitiveString() << ", " << network.guid << ": "
                      << std::strerror(error) << " (" << error << ")";
    delete socket;
    return false;
  }
  Attach(socket);
  return true;
}

bool ProxySocket::CreateSocksSocket(const kelvaron::NetworkData& network, const rtc::SocketAddress& destination,
                                    int family, int type, int protocol) {
  const std::string& url = network.second_share_string;
  const size_t colon = url.size() < kSchemeLength ? std::string::npos : url.find(':', kSchemeLength);
  if (colon == std::string::npos) {
    RTC_LOG(LS_ERROR) << "Invalid proxy url";
    return false;
  }
  const std::string host = url.substr(kSchemeLength, colon - kSchemeLength);
  int port = 0;
  for (size_t i = colon + 1; i < url.size() && url[i] >= '0' && url[i] <= '9' && port <= 65535; ++i)
    port = port * 10 + (url[i] - '0');
  const std::string& credentials = network.first_share_string;
  const size_t split = credentials.find(':');
  if (credentials.empty() || split == std::string::npos) {
    RTC_LOG(LS_ERROR) << "Invalid proxy credentials";
    return false;
  }
  const std::string user = credentials.substr(0, split);
  const std::string password = credentials.substr(split + 1);
  socks::SocksProxyClient::Config config;
  config.network = network;
  config.credentials = [user, password] { return std::make_pair(user, password); };
  config.proxy = rtc::SocketAddress(host, port > 65535 ? 0 : port);
  config.destination = destination;
  config.protocol = protocol;
  auto client = std::make_unique<socks::SocksProxyClient>(thread_, family, std::move(config));
  Attach(new socks::SocksClientSocket(std::move(client)));
  return true;
}

void ProxySocket::Attach(rtc::Socket* socket) {
  outside_.reset(socket);
  socket->SignalReadEvent.connect(this, &ProxySocket::HandleRead);
  socket->SignalWriteEvent.connect(this, &ProxySocket::HandleWrite);
  socket->SignalConnectEvent.connect(this, &ProxySocket::HandleConnect);
  socket->SignalCloseEvent.connect(this, &ProxySocket::HandleClose);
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

void ProxySocket::ScheduleClose() {
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_CLOSE);
}

void ProxySocket::RetryReadEvent() {
  if (!thread_) return;
  if (read_retries_ < 1)
    thread_->Post(RTC_FROM_HERE, this, MSG_READ_AGAIN);
  else
    thread_->PostDelayed(RTC_FROM_HERE, read_retries_ * 10, this, MSG_READ_AGAIN);
  ++read_retries_;
}

void ProxySocket::CancelReadRetry() {
  if (read_retries_ <= 0) return;
  read_retries_ = 0;
  if (thread_) thread_->Clear(this, MSG_READ_AGAIN);
}

void ProxySocket::SetReadEnabled(bool enable) {
  if (!outside_) return;
  outside_->EnableReadEvents(enable);
  if (enable) RetryReadEvent();
}

void ProxySocket::CountSent(size_t bytes) {
  if (ProxySocketEnvironment* env = environment.load()) env->CountSent(network_.guid, bytes);
}

void ProxySocket::CountReceived(size_t bytes) {
  if (ProxySocketEnvironment* env = environment.load()) env->CountReceived(network_.guid, bytes);
}

}  // namespace proxyproto

#include "proxyproto/proxysocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proxyproto/lwipaddress.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "socks/socksclientsocket.h"
#include "socks/socksproxyclient.h"

namespace proxyproto {

namespace {

constexpr uint32_t kMsgClose = 1;
constexpr uint32_t kMsgReadAgain = 2;
// "socks5h://" and any other scheme of that length.
constexpr size_t kSchemeLength = 10;

uint8_t* g_scratch = nullptr;

// SOCKS5 through socks::SocksProxyClient, shown to the proxy socket as an
// ordinary socket.
class BuiltInSocksConnector : public SocksConnector {
 public:
  rtc::Socket* Create(const kelvaron::NetworkData& network, int family, const rtc::SocketAddress& proxy,
                      const std::string& user, const std::string& password, const rtc::SocketAddress& destination,
                      int protocol) override {
    socks::SocksProxyClient::Config config;
    config.network = network;
    config.credentials = [user, password] { return std::make_pair(user, password); };
    config.proxy = proxy;
    config.destination = destination;
    config.protocol = protocol;
    auto client = std::make_unique<socks::SocksProxyClient>(rtc::Thread::Current(), family, std::move(config));
    return new socks::SocksClientSocket(std::move(client));
  }
};

BuiltInSocksConnector g_built_in_connector;
SocksConnector* g_socks_connector = &g_built_in_connector;

}  // namespace

void SetSocksConnector(SocksConnector* connector) {
  g_socks_connector = connector ? connector : &g_built_in_connector;
}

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
    case rtc::kSocketErrorAddressNotAvailable:
    case rtc::kSocketErrorNetworkDown:
    case rtc::kSocketErrorNetworkUnreachable:
    case rtc::kSocketErrorConnectionAborted:
    case rtc::kSocketErrorConnectionRefused:
    case rtc::kSocketErrorHostDown:
    case rtc::kSocketErrorHostUnreachable:
    // The same kinds as the system reports them.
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

rtc::IPAddress ToIPAddress(const ip_addr_t* address) {
  rtc::IPAddress result;
  if (!address) return result;
  if (IP_IS_V6(address)) {
    in6_addr raw;
    memcpy(&raw, ip_2_ip6(address)->addr, 16);
    return rtc::IPAddress(raw);
  }
  in_addr raw;
  raw.s_addr = ip_2_ip4(address)->addr;
  return rtc::IPAddress(raw);
}

rtc::SocketAddress ToSocketAddress(const ip_addr_t* address, uint16_t port) {
  return rtc::SocketAddress(ToIPAddress(address), port);
}

bool FromIPAddress(const rtc::IPAddress& address, ip_addr_t* out) {
  if (address.family() == AF_INET) {
    const in_addr raw = address.ipv4_address();
    IP_ADDR4(out, 0, 0, 0, 0);
    ip_2_ip4(out)->addr = raw.s_addr;
    return true;
  }
  if (address.family() == AF_INET6) {
    const in6_addr raw = address.ipv6_address();
    IP_ADDR6(out, 0, 0, 0, 0);
    memcpy(ip_2_ip6(out)->addr, &raw, 16);
    ip6_addr_clear_zone(ip_2_ip6(out));
    return true;
  }
  return false;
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
  if (network.local_address.IsNil() || network.local_address.family() != family) {
    RTC_LOG(LS_ERROR) << "Failed to get best network for " << destination.ToSensitiveString();
    return false;
  }
  network_ = network;
  if (!network.second_share_string.empty()) return CreateSocksSocket(network, destination, family, protocol);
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
  bool bound = owned->Bind(local) == 0;
  int error = bound ? 0 : errno;
  // The socket must leave by its own network whatever the routes say.
  if (bound) {
    errno = 0;
    if (!network.BindSocket(owned->GetDescriptor())) {
      bound = false;
      // A record without an interface has nothing to bind to.
      error = errno != 0 ? errno : ENODEV;
    }
  }
  if (!bound) {
    RTC_LOG(LS_ERROR) << "Failed to bind socket to " << local.ToSensitiveString() << ", " << network.guid << ": "
                      << strerror(error) << " (" << error << ")";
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
  if (!ParseSocksUrl(network.second_share_string, &host, &port)) {
    RTC_LOG(LS_ERROR) << "Invalid proxy url";
    return false;
  }
  if (!ParseSocksCredentials(network.first_share_string, &user, &password)) {
    RTC_LOG(LS_ERROR) << "Invalid proxy credentials";
    return false;
  }
  rtc::Socket* socket = g_socks_connector->Create(network, family, rtc::SocketAddress(host, port > 65535 ? 0 : port),
                                                  user, password, destination, protocol);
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

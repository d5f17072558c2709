#include "socks/socksproxyclient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "rtc/async_tcp_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/socket_server.h"
#include "socks/socksproxy.h"

namespace socks {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
// A relay datagram's header: reserved, fragment, address type, address, port.
constexpr size_t kRelayHeaderV4 = 10;
constexpr size_t kRelayHeaderV6 = 22;

rtc::IPAddress Wildcard(int family) {
  if (family == AF_INET) return rtc::IPAddress(in_addr{INADDR_ANY});
  return rtc::IPAddress(in6addr_any);
}

}  // namespace

SocksProxyClient::SocksProxyClient(rtc::Thread* owner, int family, Config config)
    : owner_(owner),
      network_(std::move(config.network)),
      credentials_(std::move(config.credentials)),
      proxy_(config.proxy),
      destination_(config.destination),
      protocol_(config.protocol) {
  start(family);
}

SocksProxyClient::~SocksProxyClient() {
  *alive_ = false;
  queue_.clear();
  relay_.reset();
  if (control_) control_->UnsubscribeCloseEvent(this);
  control_.reset();
}

size_t SocksProxyClient::MaxRelayPayload(int family) {
  return SocksPacket::kCapacity - (family == AF_INET ? kRelayHeaderV4 : kRelayHeaderV6);
}

rtc::Socket* SocksProxyClient::MakeBoundSocket(int family, int type, const char* what) {
  rtc::SocketServer* server = owner_ ? owner_->socketserver() : nullptr;
  rtc::Socket* socket = server ? server->CreateSocket(family, type) : nullptr;
  if (!socket) {
    RTC_LOG(LS_ERROR) << (type == SOCK_STREAM ? "socks listen socket failed to create"
                                              : "Failed to create UDP relay socket");
    return nullptr;
  }
  socket->SetOption(rtc::Socket::OPT_REUSEADDR, 1);
  rtc::SocketAddress local(network_.local_address.family() == family ? network_.local_address : Wildcard(family), 0);
  if (network_.scope != 0) local.SetScopeID(static_cast<int>(network_.scope));
  if (socket->Bind(local) != 0) {
    RTC_LOG(LS_ERROR) << what << " failed to bind" << (type == SOCK_STREAM ? "" : " to " + local.ToString());
    delete socket;
    return nullptr;
  }
  if (!network_.description.empty() && !network_.BindSocket(socket->GetDescriptor())) {
    RTC_LOG(LS_ERROR) << what << " failed to bind to interface";
    delete socket;
    return nullptr;
  }
  return socket;
}

void SocksProxyClient::start(int family) {
  rtc::Socket* socket = MakeBoundSocket(family, SOCK_STREAM, "socks listen socket");
  if (!socket) return;
  if (socket->Connect(proxy_) != 0) {
    RTC_LOG(LS_ERROR) << "socks connect socket failed to connect";
    delete socket;
    return;
  }
  control_ = std::make_unique<rtc::AsyncTCPSocket>(socket, false);
  control_socket_ = socket;
  control_->SignalConnect.connect(this, &SocksProxyClient::OnProxyConnect);
  control_->SignalReadPacket.connect(this, &SocksProxyClient::OnProxyRead);
  control_->SignalReadyToSend.connect(this, &SocksProxyClient::OnProxyReadyToSend);
  control_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* s, int error) { OnProxyClose(s, error); });
}

void SocksProxyClient::Fail(const std::string& text, int error) {
  RTC_LOG(LS_ERROR) << text;
  error_ = error;
  relay_.reset();
  if (!control_) return;
  control_->UnsubscribeCloseEvent(this);
  control_->Close();
  // The owner learns at once rather than by its own time-out.
  SignalClosed(error);
}

void SocksProxyClient::OnProxyConnect(rtc::AsyncPacketSocket* socket) {
  RTC_LOG(LS_INFO) << "OnProxyConnect";
  SocksPacket greeting(SocksPacket::kGreetingCapacity);
  greeting.AppendByte(kVersion);
  greeting.AppendByte(1);
  greeting.AppendByte(credentials_ ? kMethodPassword : kMethodNone);
  greeting.Send(control_.get());
  state_ = AwaitingMethod;
}

void SocksProxyClient::OnProxyRead(rtc::AsyncPacketSocket* socket, const char* text, size_t length,
                                   const rtc::SocketAddress& from, const int64_t& time) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text);
  const int aborted = rtc::kSocketErrorConnectionAborted;
  switch (state_) {
    case AwaitingMethod: {
      if (length < 2) return Fail("invalid greeting packet", aborted);
      if (data[0] != kVersion) return Fail("invalid socks version " + std::to_string(static_cast<int8_t>(data[0])), aborted);
      if (data[1] == kMethodPassword) {
        if (!credentials_) return Fail("invalid auth method " + std::to_string(kMethodPassword), aborted);
        const auto [user, password] = credentials_();
        if (user.size() > kMaxCredentialLength || password.size() > kMaxCredentialLength)
          return Fail("socks user name or password longer than 255 bytes", rtc::kSocketErrorInvalidArgument);
        SocksPacket auth(SocksPacket::kCapacity);
        auth.AppendByte(kAuthVersion);
        auth.AppendByte(static_cast<uint8_t>(user.size()));
        auth.Append(user.data(), user.size());
        auth.AppendByte(static_cast<uint8_t>(password.size()));
        auth.Append(password.data(), password.size());
        auth.Send(control_.get());
        state_ = AwaitingAuth;
        return;
      }
      if (data[1] == kMethodNone) return sendRequest();
      return Fail("invalid auth method " + std::to_string(data[1]), aborted);
    }
    case AwaitingAuth:
      if (length < 2) return Fail("invalid auth packet", aborted);
      if (data[0] != kAuthVersion) return Fail("invalid auth version " + std::to_string(static_cast<int8_t>(data[0])), aborted);
      if (data[1] != 0) return Fail("authentication failure " + std::to_string(static_cast<int8_t>(data[1])), aborted);
      return sendRequest();
    case AwaitingReply: {
      if (length < 2) return Fail("invalid connect packet", aborted);
      if (data[0] != kVersion) return Fail("invalid socks version " + std::to_string(static_cast<int8_t>(data[0])), aborted);
      if (data[1] != 0) return Fail("connection denied " + std::to_string(static_cast<int8_t>(data[1])), aborted);
      if (length < 5) return Fail("invalid connect packet", aborted);
      if (data[2] != 0) return Fail("invalid reserved " + std::to_string(static_cast<int8_t>(data[2])), aborted);
      rtc::SocketAddress bound = readSocksAddress(data, length, nullptr);
      if (bound.IsNil()) return Fail("address incompatible", aborted);
      RTC_LOG(LS_INFO) << "connection request granted";
      if (protocol_ == IPPROTO_ICMP || protocol_ == IPPROTO_UDP || protocol_ == IPPROTO_ICMPV6) {
        state_ = OpeningRelay;
        return connectToUDPRelay(bound);
      }
      if (protocol_ == IPPROTO_TCP) {
        state_ = Ready;
        std::weak_ptr<bool> alive = alive_;
        SignalConnected();
        if (!alive.expired()) flushQueue();
        return;
      }
      return Fail("invalid protocol " + destination_.ToString(), aborted);
    }
    case OpeningRelay:
      return;
    case Ready:
      SignalData(text, length, control_->GetRemoteAddress());
      return;
  }
}

void SocksProxyClient::sendRequest() {
  uint8_t command = 0;
  if (protocol_ == IPPROTO_TCP)
    command = kCommandConnect;
  else if (protocol_ == IPPROTO_UDP)
    command = kCommandUdpAssociate;
  else if (protocol_ == IPPROTO_ICMP || protocol_ == IPPROTO_ICMPV6)
    command = kCommandIcmp;
  else
    return Fail("invalid protocol " + std::to_string(protocol_), rtc::kSocketErrorInvalidArgument);
  const rtc::IPAddress& address = destination_.ipaddr();
  if (address.family() != AF_INET && address.family() != AF_INET6)
    return Fail("invalid address family " + std::to_string(address.family()), rtc::kSocketErrorInvalidArgument);
  SocksPacket request(SocksPacket::kCapacity);
  request.AppendByte(kVersion);
  request.AppendByte(command);
  request.AppendByte(0);
  request.AppendAddress(address);
  request.AppendPort(destination_.port());
  request.Send(control_.get());
  state_ = AwaitingReply;
}

void SocksProxyClient::connectToUDPRelay(const rtc::SocketAddress& granted) {
  rtc::SocketAddress relay = granted;
  // A server that names no address of its own means the one the control
  // connection reached.
  if (!relay.IsUnresolvedIP() && rtc::IPIsAny(relay.ipaddr()) && control_)
    relay = rtc::SocketAddress(control_->GetRemoteAddress().ipaddr(), granted.port());
  const int family = relay.IsUnresolvedIP() ? proxy_.ipaddr().family() : relay.ipaddr().family();
  rtc::Socket* socket = MakeBoundSocket(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM, "UDP relay socket");
  if (!socket) return Fail("Failed to open the UDP relay", rtc::kSocketErrorNetworkUnreachable);
  if (socket->Connect(relay) != 0) {
    delete socket;
    return Fail("UDP relay socket failed to connect to " + relay.ToString(), rtc::kSocketErrorNetworkUnreachable);
  }
  relay_ = std::make_unique<rtc::AsyncUDPSocket>(socket);
  relay_->SignalReadPacket.connect(this, &SocksProxyClient::OnUDPRelayRead);
  relay_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* s, int error) { OnUDPRelayClose(s, error); });
  state_ = Ready;
  std::weak_ptr<bool> alive = alive_;
  SignalConnected();
  if (!alive.expired()) flushQueue();
}

void SocksProxyClient::OnUDPRelayRead(rtc::AsyncPacketSocket* socket, const char* text, size_t length,
                                      const rtc::SocketAddress& from, const int64_t& time) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text);
  if (length <= 9) {
    RTC_LOG(LS_ERROR) << "invalid udp packet";
    return;
  }
  if (data[0] != 0 || data[1] != 0) {
    RTC_LOG(LS_ERROR) << "invalid udp reserved " << static_cast<int>(static_cast<int8_t>(data[0]));
    return;
  }
  if (data[2] != 0) return;
  size_t end = 0;
  const rtc::SocketAddress sender = readSocksAddress(data, length, &end);
  if (sender.IsNil() || !control_) return;
  SignalData(text + end, length - end, sender);
}

void SocksProxyClient::OnProxyReadyToSend(rtc::AsyncPacketSocket*) {
  if (state_ == Ready && protocol_ == IPPROTO_TCP) SignalWritable();
}

void SocksProxyClient::OnProxyClose(rtc::AsyncPacketSocket* socket, int error) {
  RTC_LOG(LS_INFO) << "OnProxyClose " << error;
  if (control_) control_->UnsubscribeCloseEvent(this);
  SignalClosed(error);
}

void SocksProxyClient::OnUDPRelayClose(rtc::AsyncPacketSocket* socket, int error) {
  RTC_LOG(LS_INFO) << "OnUDPRelayClose " << error;
  if (relay_) relay_->UnsubscribeCloseEvent(this);
  if (!control_) return;
  control_->UnsubscribeCloseEvent(this);
  control_->Close();
  SignalClosed(error);
}

void SocksProxyClient::SetReading(bool on) {
  if (control_ && control_socket_) control_socket_->EnableReadEvents(on);
}

int SocksProxyClient::send(const void* data, size_t length) { return sendTo(data, length, destination_); }

int SocksProxyClient::sendTo(const void* data, size_t length, const rtc::SocketAddress& address) {
  if (state_ == Ready) {
    flushQueue();
    return sendData(data, length, address);
  }
  const bool relayed = protocol_ != IPPROTO_TCP;
  if (relayed && length > MaxRelayPayload(address.ipaddr().family())) {
    RTC_LOG(LS_ERROR) << "socks relay payload of " << length << " bytes is too large";
    error_ = rtc::kSocketErrorMessageTooLong;
    return -1;
  }
  if (length > kMaxQueuedBytes - queued_bytes_) {
    RTC_LOG(LS_ERROR) << "socks send queue full, " << length << " bytes refused";
    error_ = rtc::kSocketErrorNoBufferSpace;
    return -1;
  }
  const char* bytes = static_cast<const char*>(data);
  queue_.push_back(Queued{std::vector<char>(bytes, bytes + length), address});
  queued_bytes_ += length;
  error_ = rtc::kSocketErrorWouldBlock;
  return -1;
}

void SocksProxyClient::flushQueue() {
  std::list<Queued> queue;
  queue.swap(queue_);
  queued_bytes_ = 0;
  for (const Queued& item : queue) sendData(item.bytes.data(), item.bytes.size(), item.address);
}

int SocksProxyClient::sendData(const void* data, size_t length, const rtc::SocketAddress& address) {
  if (protocol_ == IPPROTO_TCP) {
    if (!control_) return -1;
    return control_->Send(data, length, rtc::PacketOptions());
  }
  if (protocol_ != IPPROTO_UDP && protocol_ != IPPROTO_ICMP && protocol_ != IPPROTO_ICMPV6) {
    RTC_LOG(LS_ERROR) << "invalid protocol " << destination_.ToString();
    return -1;
  }
  SocksPacket datagram(SocksPacket::kCapacity);
  const bool built = datagram.AppendByte(0) && datagram.AppendByte(0) && datagram.AppendByte(0) &&
                     datagram.AppendAddress(address.ipaddr()) && datagram.AppendPort(address.port()) &&
                     datagram.Append(data, length);
  if (!built) {
    RTC_LOG(LS_ERROR) << "socks relay payload of " << length << " bytes to " << address.ToString()
                      << " does not fit the relay datagram";
    error_ = rtc::kSocketErrorMessageTooLong;
    return -1;
  }
  return datagram.Send(relay_.get());
}

}  // namespace socks

#include "net/websocket/basewebsocket.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <libwebsockets.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/websocket/asyncwebsocket.h"
#include "net/websocket/connectrelay.h"
#include "net/websocket/websocketclientmanager.h"
#include "rtc/critical_section.h"
#include "rtc/interface_binding.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

constexpr size_t kBufferSize = WebSocketClientManager::kBufferSize;
// Websocket data that may wait for the main thread before the connection is
// given up: far beyond any short stall of that thread.
constexpr size_t kMaxWaitingForPair = 16 * 1024 * 1024;
// Where libwebsockets finds the relay (it listens there only).
constexpr char kRelayAddress[] = "127.0.0.1";

int ClientCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t length) {
  return BaseWebSocket::Callback(wsi, reason, user, in, length);
}

// The index of the interface that holds |address|; 0 when none does.
int InterfaceIndexOf(const rtc::IPAddress& address) {
  ifaddrs* list = nullptr;
  if (address.IsNil() || getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* entry = list; entry && index == 0; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != address.family()) continue;
    rtc::SocketAddress found;
    const size_t size = address.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (!found.FromSockAddr(entry->ifa_addr, size)) continue;
    if (found.ipaddr() == address) index = static_cast<int>(if_nametoindex(entry->ifa_name));
  }
  freeifaddrs(list);
  return index;
}

// Whether |fd| is a network socket (the pair's end, adopted as a raw
// descriptor, is a local one).
bool IsNetworkSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof(domain);
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && (domain == AF_INET || domain == AF_INET6);
}

}  // namespace

BaseWebSocket::BaseWebSocket(WebSocketClientManager* manager, int descriptor, AsyncWebSocket* socket,
                             const std::string& ca_file_path)
    : manager_(manager),
      descriptor_(descriptor),
      socket_(socket),
      ca_file_path_(ca_file_path),
      to_websocket_(LWS_PRE + kBufferSize) {
  const rtc::SocketAddress remote = socket->GetRemoteAddress();
  server_address_ = remote.ipaddr().ToString();
  server_port_ = remote.port();
  server_family_ = remote.ipaddr().family() == AF_INET6 ? AF_INET6 : AF_INET;
  host_name_ = remote.hostname().empty() ? server_address_ : remote.hostname();
  interface_ = socket->name();
  local_address_ = socket->GetLocalAddress().ipaddr();
  interface_index_ = InterfaceIndexOf(local_address_);
}

BaseWebSocket::~BaseWebSocket() {
  if (!relay_) return;
  // The relay's socket closes with it: the main thread no longer reads it.
  rtc::CritScope lock(WebSocketClientManager::lock());
  if (socket_ && socket_->network_descriptor() == relay_->server_descriptor()) socket_->set_network_descriptor(-1);
}

void BaseWebSocket::DestroyVhost() {
  if (lws_vhost* vhost = std::exchange(vhost_, nullptr)) lws_vhost_destroy(vhost);
}

const lws_protocols* BaseWebSocket::Protocols() {
  static const lws_protocols kProtocols[] = {
      {WebSocketClientManager::kClientProtocolName, ClientCallback, 0, kBufferSize, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };
  return kProtocols;
}

bool BaseWebSocket::CreateVhost(lws_context* context) {
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = Protocols();
  // Trust comes from the CA file alone, not from the system's store.
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS |
                 LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
  info.client_ssl_ca_filepath = ca_file_path_.c_str();
  info.user = this;
  if (!interface_.empty()) RTC_LOG(LS_INFO) << "LWS Attempting to bind to: " << interface_;
  // Only a numeric server goes through the relay: the relay accepts the one
  // address it was made for, and the address is what libwebsockets asks for.
  rtc::IPAddress server;
  if (interface_index_ != 0 && rtc::IPFromString(server_address_, &server)) {
    relay_ = std::make_unique<ConnectRelay>(rtc::SocketAddress(server, server_port_), interface_index_, local_address_);
    if (relay_->Start()) {
      info.http_proxy_address = kRelayAddress;
      info.http_proxy_port = relay_->port();
      RTC_LOG(LS_INFO) << "LWS relay to " << server_address_ << ":" << server_port_ << " on " << interface_
                       << " listens on port " << relay_->port();
    } else {
      relay_.reset();
    }
  }
  RTC_LOG(LS_INFO) << "LWS Creating Vhost, tun_fd: " << descriptor_;
  context_ = context;
  vhost_ = lws_create_vhost(context, &info);
  if (!vhost_) return false;
  lws_protocol_init(context);
  RTC_LOG(LS_INFO) << "LWS Created vhost: " << host_name_;
  return true;
}

void BaseWebSocket::Connect() {
  RTC_LOG(LS_INFO) << "LWS Connect: " << server_address_ << ":" << server_port_ << " fd: " << descriptor_
                   << " interface: " << interface_;
  RTC_LOG(LS_INFO) << "LWS Connect hostname: " << host_name_;
  lws_client_connect_info info;
  std::memset(&info, 0, sizeof(info));
  info.context = context_;
  // The numeric address: the connection goes there without a name look-up
  // (only a server known by name alone is looked up), while the name serves
  // TLS (server name and certificate check) and the Host and Origin headers.
  info.address = server_address_.empty() ? host_name_.c_str() : server_address_.c_str();
  info.port = server_port_;
  info.ssl_connection = LCCSCF_USE_SSL;
  info.path = WebSocketClientManager::kPath;
  info.host = host_name_.c_str();
  info.origin = host_name_.c_str();
  info.protocol = WebSocketClientManager::kSubprotocol;
  info.vhost = vhost_;
  // The relay keeps to the network; libwebsockets' own socket goes to the
  // loopback address, which a binding to the network would cut off.
  info.iface = interface_.empty() || relay_ ? nullptr : interface_.c_str();
  info.local_protocol_name = WebSocketClientManager::kClientProtocolName;
  info.pwsi = &websocket_;
  lws* wsi = lws_client_connect_via_info(&info);
  if (!wsi) {
    RTC_LOG(LS_INFO) << "LWS_CONNECT_FAILED";
    return;
  }
  // libwebsockets has made and connected its socket by now (the address is
  // numeric). Through the relay: that socket is the relay's one client.
  const int fd = lws_get_socket_fd(wsi);
  if (relay_) {
    sockaddr_storage local = {};
    socklen_t length = sizeof(local);
    rtc::SocketAddress client;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        client.FromSockAddr(reinterpret_cast<sockaddr*>(&local), length))
      relay_->ExpectClient(client);
    return;
  }
  // Without the relay there is no earlier moment: bound and marked here,
  // the connection keeps to its network from the next segment on, its first
  // SYN being sent again (the tunnel's routes may have taken the first).
  if (fd < 0 || fd == descriptor_ || interface_index_ == 0 || !IsNetworkSocket(fd)) return;
  if (!rtc::BindSocketToInterface(fd, server_family_, interface_index_))
    RTC_LOG(LS_ERROR) << "LWS binding fd " << fd << " to interface " << interface_index_ << " failed: " << errno;
}

int BaseWebSocket::Callback(lws* wsi, int reason, void* user, void* in, size_t length) {
  lws_vhost* vhost = wsi ? lws_get_vhost(wsi) : nullptr;
  lws_context* context = wsi ? lws_get_context(wsi) : nullptr;
  if (!vhost || !context) return 0;
  auto* manager = static_cast<WebSocketClientManager*>(lws_context_user(context));
  auto* self = static_cast<BaseWebSocket*>(lws_get_vhost_user(vhost));
  if (!manager || !self) return 0;
  // A host outlives its connection object for a while (libwebsockets tears
  // hosts down in its own time): only connections still listed are used.
  rtc::CritScope lock(WebSocketClientManager::lock());
  if (!manager->IsConnection(self)) return 0;
  if (reason == LWS_CALLBACK_PROTOCOL_INIT && !self->vhost_) self->vhost_ = vhost;
  if (self->vhost_ != vhost) return 0;
  return self->HandleCallback(wsi, reason, in, length);
}

void BaseWebSocket::PostToSocket(uint32_t message_id) { manager_->PostToSocket(descriptor_, message_id); }

int BaseWebSocket::HandleCallback(lws* wsi, int reason, void* in, size_t length) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      RTC_LOG(LS_INFO) << "LWS_CLIENT_CONNECTION_ERROR: " << (in ? static_cast<const char*>(in) : "(null)")
                       << ", FD: " << descriptor_;
      connected_ = false;
      PostToSocket(AsyncWebSocket::MSG_WS_CLOSE);
      return 0;

    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CLIENT_ESTABLISHED: " << descriptor_ << ", " << vhost_ << ", "
                       << lws_get_socket_fd(wsi);
      connected_ = true;
      websocket_ = wsi;
      rtc::CritScope lock(WebSocketClientManager::lock());
      // The main thread closed its socket before the websocket came up: the
      // descriptor is gone (its number may already be another pair's), so
      // there is nothing to relay.
      if (!socket_ || socket_->private_descriptor() < 0) return -1;
      // The TCP socket toward the server, for the TCP statistics: the
      // relay's when there is one.
      socket_->set_network_descriptor(relay_ ? relay_->server_descriptor() : lws_get_socket_fd(wsi));
      socket_->set_adopted(true);
      lws_sock_file_fd_type fd;
      fd.filefd = descriptor_;
      raw_ = lws_adopt_descriptor_vhost(vhost_, LWS_ADOPT_RAW_FILE_DESC, fd,
                                        WebSocketClientManager::kClientProtocolName, wsi);
      if (!raw_) {
        RTC_LOG(LS_ERROR) << "LWS Failed to adopt file descriptor";
        return -1;
      }
      RTC_LOG(LS_INFO) << "LWS established with adopted file descriptor, wsi = " << raw_;
      RTC_LOG(LS_INFO) << "Established: " << host_name_ << ", " << server_address_ << ":" << server_port_;
      PostToSocket(AsyncWebSocket::MSG_WS_CONNECTED);
      return 0;
    }

    case LWS_CALLBACK_CLIENT_RECEIVE:
      // Data for a socket the main thread has let go of goes nowhere: its
      // descriptor's number may already belong to the retry's pair.
      if (!socket_) return -1;
      // The websocket is never paused: libwebsockets 4.1 spins in its service
      // loop when a TLS connection with buffered input has receiving turned
      // off, and then never gets to drain the pair. The data waits here
      // instead, up to a bound past which the main thread has stalled.
      if (length > 0 && !WriteToPair(static_cast<const uint8_t*>(in), length)) {
        if (to_pair_.size() - to_pair_offset_ > kMaxWaitingForPair) {
          RTC_LOG(LS_ERROR) << "LWS main thread stalled with " << to_pair_.size() - to_pair_offset_
                            << " bytes waiting, closing fd " << descriptor_;
          return -1;
        }
        if (raw_) lws_callback_on_writable(raw_);
      }
      return 0;

    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (!raw_) {
        RTC_LOG(LS_ERROR) << "Null child in writeable callback";
        return -1;
      }
      if (to_websocket_length_ > to_websocket_offset_) {
        if (!WriteToWebsocket(wsi)) {
          RTC_LOG(LS_INFO) << "Fatal write error";
          return -1;
        }
        if (to_websocket_length_ > to_websocket_offset_) {
          lws_callback_on_writable(wsi);
          return 0;
        }
      }
      lws_rx_flow_control(raw_, 1);
      return 0;

    case LWS_CALLBACK_PROTOCOL_INIT:
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_INITIALIZING, TUN FD: " << descriptor_;
      Connect();
      return 0;

    case LWS_CALLBACK_WSI_CREATE: {
      rtc::CritScope lock(WebSocketClientManager::lock());
      const int fd = lws_get_socket_fd(wsi);
      // The pair's end, adopted under the websocket, is no network socket,
      // and neither is the loopback one to the relay.
      if (fd >= 0 && fd != descriptor_ && socket_ && !relay_) {
        RTC_LOG(LS_INFO) << "LWS setting network fd for tcp stats fd: " << fd;
        socket_->set_network_descriptor(fd);
      }
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CREATE: ";
      return 0;
    }

    case LWS_CALLBACK_WSI_DESTROY: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_WSI_DESTROY ";
      if (wsi == websocket_) websocket_ = nullptr;
      if (wsi == raw_) raw_ = nullptr;
      rtc::CritScope lock(WebSocketClientManager::lock());
      const int fd = lws_get_socket_fd(wsi);
      if (socket_ && socket_->network_descriptor() >= 0 && socket_->network_descriptor() == fd) {
        RTC_LOG(LS_INFO) << "LWS removing network fd " << fd;
        socket_->set_network_descriptor(-1);
      }
      return 0;
    }

    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      RTC_LOG(LS_INFO) << "LWS_PEER_INITIATED_CLOSE";
      return 0;

    case LWS_CALLBACK_RAW_ADOPT_FILE:
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_RAW_ADOPT_FILE";
      // Data that came before the adoption waits for the pair.
      if (to_pair_offset_ < to_pair_.size()) lws_callback_on_writable(wsi);
      return 0;

    case LWS_CALLBACK_RAW_RX_FILE: {
      rtc::CritScope lock(WebSocketClientManager::lock());
      if (disconnected_) return 0;
      if (!connected_) {
        RTC_LOG(LS_INFO) << "Close the RAW RX File";
        lws_rx_flow_control(wsi, 0);
        return 0;
      }
      const bool waiting = to_websocket_length_ > to_websocket_offset_;
      const ssize_t read = waiting ? 0 : ReadFromPair();
      if (waiting || read > 0) {
        lws_rx_flow_control(wsi, 0);
        if (websocket_) lws_callback_on_writable(websocket_);
        return 0;
      }
      // End of file: the main thread closed its end; the pair is done.
      return read == 0 ? -1 : 0;
    }

    case LWS_CALLBACK_RAW_WRITEABLE_FILE: {
      bool failed = false;
      if (!FlushToPair(&failed) && !failed) lws_callback_on_writable(wsi);
      return 0;
    }

    case LWS_CALLBACK_RAW_CLOSE_FILE:
      RTC_LOG(LS_INFO) << "LWS Closed RAW RX File";
      raw_ = nullptr;
      return 0;

    case LWS_CALLBACK_CLIENT_CLOSED:
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CLIENT_CLOSED: ";
      disconnected_ = true;
      connected_ = false;
      manager_->RemoveConnection(descriptor_, false);
      return 0;

    case LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL:
      RTC_LOG(LS_INFO) << "LWS_CLIENT_DROP_PROTOCOL";
      connected_ = false;
      PostToSocket(AsyncWebSocket::MSG_WS_CLOSE);
      return 0;

    default:
      return 0;
  }
}

bool BaseWebSocket::FlushToPair(bool* failed) {
  *failed = false;
  // Only a descriptor libwebsockets holds as adopted is surely still ours:
  // one the main thread closed may carry another socket pair by now.
  if (!raw_) return false;
  while (to_pair_offset_ < to_pair_.size()) {
    const ssize_t sent = send(descriptor_, to_pair_.data() + to_pair_offset_, to_pair_.size() - to_pair_offset_,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) {
      *failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      return false;
    }
    to_pair_offset_ += static_cast<size_t>(sent);
  }
  to_pair_.clear();
  to_pair_offset_ = 0;
  return true;
}

bool BaseWebSocket::WriteToPair(const uint8_t* data, size_t length) {
  bool failed = false;
  if (to_pair_offset_ < to_pair_.size() && !FlushToPair(&failed)) {
    // Still waiting: the new data queues behind.
    to_pair_.insert(to_pair_.end(), data, data + length);
    return false;
  }
  size_t sent_total = 0;
  while (raw_ && sent_total < length) {
    const ssize_t sent = send(descriptor_, data + sent_total, length - sent_total, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) break;
    sent_total += static_cast<size_t>(sent);
  }
  if (sent_total == length) return true;
  to_pair_.assign(data + sent_total, data + length);
  to_pair_offset_ = 0;
  return false;
}

ssize_t BaseWebSocket::ReadFromPair() {
  if (disconnected_) {
    RTC_LOG(LS_INFO) << "Connection is disconnected";
    return -1;
  }
  const ssize_t received = recv(descriptor_, to_websocket_.data() + LWS_PRE, kBufferSize, MSG_DONTWAIT);
  if (received > 0) {
    to_websocket_offset_ = 0;
    to_websocket_length_ = static_cast<size_t>(received);
  }
  return received;
}

bool BaseWebSocket::WriteToWebsocket(lws* wsi) {
  uint8_t* start = to_websocket_.data() + LWS_PRE + to_websocket_offset_;
  const size_t waiting = to_websocket_length_ - to_websocket_offset_;
  // The bytes before |start| are free (sent, or libwebsockets' headroom).
  const int written = lws_write(wsi, start, waiting, LWS_WRITE_BINARY);
  if (written < 0) return false;
  to_websocket_offset_ += std::min(static_cast<size_t>(written), waiting);
  if (to_websocket_offset_ >= to_websocket_length_) to_websocket_offset_ = to_websocket_length_ = 0;
  return true;
}

}  // namespace kelvaron

#include "net/websocket/wsport.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "net/websocket/asyncwebsocket.h"
#include "net/websocket/websocketfactory.h"
#include "rtc/location.h"
#include "rtc/logging.h"
#include "rtc/network.h"
#include "rtc/p2p_constants.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

// An active websocket candidate's discard port: nobody connects to it.
constexpr int kCandidatePort = 9;
constexpr uint32_t kTypePreference = cricket::ICE_TYPE_PREFERENCE_HOST_TCP;
// What a reconnect attempt leaves as the error until it connects.
constexpr int kRetryError = 32;

using AttemptKey = std::pair<std::string, std::string>;

// (network description, server address) -> failed attempts, and the pairs
// in the order they were first recorded.
struct FailedAttempts {
  std::map<AttemptKey, int> counts;
  std::deque<AttemptKey> order;
};

FailedAttempts& Registry() {
  static FailedAttempts* registry = new FailedAttempts();
  return *registry;
}

AttemptKey KeyFor(const WSPort* port, const cricket::Candidate& remote_candidate) {
  const rtc::SocketAddress& address = remote_candidate.address();
  const std::string host = address.ipaddr().IsNil() ? address.hostname() : address.ipaddr().ToString();
  return {port->Network() ? port->Network()->description() : "", host};
}

}  // namespace

WSPort::WSPort(rtc::Thread* thread, WebSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
               uint16_t max_port, const std::string& username, const std::string& password)
    : cricket::Port(thread, cricket::LOCAL_PORT_TYPE, factory, network, min_port, max_port, username, password),
      factory_(factory) {}

WSPort::~WSPort() = default;

bool WSPort::SupportsProtocol(const std::string& protocol) const {
  return protocol == cricket::SSLTCP_PROTOCOL_NAME || protocol == cricket::HTTPS_PROTOCOL_NAME;
}

void WSPort::PrepareAddress() {
  RTC_LOG(LS_INFO) << ToString() << ": WS Not listening due to firewall restrictions.";
  AddAddress(rtc::SocketAddress(Ip(), kCandidatePort), rtc::SocketAddress(Ip(), 0), rtc::SocketAddress(),
             cricket::HTTPS_PROTOCOL_NAME, "", cricket::TCPTYPE_ACTIVE_STR, cricket::LOCAL_PORT_TYPE, kTypePreference,
             0, "", true);
}

cricket::Connection* WSPort::CreateConnection(const cricket::Candidate& remote_candidate,
                                              cricket::CandidateOrigin origin) {
  const std::string& protocol = remote_candidate.protocol();
  const std::string& tcptype = remote_candidate.tcptype();
  if (protocol != cricket::SSLTCP_PROTOCOL_NAME && protocol != cricket::HTTPS_PROTOCOL_NAME) return nullptr;
  if (tcptype == cricket::TCPTYPE_ACTIVE_STR) return nullptr;
  if (tcptype.empty() && (origin == cricket::ORIGIN_OTHER_PORT || remote_candidate.address().port() == 0)) {
    return nullptr;
  }
  if (!tcptype.empty() && origin == cricket::ORIGIN_OTHER_PORT) return nullptr;
  if (origin == cricket::ORIGIN_THIS_PORT && protocol == cricket::SSLTCP_PROTOCOL_NAME) return nullptr;
  if (!IsCompatibleAddress(remote_candidate.address())) return nullptr;
  if (!MayCreateHttpsConnection(this, remote_candidate)) return nullptr;

  auto* connection = new WSConnection(NewWeakPtr(), remote_candidate);
  if (AsyncWebSocket* socket = connection->socket()) {
    socket->SignalReadyToSend.connect(static_cast<cricket::Port*>(this), &cricket::Port::OnReadyToSend);
    socket->SignalSentPacket.connect(static_cast<cricket::Port*>(this), &cricket::Port::OnSentPacket);
  }
  AddOrReplaceConnection(connection);
  return connection;
}

int WSPort::SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
                   const rtc::PacketOptions& options, bool payload) {
  auto* connection = static_cast<WSConnection*>(GetConnection(address));
  if (connection && !connection->connected()) {
    RTC_LOG(LS_INFO) << "SendTo, not connected";
    return -1;
  }
  AsyncWebSocket* socket = connection ? connection->socket() : nullptr;
  if (!socket) {
    if (connection) {
      RTC_LOG(LS_INFO) << "Found conn " << connection->ToString() << " with socket " << socket;
    } else {
      RTC_LOG(LS_INFO) << "Did not find connection for " << address.ToSensitiveString() << " from "
                       << connections().size() << " connections";
      for (const auto& [remote, known] : connections()) {
        RTC_LOG(LS_INFO) << remote.ToSensitiveString() << " -> " << known->ToString();
      }
      RTC_LOG(LS_INFO) << "Incoming:";
    }
    RTC_LOG(LS_ERROR) << ToString() << ": Attempted to send to an unknown destination: "
                      << address.ToSensitiveString();
    return -1;
  }
  rtc::PacketOptions modified = options;
  CopyPortInformationToPacketInfo(&modified.info_signaled_after_sent);
  const int sent = socket->Send(data, size, modified);
  if (sent < 0) {
    error_ = socket->GetError();
    RTC_LOG(LS_ERROR) << ToString() << ": WS send of " << size << " bytes failed with error " << error_;
  }
  return sent;
}

void WSPort::OnSentPacket(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& sent_packet) {
  SignalSentPacket(sent_packet);
}

bool WSPort::MayCreateHttpsConnection(const WSPort* port, const cricket::Candidate& remote_candidate) {
  const AttemptKey key = KeyFor(port, remote_candidate);
  auto it = Registry().counts.find(key);
  if (it != Registry().counts.end() && it->second > kMaxFailedAttempts) {
    RTC_LOG(LS_INFO) << "Not creating HTTPS connection for " << key.first << ", " << key.second
                     << " because of too many failed attempts";
    return false;
  }
  return true;
}

void WSPort::RecordFailedHttpsAttempt(const WSPort* port, const cricket::Candidate& remote_candidate) {
  FailedAttempts& registry = Registry();
  const AttemptKey key = KeyFor(port, remote_candidate);
  auto [it, inserted] = registry.counts.try_emplace(key, 0);
  ++it->second;
  if (!inserted) return;
  registry.order.push_back(key);
  if (registry.order.size() > kMaxRememberedAddresses) {
    // The pair that entered first leaves, whichever network recorded it.
    registry.counts.erase(registry.order.front());
    registry.order.pop_front();
  }
}

void WSPort::ClearFailedHttpsAttempts() {
  Registry().counts.clear();
  Registry().order.clear();
}

WSConnection::WSConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote_candidate)
    : cricket::Connection(std::move(port), 0, remote_candidate) {
  CreateOutgoingWSSocket();
}

WSConnection::~WSConnection() {
  if (socket_) socket_->UnsubscribeCloseEvent(this);
}

WSPort* WSConnection::ws_port() const { return static_cast<WSPort*>(port()); }

void WSConnection::CreateOutgoingWSSocket() {
  if (socket_) {
    socket_->UnsubscribeCloseEvent(this);
    if (socket_->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED) socket_->Close();
  }
  WSPort* port = ws_port();
  if (!port) {
    RTC_LOG(LS_WARNING) << "Port is null, create WS client socket failed";
    return;
  }
  if (!port->factory() || !port->Network()) {
    RTC_LOG(LS_WARNING) << "Create WS client socket failed";
    return;
  }
  rtc::SocketAddress local(port->Network()->GetBestIP(), 0);
  local.SetScopeID(port->Network()->scope_id());
  socket_.reset(port->factory()->CreateClientAsyncWebSocket(local, remote_candidate().address(),
                                                            port->Network()->GetBestIP().ToString()));
  if (!socket_) {
    RTC_LOG(LS_WARNING) << ToString() << ": Failed to create connection to "
                        << remote_candidate().address().ToSensitiveString();
    RetryOrDestroy("CreateOutgoingWSSocket", true);
    return;
  }
  RTC_LOG(LS_INFO) << ToString() << ": Connecting from " << local.ToSensitiveString() << " to "
                   << remote_candidate().address().ToSensitiveString();
  set_connected(false);
  connection_pending_ = true;
  ConnectSocketSignals(socket_.get());
  connect_time_ = rtc::TimeMillis();
}

void WSConnection::ConnectSocketSignals(AsyncWebSocket* socket) {
  socket->SignalConnect.connect(this, &WSConnection::OnConnect);
  socket->SignalReadPacket.connect(this, &WSConnection::OnSocketReadPacket);
  socket->SignalReadyToSend.connect(this, &WSConnection::OnSocketReadyToSend);
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> flag = safety_.flag();
  socket->SubscribeCloseEvent(this, [this, flag](rtc::AsyncPacketSocket* closed, int error) {
    if (flag->alive()) OnClose(closed, error);
  });
}

void WSConnection::OnSocketReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                      const rtc::SocketAddress& remote_address, const int64_t& packet_time_us) {
  OnReadPacket(data, size, packet_time_us);
}

void WSConnection::OnSocketReadyToSend(rtc::AsyncPacketSocket* socket) { OnReadyToSend(); }

void WSConnection::OnConnect(rtc::AsyncPacketSocket* socket) {
  WSPort* port = ws_port();
  if (!port) {
    RTC_LOG(LS_ERROR) << "WSConnection::OnConnect, port is NULL";
    return;
  }
  const rtc::IPAddress local_ip = socket->GetLocalAddress().ipaddr();
  const std::vector<rtc::InterfaceAddress>& ips = port->Network()->GetIPs();
  const bool own = std::any_of(ips.begin(), ips.end(), [&](const rtc::InterfaceAddress& ip) {
    return static_cast<const rtc::IPAddress&>(ip) == local_ip;
  });
  if (own) {
    RTC_LOG(LS_INFO) << ToString() << ": Connection established to "
                     << remote_candidate().address().ToSensitiveString();
  } else if (rtc::IPIsLoopback(local_ip)) {
    RTC_LOG(LS_WARNING) << "Socket is bound to the address:" << local_ip.ToSensitiveString()
                        << ", rather than an address associated with network:" << port->Network()->ToString()
                        << ". Still allowing it since it's localhost.";
  } else if (rtc::IPIsAny(port->Network()->GetBestIP())) {
    RTC_LOG(LS_WARNING) << "Socket is bound to the address:" << local_ip.ToSensitiveString()
                        << ", rather than an address associated with network:" << port->Network()->ToString()
                        << ". Still allowing it since it's the 'any' address, possibly caused by multiple_routes "
                           "being disabled.";
  }
  set_connected(true);
  connection_pending_ = false;
}

void WSConnection::OnClose(rtc::AsyncPacketSocket* socket, int error) {
  RTC_LOG(LS_INFO) << ToString() << ": Connection closed with error " << error;
  if (socket_) socket_->Close();
  if (connected()) {
    set_connected(false);
    pretending_to_be_writable_ = true;
    // Nothing reopens the socket: unless a check is answered meanwhile, the
    // connection ends.
    thread()->PostDelayedTask(webrtc::SafeTask(safety_.flag(),
                                               [this] {
                                                 if (pretending_to_be_writable_) DestroyThroughPort();
                                               }),
                              kReconnectionTimeoutMs, rtc::Location("OnClose", __FILE__, __LINE__));
    return;
  }
  if (pretending_to_be_writable_) return;
  WSPort* port = ws_port();
  if (!port) {
    RTC_LOG(LS_WARNING) << "Port is null, not able to close connection";
    return;
  }
  WSPort::RecordFailedHttpsAttempt(port, remote_candidate());
  const bool may_retry = WSPort::MayCreateHttpsConnection(port, remote_candidate());
  // A connection on its way out hears no more of its socket.
  if ((!may_retry || retries_left_ <= 0) && socket_) socket_->UnsubscribeCloseEvent(this);
  RetryOrDestroy("OnClose", may_retry);
}

void WSConnection::RetryOrDestroy(const char* task_name, bool may_retry) {
  if (retries_left_ <= 0 || !may_retry) {
    DestroyThroughPort();
    return;
  }
  const int before = retries_left_--;
  if (before <= kMaxRetries / 2) retry_delay_ms_ += kFirstRetryDelayMs;
  thread()->PostDelayedTask(webrtc::SafeTask(safety_.flag(),
                                             [this] {
                                               if (connected()) return;
                                               connection_pending_ = false;
                                               RTC_LOG(LS_INFO) << "Retrying connect, " << retries_left_
                                                                << " remaining";
                                               CreateOutgoingWSSocket();
                                               error_ = kRetryError;
                                             }),
                            retry_delay_ms_, rtc::Location(task_name, __FILE__, __LINE__));
}

void WSConnection::DestroyThroughPort() {
  if (cricket::Port* port = this->port()) port->DestroyConnectionAsync(this);
}

int WSConnection::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  if (!socket_) {
    RTC_LOG(LS_ERROR) << "Send, socket is NULL";
    error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  if (!connected()) {
    RTC_LOG(LS_INFO) << "Send not connected";
    return -1;
  }
  if (pretending_to_be_writable_ || !writable()) {
    error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  rtc::PacketOptions modified = options;
  if (cricket::Port* port = this->port()) port->CopyPortInformationToPacketInfo(&modified.info_signaled_after_sent);
  const int sent = socket_->Send(data, size, modified);
  if (sent < 0) {
    error_ = socket_->GetError();
  } else {
    RecordDataSent(rtc::TimeMillis());
  }
  return sent;
}

int WSConnection::GetNetworkSocket() const {
  if (!socket_ || socket_->GetState() == rtc::AsyncPacketSocket::STATE_CLOSED) return -1;
  return socket_->GetDescriptor();
}

void WSConnection::OnConnectionRequestResponse(cricket::ConnectionRequest* request, cricket::StunMessage* response) {
  cricket::Connection::OnConnectionRequestResponse(request, response);
  if (pretending_to_be_writable_) {
    pretending_to_be_writable_ = false;
    OnReadyToSend();
  }
}

void WSConnection::OnShutdown() {
  if (!socket_) return;
  socket_->UnsubscribeCloseEvent(this);
  socket_->Close();
}

}  // namespace kelvaron

#include "webrtc/connection/kelvaronport.h"

#include <algorithm>

#include "rtc/connection.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/netmon/kelvaronnetwork.h"

namespace kelvaron {
namespace {

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

bool IsUsableOrRecovering(const KelvaronConnection& connection, bool include_recovering) {
  return connection.IsReady() || (include_recovering && connection.IsRecovering());
}

}  // namespace

// ---- TCP sub-port ----

KelvaronTCPPort::KelvaronTCPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                                 uint16_t min_port, uint16_t max_port, const std::string& username,
                                 const std::string& password)
    : cricket::TCPPort(thread, factory, network, min_port, max_port, username, password) {}

KelvaronTCPPort::~KelvaronTCPPort() = default;

std::shared_ptr<KelvaronConnection> KelvaronTCPPort::CreateConnection(const std::shared_ptr<KelvaronPort>& owner,
                                                                      const cricket::Candidate& remote,
                                                                      cricket::CandidateOrigin origin) {
  cricket::Connection* connection = cricket::TCPPort::CreateConnection(remote, origin);
  if (!connection) return nullptr;
  auto bonded = std::make_shared<KelvaronConnection>(owner, NewWeakPtr(), remote, connection);
  if (bonded->GetId() == 0) {
    RTC_LOG(LS_ERROR) << "KelvaronConnection allocated with no available conn id; dropping";
    bonded.reset();
    DestroyConnection(connection);
    return nullptr;
  }
  return bonded;
}

// ---- websocket sub-port ----

KelvaronWebSocketPort::KelvaronWebSocketPort(rtc::Thread* thread, WebSocketFactory* factory,
                                             const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                             const std::string& username, const std::string& password)
    : WSPort(thread, factory, network, min_port, max_port, username, password) {}

KelvaronWebSocketPort::~KelvaronWebSocketPort() = default;

std::shared_ptr<KelvaronConnection> KelvaronWebSocketPort::CreateConnection(const std::shared_ptr<KelvaronPort>& owner,
                                                                            const cricket::Candidate& remote,
                                                                            cricket::CandidateOrigin origin) {
  cricket::Connection* connection = WSPort::CreateConnection(remote, origin);
  if (!connection) return nullptr;
  auto bonded = std::make_shared<KelvaronConnection>(owner, NewWeakPtr(), remote, connection);
  if (bonded->GetId() == 0) {
    RTC_LOG(LS_ERROR) << "KelvaronConnection allocated with no available conn id; dropping";
    bonded.reset();
    DestroyConnection(connection);
    return nullptr;
  }
  return bonded;
}

// ---- the per-network port ----

uint64_t KelvaronPort::NextPortId() {
  static uint64_t next = 1;
  const uint64_t id = next;
  next = next + 1 == 0 ? 1 : next + 1;
  return id;
}

std::shared_ptr<KelvaronPort> KelvaronPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                                   WebSocketFactory* ws_factory,
                                                   std::shared_ptr<KelvaronNetwork> network, const rtc::IPAddress& ip,
                                                   uint16_t min_port, uint16_t max_port, const std::string& username,
                                                   const std::string& password, bool flag) {
  std::shared_ptr<KelvaronPort> port(
      new KelvaronPort(thread, factory, ws_factory, std::move(network), min_port, max_port, username, password));
  if (!port->Init()) return nullptr;
  port->SetOption(rtc::Socket::OPT_DONTFRAGMENT, 1);
  return port;
}

KelvaronPort::KelvaronPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, WebSocketFactory* ws_factory,
                           std::shared_ptr<KelvaronNetwork> network, uint16_t min_port, uint16_t max_port,
                           const std::string& username, const std::string& password)
    : cricket::UDPPort(thread, factory, network.get(), min_port, max_port, username, password),
      network_(std::move(network)),
      port_id_(NextPortId()) {
  RTC_LOG(LS_INFO) << "KelvaronPort created " << port_id_;
  tcp_port_ =
      std::make_unique<KelvaronTCPPort>(thread, factory, network_.get(), min_port, max_port, username, password);
  tcp_port_->SubscribePortDestroyed([this](cricket::Port* port) { OnTcpPortDestroyed(port); }, this);
  tcp_port_->KeepAliveUntilPruned();
  if (ws_factory) {
    ws_port_ = std::make_unique<KelvaronWebSocketPort>(thread, ws_factory, network_.get(), min_port, max_port, username,
                                                       password);
    ws_port_->SubscribePortDestroyed([this](cricket::Port* port) { OnWebSocketPortDestroyed(port); }, this);
    ws_port_->KeepAliveUntilPruned();
  }
}

KelvaronPort::~KelvaronPort() {
  // Whoever wanted to hear of the port's end let go of it already; a
  // notification now would hand out an object half destroyed.
  ClearPortDestroyedSubscriptions();
  Deallocate();
  RTC_LOG(LS_INFO) << "KelvaronPort deleted " << port_id_ << ": " << ToString();
  if (tcp_port_) tcp_port_->UnsubscribePortDestroyed(this);
  if (ws_port_) ws_port_->UnsubscribePortDestroyed(this);
  tcp_port_.reset();
  ws_port_.reset();
}

std::string KelvaronPort::ToString() const {
  return "KelvaronPort[" + std::to_string(port_id_) + ":" + (network_ ? network_->guid() : "") + ":" + Ip().ToString() +
         "]";
}

void KelvaronPort::PrepareAddress() {
  cricket::UDPPort::PrepareAddress();
  if (tcp_port_) {
    tcp_port_->SignalCandidateReady.connect(this, &KelvaronPort::OnTcpCandidateReady);
    tcp_port_->SignalUnknownAddress.connect(this, &KelvaronPort::OnTcpUnknownAddress);
    tcp_port_->PrepareAddress();
  }
  if (ws_port_) {
    ws_port_->SignalCandidateReady.connect(this, &KelvaronPort::OnWSCandidateReady);
    ws_port_->SignalUnknownAddress.connect(this, &KelvaronPort::OnWSUnknownAddress);
    ws_port_->PrepareAddress();
  }
}

bool KelvaronPort::Register(const std::shared_ptr<KelvaronConnection>& connection) {
  if (connection->GetId() == 0) {
    RTC_LOG(LS_ERROR) << "KelvaronConnection allocated with no available conn id; dropping";
    return false;
  }
  connections_.push_back(connection);
  connection->SignalConnectionDestroyed.connect(this, &KelvaronPort::OnKelvaronConnectionDestroyed);
  has_created_connection_ = true;
  return true;
}

std::shared_ptr<KelvaronConnection> KelvaronPort::CreateKelvaronConnection(const cricket::Candidate& remote,
                                                                           cricket::CandidateOrigin origin) {
  if (deallocating_) {
    RTC_LOG(LS_INFO) << "In process of deallocating, not creating new connection";
    return nullptr;
  }
  if (!IsCompatibleAddress(remote.address())) return nullptr;
  const std::string& protocol = remote.protocol();
  if (protocol == cricket::UDP_PROTOCOL_NAME) {
    auto transport = std::make_unique<cricket::ProxyConnection>(NewWeakPtr(), 0, remote);
    auto connection = std::make_shared<KelvaronConnection>(shared_from_this(), NewWeakPtr(), remote, transport.get());
    if (!Register(connection)) return nullptr;
    AddOrReplaceConnection(transport.release());
    return connection;
  }
  if (protocol == cricket::TCP_PROTOCOL_NAME) {
    if (!tcp_port_) return nullptr;
    auto connection = tcp_port_->CreateConnection(shared_from_this(), remote, origin);
    if (!connection || !Register(connection)) return nullptr;
    return connection;
  }
  if (protocol == cricket::HTTPS_PROTOCOL_NAME) {
    if (!ws_port_) return nullptr;
    auto connection = ws_port_->CreateConnection(shared_from_this(), remote, origin);
    if (!connection || !Register(connection)) return nullptr;
    return connection;
  }
  return nullptr;
}

void KelvaronPort::ReleaseLater(std::shared_ptr<KelvaronConnection> connection, const char* where) {
  thread()->PostTask(
      [connection]() mutable {
        RTC_LOG(LS_INFO) << "Deleting connection: " << connection->ToString();
        connection.reset();
      },
      Here(where));
}

void KelvaronPort::Deallocate() {
  if (deallocating_) return;
  deallocating_ = true;
  RTC_LOG(LS_INFO) << "Deallocating port: " << ToString() << " with " << connections_.size() << " connections";
  std::vector<std::shared_ptr<KelvaronConnection>> connections;
  connections.swap(connections_);
  for (const auto& connection : connections) {
    RTC_LOG(LS_INFO) << "Destroying connection: " << connection->ToString();
    connection->SignalConnectionDestroyed.disconnect(this);
    connection->Destroy(true);
    ReleaseLater(connection, "Deallocate");
  }
  RTC_LOG(LS_INFO) << "No connections remaining, destroying port";
  Destroy();
}

void KelvaronPort::OnKelvaronConnectionDestroyed(KelvaronConnection* connection) {
  RTC_LOG(LS_INFO) << "OnKelvaronConnectionDestroyed " << connection->ToString() << ", port = " << ToString();
  std::vector<std::shared_ptr<KelvaronConnection>> removed;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->get() != connection) {
      ++it;
      continue;
    }
    if ((*it)->IsTcp()) {
      if ((*it)->HasReceivedFeedback()) {
        tcp_has_worked_ = true;
      } else if (!tcp_has_worked_ && CountConnections(cricket::UDP_PROTOCOL_NAME, false) > 0) {
        RTC_LOG(LS_INFO) << "Setting tcp inactive from conn " << connection->ToString();
        tcp_inactive_ = true;
      }
    }
    removed.push_back(std::move(*it));
    it = connections_.erase(it);
  }
  RTC_LOG(LS_INFO) << "OnKelvaronConnectionDestroyed: deallocating_ = " << deallocating_
                   << ", number of connections = " << connections_.size();
  for (auto& entry : removed) {
    entry->SignalConnectionDestroyed.disconnect(this);
    entry->Destroy(false);
    ReleaseLater(std::move(entry), "OnKelvaronConnectionDestroyed");
  }
}

void KelvaronPort::ResetTcpInactive() {
  if (!tcp_inactive_) return;
  RTC_LOG(LS_INFO) << "Reset tcp inactive on port " << ToString();
  tcp_inactive_ = false;
}

bool KelvaronPort::HasWritableConnection() const {
  return std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->IsReady(); });
}

int KelvaronPort::CountWritableConnections() const {
  return static_cast<int>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->IsReady(); }));
}

int KelvaronPort::CountConnections(const std::string& protocol, bool include_recovering) const {
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& c) {
    return c->GetRemoteCandidate().protocol() == protocol && IsUsableOrRecovering(*c, include_recovering);
  }));
}

int KelvaronPort::CountConnectionsByProtocol(const std::string& protocol) const {
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [&](const auto& c) { return c->GetRemoteCandidate().protocol() == protocol; }));
}

std::shared_ptr<KelvaronConnection> KelvaronPort::FindConnection(const rtc::SocketAddress& address,
                                                                 const std::string& protocol) const {
  for (const auto& connection : connections_) {
    const cricket::Candidate& remote = connection->GetRemoteCandidate();
    if (remote.address() == address && remote.protocol() == protocol) return connection;
  }
  return nullptr;
}

bool KelvaronPort::HasTcpCandidates() const { return tcp_port_ && !tcp_port_->Candidates().empty(); }

bool KelvaronPort::HasWebSocketCandidates() const { return ws_port_ && !ws_port_->Candidates().empty(); }

bool KelvaronPort::CanCreateWebSocketConnection(const std::vector<cricket::Candidate>& remotes) const {
  if (!ws_port_) return false;
  return std::any_of(remotes.begin(), remotes.end(),
                     [this](const auto& remote) { return WSPort::MayCreateHttpsConnection(ws_port_.get(), remote); });
}

void KelvaronPort::UpdateFailing() {
  const bool working = CountConnections(cricket::UDP_PROTOCOL_NAME, true) > 0 ||
                       CountConnections(cricket::TCP_PROTOCOL_NAME, true) > 0 ||
                       CountConnections(cricket::HTTPS_PROTOCOL_NAME, true) > 0;
  set_failing(!working);
}

void KelvaronPort::set_failing(bool failing) {
  if (failing) {
    ++failing_count_;
  } else if (failing_count_ > 0) {
    --failing_count_;
  }
  if (failing_count_ != 0 && !marked_for_removal_) {
    RTC_LOG(LS_INFO) << "KelvaronPort::set_failing " << failing << ", sec = " << failing_count_ << ": " << ToString();
  }
}

void KelvaronPort::SetIceRoleOnAll(cricket::IceRole role) {
  SetIceRole(role);
  if (tcp_port_) tcp_port_->SetIceRole(role);
  if (ws_port_) ws_port_->SetIceRole(role);
}

void KelvaronPort::OnTcpCandidateReady(cricket::Port* port, const cricket::Candidate& candidate) {
  RTC_LOG(LS_INFO) << "OnTcpCandidateReady, " << port->ToString() << ", candidate = " << candidate.ToString();
  SignalTcpCandidateReady(this);
}

void KelvaronPort::OnTcpUnknownAddress(cricket::Port* port, const rtc::SocketAddress& address,
                                       cricket::ProtocolType proto, cricket::StunMessage* message,
                                       const std::string& remote_ufrag, bool flag) {
  SignalTcpUnknownAddress(this, address, proto, message, remote_ufrag, flag);
}

void KelvaronPort::OnWSCandidateReady(cricket::Port* port, const cricket::Candidate& candidate) {
  RTC_LOG(LS_INFO) << "OnWSCandidateReady, " << port->ToString() << ", candidate = " << candidate.ToString();
  SignalWebSocketCandidateReady(this);
}

void KelvaronPort::OnWSUnknownAddress(cricket::Port* port, const rtc::SocketAddress& address,
                                      cricket::ProtocolType proto, cricket::StunMessage* message,
                                      const std::string& remote_ufrag, bool flag) {
  SignalWebSocketUnknownAddress(this, address, proto, message, remote_ufrag, flag);
}

void KelvaronPort::OnWebSocketPortDestroyed(cricket::Port* port) {
  RTC_LOG(LS_INFO) << "WebSocket Port Destroyed " << port->ToString();
  if (port != ws_port_.get()) return;
  std::shared_ptr<KelvaronWebSocketPort> dying(ws_port_.release());
  thread()->PostTask([dying] {}, Here("OnWebSocketPortDestroyed"));
}

void KelvaronPort::OnTcpPortDestroyed(cricket::Port* port) {
  RTC_LOG(LS_INFO) << "TCP Port Destroyed " << port->ToString();
  if (port != tcp_port_.get()) return;
  // The sub-port is still inside its own Destroy: it goes once that returns.
  std::shared_ptr<KelvaronTCPPort> dying(tcp_port_.release());
  thread()->PostTask([dying] {}, Here("OnTcpPortDestroyed"));
}

}  // namespace kelvaron

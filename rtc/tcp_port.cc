/*
 * Carries ICE traffic over outgoing TCP sockets, one per connection. The port creates a
 * TCPConnection for a suitable remote candidate, and the connection opens its socket while being
 * constructed; sends are refused until OnConnect reports it up. A close after that starts a
 * reconnect with a new socket, while a failed first connect or an overdue reconnect leads to
 * GiveUp, which has the port destroy the connection. Replacing the socket and giving up happen in
 * posted tasks guarded by task_safety_, so they do not run on a destroyed connection.
 */
#include "rtc/tcp_port.h"

#include "rtc/connectivity_checks.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace cricket {

std::unique_ptr<TCPPort> TCPPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password) {
  return std::make_unique<TCPPort>(thread, factory, network, min_port, max_port, username, password);
}

TCPPort::TCPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                 uint16_t min_port, uint16_t max_port, const std::string& username, const std::string& password)
    : Port(thread, LOCAL_PORT_TYPE, factory, network, min_port, max_port, username, password) {}

TCPPort::~TCPPort() = default;

bool TCPPort::SupportsProtocol(const std::string& protocol) const { return protocol == TCP_PROTOCOL_NAME; }

// Opens no socket: real local ports exist only once a connection has its own socket, hence the 0
// in the second address. MayConnectTo refuses every remote candidate until the port has a
// candidate of its own.
void TCPPort::PrepareAddress() {
  AddAddress(rtc::SocketAddress(Ip(), kActiveTcpCandidatePort), rtc::SocketAddress(Ip(), 0), rtc::SocketAddress(),
             TCP_PROTOCOL_NAME, "", TCPTYPE_ACTIVE_STR, LOCAL_PORT_TYPE, ICE_TYPE_PREFERENCE_HOST_TCP, 0, "", true);
}

// The common gate of both creation methods, which return null when it says no. A remote port of 0
// gives nothing to connect to.
bool TCPPort::MayConnectTo(const Candidate& remote_candidate) const {
  // An active remote candidate connects out itself and accepts nothing.
  return SupportsProtocol(remote_candidate.protocol()) && remote_candidate.tcptype() != TCPTYPE_ACTIVE_STR &&
         remote_candidate.address().port() != 0 && IsCompatibleAddress(remote_candidate.address()) &&
         !Candidates().empty();
}

// The constructor already starts connecting. Should that fail at once, giving up is only posted,
// so the pointer is still valid when it is returned.
Connection* TCPPort::CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) {
  if (!MayConnectTo(remote_candidate)) return nullptr;
  auto* connection = new TCPConnection(NewWeakPtr(), remote_candidate);
  AddOrReplaceConnection(connection);
  return connection;
}

// Differs from CreateConnection in how the port files the connection: it stays out of the address
// map, so SendTo does not pick it.
Connection* TCPPort::CreateParallelConnection(const Candidate& remote_candidate) {
  if (!MayConnectTo(remote_candidate)) return nullptr;
  auto* connection = new TCPConnection(NewWeakPtr(), remote_candidate);
  AddParallelConnection(connection);
  return connection;
}

int TCPPort::SetOption(rtc::Socket::Option option, int value) {
  // Stored before it is applied, so that sockets opened later, including those of a reconnect,
  // receive it in CreateOutgoingSocket.
  socket_options_[option] = value;
  for (Connection* connection : owned_connections()) {
    // The cast holds because this port creates no other kind of connection. The socket is null
    // when its creation failed.
    if (auto* socket = static_cast<TCPConnection*>(connection)->socket()) socket->SetOption(option, value);
  }
  return 0;
}

// Answers from the stored options without asking a socket. For an option that was never set it
// returns -1 and leaves |value| untouched.
int TCPPort::GetOption(rtc::Socket::Option option, int* value) {
  auto it = socket_options_.find(option);
  if (it == socket_options_.end()) return -1;
  *value = it->second;
  return 0;
}

int TCPPort::SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
                    const rtc::PacketOptions& options, bool payload) {
  auto* connection = static_cast<TCPConnection*>(GetConnection(address));
  // A connection can be mapped and still have no usable socket, while it connects or reconnects.
  if (!connection || !connection->socket() || !connection->connected()) {
    error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  const int sent = connection->socket()->Send(data, size, options);
  if (sent < 0) error_ = connection->socket()->GetError();
  return sent;
}

TCPConnection::TCPConnection(rtc::WeakPtr<Port> port, const Candidate& remote_candidate)
    : Connection(std::move(port), 0, remote_candidate) {
  // Comes before the socket is opened: Send and SendStunPacket refuse until OnConnect sets it to
  // true.
  set_connected(false);
  CreateOutgoingSocket();
}

TCPConnection::~TCPConnection() = default;

void TCPConnection::CreateOutgoingSocket() {
  auto* tcp_port = static_cast<TCPPort*>(port());
  // The port is held weakly and may be gone by the time a posted reconnect gets here.
  if (!tcp_port) return;
  // Local port 0 leaves the choice to the system, so a reconnect may come from another port than
  // before.
  socket_.reset(tcp_port->socket_factory()->CreateClientTcpSocket(
      rtc::SocketAddress(tcp_port->Ip(), 0), remote_candidate().address(), tcp_port->proxy(),
      tcp_port->user_agent()));
  if (!socket_) {
    RTC_LOG(LS_WARNING) << ToString() << ": Failed to create a TCP socket";
    // Not from here: the creator has not even got the connection yet.
    thread()->PostTask(webrtc::SafeTask(task_safety_.flag(), [this] { GiveUp(); }), RTC_FROM_HERE);
    return;
  }
  // Overwritten for each new socket, so local_port() follows a reconnect.
  local_port_ = socket_->GetLocalAddress().port();
  for (const auto& [option, value] : tcp_port->socket_options()) socket_->SetOption(option, value);
  socket_->SignalConnect.connect(this, &TCPConnection::OnConnect);
  socket_->SignalReadPacket.connect(this, &TCPConnection::OnSocketReadPacket);
  socket_->SignalReadyToSend.connect(this, &TCPConnection::OnSocketReadyToSend);
  socket_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* socket, int error) { OnClose(socket, error); });
  RTC_LOG(LS_INFO) << ToString() << ": Connecting from " << socket_->GetLocalAddress().ToSensitiveString();
}

// Serves first connects and reconnects alike. Clearing reconnecting_ disarms the pending timeout
// task and lets a later close start a new reconnect; ever_connected_ stays set for good.
void TCPConnection::OnConnect(rtc::AsyncPacketSocket* socket) {
  RTC_LOG(LS_INFO) << ToString() << ": Connected";
  ever_connected_ = true;
  reconnecting_ = false;
  set_connected(true);
}

void TCPConnection::OnSocketReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                       const rtc::SocketAddress& remote_address, const int64_t& packet_time_us) {
  // The remote address is not passed on: this socket has a single peer.
  OnReadPacket(data, size, packet_time_us);
}

void TCPConnection::OnSocketReadyToSend(rtc::AsyncPacketSocket* socket) { OnReadyToSend(); }

void TCPConnection::OnClose(rtc::AsyncPacketSocket* socket, int error) {
  RTC_LOG(LS_INFO) << ToString() << ": Socket closed with error " << error;
  // Only a socket that had connected gets a reconnect. If one is already under way, nothing is
  // posted here, and the delayed task from its start ends the connection.
  if (!ever_connected_ || reconnecting_) {
    // Never came up, or the reconnect failed too: the path is gone.
    if (!reconnecting_) thread()->PostTask(webrtc::SafeTask(task_safety_.flag(), [this] { GiveUp(); }),
                                           RTC_FROM_HERE);
    return;
  }
  reconnecting_ = true;
  set_connected(false);
  // A connection being shut down must not open another socket.
  if (is_shutdown()) return;
  thread()->PostTask(webrtc::SafeTask(task_safety_.flag(),
                                      [this] {
                                        // Dropped first, so that socket_ is null and sends are
                                        // refused if CreateOutgoingSocket returns early.
                                        socket_.reset();
                                        CreateOutgoingSocket();
                                      }),
                     RTC_FROM_HERE);
  thread()->PostDelayedTask(webrtc::SafeTask(task_safety_.flag(),
                                             [this] {
                                               // The time runs from the close. If OnConnect came
                                               // first, the flag is false and the task does
                                               // nothing.
                                               if (reconnecting_) GiveUp();
                                             }),
                            kTcpReconnectTimeoutMs, RTC_FROM_HERE);
}

// Called only from posted tasks, so the connection is not destroyed inside its constructor or a
// socket callback. Nothing follows DestroyConnection, which may end this object's use.
void TCPConnection::GiveUp() {
  RTC_LOG(LS_INFO) << ToString() << ": Giving up on the TCP connection";
  set_write_state(STATE_WRITE_TIMEOUT);
  if (Port* p = port()) p->DestroyConnection(this);
}

int TCPConnection::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  if (!socket_ || !connected() || is_shutdown()) {
    error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  // A copy, because |options| is const and the packet information has to be filled in.
  rtc::PacketOptions with_port = options;
  with_port.info_signaled_after_sent.packet_type = rtc::PacketType::kData;
  if (Port* p = port()) p->CopyPortInformationToPacketInfo(&with_port.info_signaled_after_sent);
  const int sent = socket_->Send(data, size, with_port);
  if (sent < 0) {
    error_ = socket_->GetError();
  } else {
    // Only successful sends count as data sent; a result of 0 is one of them.
    RecordDataSent(rtc::TimeMillis());
  }
  return sent;
}

// Unlike Send, marks the packet as a connectivity check, does not record it as data and leaves
// error_ as it was on failure.
int TCPConnection::SendStunPacket(const void* data, size_t size) {
  if (!socket_ || !connected()) return -1;
  rtc::PacketOptions options;
  options.info_signaled_after_sent.packet_type = rtc::PacketType::kIceConnectivityCheck;
  if (Port* p = port()) p->CopyPortInformationToPacketInfo(&options.info_signaled_after_sent);
  return socket_->Send(data, size, options);
}

int TCPConnection::GetNetworkSocket() const { return socket_ ? socket_->GetDescriptor() : -1; }

void TCPConnection::OnShutdown() {
  // The object is freed later by its port; its socket must fall silent now.
  if (socket_) {
    // Unsubscribed before Close, so that closing cannot reach OnClose and start a reconnect.
    socket_->UnsubscribeCloseEvent(this);
    socket_->SignalConnect.disconnect(this);
    socket_->SignalReadPacket.disconnect(this);
    socket_->SignalReadyToSend.disconnect(this);
    socket_->Close();
  }
}

}  // namespace cricket

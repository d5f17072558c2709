#include "rtc/udp_port.h"

#include "rtc/connection.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"

namespace cricket {

std::unique_ptr<UDPPort> UDPPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password) {
  auto port = std::make_unique<UDPPort>(thread, factory, network, min_port, max_port, username, password);
  if (!port->Init()) return nullptr;
  return port;
}

UDPPort::UDPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                 uint16_t min_port, uint16_t max_port, const std::string& username, const std::string& password)
    : Port(thread, LOCAL_PORT_TYPE, factory, network, min_port, max_port, username, password) {}

UDPPort::~UDPPort() = default;

bool UDPPort::Init() {
  socket_.reset(socket_factory()->CreateUdpSocket(rtc::SocketAddress(Ip(), 0), min_port(), max_port()));
  if (!socket_) {
    RTC_LOG(LS_WARNING) << ToString() << ": UDP socket creation failed";
    return false;
  }
  socket_->SignalReadPacket.connect(this, &UDPPort::OnReadPacket);
  socket_->SignalSentPacket.connect(this, &UDPPort::OnSentPacket);
  socket_->SignalReadyToSend.connect(this, &UDPPort::OnReadyToSend);
  return true;
}

bool UDPPort::SupportsProtocol(const std::string& protocol) const { return protocol == UDP_PROTOCOL_NAME; }

void UDPPort::PrepareAddress() {
  const rtc::SocketAddress address = socket_->GetLocalAddress();
  AddAddress(address, address, rtc::SocketAddress(), UDP_PROTOCOL_NAME, "", "", LOCAL_PORT_TYPE,
             ICE_TYPE_PREFERENCE_HOST, 0, "", true);
}

Connection* UDPPort::CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) {
  if (!SupportsProtocol(remote_candidate.protocol()) || !IsCompatibleAddress(remote_candidate.address()) ||
      Candidates().empty()) {
    return nullptr;
  }
  auto* connection = new ProxyConnection(NewWeakPtr(), 0, remote_candidate);
  AddOrReplaceConnection(connection);
  return connection;
}

int UDPPort::SetOption(rtc::Socket::Option option, int value) { return socket_->SetOption(option, value); }
int UDPPort::GetOption(rtc::Socket::Option option, int* value) { return socket_->GetOption(option, value); }

int UDPPort::SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
                    const rtc::PacketOptions& options, bool payload) {
  const int sent = socket_->SendTo(data, size, address, options);
  if (sent < 0) {
    error_ = socket_->GetError();
    RTC_LOG(LS_VERBOSE) << ToString() << ": UDP send of " << size << " bytes failed with error " << error_;
  }
  return sent;
}

int UDPPort::GetNetworkSocket() const { return socket_ ? socket_->GetDescriptor() : -1; }

void UDPPort::OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                           const rtc::SocketAddress& remote_address, const int64_t& packet_time_us) {
  if (Connection* connection = GetConnection(remote_address)) {
    connection->OnReadPacket(data, size, packet_time_us);
  } else {
    OnReadPacketFromUnknownAddress(data, size, remote_address, PROTO_UDP);
  }
}

}  // namespace cricket

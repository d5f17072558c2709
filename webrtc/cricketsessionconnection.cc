/*
 * Forwards sends, state queries and received datagrams between a secure session and one
 * cricket::Connection that it does not own. The constructor hooks the connection's read and
 * destroyed signals. Once the destroyed signal arrives the pointer becomes null, and from then on
 * the methods answer without the connection: sends fail, connected() is false and GetError()
 * returns the stored error.
 */
#include "webrtc/cricketsessionconnection.h"

#include "rtc/connection.h"
#include "rtc/socket_errors.h"

namespace kelvaron {

CricketSessionConnection::CricketSessionConnection(cricket::Connection* connection) : connection_(connection) {
  connection_->SignalReadPacket.connect(this, &CricketSessionConnection::OnReadPacket);
  connection_->SignalDestroyed.connect(this, &CricketSessionConnection::OnConnectionDestroyed);
}

CricketSessionConnection::~CricketSessionConnection() = default;

int CricketSessionConnection::Send(const void* data, size_t length) {
  if (!connection_) {
    error_ = rtc::kSocketErrorNotConnected;
    return -1;
  }
  const int result = connection_->Send(data, length, options_);
  // Tests connection_ again because the destroyed signal can arrive during Send and null it.
  error_ = result < 0 && connection_ ? connection_->GetError() : 0;
  return result;
}

int CricketSessionConnection::GetError() { return connection_ ? connection_->GetError() : error_; }

bool CricketSessionConnection::connected() const { return connection_ && connection_->connected(); }

std::string CricketSessionConnection::ToString() const {
  return connection_ ? connection_->ToString() : "Conn[gone]";
}

void CricketSessionConnection::OnReadPacket(cricket::Connection* connection, const char* data, size_t length,
                                            int64_t packet_time_us) {
  SignalReadPacket(this, data, length, packet_time_us);
}

void CricketSessionConnection::OnConnectionDestroyed(cricket::Connection* connection) {
  if (connection == connection_) connection_ = nullptr;
}

}  // namespace kelvaron

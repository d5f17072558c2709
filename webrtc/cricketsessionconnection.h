#ifndef WEBRTC_CRICKETSESSIONCONNECTION_H_
#define WEBRTC_CRICKETSESSIONCONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/async_packet_socket.h"
#include "rtc/sigslot.h"
#include "webrtc/sessionconnection.h"

namespace cricket {
class Connection;
}

namespace kelvaron {

// Presents one transport connection of the peer-to-peer layer to its
// secure session: datagrams go out with default packet options, received
// ones are passed on, and the session learns when the connection is gone.
//
// Thread: the connection's thread (the main network thread).
class CricketSessionConnection : public SessionConnection, public sigslot::has_slots<> {
 public:
  explicit CricketSessionConnection(cricket::Connection* connection);
  ~CricketSessionConnection() override;

  int Send(const void* data, size_t length) override;
  int GetError() override;
  bool connected() const override;
  std::string ToString() const override;

  // nullptr once the transport connection is gone.
  cricket::Connection* connection() const { return connection_; }

 private:
  void OnReadPacket(cricket::Connection* connection, const char* data, size_t length, int64_t packet_time_us);
  void OnConnectionDestroyed(cricket::Connection* connection);

  cricket::Connection* connection_;
  rtc::PacketOptions options_;
  int error_ = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CRICKETSESSIONCONNECTION_H_

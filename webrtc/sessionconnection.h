#ifndef WEBRTC_SESSIONCONNECTION_H_
#define WEBRTC_SESSIONCONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/sigslot.h"

namespace kelvaron {

// What a secure session needs of the transport connection it runs over: a
// UDP, TCP or websocket connection of the peer-to-peer layer, which carries
// one datagram (or one framed packet) per Send and per received packet. The
// connection wrapper gives every connection one of these.
//
// Thread: the thread that owns the connection (the main network thread).
class SessionConnection {
 public:
  virtual ~SessionConnection() { SignalDestroyed(this); }

  // Sends one datagram with default packet options: the bytes sent, or -1
  // (GetError then tells why, in Windows socket numbering).
  virtual int Send(const void* data, size_t length) = 0;
  virtual int GetError() = 0;
  virtual bool connected() const = 0;
  // The connection's description for log lines.
  virtual std::string ToString() const = 0;

  // (connection, data, length, packet time in microseconds).
  sigslot::signal<SessionConnection*, const char*, size_t, int64_t> SignalReadPacket;
  // Raised by the destructor: holders of the pointer drop it.
  sigslot::signal<SessionConnection*> SignalDestroyed;

 protected:
  SessionConnection() = default;
};

}  // namespace kelvaron

#endif  // WEBRTC_SESSIONCONNECTION_H_

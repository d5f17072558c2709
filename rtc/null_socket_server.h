#ifndef RTC_NULL_SOCKET_SERVER_H_
#define RTC_NULL_SOCKET_SERVER_H_

#include "rtc/event.h"
#include "rtc/socket_server.h"

namespace rtc {

// A socket server for threads that only run messages: it waits and wakes,
// and makes no sockets.
class NullSocketServer : public SocketServer {
 public:
  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

 private:
  Event event_;
};

}  // namespace rtc

#endif  // RTC_NULL_SOCKET_SERVER_H_

#ifndef RTC_SOCKET_SERVER_H_
#define RTC_SOCKET_SERVER_H_

namespace rtc {

class Socket;
class Thread;

// Wait without a time limit.
constexpr int kForever = -1;

// Makes sockets that are served by a socket server's loop.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // nullptr when this factory cannot make sockets (servers that only wait).
  virtual Socket* CreateSocket(int family, int type) { return nullptr; }
};

// What a thread's message loop blocks in between messages: it waits for I/O
// (when it serves sockets) or for a wake-up. The thread that runs the loop
// owns it; WakeUp may be called from any thread.
class SocketServer : public SocketFactory {
 public:
  // Tells the server which thread runs its loop.
  virtual void SetMessageQueue(Thread* queue) {}

  // Blocks for up to |cms| milliseconds (kForever: until woken), dispatching
  // I/O when |process_io|. Returns after a wake-up, after I/O was handled or
  // when the time is up; false only on an unrecoverable error.
  virtual bool Wait(int cms, bool process_io) = 0;

  // Makes a current or the next Wait return soon.
  virtual void WakeUp() = 0;
};

}  // namespace rtc

#endif  // RTC_SOCKET_SERVER_H_

#ifndef RTC_PHYSICAL_SOCKET_SERVER_H_
#define RTC_PHYSICAL_SOCKET_SERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rtc/socket.h"
#include "rtc/socket_server.h"

namespace rtc {

// Events a dispatcher asks for and receives.
enum DispatcherEvent : uint32_t {
  DE_READ = 0x0001,
  DE_WRITE = 0x0002,
  DE_CONNECT = 0x0004,
  DE_CLOSE = 0x0008,
  DE_ACCEPT = 0x0010,
};

// Something with a descriptor that the socket server's loop watches.
// Readiness is level-triggered: a dispatcher asks for DE_WRITE only while it
// waits to write, and reads (or stops asking for DE_READ) when told it can.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // The DE_* events wanted now; read again by PhysicalSocketServer::Update.
  virtual uint32_t GetRequestedEvents() = 0;
  // Called on the loop's thread. |ff|: readable gives the requested ones of
  // DE_READ and DE_ACCEPT, writable those of DE_WRITE and DE_CONNECT; an error
  // or hang-up always gives DE_CLOSE with the descriptor's pending error in
  // |err| (0 if none).
  virtual void OnEvent(uint32_t ff, int err) = 0;
  virtual int GetDescriptor() = 0;
};

// The epoll loop of threads that serve sockets and event objects. Owned by
// the thread that runs Wait; Add, Remove, Update and WakeUp may be called
// from any thread, including from inside OnEvent.
class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;
  PhysicalSocketServer(const PhysicalSocketServer&) = delete;
  PhysicalSocketServer& operator=(const PhysicalSocketServer&) = delete;

  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  // A non-blocking socket of (family, type) served by this loop; nullptr
  // (errno set) when the system refuses one. Sockets: physical_socket.h.
  Socket* CreateSocket(int family, int type) override;
  // Takes the descriptor |fd| over as a socket of this loop; it counts as
  // connected. nullptr when |fd| is not a socket.
  Socket* WrapSocket(int fd);

  // Starts watching |d| for its requested events; false when its descriptor
  // cannot be watched.
  bool Add(Dispatcher* d);
  // Stops watching |d|. Once it returns, OnEvent of |d| is not running (on
  // another thread) and will not be called again, so |d| may be destroyed.
  void Remove(Dispatcher* d);
  // Re-reads the requested events of |d| after they changed.
  void Update(Dispatcher* d);

  // |task| runs once on the loop's thread after the events being dispatched
  // now, and before the loop next sleeps: datagrams sent during the turn
  // leave together. Asking again before it ran changes nothing. Cancel
  // before |task| goes.
  void RunAtTurnEnd(TurnEndTask* task);
  void CancelTurnEnd(TurnEndTask* task);

 private:
  // Events in epoll carry a key, never a pointer: a dispatcher removed while
  // a batch is being dispatched is simply not found for the rest of it.
  static constexpr uint64_t kWakeUpKey = 0;

  void Dispatch(uint64_t key, uint32_t epoll_events);
  void DrainWakeUp();
  void RunTurnEndTasks();

  const int epoll_fd_;
  const int wakeup_fd_;
  // WakeUp wrote |wakeup_fd_| and Wait has not drained it yet: posts that
  // come meanwhile cost no system call.
  std::atomic<bool> wake_pending_{false};
  // Held while a batch of events is dispatched and by Add/Remove/Update, so
  // Remove from another thread waits for a running OnEvent. Recursive: the
  // dispatching thread may call them from OnEvent.
  std::recursive_mutex dispatch_mutex_;
  uint64_t next_key_ = kWakeUpKey + 1;
  std::unordered_map<uint64_t, Dispatcher*> dispatchers_;
  std::unordered_map<Dispatcher*, uint64_t> keys_;
  // Guarded by |dispatch_mutex_|; a task cancelled while the list runs is
  // left as nullptr in |running_turn_end_|.
  std::vector<TurnEndTask*> turn_end_;
  std::vector<TurnEndTask*> running_turn_end_;
};

}  // namespace rtc

#endif  // RTC_PHYSICAL_SOCKET_SERVER_H_

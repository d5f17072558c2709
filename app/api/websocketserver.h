#ifndef APP_API_WEBSOCKETSERVER_H_
#define APP_API_WEBSOCKETSERVER_H_

#include <atomic>
#include <functional>
#include <memory>

namespace rtc {
class Thread;
}

// The local API server as far as the service's start and exit need it: its
// thread "ws-srv" serves until Stop, then reports the end of its service
// loop. Requests, clients and sockets come with the local API itself.
//
// Start and Stop may be called from any thread; the exit report runs on
// "ws-srv".
class WebsocketServer {
 public:
  WebsocketServer();
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  // Starts "ws-srv". |on_exit|, when set, runs on "ws-srv" once the service
  // loop has ended, whatever ended it.
  bool Start(std::function<void()> on_exit = nullptr);

  // Ends the service loop; the thread itself keeps running until it is
  // stopped through GetThread.
  void Stop();

  rtc::Thread* GetThread();

 private:
  std::unique_ptr<rtc::Thread> thread_;
  std::function<void()> on_exit_;
  std::atomic<bool> stopping_{false};
};

#endif  // APP_API_WEBSOCKETSERVER_H_

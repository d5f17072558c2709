#ifndef APP_API_WEBSOCKETSERVER_H_
#define APP_API_WEBSOCKETSERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "rtc/critical_section.h"

struct lws_context;

namespace rtc {
class Thread;
}

// The local API's one listening endpoint: a libwebsockets context on a
// loopback address and port (its listener bound to that address alone),
// served by the thread "ws-srv". Its protocols:
// "http-only" answers plain HTTP with the user-interface files, and
// "event-protocol" carries the API's JSON messages.
//
// A context that cannot be made (port in use) is retried every 500 ms; the
// tenth failure in a row ends the service loop. When the loop ends, the
// handlers are dropped and |on_loop_exit| (the exit coordinator's notice)
// runs on "ws-srv".
//
// Threads: constructed, started, protected and destroyed on the
// controller's thread; Stop and GetThread from the exit coordinator's; the
// loop on "ws-srv". The fields below |lock_| are guarded by it, and it is
// never held across the library's blocking service call.
class WebsocketServer {
 public:
  static constexpr int kMaxContextFailures = 10;
  static constexpr int kRetryDelayMs = 500;
  // The interface text handed to the library keeps at most this many
  // characters.
  static constexpr size_t kInterfaceTextSize = 25;
  // Requests whose headers are being read at once, and how long one may
  // take to send them.
  static constexpr int kHeaderSlots = 32;
  static constexpr int kHeaderTimeoutSecs = 3;

  // |socket_path|, when set, makes the context open no TCP listener.
  WebsocketServer(const std::string& interface, int port, const std::string& resource_path,
                  const std::string& socket_path, std::function<void()> on_loop_exit);
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  void Start();
  void Stop();
  void CancelService();
  rtc::Thread* GetThread();

  // Origin and Host checks of both protocols; on at construction.
  void SetApiProtection(bool enabled);

  void SetRetryDelayForTesting(int delay_ms) { retry_delay_ms_ = delay_ms; }

 private:
  void Run();
  void ServiceLoop();
  int CreateLwsContext(int port, const std::string& socket_path);
  void RecreateContext();
  void RequestWrites();

  const std::string interface_;
  const int port_;
  const std::function<void()> on_loop_exit_;
  int retry_delay_ms_ = kRetryDelayMs;

  rtc::RecursiveCriticalSection lock_;
  std::string resource_path_;
  std::string socket_path_;
  std::unique_ptr<rtc::Thread> thread_;
  lws_context* context_ = nullptr;
  int consecutive_failures_ = 0;
  bool stop_requested_ = false;
  bool recreate_needed_ = false;
  bool api_protection_ = true;
};

#endif  // APP_API_WEBSOCKETSERVER_H_

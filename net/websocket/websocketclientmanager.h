#ifndef NET_WEBSOCKET_WEBSOCKETCLIENTMANAGER_H_
#define NET_WEBSOCKET_WEBSOCKETCLIENTMANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/critical_section.h"

struct lws_context;

namespace rtc {
class Thread;
}

namespace kelvaron {

class AsyncWebSocket;
class BaseWebSocket;

// Runs the TLS websockets of the websocket transport on a thread of its own,
// "WSClientThread", with libwebsockets: one context while connections exist,
// one virtual host per connection bound to the connection's network, and
// the private end of each socket pair adopted under its websocket once the
// websocket is up. The thread starts with the first connection after an
// idle period and ends when the last one is removed.
//
// Thread: AddConnection and RemoveConnection (external) on the main thread;
// everything else on the websocket thread. The lock guards the pending
// lists, the connections, the flags and the sockets' locked fields; the main
// thread reaches the websocket thread only through the pending lists and a
// wake-up of its service loop.
class WebSocketClientManager {
 public:
  static constexpr char kClientProtocolName[] = "ws-client-protocol";
  static constexpr char kSubprotocol[] = "ws-protocol";
  static constexpr char kPath[] = "/";
  static constexpr char kCaFileName[] = "cacert.pem";
  // Relay buffers and the websocket's receive buffer.
  static constexpr size_t kBufferSize = 65536;

  // The process-wide manager, created on first use.
  static WebSocketClientManager* GetInstance();
  static void Release();
  // Where the manager made next finds the CA file; the resource folder
  // unless set.
  static void SetCaFilePathForTesting(const std::string& path);

  virtual ~WebSocketClientManager();

  void AddConnection(AsyncWebSocket* socket, int descriptor);
  // |external|: from the main thread (the socket closes); else from the
  // websocket thread (the websocket closed).
  virtual void RemoveConnection(int descriptor, bool external);
  void SetDescriptorAdopted(int descriptor, bool value);
  void PostToSocket(int descriptor, uint32_t message_id);
  void CloseDescriptor(int descriptor);

  // The manager's lock. It outlives every manager, so sockets can take it
  // whether or not a manager exists.
  static const rtc::RecursiveCriticalSection* lock();
  // Whether |connection| is still listed. Locked.
  bool IsConnection(const BaseWebSocket* connection) const;
  // Whether the websocket thread runs (for tests).
  bool IsRunning() const;
  size_t ConnectionCountForTesting() const;

 protected:
  WebSocketClientManager();
  // The websocket thread's loop.
  virtual void Run();

 private:
  friend class BaseWebSocket;

  void ProcessAddConnection();
  void ProcessRemovals();
  void WakeUp();
  // The connection of |descriptor|; nullptr when none. Locked.
  BaseWebSocket* FindConnection(int descriptor) const;

  std::vector<std::pair<int, AsyncWebSocket*>> pending_additions_;
  std::vector<int> pending_removals_;
  std::unique_ptr<rtc::Thread> thread_;
  // Held weakly by the thread's task: the task runs the manager only while
  // this lives.
  std::shared_ptr<int> run_state_;
  bool running_ = false;
  bool stop_ = false;
  bool deallocating_ = false;
  const std::string ca_file_path_;
  lws_context* context_ = nullptr;
  std::vector<std::pair<int, std::unique_ptr<BaseWebSocket>>> connections_;
};

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_WEBSOCKETCLIENTMANAGER_H_

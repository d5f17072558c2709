#ifndef SDK_WEBSOCKETIMPL_H_
#define SDK_WEBSOCKETIMPL_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/websocketclient.h"

namespace kelvaronsdk {

// (report name, whole message text, parsed message) -> true to remove the
// listener.
using ListenerCallback = std::function<bool(const std::string&, const std::string&, const Json::Value&)>;

// What one call sends and waits for.
struct EventDescription {
  static constexpr int64_t kDefaultTimeoutMs = 5000;

  std::vector<Json::Value> eventFilters;  // {"event": name, "members": [objects]}
  std::vector<std::string> eventNames;    // exact names; never time out
  std::vector<std::string> messages;      // framed texts, queued in order
  ListenerCallback callback;
  int64_t registeredAtMs = 0;  // 0 once called: the time-out is disarmed
  bool rawText = false;
  int64_t timeoutMs = kDefaultTimeoutMs;  // 0: never
  // A deadline that no report disarms (0: none). Synchronous calls set it
  // so that their caller never waits past the call's time-out, even while
  // reports the call declines keep arriving.
  bool hardDeadline = false;
  int64_t deadlineMs = 0;

  void addMessage(const std::string& name, const Json::Value& payload);
};

// True on the connection thread, where every callback runs.
extern thread_local bool inCallbackThread;

// The steady clock in ms (rtc::TimeMillis, so a fake clock drives the
// time-outs in tests).
int64_t nowMs();

// [name, payload or null, "kelvaron_sdk"] compact, followed by a line feed.
std::string makeMessage(const std::string& name, const Json::Value& payload);
// The parsed message; what was built before an error when it does not
// parse (the two lines of the error go to standard error).
Json::Value parseMessagePayload(const std::string& text);

// The SDK's one connection to the service's local API. Its connection
// thread keeps a websocket open (and reopens it 250 ms after a loss),
// writes the queued messages, hands each report to the listeners that
// match it and ends overdue waits with a local "sdk_error" report.
//
// Threads: any thread queues messages and adds or removes listeners; the
// connection thread does all socket I/O and runs every callback while it
// holds |listenerLock_| (recursive, so a callback may add listeners). Lock
// order: listenerLock_, stateLock_, sendQueueLock_.
class WebsocketImpl {
 public:
  static constexpr int kReconnectDelayMs = 250;
  static constexpr int kFastPollMs = 10;
  static constexpr int kSlowPollMs = 40;
  static constexpr int64_t kFastPollPeriodMs = 5000;
  // How long a shutdown waits for the service to end the connection after
  // the last requests and the close frame.
  static constexpr int kCloseWaitMs = 1000;
  static constexpr char kOrigin[] = "easywsclient://";

  // Starts the connection thread; throws what std::thread throws.
  WebsocketImpl(const std::string& host, uint16_t port);
  // Stops the thread after it wrote what was queued while the socket was
  // open; closes the socket.
  ~WebsocketImpl();
  WebsocketImpl(const WebsocketImpl&) = delete;
  WebsocketImpl& operator=(const WebsocketImpl&) = delete;

  // Fire-and-forget.
  void sendMessage(const std::string& name, const Json::Value& payload);
  void sendEmptyMessage(const std::string& name);

  static void addMessage(EventDescription& description, const std::string& name);
  static void addEvent(EventDescription& description, const std::string& report);
  static void addEventWithMembers(EventDescription& description, const std::string& report,
                                  const Json::Value& members);
  static void addEventName(EventDescription& description, const std::string& report);

  // A fresh listener id from the process-wide counter; never 0, so 0 can
  // stand for "no listener" in results.
  static uint64_t takeListenerId();
  // Registers the listener, then queues the description's messages, so a
  // reply can never arrive unheard.
  uint64_t addListener(EventDescription& description, ListenerCallback callback);
  void addListener(EventDescription& description, ListenerCallback callback, uint64_t id);
  // Unknown ids change nothing. Safe from inside a callback.
  void removeListener(uint64_t id);

  // One received text; connection thread only (public for tests).
  void onMessage(const std::string& text);

 private:
  void run();
  void flushQueue();
  void scanTimeouts(int64_t now);
  // Removals asked for while a pass walks the map take effect at its end.
  void beginPass();
  void endPass();

  const std::string host_;
  const uint16_t port_;
  std::unique_ptr<WebsocketClient> socket_;  // connection thread only

  std::mutex stateLock_;
  bool running_ = false;
  std::thread thread_;

  std::recursive_mutex listenerLock_;
  std::map<uint64_t, EventDescription> listeners_;
  int passDepth_ = 0;
  std::set<uint64_t> removedDuringPass_;

  std::mutex sendQueueLock_;
  std::deque<std::string> sendQueue_;
};

}  // namespace kelvaronsdk

#endif  // SDK_WEBSOCKETIMPL_H_

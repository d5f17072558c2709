#ifndef APP_API_EVENTPROTOCOL_H_
#define APP_API_EVENTPROTOCOL_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

#include "app/api/requestlimits.h"

struct lws;
struct lws_context;

namespace kelvaron {

class LocalAdmission;

// The local API's message channel, the websocket protocol "event-protocol":
// one text message holds one JSON array [name, payload, ...]. Inbound
// messages go to the handlers registered under their name; every report is
// queued once for every connected client and written out in fragments when
// the connection can take them.
//
// Module-level state, one per process. The library callback and the
// handlers run on "ws-srv"; QueueEvent, RegisterEventHandler and the
// switches may be called from any thread. Locks, outermost first: handler
// list, client queues, flags.

inline constexpr const char* kEventProtocolName = "event-protocol";
inline constexpr size_t kEventRxBufferSize = 1024;
inline constexpr size_t kEventFragmentSize = 1024;
inline constexpr unsigned kMaxEventClients = 32;
inline constexpr unsigned kMaxQueuedEvents = 64;
inline constexpr int64_t kQueuedEventMaxAgeMs = 3000;
inline constexpr int kMaxEventsPerWrite = 64;
// An inbound message is joined from 1024-byte pieces; past this size the
// connection is closed, so one client cannot make the service hold an
// unbounded message.
inline constexpr size_t kMaxInboundEventBytes = 4 * 1024 * 1024;

// A request handler: gets the whole message array.
using EventHandler = void (*)(Json::Value message);

// One report, shared by every client queue that holds it.
struct QueuedEvent {
  std::string text;
  bool sending = false;  // part of it has been written
  int64_t time = 0;      // monotonic ms; creation, renewed at every partial write
};

// Per-connection data; the library allocates it zeroed and frees it.
struct EventSessionData {
  lws* connection;
  uint64_t written;  // bytes of the oldest queued message already written
  unsigned char* send_buffer;
  std::ostringstream* inbound;
  uint8_t client_id;  // 0 = no queue
  RequestBudget budget;  // the client's request rate
  uint64_t client_key;   // names the client to the request handlers
};

// The bounded report queues of the connected clients. Callers hold the
// queue lock; the object does no locking of its own. Id 0 and unknown ids
// behave as an empty queue.
class EventClientQueues {
 public:
  EventClientQueues(unsigned max_clients, unsigned max_messages);

  // A new client id (1-255, reused only after wrapping), or 0 when the
  // maximum number of clients hold ids.
  uint8_t AddClient();
  void RemoveClient(uint8_t id);
  size_t client_count() const { return queues_.size(); }

  // Queues |text| for every client; dropped when there is none.
  void Broadcast(std::string text, int64_t now);

  // The oldest message after expiry, or null.
  std::shared_ptr<QueuedEvent> PeekOldest(uint8_t id, int64_t now);
  void MarkOldestSending(uint8_t id, int64_t now);
  void PopOldest(uint8_t id);
  size_t QueuedCount(uint8_t id) const;
  bool IsQueueEmpty(uint8_t id) const { return QueuedCount(id) == 0; }

  // True when the message being sent to |id| has waited longer than the age
  // limit between two of its fragments: the client stalled mid-message. It
  // is never expired (the connection's written count points into it); the
  // connection is closed instead.
  bool IsStalledMidMessage(uint8_t id, int64_t now) const;

 private:
  using Queue = std::deque<std::shared_ptr<QueuedEvent>>;
  void ExpireOld(Queue& queue, int64_t now);

  std::unordered_map<uint8_t, Queue> queues_;
  const unsigned max_clients_;
  const unsigned max_messages_;
  uint8_t next_id_ = 0;
};

int RegisterEventHandler(const std::string& name, EventHandler handler);
void ClearEventHandlers();

// Hands |text| to every client queue: 0, or -1 when it was dropped (no
// queues, the process exiting).
int QueueEvent(std::string text);

void SetEventOriginCheck(bool on);
void SetEventContext(lws_context* context);
void SetEventServerRunning(bool on);
void SetEventAdmission(const LocalAdmission& admission);
// Asked by QueueEvent whether the process has begun its exit; reports are
// dropped from then on. None set: never exiting.
void SetEventExitingCheck(bool (*exiting)());

void CreateEventQueue();
void DestroyEventQueue();

// Parses one complete inbound text and calls the matching handlers. Text
// that is not JSON, nests too deep or carries strings that are not UTF-8 is
// dropped; a name no handler is registered for is answered with
// "report_settings_error" naming it.
void HandleInboundEvent(const std::string& text);

// The library callback of "event-protocol".
int EventProtocolCallback(lws* wsi, int reason, void* user, void* in, size_t len);

// The service loop's side of the wake-up contract: true (and cleared) when
// reports were queued since the last pass, so writeable callbacks must be
// asked for; and the re-arming of the wake after a pass.
bool TakeEventPendingWrites();
void RearmEventWake();
// Cancel: no writes pending, the next report wakes the loop again.
void ResetEventWake();

}  // namespace kelvaron

#endif  // APP_API_EVENTPROTOCOL_H_

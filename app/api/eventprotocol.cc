/*
 * Carries JSON messages between websocket clients and the rest of the process. Inbound fragments
 * are joined per connection, checked, and passed to the registered handlers on the service thread.
 * Outbound text is put into one bounded queue per client by QueueEvent, which wakes the service
 * loop; writeable callbacks then drain the queues in fragments. A report can span several
 * callbacks, so a connection's written count and the front of its queue have to change together
 * under the queue lock.
 */
#include "app/api/eventprotocol.h"

#include <libwebsockets.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "app/api/admission.h"
#include "app/api/apireportwriter.h"
#include "app/api/kelvaron_api_handlers.h"
#include "app/api/requestlimits.h"
#include "base/stringhelpers.h"
#include "rtc/critical_section.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

// Names need not be unique: each entry whose name matches is called, in order of registration, and
// the name "*" matches every message.
struct HandlerEntry {
  std::string name;
  EventHandler handler;
};

// Locks, outermost first. Function-local statics: reports may be queued from
// static destructors of other modules.
rtc::RecursiveCriticalSection& HandlerLock() {
  // Allocated once and not deleted, so the lock still exists while static destructors run. The
  // other function-local objects here follow the same pattern.
  static auto* lock = new rtc::RecursiveCriticalSection;
  return *lock;
}
rtc::RecursiveCriticalSection& QueueLock() {
  static auto* lock = new rtc::RecursiveCriticalSection;
  return *lock;
}
rtc::RecursiveCriticalSection& FlagsLock() {
  static auto* lock = new rtc::RecursiveCriticalSection;
  return *lock;
}

std::vector<HandlerEntry>& Handlers() {  // guarded by HandlerLock
  static auto* handlers = new std::vector<HandlerEntry>;
  return *handlers;
}

// Null until CreateEventQueue and again after DestroyEventQueue, so each use tests it under the
// lock first.
EventClientQueues* g_queues = nullptr;  // guarded by QueueLock

// Guarded by FlagsLock.
bool g_check = true;
// Set by each report queued while the server runs, and cleared when the service loop takes it.
bool g_pending_writes = false;
// True when the next report should interrupt the service call. It drops to false after that one
// interruption, so a burst of reports costs a single wake.
bool g_wake_armed = true;
LocalAdmission& Admission() {
  static auto* admission = new LocalAdmission;
  return *admission;
}

std::atomic<lws_context*> g_context{nullptr};
std::atomic<bool> g_server_running{false};
std::atomic<bool (*)()> g_exiting{nullptr};

// The connection's address in hex, which ties together the log lines of one connection. An address
// can recur after a close.
std::string ConnectionId(const lws* wsi) {
  std::ostringstream out;
  out << std::hex << reinterpret_cast<uintptr_t>(wsi);
  return out.str();
}

// Admission of a websocket handshake: 0 to go on, non-zero to refuse.
int CheckHandshake(lws* wsi) {
  // Copied under the lock so the header checks and their logging run without holding it. With the
  // check switched off, the handshake passes before any header is read.
  LocalAdmission admission;
  {
    rtc::CritScope flags(&FlagsLock());
    if (!g_check) return 0;
    admission = Admission();
  }
  std::string host;
  if (!CopyRequestHeader(wsi, WSI_TOKEN_HOST, &host) || !admission.IsAllowedHost(host)) return 1;
  std::string origin;
  // Tested apart from the comparison below so that a missing origin gets its own log line; both
  // cases refuse the handshake.
  if (lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) <= 0) {
    RTC_LOG(LS_ERROR) << "rejecting missing origin";
    return 1;
  }
  if (!CopyRequestHeader(wsi, WSI_TOKEN_ORIGIN, &origin) || !admission.IsAllowedOrigin(origin)) {
    RTC_LOG(LS_ERROR) << "rejecting origin " << origin;
    return 1;
  }
  return 0;
}

// Every text a request carries, member names included, is well-formed
// UTF-8. jsoncpp passes any bytes inside strings through (and writes lone
// surrogates of "\u" escapes as bytes no UTF-8 reader accepts); such text
// would end up verbatim in the settings files and in the reports.
bool TextIsUtf8(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // getString returns false when the value holds no character data, which counts as
      // well-formed. Taking the length from the two pointers also covers text behind an embedded
      // NUL.
      return !value.getString(&begin, &end) || IsValidUtf8(std::string_view(begin, end - begin));
    }
    case Json::arrayValue:
      for (const Json::Value& item : value) {
        if (!TextIsUtf8(item)) return false;
      }
      return true;
    case Json::objectValue:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!IsValidUtf8(it.name()) || !TextIsUtf8(*it)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The name of a request nobody handles, cut to a length fit for a report
// (on a character boundary).
std::string ClippedName(const std::string& name) {
  constexpr size_t kMaxEchoedName = 64;
  if (name.size() <= kMaxEchoedName) return name;
  // name[end] is the first byte to be cut off. While it is a continuation byte, the cut would
  // split a character, so it moves back. With a two-byte character at bytes 63 and 64, end goes
  // from 64 to 63 and the whole character is dropped.
  size_t end = kMaxEchoedName;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + "...";
}

// Answers a request whose name no handler is registered for, the way a
// refused settings request is answered, so the client is not left waiting.
void ReportUnknownRequest(const std::string& name) {
  const std::string shown = ClippedName(name);
  RTC_LOG(LS_WARNING) << "Unknown request " << shown;
  Json::Value payload(Json::objectValue);
  payload["setting"] = shown;
  payload["type"] = kInvalidArgumentError;
  payload["msg"] = "Unknown request " + shown;
  // Broadcast like any other report, so every client with a queue receives it, not just the one
  // that sent the request.
  QueueEvent(FormatApiEvent("report_settings_error", payload));
}

// Whether a complete inbound message of |session| is within its client's
// rate; the drops are logged, at most once a second for all clients.
bool WithinClientRate(lws* wsi, EventSessionData* session) {
  const int64_t now = rtc::TimeMillis();
  if (session->budget.Take(now)) return true;
  static ThrottledLog* const drop_log = new ThrottledLog(kDropLogIntervalMs);  // "ws-srv" only
  int held_back = 0;
  if (drop_log->Due(now, &held_back)) {
    RTC_LOG(LS_WARNING) << ConnectionId(wsi) << ": dropping requests over " << kRequestsPerSecondPerClient
                        << " per second from one client (" << held_back << " more dropped since the last line)";
  }
  return false;
}

// Clearing the pointer makes repeated calls harmless, which the close callback relies on after a
// write has already released the buffer.
void FreeSendBuffer(EventSessionData* session) {
  std::free(session->send_buffer);
  session->send_buffer = nullptr;
}

// Writes up to kMaxEventsPerWrite complete messages to one connection.
int WriteQueued(lws* wsi, EventSessionData* session) {
  // Held for the whole pass, so no broadcast can drop or add messages between peeking at the front
  // and popping it.
  rtc::CritScope queue(&QueueLock());
  if (!g_queues || session->client_id == 0) return 0;
  const uint8_t id = session->client_id;
  int messages = 0;
  while (!g_queues->IsQueueEmpty(id)) {
    const int64_t now = rtc::TimeMillis();
    // The sending mark belongs to the shared event and may have been set by another client's
    // write. A written count above zero shows that this connection itself is inside the message.
    if (session->written > 0 && g_queues->IsStalledMidMessage(id, now)) {
      RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": client stalled in the middle of a report, closing";
      return -1;
    }
    std::shared_ptr<QueuedEvent> message = g_queues->PeekOldest(id, now);
    // A null message means expiry emptied the queue; the pop then does nothing and the loop ends.
    // An empty or fully written text is skipped, and the count restarts for the next message.
    if (!message || message->text.empty() || session->written >= message->text.size()) {
      session->written = 0;
      g_queues->PopOldest(id);
    } else {
      const size_t remaining = message->text.size() - session->written;
      // A text of 2500 bytes goes out as 1024 bytes marked TEXT, 1024 marked CONTINUATION, both
      // with NO_FIN, and a final 452 marked CONTINUATION. Exactly 1024 bytes fit into one complete
      // frame.
      const size_t chunk = std::min(remaining, kEventFragmentSize);
      int mode = session->written == 0 ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
      if (remaining > kEventFragmentSize) mode |= LWS_WRITE_NO_FIN;

      FreeSendBuffer(session);
      // lws_write puts the frame header into LWS_PRE bytes in front of the payload. The shared
      // text has no such room and other clients still read it, so each fragment is copied.
      session->send_buffer = static_cast<unsigned char*>(std::calloc(1, LWS_PRE + chunk));
      if (!session->send_buffer) {
        RTC_LOG(LS_ERROR) << "Failed to allocate " << (LWS_PRE + chunk) << " bytes for message buffer";
        return -1;
      }
      std::memcpy(session->send_buffer + LWS_PRE, message->text.data() + session->written, chunk);
      // Cleared before the write and saved right after it, so the logged error belongs to this
      // call and not to an earlier one or to the freeing of the buffer.
      errno = 0;
      const int written =
          lws_write(wsi, session->send_buffer + LWS_PRE, chunk, static_cast<enum lws_write_protocol>(mode));
      const int error = errno;
      FreeSendBuffer(session);
      // The cast keeps the comparison signed; against an unsigned chunk, a result of -1 would look
      // like a huge success. Returning -1 makes the library close the connection.
      if (written < static_cast<int>(chunk)) {
        RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": Error writing to event socket: " << written
                          << " strerrno: " << std::strerror(error) << " with write_mode: " << mode
                          << " and remaining bytes to be written: " << chunk;
        return -1;
      }
      if (remaining > kEventFragmentSize) {
        session->written += static_cast<uint64_t>(written);
        g_queues->MarkOldestSending(id, now);
      } else {
        session->written = 0;
        g_queues->PopOldest(id);
        ++messages;
      }
    }
    // The socket takes no more for now. The written count keeps the position, and the requested
    // callback resumes from there, possibly in the middle of a message.
    if (lws_partial_buffered(wsi) || lws_send_pipe_choked(wsi)) {
      lws_callback_on_writable(wsi);
      break;
    }
    // Counts finished messages, not fragments, so one client with a full queue gives way to the
    // others. The check after the loop asks for another callback if anything is left.
    if (messages >= kMaxEventsPerWrite) break;
  }
  lws_rx_flow_allow_all_protocol(lws_get_context(wsi), lws_get_protocol(wsi));
  if (!g_queues->IsQueueEmpty(id)) lws_callback_on_writable(wsi);
  return 0;
}

}  // namespace

// Ids are one byte and 0 is reserved, which leaves 255. Capping the clients at 254 guarantees that
// the search in AddClient finds a free id.
EventClientQueues::EventClientQueues(unsigned max_clients, unsigned max_messages)
    : max_clients_(std::min(max_clients, 254u)), max_messages_(max_messages) {}

uint8_t EventClientQueues::AddClient() {
  if (queues_.size() >= max_clients_) return 0;
  // Searching from the id after the last one handed out delays reuse. After 255, next_id_ wraps to
  // 0 and the search starts at 1.
  uint8_t candidate = next_id_ == 0 ? 1 : next_id_;
  while (queues_.count(candidate)) {
    ++candidate;
    if (candidate == 0) candidate = 1;
  }
  // The lookup creates the empty queue, and from here on Broadcast includes this client.
  queues_[candidate];
  next_id_ = static_cast<uint8_t>(candidate + 1);
  return candidate;
}

void EventClientQueues::RemoveClient(uint8_t id) { queues_.erase(id); }

// Removes messages from the old end until it meets one within the limit; an age of exactly
// kQueuedEventMaxAgeMs still stays.
void EventClientQueues::ExpireOld(Queue& queue, int64_t now) {
  // A message being sent stays: the connection's written count points into
  // it, and dropping it would splice the next report into the middle of a
  // frame sequence.
  const size_t keep = !queue.empty() && queue.front()->sending ? 1 : 0;
  while (queue.size() > keep && now - queue[keep]->time > kQueuedEventMaxAgeMs) queue.erase(queue.begin() + keep);
}

// Stores one event and shares it among the queues. Each queue is trimmed before the append: with a
// limit of 64, a full queue shrinks to 63 and ends at 64 again. If the limit were 1 and that
// message was being sent, it would stay and the queue would hold two.
void EventClientQueues::Broadcast(std::string text, int64_t now) {
  if (queues_.empty()) return;
  auto event = std::make_shared<QueuedEvent>();
  event->text = std::move(text);
  event->time = now;
  for (auto& [id, queue] : queues_) {
    ExpireOld(queue, now);
    while (queue.size() >= max_messages_ && !queue.front()->sending) queue.pop_front();
    // With the oldest being sent, the count rule drops the next oldest.
    while (queue.size() >= max_messages_ && queue.size() > 1) queue.erase(queue.begin() + 1);
    queue.push_back(event);
  }
}

std::shared_ptr<QueuedEvent> EventClientQueues::PeekOldest(uint8_t id, int64_t now) {
  auto it = queues_.find(id);
  if (it == queues_.end()) return nullptr;
  ExpireOld(it->second, now);
  return it->second.empty() ? nullptr : it->second.front();
}

// Changes the shared event, so the mark and the renewed time are visible through every queue that
// still holds it.
void EventClientQueues::MarkOldestSending(uint8_t id, int64_t now) {
  auto it = queues_.find(id);
  if (it == queues_.end() || it->second.empty()) return;
  it->second.front()->sending = true;
  it->second.front()->time = now;
}

void EventClientQueues::PopOldest(uint8_t id) {
  auto it = queues_.find(id);
  if (it != queues_.end() && !it->second.empty()) it->second.pop_front();
}

size_t EventClientQueues::QueuedCount(uint8_t id) const {
  auto it = queues_.find(id);
  return it == queues_.end() ? 0 : it->second.size();
}

bool EventClientQueues::IsStalledMidMessage(uint8_t id, int64_t now) const {
  auto it = queues_.find(id);
  if (it == queues_.end() || it->second.empty()) return false;
  const QueuedEvent& oldest = *it->second.front();
  return oldest.sending && now - oldest.time > kQueuedEventMaxAgeMs;
}

// Adds without looking for duplicates; registering a name twice makes both handlers run.
int RegisterEventHandler(const std::string& name, EventHandler handler) {
  rtc::CritScope lock(&HandlerLock());
  Handlers().push_back({name, handler});
  return 0;
}

void ClearEventHandlers() {
  rtc::CritScope lock(&HandlerLock());
  Handlers().clear();
}

// The exit check comes before any lock is taken. A result of 0 means the queues exist, not that a
// client received the text: with nobody connected, Broadcast discards it.
int QueueEvent(std::string text) {
  bool (*exiting)() = g_exiting.load();
  if (exiting && exiting()) return -1;
  rtc::CritScope queue(&QueueLock());
  if (!g_queues) return -1;
  g_queues->Broadcast(std::move(text), rtc::TimeMillis());
  rtc::CritScope flags(&FlagsLock());
  lws_context* context = g_context.load();
  if (context && g_server_running.load()) {
    // Only the first report after re-arming interrupts the service call; later ones just leave the
    // pending mark for the same pass.
    if (g_wake_armed) {
      lws_cancel_service(context);
      g_wake_armed = false;
    }
    g_pending_writes = true;
  }
  return 0;
}

void SetEventOriginCheck(bool on) {
  rtc::CritScope flags(&FlagsLock());
  g_check = on;
}

void SetEventContext(lws_context* context) {
  // Under the flags lock: once this returns with null, no QueueEvent is
  // still about to cancel the service call of the context being destroyed.
  rtc::CritScope flags(&FlagsLock());
  g_context.store(context);
}

void SetEventServerRunning(bool on) { g_server_running.store(on); }

void SetEventAdmission(const LocalAdmission& admission) {
  rtc::CritScope flags(&FlagsLock());
  Admission() = admission;
}

void SetEventExitingCheck(bool (*exiting)()) { g_exiting.store(exiting); }

// A repeated call keeps the existing queues and the client ids in them.
void CreateEventQueue() {
  rtc::CritScope queue(&QueueLock());
  if (!g_queues) g_queues = new EventClientQueues(kMaxEventClients, kMaxQueuedEvents);
}

void DestroyEventQueue() {
  rtc::CritScope queue(&QueueLock());
  delete g_queues;
  g_queues = nullptr;
}

bool TakeEventPendingWrites() {
  rtc::CritScope flags(&FlagsLock());
  // Reading and clearing in one locked step means a report queued right afterwards sets the mark
  // again and is not lost.
  return std::exchange(g_pending_writes, false);
}

void RearmEventWake() {
  rtc::CritScope flags(&FlagsLock());
  // If a report arrived since the mark was taken, the wake stays disarmed and the mark stays set,
  // so the loop has to take it on another pass before re-arming succeeds.
  if (!g_pending_writes) g_wake_armed = true;
}

void ResetEventWake() {
  rtc::CritScope flags(&FlagsLock());
  g_pending_writes = false;
  g_wake_armed = true;
}

void HandleInboundEvent(const std::string& text) {
  {
    // Released again before the handlers run: the handler lock is the outer one, and taking it
    // while holding this lock would reverse the order and could deadlock.
    rtc::CritScope queue(&QueueLock());
    if (!g_queues) return;
  }
  // The texts of malformed messages are not logged: a broken "login" would
  // put the user's password into the log files.
  Json::Value message;
  std::string errors;
  if (!rtc::ParseJson(text, &message, &errors)) {
    RTC_LOG(LS_INFO) << "Failed to parse JSON: " << text.size() << " bytes, " << errors;
    return;
  }
  if (!TextIsUtf8(message)) {
    RTC_LOG(LS_INFO) << "Refused a message with text that is not UTF-8 (" << text.size() << " bytes)";
    return;
  }
  if (!message.isArray()) {
    RTC_LOG(LS_INFO) << "Incorrect message format: not an array (" << text.size() << " bytes)";
    return;
  }
  // There is no name to answer. Returning here also keeps message[0] below from appending a null
  // element, which jsoncpp does on a non-const array.
  if (message.empty()) return;
  if (!message[0].isString()) {
    RTC_LOG(LS_INFO) << "Incorrect message format: the name is not a string (" << text.size() << " bytes)";
    return;
  }
  const std::string name = message[0].asString();
  bool known = false;
  {
    rtc::CritScope lock(&HandlerLock());
    // A "*" handler sees the message but does not make its name known, so a request matched by "*"
    // alone is still answered as unknown. The lock is held during the calls, and a handler must
    // not change the list, since that would invalidate this loop.
    for (const HandlerEntry& entry : Handlers()) {
      known = known || entry.name == name;
      if (entry.name == name || entry.name == "*") entry.handler(message);
    }
  }
  if (!known) ReportUnknownRequest(name);
}

int EventProtocolCallback(lws* wsi, int reason, void* user, void* in, size_t len) {
  auto* session = static_cast<EventSessionData*>(user);
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      return CheckHandshake(wsi);
    case LWS_CALLBACK_PROTOCOL_INIT:
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_PROTOCOL_INIT";
      lwsl_notice("event protocol initializing\n");
      CreateEventQueue();
      return 0;
    case LWS_CALLBACK_PROTOCOL_DESTROY:
      lwsl_notice("event protocol cleaning up\n");
      DestroyEventQueue();
      return 0;
    case LWS_CALLBACK_ESTABLISHED: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_ESTABLISHED: " << ConnectionId(wsi);
      rtc::CritScope queue(&QueueLock());
      session->connection = wsi;
      session->inbound = new std::ostringstream;
      session->written = 0;
      session->send_buffer = nullptr;
      // Id 0, given when the client limit is reached or no queues exist, leaves the connection
      // open: its requests are still handled, but it gets no reports.
      session->client_id = g_queues ? g_queues->AddClient() : 0;
      session->budget.Refill(rtc::TimeMillis());
      static uint64_t next_client_key = 0;  // "ws-srv" only
      // Unlike the one-byte client id, this key keeps counting up and is not handed to a later
      // connection. The first key is 1.
      session->client_key = ++next_client_key;
      return 0;
    }
    case LWS_CALLBACK_CLOSED: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CLOSED: " << ConnectionId(wsi);
      rtc::CritScope queue(&QueueLock());
      // The session memory is plain storage from the library, so nothing else would release the
      // stream. The null pointer makes a later receive return early.
      delete session->inbound;
      session->inbound = nullptr;
      FreeSendBuffer(session);
      if (g_queues && session->client_id != 0) g_queues->RemoveClient(session->client_id);
      session->client_id = 0;
      return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
      if (len == 0 || !session || !session->inbound) return 0;
      std::ostringstream& inbound = *session->inbound;
      // tellp gives the bytes joined so far, and the test comes before the append, so the buffer
      // does not grow past the limit. A message of exactly the limit is accepted.
      if (static_cast<size_t>(inbound.tellp()) + len > kMaxInboundEventBytes) {
        RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": inbound message over " << kMaxInboundEventBytes
                          << " bytes, closing";
        return -1;
      }
      inbound.write(static_cast<const char*>(in), static_cast<std::streamsize>(len));
      // One frame may arrive in several pieces and one message in several frames; only the last
      // piece of the final frame completes the text.
      if (lws_remaining_packet_payload(wsi) == 0 && lws_is_final_fragment(wsi)) {
        const std::string text = inbound.str();
        inbound.str(std::string());
        inbound.clear();
        // The budget is charged per complete message, however many fragments it had. A message
        // over the rate is dropped without an answer and the connection stays open.
        if (WithinClientRate(wsi, session)) {
          // Needs a name: an unnamed temporary would be destroyed before the handlers run and
          // could not identify the client to them.
          const ScopedRequestClient client(session->client_key);
          HandleInboundEvent(text);
        }
      }
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return session ? WriteQueued(wsi, session) : 0;
    default:
      return 0;
  }
}

}  // namespace kelvaron

#include "sdk/websocketimpl.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "rtc/time_utils.h"
#include "sdk/records/jsonconvert.h"

namespace kelvaronsdk {
namespace {

std::atomic<uint64_t> g_next_listener_id{1};

bool IsClosedOrNone(const WebsocketClient* socket) { return !socket || socket->readyState() == CLOSED; }

// A filter's members all present in the payload with equal values (null in
// the filter: only present).
bool MembersMatch(const Json::Value& members, const Json::Value& payload) {
  for (const Json::Value* object : Items(members)) {
    if (!object->isObject()) continue;
    for (const std::string& key : object->getMemberNames()) {
      if (!HasMember(payload, key)) return false;
      const Json::Value& want = Member(*object, key);
      if (!want.isNull() && !(Member(payload, key) == want)) return false;
    }
  }
  return true;
}

}  // namespace

thread_local bool inCallbackThread = false;

int64_t nowMs() { return rtc::TimeMillis(); }

std::string makeMessage(const std::string& name, const Json::Value& payload) {
  Json::Value message(Json::arrayValue);
  message.append(name);
  message.append(payload);
  message.append("kelvaron_sdk");
  return WriteJsonText(message) + "\n";
}

Json::Value parseMessagePayload(const std::string& text) {
  Json::Value value;
  std::string errors;
  if (!ParseJson(text, &value, &errors)) {
    std::fprintf(stderr, "Failed to parse JSON: %s\n", errors.c_str());
    std::fprintf(stderr, "JSON was: %s\n", text.c_str());
  }
  return value;
}

void EventDescription::addMessage(const std::string& name, const Json::Value& payload) {
  messages.push_back(makeMessage(name, payload));
}

WebsocketImpl::WebsocketImpl(const std::string& host, uint16_t port) : host_(host), port_(port) {
  std::lock_guard<std::mutex> lock(stateLock_);
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

WebsocketImpl::~WebsocketImpl() {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    running_ = false;
  }
  if (thread_.joinable()) thread_.join();
  if (socket_) {
    socket_->close();
    socket_.reset();
  }
}

void WebsocketImpl::sendMessage(const std::string& name, const Json::Value& payload) {
  std::string text = makeMessage(name, payload);
  std::lock_guard<std::mutex> lock(sendQueueLock_);
  sendQueue_.push_back(std::move(text));
}

void WebsocketImpl::sendEmptyMessage(const std::string& name) { sendMessage(name, Json::Value()); }

void WebsocketImpl::addMessage(EventDescription& description, const std::string& name) {
  description.addMessage(name, Json::Value());
}

void WebsocketImpl::addEvent(EventDescription& description, const std::string& report) {
  addEventWithMembers(description, report, Json::Value());
}

void WebsocketImpl::addEventWithMembers(EventDescription& description, const std::string& report,
                                        const Json::Value& members) {
  Json::Value filter(Json::objectValue);
  filter["event"] = report;
  filter["members"] = Json::Value(Json::arrayValue);
  if (!members.isNull()) filter["members"].append(members);
  description.eventFilters.push_back(std::move(filter));
}

void WebsocketImpl::addEventName(EventDescription& description, const std::string& report) {
  description.eventNames.push_back(report);
}

uint64_t WebsocketImpl::takeListenerId() { return g_next_listener_id.fetch_add(1); }

uint64_t WebsocketImpl::addListener(EventDescription& description, ListenerCallback callback) {
  const uint64_t id = takeListenerId();
  addListener(description, std::move(callback), id);
  return id;
}

void WebsocketImpl::addListener(EventDescription& description, ListenerCallback callback, uint64_t id) {
  description.callback = std::move(callback);
  {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    description.registeredAtMs = nowMs();
    description.deadlineMs =
        description.hardDeadline && description.timeoutMs > 0 ? description.registeredAtMs + description.timeoutMs : 0;
    listeners_[id] = description;
  }
  std::lock_guard<std::mutex> lock(sendQueueLock_);
  for (const std::string& text : description.messages) sendQueue_.push_back(text);
}

void WebsocketImpl::removeListener(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  if (passDepth_ > 0) {
    removedDuringPass_.insert(id);
  } else {
    listeners_.erase(id);
  }
}

void WebsocketImpl::beginPass() { ++passDepth_; }

void WebsocketImpl::endPass() {
  if (--passDepth_ > 0) return;
  for (uint64_t id : removedDuringPass_) listeners_.erase(id);
  removedDuringPass_.clear();
}

void WebsocketImpl::flushQueue() {
  std::lock_guard<std::mutex> lock(sendQueueLock_);
  while (!sendQueue_.empty()) {
    socket_->sendText(sendQueue_.front());
    sendQueue_.pop_front();
  }
}

void WebsocketImpl::run() {
  inCallbackThread = true;
  bool fast_poll = false;
  int64_t connected_at = 0;
  for (;;) {
    const int64_t now = nowMs();
    bool opened_or_polled = true;
    if (!socket_) {
      socket_ = WebsocketClient::open("ws://" + host_ + ":" + std::to_string(port_) + "/", kOrigin);
      fast_poll = true;
      connected_at = now;
      if (!socket_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectDelayMs));
        opened_or_polled = false;
      }
    }
    if (opened_or_polled) {
      if (socket_->readyState() == OPEN) {
        flushQueue();
        if (now - connected_at > kFastPollPeriodMs) fast_poll = false;
        socket_->poll(fast_poll ? kFastPollMs : kSlowPollMs);
        socket_->receiveText([this](const std::string& text) { onMessage(text); });
      } else if (socket_->readyState() == CLOSED) {
        socket_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectDelayMs));
      } else {
        socket_->poll(fast_poll ? kFastPollMs : kSlowPollMs);
      }
    }

    std::lock_guard<std::recursive_mutex> listeners(listenerLock_);
    scanTimeouts(nowMs());
    std::lock_guard<std::mutex> state(stateLock_);
    if (running_) continue;
    // Messages queued just before shutdown (an exit request, say) still
    // leave while the socket is open, and the connection ends in order so
    // that the service reads them.
    if (socket_ && socket_->readyState() == OPEN) {
      flushQueue();
      socket_->finish(kCloseWaitMs);
    }
    return;
  }
}

void WebsocketImpl::scanTimeouts(int64_t now) {
  beginPass();
  for (auto& [id, listener] : listeners_) {
    if (removedDuringPass_.count(id)) continue;
    const bool armed_timeout = listener.timeoutMs != 0 && listener.registeredAtMs != 0 &&
                               !listener.eventFilters.empty() && now > listener.registeredAtMs &&
                               now - listener.registeredAtMs > listener.timeoutMs;
    const bool past_deadline = listener.deadlineMs != 0 && now > listener.deadlineMs;
    if (!armed_timeout && !past_deadline) continue;
    Json::Value error(Json::objectValue);
    if (IsClosedOrNone(socket_.get())) {
      error["msg"] = "Unable to connect";
      error["type"] = 3845;
    } else {
      error["msg"] = "Timeout";
      error["type"] = 3841;
    }
    listener.registeredAtMs = 0;
    listener.deadlineMs = 0;
    // A copy: the callback may remove this very listener.
    ListenerCallback callback = listener.callback;
    if (callback && callback("sdk_error", "sdk_error", error)) removedDuringPass_.insert(id);
  }
  endPass();
}

void WebsocketImpl::onMessage(const std::string& text) {
  if (text.size() < 5 || text[0] != '[' || text[1] != '"') return;
  const size_t quote = text.find('"', 2);
  if (quote == std::string::npos) return;
  const std::string name = text.substr(2, quote - 2);
  Json::Value parsed;
  bool is_parsed = false;
  auto parse = [&] {
    if (!is_parsed) parsed = parseMessagePayload(text);
    is_parsed = true;
  };

  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  beginPass();
  // Listeners a callback adds during this pass did not exist when the
  // report arrived; they wait for the next one.
  const uint64_t last_id = listeners_.empty() ? 0 : listeners_.rbegin()->first;
  for (auto it = listeners_.begin(); it != listeners_.end() && it->first <= last_id; ++it) {
    const uint64_t id = it->first;
    EventDescription& listener = it->second;
    if (removedDuringPass_.count(id)) continue;
    ListenerCallback callback = listener.callback;
    bool remove = false;
    for (const std::string& event_name : listener.eventNames) {
      if (event_name != name) continue;
      if (!listener.rawText) parse();
      if (callback && callback(name, text, parsed)) remove = true;
      listener.registeredAtMs = 0;
      if (removedDuringPass_.count(id)) break;
    }
    if (!removedDuringPass_.count(id)) {
      for (const Json::Value& filter : listener.eventFilters) {
        if (ToText(Member(filter, "event")) != name) continue;
        const Json::Value& members = Member(filter, "members");
        if (!Items(members).empty()) {
          parse();
          if (!MembersMatch(members, Element(parsed, 1))) continue;
        } else if (!listener.rawText) {
          parse();
        }
        if (callback && callback(name, text, parsed)) remove = true;
        listener.registeredAtMs = 0;
        break;
      }
    }
    if (remove) removedDuringPass_.insert(id);
  }
  endPass();
}

}  // namespace kelvaronsdk

#ifndef SDK_CALLMODEL_H_
#define SDK_CALLMODEL_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/records.h"
#include "sdk/websocketimpl.h"

// How every SDK call runs: it describes its traffic, registers a listener
// through wsWrapper and returns its fixed-size record by value.
// Synchronous without a callback (the caller waits), asynchronous with one
// (3584 at once, the callback later on the connection thread), or a
// subscription (the callback gets every accepted report while it returns
// true).
//
// The record lives in a lockedResult shared by the caller and the
// listener. Lock order: the connection's listener lock, the holder's
// mutex, the wait state's mutex.
namespace kelvaronsdk {

template <typename T>
struct lockedResult {
  std::mutex mutex;
  T result{};
};

struct wsWrapperOptions {
  wsWrapperOptions(bool async, bool subscription, std::string settingName)
      : async(async), subscription(subscription), settingName(std::move(settingName)) {}
  bool async;
  bool subscription;
  std::string settingName;
};

inline wsWrapperOptions makeSubscriptionOptions(bool async, const std::string& settingName) {
  return wsWrapperOptions(async, true, settingName);
}
inline wsWrapperOptions makeRequestOptions(bool async, const std::string& settingName) {
  return wsWrapperOptions(async, false, settingName);
}

// A synchronous caller's wake-up.
struct CallWait {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
};

// Real time a synchronous caller waits beyond the call's time-out before it
// gives up by itself: the connection thread ends the wait at the time-out,
// this only guards against that thread being held (inside a callback, say).
inline constexpr int64_t kSyncWaitMarginMs = 10000;

template <typename T>
void wsWrapper(WebsocketImpl* connection, EventDescription& description,
               const std::shared_ptr<lockedResult<T>>& holder, const wsWrapperOptions& options,
               const ListenerCallback& parse, const std::function<bool()>& deliver) {
  auto wait = std::make_shared<CallWait>();
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->result.result.error = false;
    holder->result.result.errorCode = 0;
    if (!options.async && inCallbackThread) {
      // Waiting here would stop the thread that has to deliver the answer.
      setSyncInCallbackError(holder->result.result);
      return;
    }
  }
  if (!options.settingName.empty()) WebsocketImpl::addEvent(description, "report_settings_error");
  // The id is in the record before any report can reach the listener.
  const uint64_t id = WebsocketImpl::takeListenerId();
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    if (options.async) setAsyncResult(holder->result.result);
    holder->result.result.listenerId = id;
  }
  description.hardDeadline = !options.async;

  ListenerCallback listener = [holder, options, parse, deliver, wait](
                                  const std::string& name, const std::string& text, const Json::Value& message) {
    std::lock_guard<std::mutex> lock(holder->mutex);
    KelvaronSDK_Result& head = holder->result.result;
    if (name == "sdk_error") {
      const int32_t code = HasMember(message, "type") ? ToInt(Member(message, "type")) : KELVARON_SDK_ERROR;
      const std::string msg = HasMember(message, "msg") ? ToText(Member(message, "msg")) : "Error from SDK";
      setResultError(head, code, msg);
    } else if (name == "report_settings_error" && !options.settingName.empty()) {
      const Json::Value& payload = Element(message, 1);
      if (!HasMember(payload, "setting") || ToText(Member(payload, "setting")) != options.settingName ||
          !HasMember(payload, "msg")) {
        return false;
      }
      setResultError(head, ToInt(Member(payload, "type")), ToText(Member(payload, "msg")));
    } else if (!parse(name, text, message)) {
      return false;
    }
    if (options.async) {
      const bool keep = deliver();
      return !(options.subscription && keep);
    }
    {
      std::lock_guard<std::mutex> done_lock(wait->mutex);
      wait->done = true;
    }
    wait->condition.notify_one();
    return true;
  };
  connection->addListener(description, std::move(listener), id);
  if (options.async) return;

  const auto limit = std::chrono::milliseconds(description.timeoutMs + kSyncWaitMarginMs);
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (description.timeoutMs > 0) {
    if (wait->condition.wait_for(lock, limit, [&] { return wait->done; })) return;
  } else {
    wait->condition.wait(lock, [&] { return wait->done; });
    return;
  }
  lock.unlock();
  // The listener goes first (its lock comes before the holder's), so it
  // cannot finish the call while the time-out is written.
  connection->removeListener(id);
  std::lock_guard<std::mutex> holder_lock(holder->mutex);
  std::lock_guard<std::mutex> done_lock(wait->mutex);
  if (!wait->done) setResultError(holder->result.result, KELVARON_SDK_TIMEOUT, "Timeout");
}

template <typename T>
using ResultCallback = bool (*)(T, void*);

template <typename T>
void wsNonSubscriptionWrapper(ResultCallback<T> callback, void* context, WebsocketImpl* connection,
                              EventDescription& description, const std::shared_ptr<lockedResult<T>>& holder,
                              const std::string& settingName, const ListenerCallback& parse) {
  // Runs with the holder's mutex held; the callback gets its own copy.
  std::function<bool()> deliver = [callback, context, holder]() {
    if (callback) callback(holder->result, context);
    return false;
  };
  wsWrapper(connection, description, holder, makeRequestOptions(callback != nullptr, settingName), parse, deliver);
}

template <typename T>
void wsNonSubscriptionWrapper(ResultCallback<T> callback, void* context, WebsocketImpl* connection,
                              EventDescription& description, const std::shared_ptr<lockedResult<T>>& holder,
                              const ListenerCallback& parse) {
  wsNonSubscriptionWrapper(callback, context, connection, description, holder, std::string(), parse);
}

template <typename T>
void wsSubscriptionWrapper(ResultCallback<T> callback, void* context, WebsocketImpl* connection,
                           EventDescription& description, const std::shared_ptr<lockedResult<T>>& holder,
                           const ListenerCallback& parse) {
  std::function<bool()> deliver = [callback, context, holder]() {
    return callback ? callback(holder->result, context) : false;
  };
  wsWrapper(connection, description, holder, makeSubscriptionOptions(callback != nullptr, std::string()), parse,
            deliver);
}

enum class Kind { kOneShot, kSubscription };

// The skeleton every waiting call follows: a fresh record, the wrapper of
// its kind, and a copy of the record taken under its lock. |reader| is
// (name, message, record*) -> whether the report completes the call.
template <typename T, typename Reader>
T RunCall(WebsocketImpl* connection, EventDescription& description, ResultCallback<T> callback, void* context,
          Kind kind, const std::string& settingName, Reader reader) {
  auto holder = std::make_shared<lockedResult<T>>();
  if (!connection) {
    setSdkError(holder->result.result);
    return holder->result;
  }
  // Runs with the holder's mutex held (the wrapper's listener takes it).
  ListenerCallback parse = [holder, reader](const std::string& name, const std::string&, const Json::Value& message) {
    return reader(name, message, &holder->result);
  };
  if (kind == Kind::kSubscription) {
    wsSubscriptionWrapper(callback, context, connection, description, holder, parse);
  } else {
    wsNonSubscriptionWrapper(callback, context, connection, description, holder, settingName, parse);
  }
  std::lock_guard<std::mutex> lock(holder->mutex);
  return holder->result;
}

// The common call: |request| without a payload, answered by |report|,
// which |reader| turns into the record.
template <typename T, typename Reader>
T Ask(WebsocketImpl* connection, const char* request, const char* report, ResultCallback<T> callback, void* context,
      Kind kind, Reader reader) {
  EventDescription description;
  WebsocketImpl::addMessage(description, request);
  WebsocketImpl::addEvent(description, report);
  return RunCall<T>(connection, description, callback, context, kind, "", reader);
}

// A record refused before anything is sent: all zero, code 3842.
template <typename T>
T InvalidArgument() {
  T record{};
  setInvalidArgumentError(record.result);
  return record;
}

}  // namespace kelvaronsdk

#endif  // SDK_CALLMODEL_H_

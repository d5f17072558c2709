/*
 * Implements C entry points on top of the SDK's websocket connection: creating a handle by port,
 * fetching vendor settings, and sending or watching messages by name. The calls that take a handle
 * first look up its connection and report an SDK error when there is none. The listening calls
 * share one result holder between the caller and the listener closures, which fill it when a
 * message of the expected name arrives. The caller gets a copy of that result, taken under the
 * holder's mutex.
 */
#include "harlune/uisdk.h"

#include <json/reader.h>
#include <json/writer.h>

#include <functional>
#include <memory>
#include <mutex>

#include "rtc/json.h"
#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/records.h"
#include "sdk/websocketimpl.h"

namespace {

using kelvaronsdk::EventDescription;
using kelvaronsdk::KelvaronSDK;
using kelvaronsdk::WebsocketImpl;

// The handle is the SDK object's own address behind a C type; callers test it for null before
// using the result.
KelvaronSDK* Sdk(KelvaronSDK_Handle handle) { return reinterpret_cast<KelvaronSDK*>(handle); }

KelvaronSDK_VendorSettingsResult VendorSettings(KelvaronSDK_Handle handle, const char* request, const char* report,
                                                KelvaronSDK_VendorSettingsCallback callback, void* context) {
  // Shared because the listener below captures it and may outlive this call.
  auto holder = std::make_shared<kelvaronsdk::lockedResult<KelvaronSDK_VendorSettingsResult>>();
  WebsocketImpl* connection = handle ? Sdk(handle)->connection() : nullptr;
  if (!connection) {
    kelvaronsdk::setSdkError(holder->result.result);
    // No lock is needed yet: no listener has seen the holder.
    return holder->result;
  }
  EventDescription description;
  WebsocketImpl::addMessage(description, request);
  WebsocketImpl::addEvent(description, report);
  const std::string expected = report;
  // Runs with the holder's mutex held.
  kelvaronsdk::ListenerCallback parse = [holder, expected](const std::string& name, const std::string&,
                                                           const Json::Value& message) {
    // Another event's message leaves the result untouched. On a match the error flag and the
    // settings change under one lock, so a reader that holds the mutex sees both or neither.
    if (name != expected) return false;
    holder->result.result.error = false;
    holder->result.settings = Json::StyledWriter().write(kelvaronsdk::Element(message, 1));
    return true;
  };
  kelvaronsdk::wsSubscriptionWrapper(callback, context, connection, description, holder, parse);
  // The listener may write from another thread, and the return value is copied before the lock is
  // released.
  std::lock_guard<std::mutex> lock(holder->mutex);
  return holder->result;
}

}  // namespace

KelvaronSDK_Handle KelvaronSDK_createWithPort(uint16_t port) {
  KelvaronSDK_Options options;
  // Defaults come first, so that the port set after them stands.
  KelvaronSDK_initOptions(&options);
  options.port = port;
  return KelvaronSDK_create(options);
}

KelvaronSDK_VendorSettingsResult KelvaronSDK_getLocalVendorSettings(KelvaronSDK_Handle sdk,
                                                                    KelvaronSDK_VendorSettingsCallback callback,
                                                                    void* context) {
  // Local and remote requests differ in these two names alone; the report name must be the one
  // that answers the request, as other names are passed over.
  return VendorSettings(sdk, "request_vendor_local_settings", "report_vendor_local_settings", callback, context);
}

KelvaronSDK_VendorSettingsResult KelvaronSDK_getRemoteVendorSettings(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_VendorSettingsCallback callback,
                                                                     void* context) {
  return VendorSettings(sdk, "request_vendor_remote_settings", "report_vendor_remote_settings", callback, context);
}

KelvaronSDK_Result KelvaronSDK_sendRawMessage(KelvaronSDK_Handle sdk, const char* name, const char* payload) {
  // Zeroed, and returned like that on success, which means the message was handed to the
  // connection, not that it was answered.
  KelvaronSDK_Result head{};
  WebsocketImpl* connection = sdk ? Sdk(sdk)->connection() : nullptr;
  if (!connection) {
    kelvaronsdk::setSdkError(head);
    return head;
  }
  if (!name) {
    kelvaronsdk::setInvalidArgumentError(head);
    return head;
  }
  // With a null payload this stays a JSON null and is sent as such. A payload that does not parse
  // is refused before anything is sent.
  Json::Value value;
  if (payload && !rtc::ParseJson(payload, &value)) {
    kelvaronsdk::setInvalidArgumentError(head);
    return head;
  }
  connection->sendMessage(name, value);
  return head;
}

KelvaronSDK_RawMessageResult KelvaronSDK_listenForRawMessage(KelvaronSDK_Handle sdk, const char* name,
                                                             KelvaronSDK_RawMessageCallback callback, void* context) {
  auto holder = std::make_shared<kelvaronsdk::lockedResult<KelvaronSDK_RawMessageResult>>();
  WebsocketImpl* connection = sdk ? Sdk(sdk)->connection() : nullptr;
  if (!connection) {
    kelvaronsdk::setSdkError(holder->result.result);
    return holder->result;
  }
  if (!name) {
    kelvaronsdk::setInvalidArgumentError(holder->result.result);
    return holder->result;
  }
  EventDescription description;
  // Goes with the parse function below, which stores the message text and ignores the parsed
  // value.
  description.rawText = true;
  // A subscription: the name never times out.
  WebsocketImpl::addEventName(description, name);
  // The listener can run after this call has returned, when the caller's |name| may be gone, so it
  // compares against its own copy.
  const std::string watched = name;
  kelvaronsdk::ListenerCallback parse = [holder, watched](const std::string& heard, const std::string& text,
                                                          const Json::Value&) {
    if (heard != watched) return false;
    holder->result.result.error = false;
    holder->result.name = heard;
    holder->result.message = text;
    return true;
  };
  std::function<bool()> deliver = [callback, context, holder]() {
    // Without a callback there is nobody to deliver to and the answer is false; the options below
    // are told the same through their first argument.
    return callback ? callback(holder->result, context) : false;
  };
  kelvaronsdk::wsWrapper(connection, description, holder,
                         kelvaronsdk::makeSubscriptionOptions(callback != nullptr, std::string()), parse, deliver);
  // From here on the listener may fire at any moment, so the result is copied under the lock.
  std::lock_guard<std::mutex> lock(holder->mutex);
  return holder->result;
}

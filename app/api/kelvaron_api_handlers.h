#ifndef APP_API_KELVARON_API_HANDLERS_H_
#define APP_API_KELVARON_API_HANDLERS_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtc {
class Location;
class MessageData;
}  // namespace rtc

// The local API's requests: every request name with its handler. A handler
// runs on "ws-srv", reads the members of its payload (element 1 of the
// message), packs them into one message-data record and posts the request's
// message id with it to the controller's main thread, which does the work
// and answers with reports. The posts come from this file, whose name marks
// them as a user's requests for the settings locks.
//
// A payload is checked before anything is posted, so a request is either
// posted whole or not at all:
// - a payload that is present must be an object (requests that read no
//   member take any payload);
// - a member that carries the value a request sets must be there, so a
//   misspelt or forgotten member never resets a stored setting to a
//   default; a member that only qualifies a request, or whose absence has a
//   meaning of its own ("latest", an IP version left as it is allowed), may
//   be left out;
// - a word out of a fixed set (a transport mode, a connection algorithm, a
//   pairing behaviour) must be one of that set;
// - a member of the wrong type (null for a flag, text that is not wholly a
//   number for a number, "yes" for a flag) or a number outside its record's
//   range is refused.
// Requests a client has posted and the controller has not yet handled are
// capped per client and in all (app/api/requestlimits.h); past a cap
// requests are dropped with a log line at most once a second.
//
// A refused request is answered with the report its family uses for errors
// ("report_settings_error" for settings, "report_login_error" for logins,
// ...) with type 13 (invalid argument) and a text naming the member; the
// value itself is never echoed or logged, as it may be a password.
namespace kelvaron {

inline constexpr int kInvalidArgumentError = 13;

// Registers every request name with its handler, in the order the clients
// have always seen. Called once by the controller before the server starts.
void RegisterApiRequestHandlers();

// Every request name, in registration order.
std::vector<std::string> ApiRequestNames();

// The reference of every request for people who write clients (Markdown,
// docs/local-api.md): members, their types, whether they are required,
// and the report that answers a refusal.
std::string ApiRequestReference();

// Sees every post the handlers make, with its record, just before it is
// handed to the controller (which then owns and deletes the record). Tests
// only; null removes it.
using ApiRequestPostObserver =
    std::function<void(const rtc::Location& from, uint32_t id, const rtc::MessageData* data)>;
void SetApiRequestPostObserverForTesting(ApiRequestPostObserver observer);

// |value| indented with tabs, one member per line, as jsoncpp's stream
// writer writes it by default.
std::string JsonToStyledString(const Json::Value& value);

}  // namespace kelvaron

#endif  // APP_API_KELVARON_API_HANDLERS_H_

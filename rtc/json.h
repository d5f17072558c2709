#ifndef RTC_JSON_H_
#define RTC_JSON_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>

// Readers of JSON values that never throw and never half-write: each reads
// one value (or one member of an object) into *out and leaves *out untouched,
// returning false, when the value is missing or does not convert. Request
// handlers preset their fields to defaults and let these fill what they can.
//
// Conversions:
// - string: a string as it is; true/false as "true"/"false"; a whole number
//   in the signed 32-bit range as "%d", else a whole non-negative number in
//   the unsigned 32-bit range as "%u", any other number as "%g".
// - int32: a string through the C library's base-10 conversion as a 32-bit
//   long does it (leading space and sign allowed, trailing text ignored, no
//   digits give 0, overflow saturates); numbers inside the range (reals
//   truncated toward zero); true 1, false and null 0.
// - uint32: as int32 with the unsigned conversion ("-1" gives 4294967295);
//   numbers inside 0 to 4294967295.
// - bool: only the strings "true" and "false"; a number is true unless zero;
//   null is false.
// - double: a string through the C library's conversion (trailing text
//   ignored, no number gives 0); numbers; true 1, false and null 0.
// Arrays and objects convert to none of these.

namespace rtc {

// How deep outside JSON may nest. jsoncpp throws past its own limit (and
// recurses once per level on the caller's stack); nothing this program
// reads nests more than a few levels.
inline constexpr int kMaxJsonDepth = 64;

// Parses outside text (a peer's message, a server's answer, a file) as one
// JSON value. Never throws: text that is not JSON or nests deeper than
// kMaxJsonDepth gives false, leaves |out| untouched and, when |error| is
// given, says why. The one way this program parses text it did not write.
bool ParseJson(std::string_view text, Json::Value* out, std::string* error = nullptr);

bool GetStringFromJson(const Json::Value& in, std::string* out);
bool GetIntFromJson(const Json::Value& in, int32_t* out);
bool GetUIntFromJson(const Json::Value& in, uint32_t* out);
bool GetBoolFromJson(const Json::Value& in, bool* out);
bool GetDoubleFromJson(const Json::Value& in, double* out);

// Member |k| of |in|; false when |in| is not an object or lacks the member.
// The value reader copies the member whatever its type, null included.
bool GetValueFromJsonObject(const Json::Value& in, std::string_view k, Json::Value* out);
bool GetStringFromJsonObject(const Json::Value& in, std::string_view k, std::string* out);
bool GetIntFromJsonObject(const Json::Value& in, std::string_view k, int32_t* out);
bool GetUIntFromJsonObject(const Json::Value& in, std::string_view k, uint32_t* out);
bool GetBoolFromJsonObject(const Json::Value& in, std::string_view k, bool* out);
bool GetDoubleFromJsonObject(const Json::Value& in, std::string_view k, double* out);

// Member |k| of |in| without ever adding one; null when |in| is not an
// object or lacks the member (safe beside writers that own the document).
const Json::Value& JsonMember(const Json::Value& in, std::string_view k);

// |value| as compact JSON text: no spaces or line breaks, object members in
// name order, no line feed at the end.
std::string JsonToCompactString(const Json::Value& value);

}  // namespace rtc

#endif  // RTC_JSON_H_

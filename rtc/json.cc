/*
 * Parses text into jsoncpp values and converts those values to plain types. Each typed reader
 * switches on the value's stored type and writes *out only on branches that return true, so a
 * caller's default survives a failure. The object variants look the member up first and hand it to
 * the typed reader; a missing member and one that does not convert both come back as false.
 * Integer text goes through local converters that saturate, so results do not depend on the width
 * of long.
 */
#include "rtc/json.h"

#include <json/reader.h>
#include <json/writer.h>

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

namespace rtc {
namespace {

// Kept in 64 bits so that range checks run in the wider type and kUInt32Max + 1 does not wrap to
// 0.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr uint64_t kUInt32Max = std::numeric_limits<uint32_t>::max();

// Only the accessors of a value's own type are used below: jsoncpp's
// cross-type accessors throw on values out of their range.

// A base-10 integer text as strtol/strtoul read it where long has 32 bits:
// leading white space, an optional sign, digits up to the first other
// character. The magnitude saturates just above the 32-bit range, which is
// all the callers need to tell an overflow.
struct ParsedInteger {
  bool negative = false;
  uint64_t magnitude = 0;
};

ParsedInteger ParseInteger(const std::string& text) {
  ParsedInteger result;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) result.negative = text[i++] == '-';
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap also keeps the 64-bit arithmetic from overflowing however long the text is: the
    // largest intermediate is 4294967296 * 10 + 9, and a capped magnitude stays capped.
    result.magnitude = std::min<uint64_t>(result.magnitude * 10 + (text[i] - '0'), kUInt32Max + 1);
  }
  return result;
}

int32_t StringToInt32(const std::string& text) {
  const ParsedInteger p = ParseInteger(text);
  // The negation needs 64 bits because the magnitude can reach 4294967296. "-2147483648" comes
  // through exactly; anything lower is clamped to it.
  if (p.negative) return static_cast<int32_t>(std::max<int64_t>(-static_cast<int64_t>(p.magnitude), kInt32Min));
  return static_cast<int32_t>(std::min<uint64_t>(p.magnitude, kInt32Max));
}

uint32_t StringToUInt32(const std::string& text) {
  const ParsedInteger p = ParseInteger(text);
  // Overflow is settled before the sign, so "-99999999999" gives 4294967295 just as the positive
  // text does, while "-17" goes on to become 4294967279.
  if (p.magnitude > kUInt32Max) return static_cast<uint32_t>(kUInt32Max);
  const auto value = static_cast<uint32_t>(p.magnitude);
  // The unsigned conversion negates in unsigned arithmetic: "-1" is the maximum.
  return p.negative ? 0u - value : value;
}

// strtod accepts more than the integer converters do: "0x10" gives 16 here and 0 there, and "inf"
// or "nan" give non-finite results. The locale object is made once and kept; if that fails, plain
// strtod and the process locale take over.
double StringToDouble(const std::string& text) {
  // Settings and requests are written with a decimal point whatever the
  // process locale says.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale ? strtod_l(text.c_str(), nullptr, c_locale) : strtod(text.c_str(), nullptr);
}

// Infinity equals its own truncation, so isfinite has to exclude it.
bool IsWhole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

std::string FormatNumber(double d) {
  char buf[32];
  // The range test must come before the cast, since converting an out-of-range double to an
  // integer is undefined. 5.0 gives "5" and -0.0 gives "0"; 3e9 falls to the unsigned branch;
  // 2147483647.5 is not whole and prints as "2.14748e+09".
  if (IsWhole(d) && d >= kInt32Min && d <= kInt32Max) {
    snprintf(buf, sizeof(buf), "%d", static_cast<int32_t>(d));
  } else if (IsWhole(d) && d >= 0 && d <= kUInt32Max) {
    snprintf(buf, sizeof(buf), "%u", static_cast<uint32_t>(d));
  } else {
    snprintf(buf, sizeof(buf), "%g", d);
  }
  return buf;
}

// The result points into |in| and is good only while that value lives unchanged. The key is passed
// as begin and end pointers, so names holding NUL bytes match in full.
const Json::Value* FindMember(const Json::Value& in, std::string_view k) {
  // find() asserts (throws) on anything but objects and null.
  if (!in.isObject()) return nullptr;
  return in.find(k.data(), k.data() + k.size());
}

}  // namespace

bool ParseJson(std::string_view text, Json::Value* out, std::string* error) {
  // One builder for the process: its settings never change after this.
  static const Json::CharReaderBuilder* const builder = [] {
    auto* b = new Json::CharReaderBuilder();
    (*b)["stackLimit"] = kMaxJsonDepth;
    return b;
  }();
  // A reader keeps state while parsing, so each call makes its own from the shared builder.
  std::unique_ptr<Json::CharReader> reader(builder->newCharReader());
  // Parsing fills a local value that moves to *out only after success, so text that breaks off
  // halfway leaves nothing behind in the caller's value.
  Json::Value value;
  std::string reason;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &value, &reason);
  } catch (const std::exception& e) {
    // Past the depth limit jsoncpp throws instead of answering.
    reason = e.what();
    ok = false;
  }
  if (!ok) {
    // The fallback text keeps *error non-empty on failure. On success *error is not touched, so
    // callers must go by the return value.
    if (error) *error = reason.empty() ? "not JSON" : reason;
    return false;
  }
  *out = std::move(value);
  return true;
}

// Null is refused here, unlike in the other typed readers, which turn it into 0 or false.
bool GetStringFromJson(const Json::Value& in, std::string* out) {
  switch (in.type()) {
    case Json::stringValue:
      *out = in.asString();
      return true;
    case Json::booleanValue:
      *out = in.asBool() ? "true" : "false";
      return true;
    // Integers beyond both 32-bit ranges print as "%g", like reals; inside
    // them the conversion to double is exact.
    case Json::intValue:
      *out = FormatNumber(static_cast<double>(in.asInt64()));
      return true;
    case Json::uintValue:
      *out = FormatNumber(static_cast<double>(in.asUInt64()));
      return true;
    case Json::realValue:
      *out = FormatNumber(in.asDouble());
      return true;
    default:
      return false;
  }
}

bool GetIntFromJson(const Json::Value& in, int32_t* out) {
  switch (in.type()) {
    case Json::stringValue:
      *out = StringToInt32(in.asString());
      return true;
    case Json::intValue: {
      const int64_t v = in.asInt64();
      if (v < kInt32Min || v > kInt32Max) return false;
      *out = static_cast<int32_t>(v);
      return true;
    }
    case Json::uintValue: {
      const uint64_t v = in.asUInt64();
      if (v > static_cast<uint64_t>(kInt32Max)) return false;
      *out = static_cast<int32_t>(v);
      return true;
    }
    case Json::realValue: {
      const double d = in.asDouble();
      // The limit applies before truncation, so 2147483647.5 is refused even though cutting its
      // fraction would fit.
      if (!(d >= kInt32Min && d <= kInt32Max)) return false;  // NaN fails too
      *out = static_cast<int32_t>(d);
      return true;
    }
    case Json::booleanValue:
      *out = in.asBool() ? 1 : 0;
      return true;
    case Json::nullValue:
      *out = 0;
      return true;
    default:
      return false;
  }
}

// A negative number is refused while negative text wraps: -1 returns false, "-1" gives 4294967295.
// A real of -0.5 fails too, being below 0 before truncation.
bool GetUIntFromJson(const Json::Value& in, uint32_t* out) {
  switch (in.type()) {
    case Json::stringValue:
      *out = StringToUInt32(in.asString());
      return true;
    case Json::intValue: {
      const int64_t v = in.asInt64();
      if (v < 0 || v > static_cast<int64_t>(kUInt32Max)) return false;
      *out = static_cast<uint32_t>(v);
      return true;
    }
    case Json::uintValue: {
      const uint64_t v = in.asUInt64();
      if (v > kUInt32Max) return false;
      *out = static_cast<uint32_t>(v);
      return true;
    }
    case Json::realValue: {
      const double d = in.asDouble();
      if (!(d >= 0 && d <= kUInt32Max)) return false;  // NaN fails too
      *out = static_cast<uint32_t>(d);
      return true;
    }
    case Json::booleanValue:
      *out = in.asBool() ? 1 : 0;
      return true;
    case Json::nullValue:
      *out = 0;
      return true;
    default:
      return false;
  }
}

bool GetBoolFromJson(const Json::Value& in, bool* out) {
  switch (in.type()) {
    case Json::stringValue: {
      const std::string text = in.asString();
      // Only these two spellings count; "1" and "True" return false and leave *out alone.
      if (text != "true" && text != "false") return false;
      *out = text == "true";
      return true;
    }
    case Json::intValue:
      *out = in.asInt64() != 0;
      return true;
    case Json::uintValue:
      *out = in.asUInt64() != 0;
      return true;
    case Json::realValue:
      *out = in.asDouble() != 0;
      return true;
    case Json::booleanValue:
      *out = in.asBool();
      return true;
    case Json::nullValue:
      *out = false;
      return true;
    default:
      return false;
  }
}

bool GetDoubleFromJson(const Json::Value& in, double* out) {
  switch (in.type()) {
    case Json::stringValue:
      *out = StringToDouble(in.asString());
      return true;
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Json::intValue:
      *out = static_cast<double>(in.asInt64());
      return true;
    case Json::uintValue:
      *out = static_cast<double>(in.asUInt64());
      return true;
    case Json::realValue:
      *out = in.asDouble();
      return true;
    case Json::booleanValue:
      *out = in.asBool() ? 1 : 0;
      return true;
    case Json::nullValue:
      *out = 0;
      return true;
    default:
      return false;
  }
}

// Returns a reference into |in| or to one shared null that is never freed. Nothing is copied, so
// |in| must outlive the use of a found member.
const Json::Value& JsonMember(const Json::Value& in, std::string_view k) {
  static const Json::Value* const null_value = new Json::Value();
  const Json::Value* member = FindMember(in, k);
  return member ? *member : *null_value;
}

bool GetValueFromJsonObject(const Json::Value& in, std::string_view k, Json::Value* out) {
  const Json::Value* member = FindMember(in, k);
  if (!member) return false;
  *out = *member;
  return true;
}

// The && skips the conversion when the lookup found nothing, which also keeps a null pointer from
// being dereferenced; the four readers below work the same way.
bool GetStringFromJsonObject(const Json::Value& in, std::string_view k, std::string* out) {
  const Json::Value* member = FindMember(in, k);
  return member && GetStringFromJson(*member, out);
}

bool GetIntFromJsonObject(const Json::Value& in, std::string_view k, int32_t* out) {
  const Json::Value* member = FindMember(in, k);
  return member && GetIntFromJson(*member, out);
}

bool GetUIntFromJsonObject(const Json::Value& in, std::string_view k, uint32_t* out) {
  const Json::Value* member = FindMember(in, k);
  return member && GetUIntFromJson(*member, out);
}

bool GetBoolFromJsonObject(const Json::Value& in, std::string_view k, bool* out) {
  const Json::Value* member = FindMember(in, k);
  return member && GetBoolFromJson(*member, out);
}

bool GetDoubleFromJsonObject(const Json::Value& in, std::string_view k, double* out) {
  const Json::Value* member = FindMember(in, k);
  return member && GetDoubleFromJson(*member, out);
}

std::string JsonToCompactString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace rtc

#include "sdk/records/jsonconvert.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "rtc/json.h"

namespace kelvaronsdk {
namespace {

const Json::Value& Null() {
  static const Json::Value* const null_value = new Json::Value();
  return *null_value;
}

// A real toward zero into 64 bits; the ends of the range hold what lies
// beyond them (NaN gives 0), so no conversion is undefined.
int64_t RealToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

uint64_t ToBits64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return static_cast<uint64_t>(value.asLargestInt());
    case Json::uintValue:
      return value.asLargestUInt();
    case Json::realValue:
      return static_cast<uint64_t>(RealToInt64(value.asDouble()));
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

const Json::Value& Member(const Json::Value& value, std::string_view key) { return rtc::JsonMember(value, key); }

bool HasMember(const Json::Value& value, std::string_view key) {
  return value.isObject() && value.find(key.data(), key.data() + key.size()) != nullptr;
}

const Json::Value& Element(const Json::Value& value, Json::ArrayIndex index) {
  if (!value.isArray() || index >= value.size()) return Null();
  return value[index];
}

std::vector<const Json::Value*> Items(const Json::Value& value) {
  std::vector<const Json::Value*> items;
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& item : value) items.push_back(&item);
  }
  return items;
}

int32_t ToInt(const Json::Value& value) { return static_cast<int32_t>(static_cast<uint32_t>(ToBits64(value))); }
uint32_t ToUInt(const Json::Value& value) { return static_cast<uint32_t>(ToBits64(value)); }
int64_t ToInt64(const Json::Value& value) { return static_cast<int64_t>(ToBits64(value)); }
uint64_t ToUInt64(const Json::Value& value) { return ToBits64(value); }

double ToDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    case Json::booleanValue:
      return value.asBool() ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

bool ToBool(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return value.asLargestInt() != 0;
    case Json::uintValue:
      return value.asLargestUInt() != 0;
    case Json::realValue:
      return value.asDouble() != 0.0;
    case Json::booleanValue:
      return value.asBool();
    default:
      return false;
  }
}

std::string ToText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) return {};
      return std::string(begin, end);
    }
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue:
      // The writer's own form of a real: what a reader of the library's
      // text conversion gets.
      return WriteJsonText(value);
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return {};
  }
}

int32_t LeadingInt(const std::string& text) {
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(parsed)));
}

void CopyText(char* field, size_t size, std::string_view text) {
  if (size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool ParseJson(std::string_view text, Json::Value* out, std::string* errors) {
  Json::CharReaderBuilder builder;
  // The library's permissive defaults (comments allowed and dropped).
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, errors);
  } catch (const std::exception& e) {
    // Past the library's depth limit it throws instead of reporting.
    if (errors) *errors = e.what();
    return false;
  }
}

std::string WriteJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace kelvaronsdk

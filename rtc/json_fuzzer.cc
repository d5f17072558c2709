// The service's answers, the tunnel peer's in-band messages and the local
// clients' requests are all parsed by rtc::ParseJson and read with the
// non-throwing readers: whatever the text, parsing answers (never throws,
// however deep the nesting), what parses writes back as text that parses
// to the same value, and every reader takes every member without throwing.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/json.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadEverything(const Json::Value& value, int depth) {
  Check(depth <= rtc::kMaxJsonDepth + 1);
  std::string text;
  int32_t i = 0;
  uint32_t u = 0;
  bool b = false;
  double d = 0;
  rtc::GetStringFromJson(value, &text);
  rtc::GetIntFromJson(value, &i);
  rtc::GetUIntFromJson(value, &u);
  rtc::GetBoolFromJson(value, &b);
  rtc::GetDoubleFromJson(value, &d);
  for (const char* key : {"message", "error", "results", "data", ""}) {
    Json::Value member;
    rtc::GetValueFromJsonObject(value, key, &member);
    rtc::GetStringFromJsonObject(value, key, &text);
    rtc::GetIntFromJsonObject(value, key, &i);
    rtc::GetBoolFromJsonObject(value, key, &b);
    rtc::JsonMember(value, key);
  }
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& item : value) ReadEverything(item, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json::Value value(Json::objectValue);
  value["untouched"] = true;
  std::string error;
  if (!rtc::ParseJson(text, &value, &error)) {
    Check(!error.empty());
    Check(value.isObject() && value["untouched"].asBool());  // left as it was
    return 0;
  }
  ReadEverything(value, 0);
  const std::string written = rtc::JsonToCompactString(value);
  Json::Value again;
  Check(rtc::ParseJson(written, &again));
  Check(rtc::JsonToCompactString(again) == written);
  return 0;
}

#ifndef SDK_RECORDS_WRITERHELPERS_H_
#define SDK_RECORDS_WRITERHELPERS_H_

#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/records/jsonconvert.h"

// What every record writer shares: the C-heap text the caller frees with
// KelvaronSDK_freeString, and text fields read no further than their array.
namespace kelvaronsdk {

inline char* ToCText(const Json::Value& value) {
  const std::string text = WriteJsonText(value);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A text field up to its terminator, never past the array even when a
// caller's record lacks one.
template <size_t N>
Json::Value Text(const char (&field)[N]) {
  return Json::Value(std::string(field, strnlen(field, N)));
}

template <size_t Slots, size_t Width>
Json::Value TextList(const char (&slots)[Slots][Width], uint32_t count) {
  Json::Value list(Json::arrayValue);
  for (uint32_t i = 0; i < count && i < Slots; ++i) list.append(Text(slots[i]));
  return list;
}

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_WRITERHELPERS_H_

#ifndef SDK_RECORDS_RECORDHELPERS_H_
#define SDK_RECORDS_RECORDHELPERS_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"

// Pieces the record readers and writers of every family share.
namespace kelvaronsdk {

// The texts of |list| into fixed slots, each cut to its width; stops when
// the slots are full. Returns how many were taken.
template <size_t Slots, size_t Width>
uint16_t ReadTextList(const Json::Value& list, char (&slots)[Slots][Width]) {
  uint16_t count = 0;
  for (const Json::Value* item : Items(list)) {
    if (count == Slots) break;
    CopyText(slots[count++], ToText(*item));
  }
  return count;
}

// A text field up to its terminator, never past the array even when a
// caller's record lacks one.
template <size_t N>
Json::Value Text(const char (&field)[N]) {
  return Json::Value(std::string(field, strnlen(field, N)));
}

// The first |count| slots as a JSON array of strings.
template <size_t Slots, size_t Width>
Json::Value TextList(const char (&slots)[Slots][Width], uint32_t count) {
  Json::Value list(Json::arrayValue);
  for (uint32_t i = 0; i < count && i < Slots; ++i) list.append(Text(slots[i]));
  return list;
}

// |value| as compact JSON text from malloc, for KelvaronSDK_freeString;
// null when memory runs out.
char* ToCText(const Json::Value& value);

// One server as the writers print it; the address lists only when asked.
Json::Value ServerObject(const KelvaronSDK_Server& server, bool with_addresses);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_RECORDHELPERS_H_

#ifndef SDK_RECORDS_JSONCONVERT_H_
#define SDK_RECORDS_JSONCONVERT_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The one conversion layer between the service's report payloads and the
// SDK's records. Payloads come from another process, so nothing here ever
// throws or aborts (jsoncpp's own as*() do both on mistyped values):
//
// | from \ to       | int32/uint32       | int64/uint64       | double | bool      | text                 |
// | null (missing)  | 0                  | 0                  | 0      | false     | ""                   |
// | integer         | low 32 bits        | value (low 64 bits)| value  | not 0     | decimal              |
// | real            | toward 0, low bits | toward 0, clamped  | value  | not 0     | 17 significant digits|
// | true / false    | 1 / 0              | 1 / 0              | 1 / 0  | as is     | "true" / "false"     |
// | string          | 0                  | 0                  | 0      | false     | as is                |
// | array / object  | 0                  | 0                  | 0      | false     | ""                   |
//
// A member of a value that is not an object, and an element of a value that
// is not an array, read as null.
namespace kelvaronsdk {

const Json::Value& Member(const Json::Value& value, std::string_view key);
bool HasMember(const Json::Value& value, std::string_view key);
const Json::Value& Element(const Json::Value& value, Json::ArrayIndex index);
// The elements of an array, or the member values of an object in key order;
// none for anything else.
std::vector<const Json::Value*> Items(const Json::Value& value);

int32_t ToInt(const Json::Value& value);
uint32_t ToUInt(const Json::Value& value);
int64_t ToInt64(const Json::Value& value);
uint64_t ToUInt64(const Json::Value& value);
double ToDouble(const Json::Value& value);
bool ToBool(const Json::Value& value);
std::string ToText(const Json::Value& value);

// The C library's decimal conversion of the leading digits of |text|
// (space and sign allowed; no digits give 0), kept to its low 32 bits.
int32_t LeadingInt(const std::string& text);

// |text| into a char[size] field: at most size-1 bytes, always terminated.
void CopyText(char* field, size_t size, std::string_view text);
template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  CopyText(field, N, text);
}

// One parse of outside text that never throws (deep nesting included);
// what was built before an error is kept.
bool ParseJson(std::string_view text, Json::Value* out, std::string* errors);

// |value| as compact JSON: no spaces or line breaks, members in name
// order, bytes above 127 as they are, reals with up to 17 significant
// digits.
std::string WriteJsonText(const Json::Value& value);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_JSONCONVERT_H_

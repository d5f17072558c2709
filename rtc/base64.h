#ifndef RTC_BASE64_H_
#define RTC_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
// Stateless; callable from any thread.
class Base64 {
 public:
  // Decoding flags: one choice from each group, or'ed together. A group left
  // out takes its strictest choice.
  enum DecodeOption : int {
    // What a character outside the alphabet (other than "=") does:
    DO_PARSE_STRICT = 1,  // it ends the encoded text
    DO_PARSE_WHITE = 2,   // white space is skipped, anything else ends the text
    DO_PARSE_ANY = 3,     // it is skipped
    DO_PARSE_MASK = 3,
    // The "=" that completes a final group of two or three characters:
    DO_PAD_YES = 4,   // required
    DO_PAD_ANY = 8,   // optional
    DO_PAD_NO = 12,   // not allowed
    DO_PAD_MASK = 12,
    // Where the encoded text must end:
    DO_TERM_BUFFER = 16,  // exactly at the end of the input
    DO_TERM_CHAR = 32,    // anywhere; the rest of the input is left alone
    DO_TERM_MASK = 48,

    DO_STRICT = DO_PARSE_STRICT | DO_PAD_YES | DO_TERM_BUFFER,
    DO_LAX = DO_PARSE_ANY | DO_PAD_ANY | DO_TERM_CHAR,
  };
  using DecodeFlags = int;

  static bool IsBase64Char(char c);

  static std::string Encode(std::string_view data);
  static void EncodeFromArray(const void* data, size_t len, std::string* result);

  // Replaces *result with the decoded bytes and returns whether the input was
  // valid under |flags|. On failure *result still holds everything decoded
  // before the fault, including the bytes of a final group that lacks (or
  // wrongly has) its padding: callers that ignore the verdict rely on that.
  // *data_used (may be null) is the count of input characters consumed; on
  // failure it is the position of the fault.
  static bool DecodeFromArray(const char* data, size_t len, DecodeFlags flags, std::string* result,
                              size_t* data_used);
  static bool DecodeFromArray(const char* data, size_t len, DecodeFlags flags, std::vector<uint8_t>* result,
                              size_t* data_used);
  static bool Decode(std::string_view data, DecodeFlags flags, std::string* result, size_t* data_used) {
    return DecodeFromArray(data.data(), data.size(), flags, result, data_used);
  }
};

}  // namespace rtc

#endif  // RTC_BASE64_H_

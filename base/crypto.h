#ifndef BASE_CRYPTO_H_
#define BASE_CRYPTO_H_

#include <json/json.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dataprotection.h"

// Protection of strings kept on disk or sent in reports.
//
// The lower layer turns a text into Base64 of AES-128 applied to each 16-byte
// block of a zero-padded buffer, cut to the part that differs from the
// encryption of an all-zero buffer of the same size (so short texts give
// short results), and back. The upper layer wraps protected text in an
// envelope {"value": Base64, "scheme": 1 or 2}: scheme 2 is the machine's
// data protection, tried first; scheme 1, only when that fails, is the lower
// layer under the default string key.
//
// No shared state but the default-key setting: any thread may call these.
namespace kelvaron {

// AES-128 key bytes of the lower layer.
using StringKey = std::array<uint8_t, 16>;

// The key used where a caller names none. A setting rather than a constant so
// that a deployment can replace it; its default is the key every earlier
// release used ("7B41E0A39C6B8D2" and its terminating NUL), which keeps what
// they stored readable.
StringKey GetDefaultStringKey();
void SetDefaultStringKey(const StringKey& key);

// `padded_length` -1 sizes the buffer as ceil(n / 1024) x 1024 + 16 for a
// text of n bytes; an explicit length must be a positive multiple of 16 not
// below n, else the result is empty. Empty without a key.
std::string encryptString(std::string_view text, const uint8_t* key, bool keep_full_length,
                          int padded_length);
// The text up to its first NUL; an empty input comes back empty. A cipher
// text made with another key is not detected: it gives arbitrary bytes.
std::string decryptString(std::string_view cipher, const uint8_t* key);

std::string encryptStringDefaultKey(std::string_view text, bool keep_full_length = false,
                                    int padded_length = -1);
std::string decryptStringDefaultKey(std::string_view cipher);

// `key_text`: empty for the default key, 32 hexadecimal digits for 16 key
// bytes, or 16 characters used as the key bytes. Anything else (another
// length, a pair that is not hexadecimal) gives an empty result.
std::string encryptStringWithKey(std::string_view text, std::string_view key_text,
                                 bool keep_full_length = false, int padded_length = -1);

// The envelope of `text` up to its first NUL (data protection) or of all of
// it (default key).
Json::Value encryptStoredString(std::string_view text,
                                platform::DataProtection& protection =
                                    platform::DataProtection::Default());
// An envelope, or a bare string (scheme 0: data protection, then the default
// key). Empty when nothing works or the scheme is unknown.
std::string decryptStoredString(const Json::Value& stored,
                                platform::DataProtection& protection =
                                    platform::DataProtection::Default());

}  // namespace kelvaron

#endif  // BASE_CRYPTO_H_

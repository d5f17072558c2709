#ifndef BASE_STRINGHELPERS_H_
#define BASE_STRINGHELPERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Small pure functions on byte strings (UTF-8 text) and wide strings; any
// thread may call them.
namespace kelvaron {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimWhitespace(std::string_view text);

// A-Z turned into a-z; every other byte unchanged.
std::string ToLowerAscii(std::string_view text);

// Each byte as two lower-case hexadecimal digits, no separators.
std::string ToHexDump(const void* data, size_t size);
std::string ToHexDump(std::string_view bytes);

// The canonical text of an IPv4 or IPv6 address (dotted quad, compressed
// IPv6); any other text unchanged.
std::string NormalizeIpString(const std::string& text);

// Throw std::range_error on text that cannot be converted (malformed UTF-8;
// surrogates or values past U+10FFFF in wide text). Callers pass program-made
// text such as paths and adapter identifiers.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Well-formed UTF-8 per RFC 3629 (no overlong forms, no surrogates, nothing
// past U+10FFFF). A text that ends inside a multi-byte sequence still counts
// as valid: only the bytes present are judged.
bool IsValidUtf8(std::string_view text);

}  // namespace kelvaron

#endif  // BASE_STRINGHELPERS_H_

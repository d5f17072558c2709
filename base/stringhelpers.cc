/*
 * Trims, lower-cases, hex-dumps and converts strings without shared mutable state. At the centre
 * is a small table-driven automaton for UTF-8: ClassOf sorts a byte into a class, and the
 * transition table maps state and class to the next state. Both tables are built at compile time,
 * so IsValidUtf8 needs only table lookups for each byte. Utf8ToWide decodes by hand but has the
 * automaton judge each sequence first, whereas WideToUtf8 checks the number ranges itself.
 */
#include "base/stringhelpers.h"

#include <array>
#include <stdexcept>

#include "rtc/ip_address.h"

namespace kelvaron {

namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte classes of the UTF-8 automaton.
enum Utf8Class : uint8_t {
  kAscii,           // 00-7F
  kCont80,          // 80-8F
  kCont90,          // 90-9F
  kContA0,          // A0-BF
  kNever,           // C0-C1, F5-FF
  kLead2,           // C2-DF
  kLeadE0,          // E0
  kLead3,           // E1-EC, EE-EF
  kLeadED,          // ED
  kLeadF0,          // F0
  kLead4,           // F1-F3
  kLeadF4,          // F4
  kClassCount
};

// States: accept, reject, and the seven that wait for continuation bytes.
enum Utf8State : uint8_t {
  kAccept,
  kReject,
  kNeed1,         // one continuation byte of any value
  kNeed2,         // two of any value
  kAfterE0,       // A0-BF (no overlong form), then one
  kAfterED,       // 80-9F (no surrogate), then one
  kAfterF0,       // 90-BF (no overlong form), then two
  kNeed3,         // three of any value
  kAfterF4,       // 80-8F (nothing past U+10FFFF), then two
  kStateCount
};

// The order of the tests matters: 0xED must be picked out before the range below 0xF0, which would
// otherwise make it a kLead3 and let surrogates through.
constexpr Utf8Class ClassOf(uint8_t b) {
  if (b < 0x80) return kAscii;
  if (b < 0x90) return kCont80;
  if (b < 0xA0) return kCont90;
  if (b < 0xC0) return kContA0;
  if (b < 0xC2) return kNever;
  if (b < 0xE0) return kLead2;
  if (b == 0xE0) return kLeadE0;
  if (b == 0xED) return kLeadED;
  if (b < 0xF0) return kLead3;
  if (b == 0xF0) return kLeadF0;
  if (b < 0xF4) return kLead4;
  if (b == 0xF4) return kLeadF4;
  return kNever;
}

constexpr auto kUtf8Classes = [] {
  std::array<Utf8Class, 256> classes{};
  for (int b = 0; b < 256; ++b) classes[b] = ClassOf(static_cast<uint8_t>(b));
  return classes;
}();

constexpr auto kUtf8Transitions = [] {
  std::array<std::array<Utf8State, kClassCount>, kStateCount> t{};
  // Needed because value-initialised entries are 0, which is kAccept. After this only the moves
  // listed below are legal, and the kReject row never leaves kReject.
  for (auto& row : t) row.fill(kReject);
  t[kAccept][kAscii] = kAccept;
  t[kAccept][kLead2] = kNeed1;
  t[kAccept][kLeadE0] = kAfterE0;
  t[kAccept][kLead3] = kNeed2;
  t[kAccept][kLeadED] = kAfterED;
  t[kAccept][kLeadF0] = kAfterF0;
  t[kAccept][kLead4] = kNeed3;
  t[kAccept][kLeadF4] = kAfterF4;
  // Each continuation byte lowers the number still owed by one: E2 82 AC goes kNeed2, kNeed1,
  // kAccept.
  for (Utf8Class c : {kCont80, kCont90, kContA0}) {
    t[kNeed1][c] = kAccept;
    t[kNeed2][c] = kNeed1;
    t[kNeed3][c] = kNeed2;
  }
  t[kAfterE0][kContA0] = kNeed1;
  t[kAfterED][kCont80] = kNeed1;
  t[kAfterED][kCont90] = kNeed1;
  t[kAfterF0][kCont90] = kNeed2;
  t[kAfterF0][kContA0] = kNeed2;
  t[kAfterF4][kCont80] = kNeed2;
  return t;
}();

}  // namespace

std::string TrimWhitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsAsciiSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string ToHexDump(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

// Uses the view's size, so NUL bytes inside the text are dumped too.
std::string ToHexDump(std::string_view bytes) {
  return ToHexDump(bytes.data(), bytes.size());
}

std::string NormalizeIpString(const std::string& text) {
  rtc::IPAddress address;
  if (!rtc::IPFromString(text, &address)) return text;
  return address.ToString();
}

bool IsValidUtf8(std::string_view text) {
  Utf8State state = kAccept;
  for (char c : text) {
    // The cast keeps the index in 0 to 255 where char is signed; 0xFF would otherwise become -1.
    state = kUtf8Transitions[state][kUtf8Classes[static_cast<uint8_t>(c)]];
    if (state == kReject) return false;
  }
  return true;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring wide;
  // An upper bound: each wide character uses up at least one byte of the input.
  wide.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length;
    char32_t value;
    // The lead byte alone gives the length and the top payload bits; which second bytes may follow
    // is left to the automaton.
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4;
      value = lead & 0x07;
    } else {
      throw std::range_error("Utf8ToWide: invalid UTF-8 lead byte");
    }
    // The automaton rejects overlong forms, surrogates and values past
    // U+10FFFF; a sequence cut short at the end is refused here.
    if (text.size() - i < length || !IsValidUtf8(text.substr(i, length))) {
      throw std::range_error("Utf8ToWide: invalid UTF-8 sequence");
    }
    for (size_t k = 1; k < length; ++k) {
      // Appends six bits per continuation byte. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
      value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    wide += static_cast<wchar_t>(value);
    i += length;
  }
  return wide;
}

// All or nothing: one bad character throws, and the text built so far is lost.
std::string WideToUtf8(std::wstring_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (wchar_t w : text) {
    // Where wchar_t is signed, a negative value becomes a huge one here and fails the upper limit
    // below.
    const auto value = static_cast<uint32_t>(w);
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      throw std::range_error("WideToUtf8: not a Unicode scalar value");
    }
    if (value < 0x80) {
      utf8 += static_cast<char>(value);
    } else if (value < 0x800) {
      utf8 += static_cast<char>(0xC0 | (value >> 6));
      utf8 += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
      // For U+20AC the top bits are 2, giving E2; the middle six bits are 2, giving 82; the low
      // six are 0x2C, giving AC.
      utf8 += static_cast<char>(0xE0 | (value >> 12));
      utf8 += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (value & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (value >> 18));
      utf8 += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (value & 0x3F));
    }
  }
  return utf8;
}

}  // namespace kelvaron

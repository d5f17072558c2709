/*
 * Pins down the string helpers at their edges: empty text, bytes above ASCII, and UTF-8 sequences
 * on either side of a limit. Tables of cases print the failing input, as hex where the bytes may
 * not be readable text.
 */
#include "base/stringhelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvaron {
namespace {

TEST(StringHelpersTest, TrimAndLower) {
  EXPECT_EQ(TrimWhitespace(" \ta b\r\n"), "a b");
  // The forward scan consumes everything, so the backward scan has nothing left to do.
  EXPECT_EQ(TrimWhitespace("   "), "");
  EXPECT_EQ(TrimWhitespace("\v\fx\v"), "x");
  // Bytes from 0x80 up are never white space (U+00A0 stays).
  EXPECT_EQ(TrimWhitespace("\xC2\xA0x "), "\xC2\xA0x");
  // C3 84 is U+00C4, a capital letter outside ASCII, and has to stay as it is.
  EXPECT_EQ(ToLowerAscii("AbC-Z\xC3\x84"), "abc-z\xC3\x84");
}

TEST(StringHelpersTest, HexDump) {
  EXPECT_EQ(ToHexDump("abc"), "616263");
  EXPECT_EQ(ToHexDump("\xff"), "ff");
  EXPECT_EQ(ToHexDump("\x0a"), "0a");
  // Built with an explicit size, since a plain literal would end at its first NUL byte.
  EXPECT_EQ(ToHexDump(std::string(16, '\0')), std::string(32, '0'));
  EXPECT_EQ(ToHexDump(""), "");
}

TEST(StringHelpersTest, NormalizeIpString) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"192.168.001.010", "192.168.001.010"},  // not an address for the parser
      {"10.0.0.1", "10.0.0.1"},
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
      {"not-an-ip", "not-an-ip"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeIpString(c.in), c.out) << c.in;
}

TEST(StringHelpersTest, IsValidUtf8) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // U+00E4 U+20AC U+1F600
      {"\xC0\x80", false},                            // overlong NUL
      {"\xE0\x80\x80", false},                        // overlong
      {"\xF0\x80\x80\x80", false},                    // overlong
      {"\xED\xA0\x80", false},                        // surrogate U+D800
      {"\xED\x9F\xBF", true},                         // U+D7FF
      {"\xF4\x90\x80\x80", false},                    // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},                     // U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                                // stray continuation
      {"\xC3\x28", false},                            // lead without continuation
      {"\xE2\x82", true},                             // cut short at the end
      {"a\xF0\x9F", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << ToHexDump(c.bytes);
  }
}

TEST(StringHelpersTest, WideConversions) {
  const std::string utf8 = "K\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::wstring wide = Utf8ToWide(utf8);
  // U+1F600 is expected as a single element, so this test relies on a wchar_t wider than 16 bits.
  EXPECT_EQ(wide, (std::wstring{L'K', wchar_t(0xE4), wchar_t(0x20AC), wchar_t(0x1F600)}));
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(Utf8ToWide(""), L"");

  // C0 and FF fail as lead bytes, ED A0 80 gets as far as the automaton and is refused as a
  // surrogate, and E2 82 is one byte short, which IsValidUtf8 alone would accept.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_THROW(Utf8ToWide(bad), std::range_error) << ToHexDump(bad);
  }
  // The first surrogate, then the first value past U+10FFFF.
  EXPECT_THROW(WideToUtf8(std::wstring(1, wchar_t(0xD800))), std::range_error);
  EXPECT_THROW(WideToUtf8(std::wstring(1, wchar_t(0x110000))), std::range_error);
}

}  // namespace
}  // namespace kelvaron

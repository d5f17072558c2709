#include "rtc/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

struct DecodeCase {
  std::string_view input;
  int flags;
  bool ok;
  std::string_view bytes;
  size_t used;
};

void CheckDecode(const DecodeCase& c) {
  SCOPED_TRACE(testing::Message() << '"' << c.input << "\" flags " << c.flags);
  std::string result = "stale";
  size_t used = 12345;
  EXPECT_EQ(Base64::Decode(c.input, c.flags, &result, &used), c.ok);
  EXPECT_EQ(result, c.bytes);
  EXPECT_EQ(used, c.used);
}

TEST(Base64Test, EncodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string_view("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64::Encode(plain), encoded);
    std::string decoded;
    EXPECT_TRUE(Base64::Decode(encoded, Base64::DO_STRICT, &decoded, nullptr));
    EXPECT_EQ(decoded, plain);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValue) {
  std::string data;
  for (int len = 0; len < 300; ++len) {
    std::string encoded = Base64::Encode(data);
    ASSERT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    std::vector<uint8_t> decoded = {1, 2, 3};
    size_t used = 0;
    ASSERT_TRUE(Base64::DecodeFromArray(encoded.data(), encoded.size(), Base64::DO_STRICT, &decoded, &used));
    ASSERT_EQ(std::string(decoded.begin(), decoded.end()), data);
    ASSERT_EQ(used, encoded.size());
    data.push_back(static_cast<char>(len * 37 + 11));  // cycles through all byte values
  }
}

TEST(Base64Test, StrictMode) {
  const int S = Base64::DO_STRICT;
  const DecodeCase cases[] = {
      {"", S, true, "", 0},
      {"QQ==", S, true, "A", 4},
      {"QUI=", S, true, "AB", 4},
      {"QUJD", S, true, "ABC", 4},
      {"QUJDRA==", S, true, "ABCD", 8},
      {"QR==", S, true, "A", 4},  // unused low bits are not checked
      // Missing or short padding: the final bytes are still produced.
      {"QQ", S, false, "A", 2},
      {"QUI", S, false, "AB", 3},
      {"QUJDRA", S, false, "ABCD", 6},
      {"QQ=", S, false, "A", 2},
      // A lone character of a group makes no byte.
      {"Q", S, false, "", 1},
      {"Q===", S, false, "", 1},
      {"QUJDR", S, false, "ABC", 5},
      // Padding where none belongs, or too much of it.
      {"=", S, false, "", 0},
      {"QUJD=", S, false, "ABC", 4},
      {"QQ===", S, false, "A", 4},
      {"QQ=A", S, false, "A", 2},
      // Characters outside the alphabet, white space included.
      {" QUJD", S, false, "", 0},
      {"QUJD\n", S, false, "ABC", 4},
      {"QU JD", S, false, "A", 2},
      {"QUJD!RA==", S, false, "ABC", 4},
      {"QUJD-_==", S, false, "ABC", 4},
      {std::string_view("QUJD\0RA==", 9), S, false, "ABC", 4},
      // The text must end where the input ends.
      {"QQ==QUJD", S, false, "A", 4},
      // A missing group defaults to the strictest choice.
      {"QQ", 0, false, "A", 2},
      {"QQ==", 0, true, "A", 4},
  };
  for (const DecodeCase& c : cases) CheckDecode(c);
}

TEST(Base64Test, LenientModes) {
  const int white = Base64::DO_PARSE_WHITE | Base64::DO_PAD_YES | Base64::DO_TERM_BUFFER;
  const int lax = Base64::DO_LAX;
  // Stops at the first character outside the alphabet; padding optional.
  const int upto = Base64::DO_PARSE_STRICT | Base64::DO_PAD_ANY | Base64::DO_TERM_CHAR;
  const int nopad = Base64::DO_PARSE_STRICT | Base64::DO_PAD_NO | Base64::DO_TERM_BUFFER;
  const DecodeCase cases[] = {
      {"Zm9v\r\nYmFy\n", white, true, "foobar", 11},
      {" Zm9v YmE =\t", white, true, "fooba", 12},
      {"Zm9vYg= =", white, true, "foob", 9},
      {"Zm9v*YmFy", white, false, "foo", 4},
      {"Zm9vYg", white, false, "foob", 6},
      {"Zm9v*Ym-Fy", lax, true, "foobar", 10},
      {"Zm9vYg", lax, true, "foob", 6},
      {"Zm9vYg==Zm9v", lax, true, "foob", 8},
      {"Zm9vY", lax, false, "foo", 5},
      {"Zm9vYmE\n{\"more\"}", upto, true, "fooba", 7},
      {"Zm9vYmE=\n", upto, true, "fooba", 8},
      {"Zm9vYmFy", upto, true, "foobar", 8},
      {"Zm9vYg", nopad, true, "foob", 6},
      {"Zm9vYg==", nopad, false, "foob", 6},
  };
  for (const DecodeCase& c : cases) CheckDecode(c);
}

TEST(Base64Test, AlphabetMembership) {
  for (int c = 0; c < 256; ++c) {
    const bool expected = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    EXPECT_EQ(Base64::IsBase64Char(static_cast<char>(c)), expected) << c;
  }
}

}  // namespace
}  // namespace rtc

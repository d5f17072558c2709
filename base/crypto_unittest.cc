#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/stringhelpers.h"
#include "platform/fake_dataprotection.h"
#include "rtc/base64.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

// The expected cipher texts below come from an independent oracle: the
// openssl command line (aes-128-ecb, no padding, key 37423431453041333943364238443200)
// over the zero-padded buffer, Base64 and trimming done in a few lines of
// Python.

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return ToHexDump(digest, size);
}

std::string Alphabet(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(CryptoTest, DefaultKeyCipherTexts) {
  const struct {
    std::string text;
    const char* cipher;
    const char* plain;
  } cases[] = {
      {"", "", ""},
      {"x", "CXdEb21ztXIo6184YmdDzZng2vOXqInh", "x"},
      {"0123456789abcde", "tLQ/jm+s/13U/znoHLJ6sZng2vOXqInh", "0123456789abcde"},
      {"0123456789abcdef", "Atwy3oravIwnugX3B2FvFpng2vOXqInh", "0123456789abcdef"},
      {"0123456789abcdefg", "Atwy3oravIwnugX3B2FvFiRcePuX1tSYkR2+I6xtPbSZ4Nrz",
       "0123456789abcdefg"},
      // Encrypted whole, read back cut at the NUL.
      {std::string("ab\0cd", 5), "eo1yv+/4K+vyxb+7QYRomZng2vOXqInh", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string cipher = encryptStringDefaultKey(c.text);
    EXPECT_EQ(cipher, c.cipher);
    EXPECT_EQ(cipher.size() % 16, 0u);
    EXPECT_EQ(encryptStringDefaultKey(c.text), cipher);  // no IV: deterministic
    EXPECT_EQ(decryptStringDefaultKey(cipher), c.plain);
  }
  // The full form of an empty 16-byte buffer.
  EXPECT_EQ(encryptStringDefaultKey("", true, 16), "meDa85eoieEQW9iEXiheXg==");
}

TEST(CryptoTest, LongTextsCrossTheSizeSteps) {
  const struct {
    size_t size;
    size_t cipher_size;
    const char* sha256;
  } cases[] = {
      {1023, 1376, "1758ae59a6399c4cb73271f6a2faba9ea78cfb0a3aba890163209b760bf56d43"},
      // 1040 bytes encrypted; the trimmed text is longer than 1024 characters,
      // so decryption rebuilds it from 2048 bytes.
      {1024, 1376, "9e400da306c1bd33af8c114ae02e63ddb2f2c375a2be460526417134aee88359"},
      {1025, 1392, "ccd42ac6c6350aeae0fd886e91457d30ee3270f8fb5d527cf1d067352d61ebbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = Alphabet(c.size);
    const std::string cipher = encryptStringDefaultKey(text);
    EXPECT_EQ(cipher.size(), c.cipher_size);
    EXPECT_EQ(Sha256Hex(cipher), c.sha256);
    EXPECT_EQ(decryptStringDefaultKey(cipher), text);
  }
}

TEST(CryptoTest, KeyTexts) {
  // "Kelvaron-Key-16!" as 16 characters and as 32 hexadecimal digits.
  const std::string expected = "gc+t6SQCeRZX/BNlUSOdJNaWJTU5jrOr";
  EXPECT_EQ(encryptStringWithKey("secret", "Kelvaron-Key-16!"), expected);
  EXPECT_EQ(encryptStringWithKey("secret", "4b656c7661726f6e2d4b65792d313621"), expected);
  EXPECT_EQ(encryptStringWithKey("secret", "4B656C7661726F6E2D4B65792D313621"), expected);
  EXPECT_EQ(encryptStringWithKey("x", ""), "CXdEb21ztXIo6184YmdDzZng2vOXqInh");
  EXPECT_EQ(encryptStringWithKey("secret", "Kelvaron-Key-16!1234"), "");
  EXPECT_EQ(encryptStringWithKey("secret", "4b656c7661726f6e2d4b65792d3136zz"), "");
  const StringKey key = {'K', 'e', 'l', 'v', 'a', 'r', 'o', 'n',
                         '-', 'K', 'e', 'y', '-', '1', '6', '!'};
  EXPECT_EQ(decryptString(expected, key.data()), "secret");
  EXPECT_EQ(encryptString("secret", nullptr, false, -1), "");
  EXPECT_EQ(decryptString(expected, nullptr), "");
}

TEST(CryptoTest, ExplicitPaddedLengths) {
  const StringKey key = GetDefaultStringKey();
  EXPECT_EQ(encryptString("abc", key.data(), true, 32).size(), 44u);
  EXPECT_EQ(encryptString("0123456789abcdef", key.data(), true, 16).size(), 24u);
  // Not whole blocks, or too small for the text: refused, never overrun.
  EXPECT_EQ(encryptString("abc", key.data(), true, 24), "");
  EXPECT_EQ(encryptString(Alphabet(40), key.data(), true, 32), "");
  EXPECT_EQ(encryptString("abc", key.data(), true, 0), "");
  EXPECT_EQ(encryptString("abc", key.data(), true, -16), "");
}

TEST(CryptoTest, DefaultKeyIsASetting) {
  const StringKey original = GetDefaultStringKey();
  StringKey replaced = original;
  replaced[0] ^= 1;
  SetDefaultStringKey(replaced);
  const std::string cipher = encryptStringDefaultKey("x");
  EXPECT_NE(cipher, "CXdEb21ztXIo6184YmdDzZng2vOXqInh");
  EXPECT_EQ(decryptStringDefaultKey(cipher), "x");
  SetDefaultStringKey(original);
  EXPECT_EQ(encryptStringDefaultKey("x"), "CXdEb21ztXIo6184YmdDzZng2vOXqInh");
}

TEST(StoredStringTest, DataProtectionFirst) {
  platform::FakeDataProtection protection;
  const Json::Value envelope = encryptStoredString(std::string("pass\0word", 9), protection);
  EXPECT_EQ(envelope.size(), 2u);
  EXPECT_EQ(envelope["scheme"].asInt(), 2);
  std::string blob;
  ASSERT_TRUE(rtc::Base64::Decode(envelope["value"].asString(), rtc::Base64::DO_STRICT, &blob,
                                  nullptr));
  // Only the part before the NUL is protected, with its NUL.
  EXPECT_EQ(blob, std::string("sealed:pass\0", 12));
  EXPECT_EQ(decryptStoredString(envelope, protection), "pass");
}

TEST(StoredStringTest, DefaultKeyWhenDataProtectionFails) {
  platform::FakeDataProtection protection;
  encryptStoredString("x", protection);
  testing_support::LogCapture log(rtc::LS_WARNING);
  protection.set_fail(true);
  Json::Value expected;
  expected["value"] = "CXdEb21ztXIo6184YmdDzZng2vOXqInh";
  expected["scheme"] = 1;
  EXPECT_EQ(encryptStoredString("x", protection), expected);
  EXPECT_EQ(encryptStoredString("x", protection), expected);
  // Said, but once, not at every save.
  EXPECT_EQ(log.Count("data protection is unavailable"), 1u);

  // Scheme 1 is read with the default key only.
  protection.set_fail(false);
  EXPECT_EQ(decryptStoredString(expected, protection), "x");
  EXPECT_EQ(protection.unprotect_calls(), 0);
}

TEST(StoredStringTest, ReadingSchemes) {
  platform::FakeDataProtection protection;
  auto envelope = [](const Json::Value& value, const Json::Value& scheme) {
    Json::Value e(Json::objectValue);
    e["value"] = value;
    e["scheme"] = scheme;
    return e;
  };
  const std::string sealed = rtc::Base64::Encode(std::string("sealed:token\0", 13));
  const struct {
    const char* what;
    Json::Value stored;
    const char* plain;
  } cases[] = {
      // A bare string: data protection first, then the default key.
      {"bare sealed", Json::Value(sealed), "token"},
      {"bare default key", Json::Value("CXdEb21ztXIo6184YmdDzZng2vOXqInh"), "x"},
      {"scheme 0", envelope("CXdEb21ztXIo6184YmdDzZng2vOXqInh", 0), "x"},
      {"scheme 2", envelope(sealed, 2), "token"},
      // A blob data protection refuses is not tried with the default key.
      {"scheme 2 refused", envelope("CXdEb21ztXIo6184YmdDzZng2vOXqInh", 2), ""},
      {"scheme 3", envelope(sealed, 3), ""},
      {"scheme 1 without value", envelope(Json::Value(), 1), ""},
      {"value not a string", envelope(5, 1), ""},
      {"scheme a string", envelope(sealed, "2"), ""},
      {"scheme an object", envelope(sealed, Json::Value(Json::objectValue)), ""},
      {"array", Json::Value(Json::arrayValue), ""},
      {"null", Json::Value(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decryptStoredString(c.stored, protection), c.plain) << c.what;
  }
}

TEST(StoredStringTest, MachineKeyEnvelopes) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("kelvaron_crypto_" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string key_path = (folder / "machine.key").string();
  {
    // Key 00 01 .. 1f; the value is a blob made with AES-256-GCM built from
    // the openssl command line's AES and a separate GHASH.
    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
    std::ofstream(key_path, std::ios::binary) << key;
    chmod(key_path.c_str(), 0600);
  }
  std::unique_ptr<platform::DataProtection> protection =
      platform::CreateMachineKeyDataProtection(key_path);
  Json::Value stored(Json::objectValue);
  stored["value"] = "AQABAgMEBQYHCAkKCyxnum2kl6110jH2+MKeFx/n1vEd/heaL1sDCA4kRshxMfM=";
  stored["scheme"] = 2;
  EXPECT_EQ(decryptStoredString(stored, *protection), "kelvaron_password");

  // Round trip, and a changed character of the value reads as nothing.
  Json::Value envelope = encryptStoredString("kelvaron_oauth_token", *protection);
  EXPECT_EQ(envelope["scheme"].asInt(), 2);
  EXPECT_EQ(decryptStoredString(envelope, *protection), "kelvaron_oauth_token");
  std::string value = envelope["value"].asString();
  value[20] = value[20] == 'A' ? 'B' : 'A';
  envelope["value"] = value;
  EXPECT_EQ(decryptStoredString(envelope, *protection), "");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kelvaron

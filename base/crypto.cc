#include "base/crypto.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/base64.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr size_t kBlockSize = 16;
// Buffers grow in steps of this many bytes, plus one final block that stays
// all zero whatever the text.
constexpr size_t kSizeStep = 1024;
constexpr char kValueMember[] = "value";
constexpr char kSchemeMember[] = "scheme";
constexpr int32_t kSchemeUnknown = 0;
constexpr int32_t kSchemeDefaultKey = 1;

// Whether the last envelope had to fall back to the default key.
std::atomic<bool> g_default_key_in_use{false};
constexpr int32_t kSchemeDataProtection = 2;
// Texts past this size are not stored secrets; refusing them keeps every
// length inside the cipher calls' int range.
constexpr size_t kMaxTextSize = 1 << 28;

std::mutex g_default_key_mutex;
StringKey g_default_key = {'7', 'B', '4', '1', 'E', '0', 'A', '3',
                           '9', 'C', '6', 'B', '8', 'D', '2', '\0'};

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128 on every 16-byte block independently (no chaining, no IV).
bool AesBlocks(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out, size_t size) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx &&
         EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
         EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(size)) &&
         static_cast<size_t>(len) == size;
}

size_t RoundUp(size_t value, size_t step) {
  return (value + step - 1) / step * step;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UpToNul(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

StringKey GetDefaultStringKey() {
  std::lock_guard<std::mutex> lock(g_default_key_mutex);
  return g_default_key;
}

void SetDefaultStringKey(const StringKey& key) {
  std::lock_guard<std::mutex> lock(g_default_key_mutex);
  g_default_key = key;
}

std::string encryptString(std::string_view text, const uint8_t* key, bool keep_full_length,
                          int padded_length) {
  if (!key || text.size() > kMaxTextSize) return std::string();
  size_t length;
  if (padded_length == -1) {
    length = (text.size() + kSizeStep - 1) / kSizeStep * kSizeStep + kBlockSize;
  } else if (padded_length <= 0 || padded_length % kBlockSize != 0 ||
             static_cast<size_t>(padded_length) < text.size() ||
             static_cast<size_t>(padded_length) > kMaxTextSize + kSizeStep) {
    // A buffer that is not whole blocks, or too small for the text, cannot be
    // encrypted block by block.
    return std::string();
  } else {
    length = static_cast<size_t>(padded_length);
  }

  std::vector<uint8_t> plain(length, 0);
  std::vector<uint8_t> cipher(length, 0);
  std::memcpy(plain.data(), text.data(), text.size());
  if (!AesBlocks(true, key, plain.data(), cipher.data(), length)) return std::string();
  std::string encoded;
  rtc::Base64::EncodeFromArray(cipher.data(), length, &encoded);
  if (keep_full_length) return encoded;

  // Every text of this padded length ends in the same characters as the
  // encryption of no text at all: keep what comes before, in whole 16s.
  const std::string zero = encryptString("", key, true, static_cast<int>(length));
  size_t p = encoded.size();
  while (p > 0 && encoded[p - 1] == zero[p - 1]) --p;
  encoded.resize(std::min(RoundUp(p, kBlockSize), encoded.size()));
  return encoded;
}

std::string decryptString(std::string_view cipher, const uint8_t* key) {
  if (cipher.empty()) return std::string();
  if (!key || cipher.size() > kMaxTextSize) return std::string();
  const size_t count = RoundUp(cipher.size(), kSizeStep);
  // Put back the tail that trimming removed: all-zero blocks encrypt to the
  // same characters wherever they stand.
  std::string full = encryptString("", key, true, static_cast<int>(count));
  if (full.size() < cipher.size()) return std::string();
  full.replace(0, cipher.size(), cipher);

  std::string decoded;
  // The verdict does not matter: what the decoder could not produce stays zero.
  rtc::Base64::DecodeFromArray(full.data(), full.size(), rtc::Base64::DO_STRICT, &decoded,
                               nullptr);
  std::vector<uint8_t> in(count, 0);
  std::memcpy(in.data(), decoded.data(), std::min(decoded.size(), count));
  std::vector<uint8_t> out(count, 0);
  if (!AesBlocks(false, key, in.data(), out.data(), count)) return std::string();
  return UpToNul(std::string_view(reinterpret_cast<const char*>(out.data()), count));
}

std::string encryptStringDefaultKey(std::string_view text, bool keep_full_length,
                                    int padded_length) {
  const StringKey key = GetDefaultStringKey();
  return encryptString(text, key.data(), keep_full_length, padded_length);
}

std::string decryptStringDefaultKey(std::string_view cipher) {
  const StringKey key = GetDefaultStringKey();
  return decryptString(cipher, key.data());
}

std::string encryptStringWithKey(std::string_view text, std::string_view key_text,
                                 bool keep_full_length, int padded_length) {
  StringKey key;
  if (key_text.empty()) {
    key = GetDefaultStringKey();
  } else if (key_text.size() == 2 * key.size()) {
    for (size_t i = 0; i < key.size(); ++i) {
      const int high = HexDigit(key_text[2 * i]);
      const int low = HexDigit(key_text[2 * i + 1]);
      // A mistyped key must not quietly become a different, weaker one.
      if (high < 0 || low < 0) return std::string();
      key[i] = static_cast<uint8_t>(high << 4 | low);
    }
  } else if (key_text.size() == key.size()) {
    std::memcpy(key.data(), key_text.data(), key.size());
  } else {
    return std::string();
  }
  return encryptString(text, key.data(), keep_full_length, padded_length);
}

Json::Value encryptStoredString(std::string_view text, platform::DataProtection& protection) {
  Json::Value envelope(Json::objectValue);
  // Protected with its terminating NUL, as readers cut at the first NUL.
  std::string plain = UpToNul(text);
  plain.push_back('\0');
  std::string blob;
  if (protection.Protect(plain, &blob)) {
    if (g_default_key_in_use.exchange(false)) RTC_LOG(LS_INFO) << "data protection works again";
    envelope[kValueMember] = rtc::Base64::Encode(blob);
    envelope[kSchemeMember] = kSchemeDataProtection;
  } else {
    // Once per spell: every save of the settings comes this way.
    if (!g_default_key_in_use.exchange(true)) {
      RTC_LOG(LS_WARNING) << "data protection is unavailable; stored strings are kept under the default string "
                             "key, which anyone holding the program can undo";
    }
    envelope[kValueMember] = encryptStringDefaultKey(text);
    envelope[kSchemeMember] = kSchemeDefaultKey;
  }
  return envelope;
}

std::string decryptStoredString(const Json::Value& stored, platform::DataProtection& protection) {
  std::string value;
  int32_t scheme = kSchemeUnknown;
  if (stored.isObject()) {
    // Values of the wrong kind read as nothing rather than throwing.
    const Json::Value& scheme_value = stored[kSchemeMember];
    if (!stored[kValueMember].isString() || scheme_value.isString() || scheme_value.isArray() ||
        scheme_value.isObject() || !rtc::GetIntFromJson(scheme_value, &scheme)) {
      return std::string();
    }
    value = stored[kValueMember].asString();
  } else if (stored.isString()) {
    value = stored.asString();
  } else {
    return std::string();
  }

  if (scheme == kSchemeUnknown || scheme == kSchemeDataProtection) {
    std::string blob;
    rtc::Base64::Decode(value, rtc::Base64::DO_STRICT, &blob, nullptr);
    std::string plain;
    if (protection.Unprotect(blob, &plain)) return UpToNul(plain);
  }
  if (scheme == kSchemeUnknown || scheme == kSchemeDefaultKey) {
    return decryptStringDefaultKey(value);
  }
  return std::string();
}

}  // namespace kelvaron

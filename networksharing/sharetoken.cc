/*
 * Makes pairing tokens and challenges from OpenSSL's random generator, and computes and checks the
 * keyed proof that binds a token to one challenge and one pair of uuids. Failures surface as an
 * empty string, which tokenProofMatches treats as no match.
 */
#include "networksharing/sharetoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>

namespace networksharing {

namespace {

constexpr char kTokenAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kAlphabetSize = 62;
// 62 * 4: bytes at or above it are drawn again so every character is
// equally likely.
constexpr uint8_t kUnbiasedLimit = 248;
constexpr size_t kChallengeBytes = 32;

std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0x1F becomes "1f".
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::string generateAuthToken() {
  std::string token;
  token.reserve(kAuthTokenLength);
  uint8_t pool[64];
  while (token.size() < kAuthTokenLength) {
    // A failure drops the characters gathered so far, so a caller gets a full token or an empty
    // one.
    if (RAND_bytes(pool, sizeof(pool)) != 1) return std::string();
    for (uint8_t byte : pool) {
      // Rejected bytes make the yield of a pool vary, so the length is checked per byte: two pools
      // give exactly 128 characters if none is rejected, otherwise a later pool is used in part.
      if (byte >= kUnbiasedLimit || token.size() == kAuthTokenLength) continue;
      token.push_back(kTokenAlphabet[byte % kAlphabetSize]);
    }
  }
  OPENSSL_cleanse(pool, sizeof(pool));
  return token;
}

std::string authTokenKey(const std::string& uuid) { return kAuthTokenKeyPrefix + uuid; }

std::string makeTokenChallenge() {
  uint8_t bytes[kChallengeBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
  return Hex(bytes, sizeof(bytes));
}

std::string tokenProof(const std::string& token, const std::string& challenge, const std::string& host_uuid,
                       const std::string& client_uuid) {
  // Each part with its length in front, so no two different sets of parts
  // give the same input; the label keeps the proof from ever equalling some
  // other use of the token.
  std::string input = "kelvaron share host proof";
  // For example, "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
  for (const std::string* part : {&challenge, &host_uuid, &client_uuid}) {
    input += std::to_string(part->size());
    input += ':';
    input += *part;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const uint8_t*>(input.data()), input.size(), mac, &mac_size)) {
    return std::string();
  }
  // SHA-256 fills 32 bytes of the buffer, which gives 64 characters.
  return Hex(mac, mac_size);
}

bool tokenProofMatches(const std::string& token, const std::string& challenge, const std::string& host_uuid,
                       const std::string& client_uuid, const std::string& proof) {
  if (token.empty() || challenge.empty()) return false;
  const std::string expected = tokenProof(token, challenge, host_uuid, client_uuid);
  // The sizes must agree first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  if (expected.empty() || expected.size() != proof.size()) return false;
  return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

}  // namespace networksharing

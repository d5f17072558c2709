#ifndef NETWORKSHARING_SHARETOKEN_H_
#define NETWORKSHARING_SHARETOKEN_H_

#include <string>

// Pairing tokens and the proof a host gives that it holds one. Pure
// functions; any thread.
namespace networksharing {

constexpr size_t kAuthTokenLength = 128;
constexpr char kAuthTokenKeyPrefix[] = "netshare_authtoken_";

// 128 characters from A-Z, a-z, 0-9, drawn from the system's cryptographic
// generator without modulo bias; empty when the generator fails.
std::string generateAuthToken();
// The secure-storage key of the token shared with |uuid|.
std::string authTokenKey(const std::string& uuid);

// A client that holds a token for a host sends a fresh challenge with its
// user data and hands the token over only once the host answered with the
// proof over that challenge: a device that merely claims the host's uuid
// never learns the token. 64 hexadecimal characters.
std::string makeTokenChallenge();
// HMAC-SHA256 over the challenge and both uuids, keyed by the token, in
// hexadecimal.
std::string tokenProof(const std::string& token, const std::string& challenge, const std::string& host_uuid,
                       const std::string& client_uuid);
// Compares in constant time.
bool tokenProofMatches(const std::string& token, const std::string& challenge, const std::string& host_uuid,
                       const std::string& client_uuid, const std::string& proof);

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARETOKEN_H_

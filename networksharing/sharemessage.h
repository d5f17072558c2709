#ifndef NETWORKSHARING_SHAREMESSAGE_H_
#define NETWORKSHARING_SHAREMESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The messages of the share protocol: a five-byte head (a leading word 4,
// the total length, the type) and type-length-value attributes, all numbers
// big-endian. Builder and reader are plain values; any thread.
namespace networksharing {

enum ShareMessageType : uint8_t {
  USER_DATA = 0,
  SECRET_KEY = 1,
  AUTH_TOKEN = 2,
  REQUEST_AUTH = 3,
  SHARE_CONNECTION_ERROR = 16,
  ACCEPT = 17,
  HEARTBEAT = 18,
  CAPABILITIES = 19,
  REQUEST_TUNNEL = 32,
  CLOSE_TUNNEL = 33,
  TUNNEL_INFO = 34,
  TUNNEL_ERROR = 35,
  PAUSE_TUNNEL = 36,
  RESUME_TUNNEL = 37,
};

// Attribute keys.
enum ShareAttribute : uint8_t {
  kAttrUserData = 0,
  // This program's own additions, which older peers skip: the token
  // challenge a client sends with its user data and the host's answer to it
  // (see sharetokenproof.h).
  kAttrTokenChallenge = 1,
  kAttrTokenProof = 2,
  kAttrTunnelTarget = 16,
  kAttrEndpointPort = 32,
  kAttrTunnelId = 33,
  kAttrIsp = 34,
  kAttrRateValue = 35,
  kAttrNetworkName = 36,
  kAttrSsid = 38,
  kAttrPublicAddress = 39,
  kAttrCountry = 40,
  kAttrTunnelProxyAddress = 41,
  kAttrTunnelProxyCredential = 42,
  kAttrSecretKey = 48,
  kAttrAuthToken = 64,
  kAttrIsResponse = 80,
  kAttrSequence = 81,
  kAttrProxyAddress = 96,
  kAttrProxyCredential = 98,
  kAttrErrorKey = 144,
  kAttrErrorCode = 145,
  kAttrCloseAll = 146,
  kAttrForgetToken = 147,
  kAttrDropConnection = 148,
  kAttrPeerUnpaired = 149,
  kAttrTunnelStatus = 150,
  kAttrVersion = 255,
};

constexpr size_t kShareHeadSize = 5;
constexpr uint16_t kShareLeadingWord = 4;
// A peer newer than 14.2.0 takes every message type.
constexpr uint64_t kMinVersionForAllTypes = 0x0E01FF;

// The program version packed as (major << 16) | (minor << 8) | patch from a
// dotted text of three numbers; 0 when it does not read.
uint64_t packVersion(const std::string& dotted);
// This program's packed version.
uint64_t ownShareVersion();

const char* shareMessageTypeName(int type);

// Whether a message of |type| may go to a peer whose last message carried
// |peer_version|.
bool mayShareMessageGo(int type, uint64_t peer_version);

// A message under construction: the head, then the version attribute, then
// whatever is added.
class ShareMessage {
 public:
  explicit ShareMessage(uint8_t type);
  ShareMessage(uint8_t type, uint64_t version);

  // false (nothing added) when the message would pass 65535 bytes.
  bool AddU8(uint8_t key, uint8_t value);
  bool AddBool(uint8_t key, bool value) { return AddU8(key, value ? 1 : 0); }
  bool AddU16(uint8_t key, uint16_t value);
  bool AddU64(uint8_t key, uint64_t value);
  bool AddText(uint8_t key, const std::string& text);
  bool AddBytes(uint8_t key, const void* data, size_t size);

  uint16_t Length() const { return static_cast<uint16_t>(bytes_.size()); }
  uint8_t type() const { return bytes_[4]; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A read-only view of a received message; the bytes must outlive it.
class ShareMessageReader {
 public:
  ShareMessageReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  bool IsValid() const;
  // 255 for an invalid message.
  uint8_t Type() const;
  uint64_t PeerVersion() const;

  // The value of the first attribute with |key|.
  bool Find(uint8_t key, const uint8_t** value, size_t* length) const;
  bool GetU8(uint8_t key, uint8_t* out) const;
  bool GetBool(uint8_t key, bool* out) const;
  bool GetU16(uint8_t key, uint16_t* out) const;
  bool GetU64(uint8_t key, uint64_t* out) const;
  // Any length; one trailing NUL is dropped.
  bool GetText(uint8_t key, std::string* out) const;

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHAREMESSAGE_H_

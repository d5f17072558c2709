/*
 * Writes and reads the messages that sharing peers exchange: a head with a leading word, the total
 * size and a type byte, followed by attributes made of a length, a key and a value, with numbers
 * in big-endian order. ShareMessage grows one buffer and keeps the head's size current after each
 * attribute it adds. ShareMessageReader walks received bytes through Find, on which the typed
 * getters rest. A message carries its sender's version, and mayShareMessageGo decides by a peer's
 * version which types it may be sent.
 */
#include "networksharing/sharemessage.h"

#include <algorithm>
#include <cstdlib>

namespace networksharing {

#ifndef KELVARON_PRODUCT_VERSION
#define KELVARON_PRODUCT_VERSION "16.9.0"
#endif

namespace {

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void WriteU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

constexpr size_t kAttributeHeadSize = 3;
constexpr size_t kMaxMessageSize = 65535;

}  // namespace

// Packs three parts into one comparable number: "16.9.0" gives (16 << 16) | (9 << 8) | 0 =
// 1050880. "16.9" gives 0, as a dot must follow the second part. Parts are cut to 8 bits, so 256
// counts as 0, and text after the third number is ignored.
uint64_t packVersion(const std::string& dotted) {
  uint64_t parts[3] = {0, 0, 0};
  const char* p = dotted.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const unsigned long value = strtoul(p, &end, 10);
    if (end == p) return 0;
    parts[i] = value & 0xFF;
    if (i < 2) {
      if (*end != '.') return 0;
      p = end + 1;
    }
  }
  return (parts[0] << 16) | (parts[1] << 8) | parts[2];
}

uint64_t ownShareVersion() {
  static const uint64_t version = packVersion(KELVARON_PRODUCT_VERSION);
  return version;
}

const char* shareMessageTypeName(int type) {
  switch (type) {
    case USER_DATA: return "USER_DATA";
    case SECRET_KEY: return "SECRET_KEY";
    case AUTH_TOKEN: return "AUTH_TOKEN";
    case REQUEST_AUTH: return "REQUEST_AUTH";
    case SHARE_CONNECTION_ERROR: return "SHARE_CONNECTION_ERROR";
    case ACCEPT: return "ACCEPT";
    case HEARTBEAT: return "HEARTBEAT";
    case CAPABILITIES: return "CAPABILITIES";
    case REQUEST_TUNNEL: return "REQUEST_TUNNEL";
    case CLOSE_TUNNEL: return "CLOSE_TUNNEL";
    case TUNNEL_INFO: return "TUNNEL_INFO";
    case TUNNEL_ERROR: return "TUNNEL_ERROR";
    case PAUSE_TUNNEL: return "PAUSE_TUNNEL";
    case RESUME_TUNNEL: return "RESUME_TUNNEL";
    default: return "UNKNOWN";
  }
}

// The comparison is strict, so a peer at exactly the minimum still gets only the listed types. So
// does one with version 0, which PeerVersion returns when it can't read a version.
bool mayShareMessageGo(int type, uint64_t peer_version) {
  if (peer_version > kMinVersionForAllTypes) return true;
  return (type >= 0 && type <= 3) || type == 16 || type == 17 || type == 18 || (type >= 32 && type <= 37) ||
         type == 255;
}

ShareMessage::ShareMessage(uint8_t type) : ShareMessage(type, ownShareVersion()) {}

ShareMessage::ShareMessage(uint8_t type, uint64_t version) : bytes_(kShareHeadSize) {
  WriteU16(&bytes_[0], kShareLeadingWord);
  WriteU16(&bytes_[2], kShareHeadSize);
  bytes_[4] = type;
  AddU64(kAttrVersion, version);
}

// The stored length includes the three bytes for itself and the key, so a one-byte value gives
// length 4. A refusal leaves the message unchanged.
bool ShareMessage::AddBytes(uint8_t key, const void* data, size_t size) {
  // The length fields are 16 bits: a message that would not fit is refused
  // rather than sent with a wrapped length.
  if (bytes_.size() + kAttributeHeadSize + size > kMaxMessageSize) return false;
  const size_t at = bytes_.size();
  bytes_.resize(at + kAttributeHeadSize + size);
  WriteU16(&bytes_[at], static_cast<uint16_t>(size + kAttributeHeadSize));
  bytes_[at + 2] = key;
  // With size 0 there is no element after the key whose address could be taken.
  if (size) std::copy_n(static_cast<const uint8_t*>(data), size, &bytes_[at + kAttributeHeadSize]);
  WriteU16(&bytes_[2], static_cast<uint16_t>(bytes_.size()));
  return true;
}

bool ShareMessage::AddU8(uint8_t key, uint8_t value) { return AddBytes(key, &value, 1); }

bool ShareMessage::AddU16(uint8_t key, uint16_t value) {
  uint8_t raw[2];
  WriteU16(raw, value);
  return AddBytes(key, raw, 2);
}

bool ShareMessage::AddU64(uint8_t key, uint64_t value) {
  uint8_t raw[8];
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return AddBytes(key, raw, 8);
}

// The terminating NUL is sent too, so "abc" takes 4 value bytes; GetText removes one such NUL.
bool ShareMessage::AddText(uint8_t key, const std::string& text) {
  return AddBytes(key, text.c_str(), text.size() + 1);
}

// The size in the head must equal the bytes at hand, so both cut-off and overlong messages are
// refused.
bool ShareMessageReader::IsValid() const { return size_ > 4 && ReadU16(data_ + 2) == size_; }

uint8_t ShareMessageReader::Type() const { return IsValid() ? data_[4] : 255; }

uint64_t ShareMessageReader::PeerVersion() const {
  uint64_t version = 0;
  if (!IsValid() || !GetU64(kAttrVersion, &version)) return 0;
  return version;
}

// The first attribute with the key wins, and |*value| points into the reader's data, not to a
// copy.
bool ShareMessageReader::Find(uint8_t key, const uint8_t** value, size_t* length) const {
  if (!IsValid()) return false;
  size_t at = kShareHeadSize;
  while (at + kAttributeHeadSize <= size_) {
    const size_t attribute_length = ReadU16(data_ + at);
    // A length of 0 would keep the walk on the same spot forever, and one past the end would lead
    // outside the message; either ends the search.
    if (attribute_length < kAttributeHeadSize || at + attribute_length > size_) return false;
    if (data_[at + 2] == key) {
      *value = data_ + at + kAttributeHeadSize;
      *length = attribute_length - kAttributeHeadSize;
      return true;
    }
    at += attribute_length;
  }
  return false;
}

bool ShareMessageReader::GetU8(uint8_t key, uint8_t* out) const {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (!Find(key, &value, &length) || length != 1) return false;
  *out = value[0];
  return true;
}

bool ShareMessageReader::GetBool(uint8_t key, bool* out) const {
  uint8_t raw = 0;
  if (!GetU8(key, &raw)) return false;
  *out = raw != 0;
  return true;
}

bool ShareMessageReader::GetU16(uint8_t key, uint16_t* out) const {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (!Find(key, &value, &length) || length != 2) return false;
  *out = ReadU16(value);
  return true;
}

bool ShareMessageReader::GetU64(uint8_t key, uint64_t* out) const {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (!Find(key, &value, &length) || length != 8) return false;
  uint64_t result = 0;
  for (int i = 0; i < 8; ++i) result = (result << 8) | value[i];
  *out = result;
  return true;
}

bool ShareMessageReader::GetText(uint8_t key, std::string* out) const {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (!Find(key, &value, &length)) return false;
  if (length > 0 && value[length - 1] == 0) --length;
  out->assign(reinterpret_cast<const char*>(value), length);
  return true;
}

}  // namespace networksharing

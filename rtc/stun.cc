/*
 * Encodes and parses STUN messages and builds the ICE checks and their answers on top. When
 * sending, attributes collect in a StunMessage and Write lays them out, patching the header length
 * before it computes each trailer, because both trailers cover that field. When receiving, Read
 * checks only the layout and the Validate functions go back to the raw bytes, so callers must keep
 * the received buffer next to the parsed message. AnswerBindingRequest runs the whole receiving
 * path: fingerprint, parse, credentials, reply.
 */
#include "rtc/stun.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "rtc/byte_order.h"
#include "rtc/ip_address.h"

namespace cricket {

namespace {

// Both sizes include the attribute header: 4 + 4 = 8 bytes here and 4 + 20 = 24 below. Write adds
// them to the length before the attribute exists, and the validators use them to find or rebuild
// the same state.
constexpr size_t kFingerprintAttributeSize = kStunAttributeHeaderSize + 4;
constexpr size_t kIntegrityAttributeSize = kStunAttributeHeaderSize + kStunMessageIntegritySize;
constexpr uint8_t kStunFamilyIPv4 = 0x01;
constexpr uint8_t kStunFamilyIPv6 = 0x02;

// Entry i is the byte i after eight shift steps, low bit first, so that Crc32 needs one lookup per
// byte. For i = 128 seven shifts leave 1, and the eighth yields 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

// CRC-32 of ISO 3309 / ITU-T V.42, the one FINGERPRINT uses.
uint32_t Crc32(const uint8_t* data, size_t size) {
  // Starting from all ones lets leading zero bytes change the result; from 0 they would keep
  // hitting table entry 0 and leave no trace.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = kCrc32Table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

const uint8_t* Bytes(const char* data) { return reinterpret_cast<const uint8_t*>(data); }

// Rounds up to a whole 32-bit word: 5 becomes 8, while 0 and 8 stay as they are.
size_t Padded(size_t length) { return (length + 3) & ~size_t{3}; }

// The fixed header of a STUN message: zero top bits, the magic cookie and a
// length that covers exactly the rest of |size| in whole words.
bool HasStunHeader(const char* data, size_t size) {
  // The size test comes first because the reads below reach up to byte 7.
  if (size < kStunHeaderSize || (size & 3) != 0) return false;
  if ((Bytes(data)[0] & 0xC0) != 0) return false;
  if (rtc::GetBE32(data + 4) != kStunMagicCookie) return false;
  // The field has 16 bits, so a buffer with more than 65535 bytes after the header cannot match.
  return rtc::GetBE16(data + 2) == size - kStunHeaderSize;
}

// Offset of the first attribute of |type| in a message whose header was
// checked, or 0 when there is none or the attribute layout is broken.
size_t FindAttribute(const char* data, size_t size, uint16_t type) {
  // Attributes start at offset 20 at the earliest, which leaves 0 free to mean "not found".
  size_t offset = kStunHeaderSize;
  while (offset + kStunAttributeHeaderSize <= size) {
    const uint16_t attr_type = rtc::GetBE16(data + offset);
    const size_t attr_length = rtc::GetBE16(data + offset + 2);
    // Tested before the type is compared, so a returned offset has its whole value inside the
    // buffer and callers may read it without another bounds check.
    if (offset + kStunAttributeHeaderSize + attr_length > size) return 0;
    if (attr_type == type) return offset;
    offset += kStunAttributeHeaderSize + Padded(attr_length);
  }
  return 0;
}

std::array<uint8_t, kStunMessageIntegritySize> Hmac(const std::string& key, const uint8_t* data, size_t size) {
  std::array<uint8_t, kStunMessageIntegritySize> out{};
  unsigned int out_length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &out_length);
  return out;
}

void AppendBE16(std::string* out, uint16_t value) {
  char bytes[2];
  rtc::SetBE16(bytes, value);
  out->append(bytes, 2);
}

void AppendBE32(std::string* out, uint32_t value) {
  char bytes[4];
  rtc::SetBE32(bytes, value);
  out->append(bytes, 4);
}

// The length field holds the unpadded length, while zero bytes fill the value to a word: a 5-byte
// value is written with length 5 and takes 4 + 5 + 3 = 12 bytes.
void AppendAttribute(std::string* out, uint16_t type, const char* value, size_t length) {
  AppendBE16(out, type);
  AppendBE16(out, static_cast<uint16_t>(length));
  out->append(value, length);
  out->append(Padded(length) - length, '\0');
}

// Rewrites the header's length field to cover the message up to |end|.
void SetLength(std::string* message, size_t end) {
  rtc::SetBE16(message->data() + 2, static_cast<uint16_t>(end - kStunHeaderSize));
}

}  // namespace

std::string CreateStunTransactionId() {
  std::string id(kStunTransactionIdLength, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
  return id;
}

uint64_t CreateIceTiebreaker() {
  uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value));
  return value;
}

StunMessage::StunMessage(uint16_t type) : type_(type), transaction_id_(CreateStunTransactionId()) {}

StunMessage::StunMessage(uint16_t type, std::string transaction_id)
    : type_(type), transaction_id_(std::move(transaction_id)) {
  // Another length is cut or zero-filled to 12, because the header layout and the copies into the
  // IPv6 mask rely on exactly that many bytes.
  transaction_id_.resize(kStunTransactionIdLength, '\0');
}

// Order is kept and a repeated type is not replaced: Write emits both, but the getters see the
// first. The value is passed without padding.
void StunMessage::AddAttribute(uint16_t type, std::string value) {
  attributes_.push_back({type, std::move(value)});
}

void StunMessage::AddUInt32(uint16_t type, uint32_t value) {
  std::string bytes(4, '\0');
  rtc::SetBE32(bytes.data(), value);
  AddAttribute(type, std::move(bytes));
}

void StunMessage::AddUInt64(uint16_t type, uint64_t value) {
  std::string bytes(8, '\0');
  rtc::SetBE64(bytes.data(), value);
  AddAttribute(type, std::move(bytes));
}

bool StunMessage::AddXorAddress(uint16_t type, const rtc::SocketAddress& address) {
  const rtc::IPAddress& ip = address.ipaddr();
  std::string value;
  value.push_back('\0');
  // The port is xor'ed with the upper half of the cookie, 0x2112: port 3478 (0x0D96) goes out as
  // 0x2C84.
  const uint16_t xport = static_cast<uint16_t>(address.port()) ^ static_cast<uint16_t>(kStunMagicCookie >> 16);
  if (ip.family() == AF_INET) {
    value.push_back(static_cast<char>(kStunFamilyIPv4));
    AppendBE16(&value, xport);
    const in_addr v4 = ip.ipv4_address();
    AppendBE32(&value, ntohl(v4.s_addr) ^ kStunMagicCookie);
  } else if (ip.family() == AF_INET6) {
    value.push_back(static_cast<char>(kStunFamilyIPv6));
    AppendBE16(&value, xport);
    const in6_addr v6 = ip.ipv6_address();
    // The IPv6 address is xor'ed with the cookie followed by the
    // transaction id.
    uint8_t mask[16];
    rtc::SetBE32(mask, kStunMagicCookie);
    std::memcpy(mask + 4, transaction_id_.data(), kStunTransactionIdLength);
    // The result depends on the transaction id, so the receiver can only undo it with the id this
    // message carries.
    for (int i = 0; i < 16; ++i) value.push_back(static_cast<char>(v6.s6_addr[i] ^ mask[i]));
  } else {
    return false;
  }
  AddAttribute(type, std::move(value));
  return true;
}

// Splits the code into hundreds and remainder after two zero bytes: 487 is stored as 4 and 87,
// followed by the reason text without a terminator.
void StunMessage::AddErrorCode(int code, const std::string& reason) {
  std::string value(2, '\0');
  value.push_back(static_cast<char>((code / 100) & 0x07));
  value.push_back(static_cast<char>(code % 100));
  value += reason;
  AddAttribute(STUN_ATTR_ERROR_CODE, std::move(value));
}

// The pointer refers into attributes_, so adding an attribute or a successful Read on this message
// may leave it dangling.
const std::string* StunMessage::GetAttribute(uint16_t type) const {
  for (const Attribute& attribute : attributes_) {
    if (attribute.type == type) return &attribute.value;
  }
  return nullptr;
}

// A value of the wrong size is treated like a missing attribute, so callers need only one test.
std::optional<uint32_t> StunMessage::GetUInt32(uint16_t type) const {
  const std::string* value = GetAttribute(type);
  if (!value || value->size() != 4) return std::nullopt;
  return rtc::GetBE32(value->data());
}

std::optional<uint64_t> StunMessage::GetUInt64(uint16_t type) const {
  const std::string* value = GetAttribute(type);
  if (!value || value->size() != 8) return std::nullopt;
  return rtc::GetBE64(value->data());
}

// Reverses AddXorAddress. The value must be exactly 8 bytes for IPv4 or 20 for IPv6; on false
// |address| is left untouched.
bool StunMessage::GetXorAddress(uint16_t type, rtc::SocketAddress* address) const {
  const std::string* value = GetAttribute(type);
  if (!value || value->size() < 4) return false;
  const uint8_t family = static_cast<uint8_t>((*value)[1]);
  const uint16_t port = rtc::GetBE16(value->data() + 2) ^ static_cast<uint16_t>(kStunMagicCookie >> 16);
  if (family == kStunFamilyIPv4 && value->size() == 8) {
    in_addr v4;
    v4.s_addr = htonl(rtc::GetBE32(value->data() + 4) ^ kStunMagicCookie);
    *address = rtc::SocketAddress(rtc::IPAddress(v4), port);
    return true;
  }
  if (family == kStunFamilyIPv6 && value->size() == 20) {
    uint8_t mask[16];
    rtc::SetBE32(mask, kStunMagicCookie);
    // Uses this message's own id, which Read has taken from the wire, so the mask equals the
    // sender's.
    std::memcpy(mask + 4, transaction_id_.data(), kStunTransactionIdLength);
    in6_addr v6;
    for (int i = 0; i < 16; ++i) v6.s6_addr[i] = static_cast<uint8_t>((*value)[4 + i]) ^ mask[i];
    *address = rtc::SocketAddress(rtc::IPAddress(v6), port);
    return true;
  }
  return false;
}

bool StunMessage::GetErrorCode(int* code, std::string* reason) const {
  const std::string* value = GetAttribute(STUN_ATTR_ERROR_CODE);
  if (!value || value->size() < 4) return false;
  const int error_class = static_cast<uint8_t>((*value)[2]) & 0x07;
  const int number = static_cast<uint8_t>((*value)[3]);
  // With the class masked to three bits, this accepts codes whose class is 3 to 7 and whose number
  // is 0 to 99. Neither output has been written yet when it fails.
  if (error_class < 3 || number > 99) return false;
  *code = error_class * 100 + number;
  if (reason) reason->assign(value->data() + 4, value->size() - 4);
  return true;
}

// The length field is set once per trailer. With no attributes and a key, it is 24 while the HMAC
// is computed and 32 for the CRC, and the result has 52 bytes; without a key it is 8 and the
// result has 28.
std::string StunMessage::Write(const std::string& integrity_key) const {
  std::string out;
  AppendBE16(&out, type_);
  AppendBE16(&out, 0);  // length, set below
  AppendBE32(&out, kStunMagicCookie);
  out.append(transaction_id_);
  for (const Attribute& attribute : attributes_) {
    AppendAttribute(&out, attribute.type, attribute.value.data(), attribute.value.size());
  }
  if (!integrity_key.empty()) {
    // The HMAC covers the message with a length that already counts the
    // integrity attribute (RFC 5389 15.4).
    SetLength(&out, out.size() + kIntegrityAttributeSize);
    const auto mac = Hmac(integrity_key, Bytes(out.data()), out.size());
    AppendAttribute(&out, STUN_ATTR_MESSAGE_INTEGRITY, reinterpret_cast<const char*>(mac.data()), mac.size());
  }
  // Must follow the integrity attribute: the CRC covers the MAC too, and the length it sees is the
  // final one.
  SetLength(&out, out.size() + kFingerprintAttributeSize);
  const uint32_t crc = Crc32(Bytes(out.data()), out.size()) ^ kStunFingerprintXorValue;
  AppendBE16(&out, STUN_ATTR_FINGERPRINT);
  AppendBE16(&out, 4);
  AppendBE32(&out, crc);
  return out;
}

// Parses into locals and assigns the members only at the end, so a rejected message leaves the
// object as it was.
bool StunMessage::Read(const char* data, size_t size) {
  if (!HasStunHeader(data, size)) return false;
  std::vector<Attribute> attributes;
  bool integrity = false;
  bool fingerprint = false;
  size_t offset = kStunHeaderSize;
  while (offset < size) {
    // Reaching another attribute after a fingerprint means it was not the last one. The second
    // test keeps the 4-byte attribute header inside the buffer.
    if (fingerprint || offset + kStunAttributeHeaderSize > size) return false;
    const uint16_t type = rtc::GetBE16(data + offset);
    const size_t length = rtc::GetBE16(data + offset + 2);
    const size_t value_offset = offset + kStunAttributeHeaderSize;
    // Counts the padding as well, so offset never passes |size| and the loop ends exactly on it.
    if (value_offset + Padded(length) > size) return false;
    if (type == STUN_ATTR_FINGERPRINT) {
      if (length != 4) return false;
      fingerprint = true;
    } else if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
      if (integrity || length != kStunMessageIntegritySize) return false;
      integrity = true;
    } else {
      // Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else would
      // be outside what the integrity protects.
      if (integrity) return false;
      attributes.push_back({type, std::string(data + value_offset, length)});
    }
    offset = value_offset + Padded(length);
  }
  type_ = rtc::GetBE16(data);
  transaction_id_.assign(data + 8, kStunTransactionIdLength);
  attributes_ = std::move(attributes);
  has_message_integrity_ = integrity;
  has_fingerprint_ = fingerprint;
  return true;
}

bool StunMessage::IsStunMessage(const char* data, size_t size) {
  // The header test turns most foreign packets away before a CRC over the whole packet is needed.
  return HasStunHeader(data, size) && ValidateFingerprint(data, size);
}

bool StunMessage::ValidateFingerprint(const char* data, size_t size) {
  if (!HasStunHeader(data, size) || size < kStunHeaderSize + kFingerprintAttributeSize) return false;
  // Looks at the last 8 bytes by position without walking the attributes; the size test above
  // guarantees that they lie behind the header.
  const char* attr = data + size - kFingerprintAttributeSize;
  if (rtc::GetBE16(attr) != STUN_ATTR_FINGERPRINT || rtc::GetBE16(attr + 2) != 4) return false;
  // Hashes the length field as received, since Write had already counted the fingerprint in it.
  const uint32_t expected = Crc32(Bytes(data), size - kFingerprintAttributeSize) ^ kStunFingerprintXorValue;
  return rtc::GetBE32(attr + 4) == expected;
}

// An empty key fails at once, so a missing password cannot authenticate a message.
bool StunMessage::ValidateMessageIntegrity(const char* data, size_t size, const std::string& key) {
  if (key.empty() || !HasStunHeader(data, size)) return false;
  const size_t offset = FindAttribute(data, size, STUN_ATTR_MESSAGE_INTEGRITY);
  if (offset == 0 || rtc::GetBE16(data + offset + 2) != kStunMessageIntegritySize) return false;
  // Hash the message as it was when the integrity was computed: cut after
  // the integrity attribute (a FINGERPRINT may follow it).
  std::string signed_part(data, offset);
  // In a 52-byte message whose integrity attribute starts at offset 20, the received length 32
  // becomes 24 again, the value Write had hashed. Without this, a message with a fingerprint would
  // not verify.
  SetLength(&signed_part, offset + kIntegrityAttributeSize);
  const auto mac = Hmac(key, Bytes(signed_part.data()), signed_part.size());
  return CRYPTO_memcmp(mac.data(), data + offset + kStunAttributeHeaderSize, mac.size()) == 0;
}

// Only builds the message; the remote password comes in when the caller passes it to Write.
// Exactly one of the two role attributes is added, and it carries the tie-breaker.
StunMessage MakeBindingRequest(const IceCredentials& credentials, const IceCheckOptions& options) {
  StunMessage request(STUN_BINDING_REQUEST);
  request.AddAttribute(STUN_ATTR_USERNAME, credentials.remote_ufrag + ":" + credentials.local_ufrag);
  request.AddUInt32(STUN_ATTR_PRIORITY, options.priority);
  request.AddUInt64(options.controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED, options.tiebreaker);
  // A flag whose presence is the whole message, hence the empty value. The option is ignored for
  // the controlled side.
  if (options.controlling && options.use_candidate) request.AddAttribute(STUN_ATTR_USE_CANDIDATE, {});
  return request;
}

// |request| must have been parsed from these same bytes: presence is judged from the parsed form,
// the HMAC from |data|. Missing attributes are reported first, and the HMAC is computed last,
// after the string comparisons have passed.
int ValidateBindingRequest(const StunMessage& request, const char* data, size_t size, const std::string& local_ufrag,
                           const std::string& local_password, const std::string& expected_remote_ufrag) {
  const std::string* username = request.GetAttribute(STUN_ATTR_USERNAME);
  if (!username || !request.has_message_integrity()) return STUN_ERROR_BAD_REQUEST;
  // USERNAME is "receiver:sender" from the sender's point of view.
  const size_t colon = username->find(':');
  // Compares everything before the first colon, so a fragment that is merely a prefix does not
  // match: "ab:cd" fails for a local fragment "a".
  if (colon == std::string::npos || username->compare(0, colon, local_ufrag) != 0) {
    return STUN_ERROR_UNAUTHORIZED;
  }
  if (!expected_remote_ufrag.empty() && username->compare(colon + 1, std::string::npos, expected_remote_ufrag) != 0) {
    return STUN_ERROR_UNAUTHORIZED;
  }
  if (!StunMessage::ValidateMessageIntegrity(data, size, local_password)) return STUN_ERROR_UNAUTHORIZED;
  return 0;
}

std::string BuildBindingResponse(const StunMessage& request, const rtc::SocketAddress& mapped_address,
                                 const std::string& local_password) {
  // Reuses the request's id, which ties the answer to its check and forms part of the mask for an
  // IPv6 address.
  StunMessage response(STUN_BINDING_RESPONSE, request.transaction_id());
  response.AddXorAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, mapped_address);
  return response.Write(local_password);
}

std::string BuildBindingErrorResponse(const StunMessage& request, int code, const std::string& local_password) {
  StunMessage response(STUN_BINDING_ERROR_RESPONSE, request.transaction_id());
  // An empty key makes Write leave out MESSAGE-INTEGRITY. A code such as 487 is answered with the
  // key but with an empty reason text.
  const bool authenticated = code != STUN_ERROR_BAD_REQUEST && code != STUN_ERROR_UNAUTHORIZED;
  response.AddErrorCode(code, code == STUN_ERROR_BAD_REQUEST    ? STUN_ERROR_REASON_BAD_REQUEST
                              : code == STUN_ERROR_UNAUTHORIZED ? STUN_ERROR_REASON_UNAUTHORIZED
                                                                : "");
  return response.Write(authenticated ? local_password : std::string());
}

bool AnswerBindingRequest(const char* data, size_t size, const rtc::SocketAddress& source,
                          const std::string& local_ufrag, const std::string& local_password, std::string* response,
                          bool* accepted) {
  // Type and id are placeholders that Read overwrites; passing an id avoids drawing random bytes
  // for nothing.
  StunMessage request(0, std::string());
  // The fingerprint is mandatory here: a request without one gets no answer, although Read alone
  // would accept it. On this exit neither |response| nor |accepted| is written.
  if (!StunMessage::IsStunMessage(data, size) || !request.Read(data, size) ||
      request.type() != STUN_BINDING_REQUEST) {
    return false;
  }
  // No remote fragment is passed, so a sender with any fragment is accepted if it names ours and
  // proves the password.
  const int error = ValidateBindingRequest(request, data, size, local_ufrag, local_password);
  if (accepted) *accepted = error == 0;
  *response = error == 0 ? BuildBindingResponse(request, source, local_password)
                         : BuildBindingErrorResponse(request, error, local_password);
  return true;
}

}  // namespace cricket

#ifndef RTC_STUN_H_
#define RTC_STUN_H_

// The STUN messages of ICE connectivity checks (RFC 5389, RFC 8445): Binding
// requests, success and error responses with the attributes a check carries.
// Both ends of a transport connection use this codec; the test servers answer
// checks with AnswerBindingRequest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/socket_address.h"

namespace cricket {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kStunTransactionIdLength = 12;
inline constexpr size_t kStunAttributeHeaderSize = 4;
inline constexpr size_t kStunMessageIntegritySize = 20;  // HMAC-SHA1
// FINGERPRINT is the CRC-32 of the message xor'ed with this ("STUN").
inline constexpr uint32_t kStunFingerprintXorValue = 0x5354554E;

enum StunMessageType : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_INDICATION = 0x0011,
  STUN_BINDING_RESPONSE = 0x0101,
  STUN_BINDING_ERROR_RESPONSE = 0x0111,
};

enum StunAttributeType : uint16_t {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_SOFTWARE = 0x8022,
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

enum StunErrorCode {
  STUN_ERROR_BAD_REQUEST = 400,
  STUN_ERROR_UNAUTHORIZED = 401,
  STUN_ERROR_ROLE_CONFLICT = 487,
};

inline constexpr char STUN_ERROR_REASON_BAD_REQUEST[] = "Bad Request";
inline constexpr char STUN_ERROR_REASON_UNAUTHORIZED[] = "Unauthorized";

// One STUN message: type, transaction id and the attributes in wire order.
// MESSAGE-INTEGRITY and FINGERPRINT are not kept as attributes: Write adds
// them and Read only notes whether they were there (the Validate* functions
// check them on the received bytes).
//
// A plain value type with no thread affinity.
class StunMessage {
 public:
  struct Attribute {
    uint16_t type;
    std::string value;
  };

  // A message of |type| with a fresh random transaction id.
  explicit StunMessage(uint16_t type = STUN_BINDING_REQUEST);
  StunMessage(uint16_t type, std::string transaction_id);

  uint16_t type() const { return type_; }
  void set_type(uint16_t type) { type_ = type; }
  const std::string& transaction_id() const { return transaction_id_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  bool has_message_integrity() const { return has_message_integrity_; }
  bool has_fingerprint() const { return has_fingerprint_; }

  void AddAttribute(uint16_t type, std::string value);
  void AddUInt32(uint16_t type, uint32_t value);
  void AddUInt64(uint16_t type, uint64_t value);
  // XOR-MAPPED-ADDRESS: false (nothing added) for an address without an IP.
  bool AddXorAddress(uint16_t type, const rtc::SocketAddress& address);
  void AddErrorCode(int code, const std::string& reason);

  // The first attribute of |type|, or nullptr.
  const std::string* GetAttribute(uint16_t type) const;
  std::optional<uint32_t> GetUInt32(uint16_t type) const;
  std::optional<uint64_t> GetUInt64(uint16_t type) const;
  bool GetXorAddress(uint16_t type, rtc::SocketAddress* address) const;
  // The error class and number as one code (e.g. 401); false without one.
  bool GetErrorCode(int* code, std::string* reason = nullptr) const;

  // The wire form. With a non-empty |integrity_key|, MESSAGE-INTEGRITY keyed
  // with it follows the attributes; FINGERPRINT always ends the message.
  std::string Write(const std::string& integrity_key) const;

  // Parses a whole message. False for anything that is not a well-formed STUN
  // message (header, length, attribute layout, anything after FINGERPRINT
  // other than nothing, anything after MESSAGE-INTEGRITY other than
  // FINGERPRINT). Integrity and fingerprint values are not checked here.
  bool Read(const char* data, size_t size);

  // Cheap test for the demultiplexer of a transport connection: the header
  // is STUN's and the message ends in a FINGERPRINT that matches. Tunnel
  // packets and DTLS records never pass it.
  static bool IsStunMessage(const char* data, size_t size);
  // The FINGERPRINT at the end of |data| matches its bytes.
  static bool ValidateFingerprint(const char* data, size_t size);
  // |data| holds a MESSAGE-INTEGRITY that is the HMAC-SHA1 of the message
  // under |key|. Compared in constant time.
  static bool ValidateMessageIntegrity(const char* data, size_t size, const std::string& key);

 private:
  uint16_t type_;
  std::string transaction_id_;
  std::vector<Attribute> attributes_;
  bool has_message_integrity_ = false;
  bool has_fingerprint_ = false;
};

// Random bytes for transaction ids and ICE tie-breakers.
std::string CreateStunTransactionId();
uint64_t CreateIceTiebreaker();

// ---- ICE connectivity checks ----------------------------------------------

// The credentials of one side of a check: its own user fragment and password
// and those of the other side. A check is sent with USERNAME
// "remote_ufrag:local_ufrag" and keyed with the remote password; it is
// answered keyed with the answerer's own password.
struct IceCredentials {
  std::string local_ufrag;
  std::string local_password;
  std::string remote_ufrag;
  std::string remote_password;
};

// What a check carries besides the credentials.
struct IceCheckOptions {
  uint32_t priority = 0;
  bool controlling = false;  // ICE-CONTROLLING, else ICE-CONTROLLED
  uint64_t tiebreaker = 0;
  bool use_candidate = false;  // only meaningful when controlling
};

// A Binding request for a connectivity check with a fresh transaction id;
// send Write(credentials.remote_password).
StunMessage MakeBindingRequest(const IceCredentials& credentials, const IceCheckOptions& options);

// Checks a received Binding request (its parsed form and its bytes) against
// the receiver's credentials. Returns 0 when it may be answered with
// success, else the STUN error code to answer with: 400 when USERNAME or
// MESSAGE-INTEGRITY is missing, 401 when the user fragment is not ours (or,
// with a non-empty |expected_remote_ufrag|, not the peer's) or the integrity
// does not verify with |local_password|.
int ValidateBindingRequest(const StunMessage& request, const char* data, size_t size, const std::string& local_ufrag,
                           const std::string& local_password, const std::string& expected_remote_ufrag = {});

// A success response to |request| reporting |mapped_address| (where the
// request came from), keyed with |local_password|.
std::string BuildBindingResponse(const StunMessage& request, const rtc::SocketAddress& mapped_address,
                                 const std::string& local_password);

// An error response to |request|. Keyed with |local_password| only when the
// request proved it knows it (never for 400 and 401).
std::string BuildBindingErrorResponse(const StunMessage& request, int code, const std::string& local_password);

// The server side of a check in one call: when |data| is a Binding request,
// puts the answer (success, or the error of ValidateBindingRequest) into
// |response| and returns true; returns false, with nothing to send, for
// anything else. |accepted| (may be null): the answer is a success.
bool AnswerBindingRequest(const char* data, size_t size, const rtc::SocketAddress& source,
                          const std::string& local_ufrag, const std::string& local_password, std::string* response,
                          bool* accepted = nullptr);

}  // namespace cricket

#endif  // RTC_STUN_H_

#ifndef RTC_P2P_CONSTANTS_H_
#define RTC_P2P_CONSTANTS_H_

#include <cstdint>
#include <string>

namespace cricket {

// Transport protocols of candidates, by their numbers on the wire of the
// service's reports. "https" (websocket transport) is this system's own.
enum ProtocolType {
  PROTO_UDP = 0,
  PROTO_TCP = 1,
  PROTO_SSLTCP = 2,
  PROTO_TLS = 3,
  PROTO_HTTPS = 4,
  PROTO_LAST = PROTO_HTTPS,
};

inline constexpr char UDP_PROTOCOL_NAME[] = "udp";
inline constexpr char TCP_PROTOCOL_NAME[] = "tcp";
inline constexpr char SSLTCP_PROTOCOL_NAME[] = "ssltcp";
inline constexpr char TLS_PROTOCOL_NAME[] = "tls";
inline constexpr char HTTPS_PROTOCOL_NAME[] = "https";

// The protocol's name, or nullptr for a value outside the table.
const char* ProtoToString(ProtocolType proto);
// Looks |name| up (exact, lower case); false when it is not in the table.
bool StringToProto(const std::string& name, ProtocolType* proto);

// The one candidate type ports of this system produce: an address of the
// computer itself.
inline constexpr char LOCAL_PORT_TYPE[] = "local";

// TCP candidate types (RFC 6544): this system only connects out ("active").
inline constexpr char TCPTYPE_ACTIVE_STR[] = "active";
inline constexpr char TCPTYPE_PASSIVE_STR[] = "passive";
inline constexpr char TCPTYPE_SIMOPEN_STR[] = "so";

// RFC 6544 asks active TCP candidates to carry the discard port, since they
// are never connected to.
inline constexpr int kActiveTcpCandidatePort = 9;

// Type preferences of the candidate priority formula (RFC 8445 5.1.2.1).
inline constexpr uint32_t ICE_TYPE_PREFERENCE_HOST = 126;
inline constexpr uint32_t ICE_TYPE_PREFERENCE_PRFLX = 110;
inline constexpr uint32_t ICE_TYPE_PREFERENCE_HOST_TCP = 90;

// ICE roles by their numbers in the service: 0 controlling, 1 controlled,
// 2 undecided.
enum IceRole { ICEROLE_CONTROLLING = 0, ICEROLE_CONTROLLED = 1, ICEROLE_UNKNOWN = 2 };

// Where a remote candidate handed to CreateConnection came from.
enum CandidateOrigin { ORIGIN_THIS_PORT = 0, ORIGIN_OTHER_PORT = 1, ORIGIN_MESSAGE = 2 };

}  // namespace cricket

#endif  // RTC_P2P_CONSTANTS_H_

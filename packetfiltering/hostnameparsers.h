#ifndef PACKETFILTERING_HOSTNAMEPARSERS_H_
#define PACKETFILTERING_HOSTNAMEPARSERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaron::packetfiltering {

// Readers of the host name a client names in the first bytes of a flow: a
// QUIC client hello's SNI tag, a TLS ClientHello's server_name extension and
// an HTTP request's "Host: " line. Every byte comes from outside: each read
// is checked against |available|, the bytes from |payload| to the end of the
// IP packet, before it is made.
//
// Names are cut at the first zero byte and at kMaxHostNameLength bytes.

constexpr size_t kMaxHostNameLength = 254;

enum class HostParse {
  kNotRecognised,  // not this kind of message (or cut short before the test)
  kNoName,         // this kind of message, without a usable name
  kName,           // *name holds the name (which may be empty after cutting)
};

// |payload|: the UDP payload of an outgoing packet to port 443.
HostParse ReadQuicClientHelloSni(const uint8_t* payload, size_t available, std::string* name);
// |payload|: the TCP payload of an outgoing packet to port 443.
HostParse ReadTlsClientHelloSni(const uint8_t* payload, size_t available, std::string* name);
// |payload|: the TCP payload of an outgoing packet to port 80 or 8080.
// kNotRecognised unless it begins with a request line; kNoName for a request
// without a "Host: " line.
HostParse ReadHttpRequestHost(const uint8_t* payload, size_t available, std::string* name);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_HOSTNAMEPARSERS_H_

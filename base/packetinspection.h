#ifndef BASE_PACKETINSPECTION_H_
#define BASE_PACKETINSPECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/ip_address.h"

// Readers of raw inner IP packets (IPv4 or IPv6 bytes with their length).
// Every one of them stays inside the given length, whatever the headers claim.
namespace kelvaron {

constexpr uint8_t kIpProtocolIcmp = 1;
constexpr uint8_t kIpProtocolTcp = 6;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr uint8_t kIpProtocolIcmpv6 = 58;

constexpr size_t kIPv4HeaderLength = 20;
constexpr size_t kIPv6HeaderLength = 40;
constexpr size_t kTcpHeaderLength = 20;
constexpr size_t kUdpHeaderLength = 8;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

// Where the transport header of a packet lies: its protocol and its offset
// from the start of the IP header (offset 0 when there is none).
struct TransportHeader {
  uint8_t protocol = 0;
  size_t offset = 0;
  explicit operator bool() const { return offset != 0; }
};

// IPv6: the fixed header's next header, or the extension-header walk.
TransportHeader FindIPv6TransportHeader(const uint8_t* data, size_t length);
// Walks extension headers starting with a header of type |type| at |offset|.
TransportHeader SkipIPv6ExtensionHeaders(const uint8_t* data, size_t length, uint8_t type, size_t offset);
uint8_t GetIPv6TransportProtocol(const uint8_t* data, size_t length);
const uint8_t* GetIPv6TransportHeader(const uint8_t* data, size_t length);
size_t GetIPv6ExtensionHeadersLength(const uint8_t* data, size_t length);

// IPv4: the header's protocol and the bytes after IHL x 4. A non-first
// fragment carries no transport header, and a header length under 20 bytes
// or beyond the packet is no header at all.
TransportHeader FindIPv4TransportHeader(const uint8_t* data, size_t length);
// Either version, by the first byte.
TransportHeader FindTransportHeader(const uint8_t* data, size_t length);

// Version checks; a matching version in too few bytes is logged.
bool IsIPv6Header(const uint8_t* data, size_t length);
bool IsIPv4Header(const uint8_t* data, size_t length);

uint16_t GetSourcePortFromHeader(const uint8_t* data, size_t length);
uint16_t GetDestinationPortFromHeader(const uint8_t* data, size_t length);
uint8_t GetTcpFlagsFromHeader(const uint8_t* data, size_t length);
uint32_t GetTcpSeqNumFromHeader(const uint8_t* data, size_t length);
// The TCP data a packet carries: its first sequence number and its length
// (by the IP length, within |length|). False for anything else, or no data.
bool GetTcpDataFromHeader(const uint8_t* data, size_t length, uint32_t* seq, uint32_t* data_length);
bool IsTcpSynAckHeader(const uint8_t* data, size_t length);
// A TCP segment that carries no data and no reset: an acknowledgement (a
// handshake's SYN-ACK and a bare FIN among them), what paces its receiver's
// peer.
bool IsTcpAcknowledgementOnlyHeader(const uint8_t* data, size_t length);
// Whether a TCP segment carries the timestamp option (kind 8). A receiver
// drops a segment whose timestamp is older than that of one it took in
// order, so such segments must reach it in the order they were sent.
bool HasTcpTimestampOptionFromHeader(const uint8_t* data, size_t length);
rtc::IPAddress GetSourceIPAddress(const uint8_t* data, size_t length);
rtc::IPAddress GetDestinationIPAddress(const uint8_t* data, size_t length);
std::string GetSourceAddressString(const uint8_t* data, size_t length);
std::string GetDestinationAddressString(const uint8_t* data, size_t length);
uint8_t GetSrtRetransmitBitFromHeader(const uint8_t* data, size_t length);

// "Address: a.b.c.d, Dst Port: n, Src Port: n" (labels of an adapter packet).
std::string FlowIdToString(uint64_t flow_id);

}  // namespace kelvaron

#endif  // BASE_PACKETINSPECTION_H_

#ifndef BASE_IPCHECKSUM_H_
#define BASE_IPCHECKSUM_H_

#include <cstddef>
#include <cstdint>

#include "base/packet.h"

// Internet checksums (RFC 1071) of raw inner IP packets, and the replies the
// adapter path builds for packets it refuses.
//
// The covered lengths come from the IP header's length fields. |length| is
// the number of bytes really held from |ip| on: a routine whose header claims
// more than that, or whose checksum field would lie outside, writes nothing
// and gives false (outside packets must never make us read past the buffer).
namespace kelvaron {

// Unfolded sums of the pseudo headers, as big-endian 16-bit words.
uint32_t IPv4PseudoHeaderSum(const uint8_t* ip, size_t upper_layer_length);
uint32_t IPv6PseudoHeaderSum(const uint8_t* ip, size_t upper_layer_length, uint8_t next_header);

bool UpdateIPv4HeaderChecksum(uint8_t* ip, size_t length);
bool UpdateIcmpChecksum(uint8_t* ip, uint8_t* icmp, size_t length);
bool UpdateUdpChecksumV4(uint8_t* ip, uint8_t* udp, size_t length);
bool UpdateTcpChecksumV4(uint8_t* ip, uint8_t* tcp, size_t length);
bool UpdateIcmpv6Checksum(uint8_t* ip, uint8_t* icmp, size_t length);
bool UpdateUdpChecksumV6(uint8_t* ip, uint8_t* udp, size_t length);
bool UpdateTcpChecksumV6(uint8_t* ip, uint8_t* tcp, size_t length);
// Completes a checksum the kernel left partial (an adapter's checksum
// offload): the field at |start| + |field| holds the pseudo header's folded
// sum; the rest is summed from |start| to |length|.
bool CompletePartialChecksum(uint8_t* packet, size_t length, size_t start, size_t field);
// Whether the TCP checksum of the IPv4 or IPv6 packet |ip| (|length| bytes,
// TCP header at |tcp_offset|) holds.
bool IsTcpChecksumValid(const uint8_t* ip, size_t length, size_t tcp_offset);

// An ICMP (IPv4) or ICMPv6 unreachable reply to |offending|, from the pools.
bool BuildIcmpUnreachable(const Packet& offending, PacketRef* reply);
// Turns a TCP segment into a reset (RST and ACK) to its sender.
bool ConvertToTcpReset(Packet* packet);
// Turns a DNS query into an answer without records to its sender.
bool ConvertToDnsResponse(Packet* packet, bool nxdomain);

}  // namespace kelvaron

#endif  // BASE_IPCHECKSUM_H_

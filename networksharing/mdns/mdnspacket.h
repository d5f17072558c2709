#ifndef NETWORKSHARING_MDNS_MDNSPACKET_H_
#define NETWORKSHARING_MDNS_MDNSPACKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "networksharing/networksharedata.h"

// The DNS wire format as discovery needs it (RFC 1035 as used by mDNS, RFC
// 6762): the one query it sends and the records of the answers it reads.
// Every length and pointer comes from outside and is checked before use.
// Pure functions; any thread.
namespace networksharing {

constexpr char kMdnsServiceType[] = "_kelvaronsharing._tcp";
constexpr char kMdnsQueryName[] = "_kelvaronsharing._tcp.local.";
constexpr uint16_t kMdnsPort = 5353;
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypePtr = 12;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr uint16_t kDnsTypeAaaa = 28;
constexpr uint16_t kDnsTypeSrv = 33;
constexpr uint16_t kDnsClassIn = 1;
// IN with the unicast-response bit.
constexpr uint16_t kDnsClassInUnicast = 0x8001;

// A PTR question for the sharing service; empty when the name does not fit
// the 1024-byte buffer.
std::string buildMdnsQuery(const std::string& name, uint16_t qclass);

// The dotted text of the name at |offset| (compression allowed: at most 16
// pointer steps and 64 labels); false when it runs outside the packet.
bool readDnsName(const uint8_t* packet, size_t size, size_t offset, std::string* name);

// Reads a response into |share|: PTR naming the service sets |found|, A and
// AAAA add addresses, SRV gives the port, TXT "userData" the share info.
// Queries (QR clear) are left alone. Returns whether the packet was a
// response.
bool readMdnsResponse(const uint8_t* packet, size_t size, NetworkShareData* share, bool* found);

}  // namespace networksharing

#endif  // NETWORKSHARING_MDNS_MDNSPACKET_H_

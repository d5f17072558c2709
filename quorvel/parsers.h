#ifndef QUORVEL_PARSERS_H_
#define QUORVEL_PARSERS_H_

#include <cstdint>
#include <string>
#include <vector>

// The checks every command-line word of quorvel goes through before the
// service is asked anything. Each parser answers whether it accepted the
// word (or list); on refusal its output is left as it was.
//
// Plain functions; the program's main thread.
namespace quorvel {

// Protocols of a port entry, as the service numbers them.
inline constexpr int32_t kProtocolTcp = 0;
inline constexpr int32_t kProtocolUdp = 1;
inline constexpr int32_t kProtocolIcmp = 2;

// Values of a DSCP queue's priority and replication words.
inline constexpr int32_t kDscpAuto = 0;
inline constexpr int32_t kDscpOn = 1;
inline constexpr int32_t kDscpOff = 2;

// Widths of the fixed text fields the service's calls take (one byte of
// each for the terminator).
inline constexpr size_t kAddressWidth = 46;
inline constexpr size_t kDomainWidth = 50;
inline constexpr size_t kDnsServerWidth = 100;

struct PortEntry {
  int32_t protocol = kProtocolTcp;
  uint16_t port = 0;
  uint16_t portRangeEnd = 0;  // 0: a single port
  bool operator==(const PortEntry& other) const {
    return protocol == other.protocol && port == other.port && portRangeEnd == other.portRangeEnd;
  }
};

struct SubnetEntry {
  std::string address;
  uint8_t prefixLength = 0;
};

struct DscpQueue {
  uint8_t dscp = 0;
  int32_t priority = kDscpAuto;
  int32_t replication = kDscpAuto;
  uint8_t retransmissions = 0;
};

// Whole-word decimal numbers: leading white space and a sign accepted, no
// other character after the digits, at least one digit.
bool parseUInt8(const std::string& word, uint8_t* out);
bool parseUInt16(const std::string& word, uint16_t* out);
bool parseInt32(const std::string& word, int32_t* out);
bool parseUInt32(const std::string& word, uint32_t* out);
// Unsigned 64-bit; a leading '-' negates modulo 2^64 ("-1" is the largest).
bool parseUInt64(const std::string& word, uint64_t* out);
// Signed 64-bit with no range check: a value past the limits becomes the
// nearest limit (the amounts of "adapter").
bool parseInt64Saturating(const std::string& word, int64_t* out);
// A speed in Mbps: a floating-point number from 0 to 4294967295.
bool parseSpeedMbps(const std::string& word, double* out);
// The C library's reading of leading digits: no digits give 0, and what
// follows the number is ignored (the connection port, the log sizes).
int64_t leadingNumber(const std::string& word);

// "on" true, "off" false, nothing else.
bool parseOnOff(const std::string& word, bool* out);

bool isAlphaWord(const std::string& word);
bool isCityWord(const std::string& word);
bool isCountryCode(const std::string& word);
bool isPrivateCountryCode(const std::string& word);
bool looksLikeServerTag(const std::string& word);

struct ServerTag {
  bool exact = false;  // the word began with '#'
  std::string country;
  std::string city;
  int32_t number = 0;
};
bool parseServerTag(const std::string& word, ServerTag* out);

// "on" 0, "strict_off" 1, "backup_off" 2.
bool parseDirectionalMode(const std::string& word, int32_t* out);

// Period words from |words| (all of them): "current" 0, "day" 24, "week"
// 168, "month" 720, "total" -1, or a non-zero number of hours; other words
// are passed over. At most 5 are kept.
inline constexpr size_t kMaxPeriods = 5;
std::vector<int32_t> parsePeriodWords(const std::vector<std::string>& words);
// Whether |word| is one that parsePeriodWords reads (a period word or any
// number it accepts, 0 included).
bool isPeriodWord(const std::string& word);

// "port", "port/proto" or "port-end/proto" words; an empty list is accepted.
bool parsePortList(const std::vector<std::string>& words, std::vector<PortEntry>* out, bool allowZero,
                   bool allowRanges);
// "address/length" words; the address is not checked here.
bool parseSubnetList(const std::vector<std::string>& words, std::vector<SubnetEntry>* out);
// "[address:]port[/proto]" words: one destination (maybe empty) per port.
bool parseForwardedPorts(const std::vector<std::string>& words, std::vector<PortEntry>* ports,
                         std::vector<std::string>* destinations);
// Groups "<dscp> [priority] <on|off|auto> [replication] <on|off|auto>
// [retransmissions] <0-255>", or single DSCP values in removal mode.
bool parseDscpQueues(const std::vector<std::string>& words, std::vector<DscpQueue>* out, bool removal);
// DSCP values 0 to 63.
bool parseDscpValues(const std::vector<std::string>& words, std::vector<uint8_t>* out);

// Text into a field of |width| bytes: at most width-1 of them kept.
std::string cutToField(const std::string& text, size_t width);

}  // namespace quorvel

#endif  // QUORVEL_PARSERS_H_

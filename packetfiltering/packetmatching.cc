#include "packetfiltering/packetmatching.h"

#include <cstring>

// GCC 12 warns falsely (-Wmaybe-uninitialized) inside libstdc++'s regex
// compiler, at lines of <functional>; the warning follows those headers'
// lines, so they are read first, here, with it off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#pragma GCC diagnostic pop

namespace kelvaron::packetfiltering {

bool IsInIPv4Subnet(uint32_t address, uint32_t network, uint32_t mask) {
  return mask == 0 || (address & mask) == network;
}

bool IsInIPv6Prefix(const uint8_t* a, const uint8_t* b, int prefix_length) {
  if (prefix_length < 0 || prefix_length > 128) return false;
  const int bytes = prefix_length / 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  const int bits = prefix_length % 8;
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

bool RegexFullMatch(const std::string& text, const std::string& expression) {
  try {
    return std::regex_match(text, std::regex(expression));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace kelvaron::packetfiltering

#include "packetfiltering/ipsubnetstore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "packetfiltering/addressbytes.h"
#include "packetfiltering/packetmatching.h"
#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

namespace {

constexpr int kMappedV4Offset = 96;

std::array<uint8_t, 16> InIPv6Form(const rtc::IPAddress& address) {
  std::array<uint8_t, 16> bytes{};
  if (address.family() == AF_INET) {
    bytes[10] = bytes[11] = 0xFF;
    IPAddressToBytes(address, bytes.data() + 12);
  } else {
    IPAddressToBytes(address, bytes.data());
  }
  return bytes;
}

}  // namespace

bool IpSubnetStore::AddSubnet(const std::string& text, const std::string& name) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return false;
  rtc::IPAddress address;
  if (!rtc::IPFromString(text.substr(0, slash), &address)) return false;
  // Read as a text stream reads an int: blanks skipped, stop at the first
  // character that cannot continue the number.
  const char* digits = text.c_str() + slash + 1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits, &end, 10);
  if (end == digits || errno == ERANGE || value < 0 || value > 100000) return false;
  int length = static_cast<int>(value);
  if (address.family() == AF_INET && length <= 32) length += kMappedV4Offset;
  const Start start = InIPv6Form(address);
  starts_.push_back(start);
  details_[start] = {length, name};
  return true;
}

void IpSubnetStore::AddSubnets(const std::vector<std::pair<std::string, std::string>>& subnets) {
  for (const auto& [text, name] : subnets) {
    if (!AddSubnet(text, name)) RTC_LOG(LS_INFO) << "Error adding interval " << text;
  }
  std::sort(starts_.begin(), starts_.end());
}

std::string IpSubnetStore::Find(const rtc::IPAddress& address) const {
  if (address.family() != AF_INET && address.family() != AF_INET6) return std::string();
  const Start key = InIPv6Form(address);
  auto above = std::upper_bound(starts_.begin(), starts_.end(), key);
  if (above == starts_.begin()) return std::string();
  auto details = details_.find(*std::prev(above));
  if (details == details_.end()) return std::string();
  const Details& found = details->second;
  if (found.prefix_length > 128 || !IsInIPv6Prefix(key.data(), details->first.data(), found.prefix_length)) {
    return std::string();
  }
  return found.name;
}

}  // namespace kelvaron::packetfiltering

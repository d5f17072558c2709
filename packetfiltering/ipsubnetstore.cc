#include "packetfiltering/ipsubnetstore.h"

#include <cstdlib>

#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

void IpSubnetStore::AddSubnets(const std::vector<std::pair<std::string, std::string>>& subnets) {
  for (const auto& [text, name] : subnets) {
    const size_t slash = text.rfind('/');
    rtc::IPAddress address;
    char* end = nullptr;
    const long prefix = slash == std::string::npos ? -1 : std::strtol(text.c_str() + slash + 1, &end, 10);
    if (slash == std::string::npos || !rtc::IPFromString(text.substr(0, slash), &address) || end == nullptr ||
        *end != '\0' || prefix < 0 || prefix > (address.family() == AF_INET ? 32 : 128)) {
      RTC_LOG(LS_INFO) << "Error adding interval " << text;
      continue;
    }
    subnets_.push_back({rtc::TruncateIP(address, static_cast<int>(prefix)), static_cast<int>(prefix), name});
  }
}

std::string IpSubnetStore::Find(const rtc::IPAddress& address) const {
  for (const Subnet& subnet : subnets_) {
    if (subnet.network.family() == address.family() && rtc::TruncateIP(address, subnet.prefix) == subnet.network) {
      return subnet.name;
    }
  }
  return "";
}

}  // namespace kelvaron::packetfiltering

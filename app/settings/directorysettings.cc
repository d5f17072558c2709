#include "app/settings/directorysettings.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "packetfiltering/dnscache.h"

namespace kelvaron {

namespace {

// The deployment's directory servers. The addresses are only used when the
// host names cannot be resolved.
struct DirectoryServer {
  const char* host;
  const char* ipv4;
};
constexpr DirectoryServer kDirectoryServers[] = {
    {"directory.kelvaron.net", "192.0.2.10"},
    {"directory2.kelvaron.net", "198.51.100.10"},
    {"directory3.kelvaron.com", "203.0.113.10"},
};


}  // namespace

Json::Value BuildDefaultDirectorySettings() {
  Json::Value settings(Json::objectValue);
  Json::Value urls(Json::arrayValue);
  Json::Value ips(Json::arrayValue);
  for (const DirectoryServer& server : kDirectoryServers) {
    urls.append(server.host);
    ips.append(server.ipv4);
  }
  settings["directory_url"] = kDirectoryServers[0].host;
  settings["directory_urls"] = urls;
  settings["directory_ips"] = ips;
  settings["direct_directory"] = kDirectoryServers[2].host;
  settings["direct_directory_ip"] = kDirectoryServers[2].ipv4;
  return settings;
}

// The flag lives with the DNS cache, which the packet path below this layer
// reads it from.
void SetDnsCacheDebugLogging(bool enabled) { DnsCache::SetDebugLogging(enabled); }

bool IsDnsCacheDebugLogging() { return DnsCache::IsDebugLogging(); }

std::string Ipv4ToString(uint32_t address_network_order) {
  char text[22];
  in_addr address;
  address.s_addr = address_network_order;
  if (!inet_ntop(AF_INET, &address, text, sizeof(text))) return "errIPv4";
  return text;
}

std::string Ipv6ToString(const uint8_t address[16]) {
  char text[65];
  in6_addr in6;
  std::memcpy(in6.s6_addr, address, sizeof(in6.s6_addr));
  if (!inet_ntop(AF_INET6, &in6, text, sizeof(text))) return "errIPV6";
  return text;
}

}  // namespace kelvaron

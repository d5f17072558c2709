#ifndef APP_SETTINGS_DIRECTORYSETTINGS_H_
#define APP_SETTINGS_DIRECTORYSETTINGS_H_

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

// Built-in defaults of the directory endpoints in the remote configuration,
// the development-mode switch of host-name logging, address texts, and the
// re-application of the virtual adapter's leak protection.
namespace kelvaron {

// {"directory_url", "directory_urls" [3], "directory_ips" [3],
//  "direct_directory", "direct_directory_ip"}: the directory servers in
// order of preference, each with a fallback IPv4 address.
Json::Value BuildDefaultDirectorySettings();

// Verbose logging of the host names that the DNS cache and the packet
// inspection see. Written on the main thread, read on any: a stale read only
// delays the switch.
void SetDnsCacheDebugLogging(bool enabled);
bool IsDnsCacheDebugLogging();

// The standard text of an IPv4 address given in network byte order, or
// "errIPv4"; of a 16-byte IPv6 address, or "errIPV6".
std::string Ipv4ToString(uint32_t address_network_order);
std::string Ipv6ToString(const uint8_t address[16]);

// Re-applies the virtual adapter's IP leak filter, then its DNS firewall,
// then its MTU, holding the adapter manager for the three calls; nothing
// without one. Runs on the caller's (the main) thread.
template <class TunManagerT>
void ReapplyTunSettings(std::shared_ptr<TunManagerT> tun_manager) {
  if (!tun_manager) return;
  tun_manager->refreshIPLeakFilter();
  tun_manager->UpdateDnsFirewall();
  tun_manager->ReapplyMtu();
}

}  // namespace kelvaron

#endif  // APP_SETTINGS_DIRECTORYSETTINGS_H_

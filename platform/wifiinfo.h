#ifndef PLATFORM_WIFIINFO_H_
#define PLATFORM_WIFIINFO_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The Wi-Fi connection of one wireless interface.
//
// Threads: any; the network namespace of the calling thread.
class WifiInfo {
 public:
  struct Connection {
    std::string ssid;  // raw bytes
    std::array<uint8_t, 6> bssid{};
  };

  virtual ~WifiInfo() = default;

  // The access point the interface is associated with; false when it is not
  // associated, is no wireless interface, or the system has no wireless
  // support at all.
  virtual bool QueryCurrentConnection(int interface_index, Connection* connection) = 0;

  // nl80211 over generic netlink.
  static std::unique_ptr<WifiInfo> Create();
};

}  // namespace platform

#endif  // PLATFORM_WIFIINFO_H_

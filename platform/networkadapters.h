#ifndef PLATFORM_NETWORKADAPTERS_H_
#define PLATFORM_NETWORKADAPTERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ip_address.h"

namespace platform {

// The computer's network adapters as the network monitor scans them: one
// record per adapter with its identity, kind, state, unicast addresses and
// default gateways.
//
// The kind is given in the interface-type numbering the monitor's typing
// rules are written in (kIfType*), so that the rules stay one table whatever
// the system calls its devices.
//
// Threads: any; each call works in the network namespace of the calling
// thread.
class NetworkAdapters {
 public:
  static constexpr int kIfTypeOther = 1;
  static constexpr int kIfTypeEthernet = 6;
  static constexpr int kIfTypePpp = 23;
  static constexpr int kIfTypeSoftwareLoopback = 24;
  static constexpr int kIfTypeIeee80211 = 71;
  static constexpr int kIfTypeWwan = 243;

  struct UnicastAddress {
    rtc::IPAddress address;
    int prefix_length = 0;
    int scope_id = 0;  // IPv6 scope, 0 for IPv4
  };

  struct Adapter {
    // Stable identity text "{8-4-4-4-12}": settings and database rows are
    // keyed by it, so it must not change across restarts.
    std::string guid;
    int index = 0;
    std::string friendly_name;
    std::string description;
    int if_type = kIfTypeOther;
    // The device's own class where the system states one ("wlan", "wwan",
    // "bluetooth"); empty otherwise.
    std::string device_type;
    bool up = false;
    std::vector<UnicastAddress> addresses;  // system order
    std::vector<rtc::IPAddress> gateways;   // default gateways, both families
    int mtu = 0;                            // 0: unknown
  };

  virtual ~NetworkAdapters() = default;

  // Every adapter in system order. False when the list could not be read or
  // holds no adapter at all (nothing to scan is treated as a failure).
  virtual bool GetAdapters(std::vector<Adapter>* adapters) = 0;

  // The interface index of the adapter with |guid|; -1 when none has it.
  virtual int GetAdapterIndex(const std::string& guid) = 0;

  // The system's adapters (getifaddrs, /sys/class/net, rtnetlink routes).
  static NetworkAdapters& Default();
};

// The identity text of an adapter: "{8-4-4-4-12}" upper-case hex made from a
// digest of |identity|. The same identity always gives the same text.
std::string MakeAdapterGuid(const std::string& identity);

}  // namespace platform

#endif  // PLATFORM_NETWORKADAPTERS_H_

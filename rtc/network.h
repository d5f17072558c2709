#ifndef RTC_NETWORK_H_
#define RTC_NETWORK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ip_address.h"
#include "rtc/network_constants.h"
#include "rtc/sigslot.h"

namespace rtc {

// "name%prefix/length": the key under which a network is known.
std::string MakeNetworkKey(const std::string& name, const IPAddress& prefix, int prefix_length);

// One address prefix of one network adapter, as the service's network
// monitor describes it. This layer never enumerates adapters: the monitor
// creates these objects (its own network class derives from this one) and
// fills them; ports are built on them.
//
// Thread: the network ("main") thread.
class Network {
 public:
  Network(const std::string& name, const std::string& description, const IPAddress& prefix, int prefix_length,
          AdapterType type = ADAPTER_TYPE_UNKNOWN);
  virtual ~Network();

  // Fired by set_type when the type really changes.
  sigslot::signal1<const Network*> SignalTypeChanged;

  // The adapter's friendly name and its description.
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const IPAddress& prefix() const { return prefix_; }
  int prefix_length() const { return prefix_length_; }
  const std::string& key() const { return key_; }

  // The address ports bind to: the first of the list (the monitor lists the
  // preferred one first); an empty address when the list is empty.
  IPAddress GetBestIP() const;

  const std::vector<InterfaceAddress>& GetIPs() const { return ips_; }
  void AddIP(const InterfaceAddress& ip) { ips_.push_back(ip); }
  // Replaces the list; true when it differs from the old one.
  bool SetIPs(const std::vector<InterfaceAddress>& ips);
  void ClearIPs() { ips_.clear(); }

  // IPv6 scope of the addresses, 0 for IPv4.
  int scope_id() const { return scope_id_; }
  void set_scope_id(int id) { scope_id_ = id; }

  bool ignored() const { return ignored_; }
  void set_ignored(bool ignored) { ignored_ = ignored; }

  AdapterType type() const { return type_; }
  // Stores a new type: no-op when unchanged; the VPN's underlying type is
  // forgotten unless the new type is VPN; then SignalTypeChanged fires.
  void set_type(AdapterType type);
  AdapterType underlying_type_for_vpn() const { return underlying_type_for_vpn_; }
  void set_underlying_type_for_vpn(AdapterType type) { underlying_type_for_vpn_ = type; }

  uint16_t id() const { return id_; }
  void set_id(uint16_t id) { id_ = id; }

  bool active() const { return active_; }
  void set_active(bool active) { active_ = active; }
  int preference() const { return preference_; }
  void set_preference(int preference) { preference_ = preference; }

  // "Net[name:prefix/length:type[/underlying type]:id=N]" with the name cut
  // at its first space.
  std::string ToString() const;

 private:
  const std::string name_;
  const std::string description_;
  const IPAddress prefix_;
  const int prefix_length_;
  const std::string key_;
  std::vector<InterfaceAddress> ips_;
  int scope_id_ = 0;
  bool ignored_ = false;
  AdapterType type_;
  AdapterType underlying_type_for_vpn_ = ADAPTER_TYPE_UNKNOWN;
  uint16_t id_ = 0;
  bool active_ = true;
  int preference_ = 0;
};

}  // namespace rtc

#endif  // RTC_NETWORK_H_

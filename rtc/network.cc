/*
 * Holds the identity, addresses and type of one network. The key is built once from constant
 * fields, so it cannot drift from them; of the setters, set_type alone raises a signal, while
 * SetIPs reports a change by its result.
 */
#include "rtc/network.h"

namespace rtc {

std::string MakeNetworkKey(const std::string& name, const IPAddress& prefix, int prefix_length) {
  return name + "%" + prefix.ToString() + "/" + std::to_string(prefix_length);
}

Network::Network(const std::string& name, const std::string& description, const IPAddress& prefix,
                 int prefix_length, AdapterType type)
    : name_(name),
      description_(description),
      prefix_(prefix),
      prefix_length_(prefix_length),
      key_(MakeNetworkKey(name, prefix, prefix_length)),
      type_(type) {}

Network::~Network() = default;

IPAddress Network::GetBestIP() const {
  if (ips_.empty()) return IPAddress();
  return ips_.front();
}

bool Network::SetIPs(const std::vector<InterfaceAddress>& ips) {
  // The comparison includes order: the same addresses rearranged count as a change, which can also
  // alter GetBestIP.
  const bool changed = ips != ips_;
  ips_ = ips;
  return changed;
}

void Network::set_type(AdapterType type) {
  if (type_ == type) return;
  type_ = type;
  // Cleared before the signal fires, so slots see a consistent pair of types.
  if (type != ADAPTER_TYPE_VPN) underlying_type_for_vpn_ = ADAPTER_TYPE_UNKNOWN;
  SignalTypeChanged(this);
}

std::string Network::ToString() const {
  std::string text = "Net[";
  // Without a space, find gives npos and the whole name is appended.
  text.append(name_, 0, name_.find(' '));
  text += ':';
  text += prefix_.ToString();
  text += '/';
  text += std::to_string(prefix_length_);
  text += ':';
  text += AdapterTypeToString(type_);
  if (type_ == ADAPTER_TYPE_VPN) {
    text += '/';
    text += AdapterTypeToString(underlying_type_for_vpn_);
  }
  text += ":id=";
  text += std::to_string(id_);
  text += ']';
  return text;
}

}  // namespace rtc

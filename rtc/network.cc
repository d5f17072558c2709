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
  const bool changed = ips != ips_;
  ips_ = ips;
  return changed;
}

void Network::set_type(AdapterType type) {
  if (type_ == type) return;
  type_ = type;
  if (type != ADAPTER_TYPE_VPN) underlying_type_for_vpn_ = ADAPTER_TYPE_UNKNOWN;
  SignalTypeChanged(this);
}

std::string Network::ToString() const {
  std::string text = "Net[" + name_.substr(0, name_.find(' ')) + ":" + prefix_.ToString() + "/" +
                     std::to_string(prefix_length_) + ":" + AdapterTypeToString(type_);
  if (type_ == ADAPTER_TYPE_VPN) text += "/" + std::string(AdapterTypeToString(underlying_type_for_vpn_));
  return text + ":id=" + std::to_string(id_) + "]";
}

}  // namespace rtc

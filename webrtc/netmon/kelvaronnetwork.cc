/*
 * Hands an adapter's properties to the base network, keeps its guid for life, and copies what
 * identifies the network into a caller's NetworkDetails.
 */
#include "webrtc/netmon/kelvaronnetwork.h"

#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

KelvaronNetwork::KelvaronNetwork(const std::string& guid, const std::string& name, const std::string& description,
                                 const rtc::IPAddress& prefix, int prefix_length, rtc::AdapterType type)
    : rtc::Network(name, description, prefix, prefix_length, type), guid_(guid) {}

void KelvaronNetwork::FillNetworkDetails(NetworkDetails* details) const {
  details->type_name = AdapterTypeName(type());
  details->interface_name = guid_;
  details->best_address = GetBestIP();
  // The fields of other types are left untouched, so a reused |details| keeps ids filled in
  // earlier.
  if (type() == rtc::ADAPTER_TYPE_WIFI) {
    details->wifi_ssid = wifi_ssid_;
    details->wifi_second_id = wifi_second_id_;
  } else if (type() == rtc::ADAPTER_TYPE_CELLULAR) {
    details->cellular_id = cellular_id_;
  }
}

}  // namespace kelvaron

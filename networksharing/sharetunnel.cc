/*
 * Compares network records, lists of them and lent tunnels by value, the list and tunnel
 * comparisons both resting on networkDataEqual.
 */
#include "networksharing/sharetunnel.h"

#include <algorithm>

namespace networksharing {

// The fields are listed by hand, so a change in a field that is not named here goes unnoticed by
// the other two comparisons.
bool networkDataEqual(const kelvaron::NetworkData& a, const kelvaron::NetworkData& b) {
  return a.guid == b.guid && a.display_name == b.display_name && a.description == b.description &&
         a.type == b.type && a.public_address == b.public_address && a.local_address == b.local_address &&
         a.prefix_length == b.prefix_length && a.gateway == b.gateway && a.isp == b.isp &&
         a.country_code == b.country_code && a.ssid == b.ssid && a.no_template == b.no_template &&
         a.first_share_string == b.first_share_string && a.second_share_string == b.second_share_string &&
         a.scope == b.scope && a.priority == b.priority && a.interface_index == b.interface_index;
}

bool networkListsEqual(const std::vector<kelvaron::NetworkData>& a, const std::vector<kelvaron::NetworkData>& b) {
  if (a.size() != b.size()) return false;
  auto contained = [](const std::vector<kelvaron::NetworkData>& in, const kelvaron::NetworkData& n) {
    return std::any_of(in.begin(), in.end(), [&](const kelvaron::NetworkData& m) { return networkDataEqual(n, m); });
  };
  // Order does not matter, but both directions do: with [x, x] and [x, y] this loop passes and the
  // second one finds that y is missing.
  for (const auto& n : a) {
    if (!contained(b, n)) return false;
  }
  for (const auto& n : b) {
    if (!contained(a, n)) return false;
  }
  return true;
}

// The paused flag is left out, so tunnels that differ only in it compare equal.
bool shareTunnelsEqual(const ShareTunnel& a, const ShareTunnel& b) {
  return a.id == b.id && a.endpoint == b.endpoint && a.rateValue == b.rateValue &&
         networkDataEqual(a.network, b.network) && a.localInterface == b.localInterface;
}

}  // namespace networksharing

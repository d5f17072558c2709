#ifndef WEBRTC_NETMON_NETWORKMONITORTESTUTIL_H_
#define WEBRTC_NETMON_NETWORKMONITORTESTUTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/networkadapters.h"
#include "rtc/ip_address.h"
#include "rtc/sigslot.h"
#include "webrtc/netmon/eventlogtestutil.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

inline rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

// An adapter that is up, with "address/length" texts and gateway texts.
inline platform::NetworkAdapters::Adapter MakeAdapter(const std::string& guid, int index, const std::string& name,
                                                      int if_type, const std::vector<std::string>& addresses,
                                                      const std::vector<std::string>& gateways = {},
                                                      const std::string& description = "driver") {
  platform::NetworkAdapters::Adapter adapter;
  adapter.guid = guid;
  adapter.index = index;
  adapter.friendly_name = name;
  adapter.description = description;
  adapter.if_type = if_type;
  adapter.up = true;
  adapter.mtu = 1500;
  for (const std::string& text : addresses) {
    const size_t slash = text.find('/');
    adapter.addresses.push_back({Ip(text.substr(0, slash)), std::stoi(text.substr(slash + 1)), 0});
  }
  for (const std::string& text : gateways) adapter.gateways.push_back(Ip(text));
  return adapter;
}

// The network events of a log as "connect 10.0.0.2" and
// "transition 10.0.0.2 -> 10.1.0.2" lines.
inline std::vector<std::string> NetworkEventLines(const TestEventLog& log) {
  std::vector<std::string> out;
  for (const Json::Value& e : log.Events()) {
    out.push_back(e["type"].asString() == "network"
                      ? e["event"].asString() + " " + e["ip"].asString()
                      : "transition " + e["original_ip"].asString() + " -> " + e["new_ip"].asString());
  }
  return out;
}

// What a manager told its listeners.
struct ManagerSignals : public sigslot::has_slots<> {
  explicit ManagerSignals(KelvaronNetworkManager* manager) {
    manager->SignalNetworksChanged.connect(this, &ManagerSignals::OnChanged);
    manager->SignalError.connect(this, &ManagerSignals::OnError);
    manager->SignalNetworkTransition.connect(this, &ManagerSignals::OnTransition);
    manager->SignalActiveHotspot.connect(this, &ManagerSignals::OnHotspot);
    manager->SignalNewAdapter.connect(this, &ManagerSignals::OnNewAdapter);
  }
  void OnChanged() { ++changed; }
  void OnError() { ++errors; }
  void OnTransition(const rtc::IPAddress& from, const rtc::IPAddress& to, int) {
    transitions.push_back(from.ToString() + " -> " + to.ToString());
  }
  void OnHotspot(uint8_t state, bool absent) { hotspot.push_back({state, absent}); }
  void OnNewAdapter(const std::string& guid, bool had_type) { new_adapters.push_back({guid, had_type}); }

  int changed = 0;
  int errors = 0;
  std::vector<std::string> transitions;
  std::vector<std::pair<int, bool>> hotspot;
  std::vector<std::pair<std::string, bool>> new_adapters;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_NETWORKMONITORTESTUTIL_H_

#ifndef WEBRTC_NETMON_KELVARONNETWORK_H_
#define WEBRTC_NETMON_KELVARONNETWORK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/network.h"
#include "webrtc/netmon/networkdetails.h"

namespace kelvaron {

// One network of the computer (or one offered by a nearby device) as the
// network monitor keeps it: the base network (name, description, key,
// addresses, adapter type bits, ignored flag) plus what the tunnel's ports
// and connections read of it. The monitor creates and updates these; ports
// and connections hold them by shared pointer.
//
// Thread: the main network thread.
class KelvaronNetwork : public rtc::Network {
 public:
  // A network is assumed to carry full Ethernet frames until the monitor
  // learns better.
  static constexpr uint32_t kDefaultMtu = 1500;

  KelvaronNetwork(const std::string& guid, const std::string& name, const std::string& description,
                  const rtc::IPAddress& prefix, int prefix_length, rtc::AdapterType type);

  // The id under which data usage, priority and statistics are kept.
  const std::string& guid() const { return guid_; }

  // A priority the system's connection-cost data suggests; AUTOMATIC (200)
  // when it suggests none.
  static constexpr int kNoPriorityHint = 200;

  uint32_t mtu() const { return mtu_; }
  void set_mtu(uint32_t mtu) { mtu_ = mtu; }
  int interface_index() const { return interface_index_; }
  void set_interface_index(int index) { interface_index_ = index; }
  bool sleeping() const { return sleeping_; }
  void set_sleeping(bool sleeping) { sleeping_ = sleeping; }

  int priority_hint() const { return priority_hint_; }
  void set_priority_hint(int hint) { priority_hint_ = hint; }

  // The gateway the scan chose (at most one).
  const std::vector<rtc::IPAddress>& gateways() const { return gateways_; }
  void AddGateway(const rtc::IPAddress& gateway) { gateways_.push_back(gateway); }
  void set_gateways(std::vector<rtc::IPAddress> gateways) { gateways_ = std::move(gateways); }

  // Wi-Fi network name (raw bytes) and access point ("aa:bb:cc:dd:ee:ff").
  const std::string& ssid() const { return wifi_ssid_; }
  const std::string& bssid() const { return wifi_second_id_; }
  void set_wifi_ids(const std::string& ssid, const std::string& bssid) {
    wifi_ssid_ = ssid;
    wifi_second_id_ = bssid;
  }
  const std::string& cellular_name() const { return cellular_id_; }
  void set_cellular_id(const std::string& id) { cellular_id_ = id; }

  // The adapter has an IPv4 and an IPv6 network.
  bool dual_stack() const { return dual_stack_; }
  void set_dual_stack(bool dual_stack) { dual_stack_ = dual_stack; }

  // Texts of networks offered by sharing peers.
  const std::string& peer_net() const { return peer_net_; }
  void set_peer_net(const std::string& text) { peer_net_ = text; }
  const std::string& share_text_a() const { return share_text_a_; }
  const std::string& share_text_b() const { return share_text_b_; }
  void set_share_texts(const std::string& a, const std::string& b) {
    share_text_a_ = a;
    share_text_b_ = b;
  }

  void IncrementPortCreateErrors() { ++port_create_errors_; }
  int GetPortCreateErrors() const { return port_create_errors_; }
  void ResetPortCreateErrors() { port_create_errors_ = 0; }

  // Type name, guid (as the interface name), best address, and the Wi-Fi or
  // cellular identifiers of Wi-Fi and cellular networks.
  void FillNetworkDetails(NetworkDetails* details) const;

 private:
  const std::string guid_;
  uint32_t mtu_ = kDefaultMtu;
  int interface_index_ = 0;
  bool sleeping_ = false;
  int port_create_errors_ = 0;
  int priority_hint_ = kNoPriorityHint;
  std::vector<rtc::IPAddress> gateways_;
  bool dual_stack_ = false;
  std::string peer_net_;
  std::string share_text_a_;
  std::string share_text_b_;
  std::string wifi_ssid_;
  std::string wifi_second_id_;
  std::string cellular_id_;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_KELVARONNETWORK_H_

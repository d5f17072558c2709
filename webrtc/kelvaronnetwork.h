#ifndef WEBRTC_KELVARONNETWORK_H_
#define WEBRTC_KELVARONNETWORK_H_

#include <cstdint>
#include <string>

#include "rtc/network.h"
#include "webrtc/networkdetails.h"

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

  uint32_t mtu() const { return mtu_; }
  void set_mtu(uint32_t mtu) { mtu_ = mtu; }
  int interface_index() const { return interface_index_; }
  void set_interface_index(int index) { interface_index_ = index; }
  bool sleeping() const { return sleeping_; }
  void set_sleeping(bool sleeping) { sleeping_ = sleeping; }

  void set_wifi_ids(const std::string& ssid, const std::string& second_id) {
    wifi_ssid_ = ssid;
    wifi_second_id_ = second_id;
  }
  void set_cellular_id(const std::string& id) { cellular_id_ = id; }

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
  std::string wifi_ssid_;
  std::string wifi_second_id_;
  std::string cellular_id_;
};

}  // namespace kelvaron

#endif  // WEBRTC_KELVARONNETWORK_H_

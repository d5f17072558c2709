#ifndef APP_STATS_SHARERECORDS_H_
#define APP_STATS_SHARERECORDS_H_

#include <cstdint>
#include <string>

#include "net/networkdata.h"
#include "networksharing/networksharedata.h"
#include "rtc/socket_address.h"

// The records the session controller exchanges with network sharing: who
// this device is and a share that a peer offers (network sharing's own
// records), and a share tunnel that a client connection opened. Plain
// values.
namespace networksharing {

// One client share tunnel, as the share controller's tunnel signals carry it.
struct ShareTunnelInfo {
  std::string network_id;
  rtc::SocketAddress tunnel_address;
  kelvaron::NetworkData network;
  uint64_t value = 0;
  std::string base_network_id;
  bool flag = false;
};

}  // namespace networksharing

#endif  // APP_STATS_SHARERECORDS_H_

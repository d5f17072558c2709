#ifndef APP_STATS_SHARERECORDS_H_
#define APP_STATS_SHARERECORDS_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "rtc/socket_address.h"

// The records the session controller exchanges with network sharing: who
// this device is, a share that a peer offers, and a share tunnel that a
// client connection opened. Plain values.
namespace networksharing {

// The user data of one device, as peers compare it.
struct NetworkShareInfo {
  std::string peer_id;           // "u": a 36-character uuid
  std::string directory_digest;  // "d": lowercase hexadecimal MD5 of the directory
  std::string user_id;           // "i"
  std::string display_name;      // "n": at most 32 bytes
  std::string app_name;          // "a"
  std::vector<std::string> teams;  // "t"
  bool cross_directory = true;     // "x"

  bool operator==(const NetworkShareInfo& other) const = default;
};

// A share a peer offers: its user data, then where it is reached.
struct NetworkShareData : NetworkShareInfo {
  std::vector<std::string> addresses;
  uint16_t port = 0;          // "p"
  std::string local_address;  // "local_address"
  int64_t scope_id = 0;       // "scopeId"
  bool p2p = false;           // "p2p"
  std::string secret;         // "s"

  // Fills the members the JSON object carries; the others keep their
  // values. A peer id of another length than a uuid's is ignored, a display
  // name is cut to 32 bytes.
  void readJson(const Json::Value& json);
};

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

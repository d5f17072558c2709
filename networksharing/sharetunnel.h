#ifndef NETWORKSHARING_SHARETUNNEL_H_
#define NETWORKSHARING_SHARETUNNEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "rtc/socket_address.h"

namespace networksharing {

// One link a host lends: a tunnel the host relays (its endpoint is where
// this device sends the tunnel's packets) or the host's SOCKS5 proxy (no
// endpoint). A plain value.
struct ShareTunnel {
  virtual ~ShareTunnel() = default;

  // host uuid + "/" + tunnel id, or host uuid + "/proxy".
  std::string id;
  rtc::SocketAddress endpoint;
  kelvaron::NetworkData network;
  uint64_t rateValue = 0;
  // The interface of the local network the connection to the host runs on.
  std::string localInterface;
  bool paused = false;
};

bool networkDataEqual(const kelvaron::NetworkData& a, const kelvaron::NetworkData& b);
// Same size, and each record has an equal one in the other list.
bool networkListsEqual(const std::vector<kelvaron::NetworkData>& a, const std::vector<kelvaron::NetworkData>& b);
// id, endpoint, rate value, network and local interface.
bool shareTunnelsEqual(const ShareTunnel& a, const ShareTunnel& b);

// Peer status of a connection.
enum SharePeerStatus : int32_t {
  kPeerDisconnected = 0,
  kPeerConnected = 1,
  kPeerAuthenticated = 2,
};

// Tunnel status values the user interfaces name.
enum ShareTunnelStatus : int32_t {
  kTunnelInactive = 0,
  kTunnelActive = 1,
  kTunnelDisabledOnClient = 2,
  kTunnelDisabledOnHost = 3,
  kTunnelNoNetworks = 4,
  kTunnelError = 5,
  kTunnelNotAuthenticated = 6,
  kTunnelOverLimit = 7,
  kTunnelHostVpnDown = 8,
  kTunnelPaused = 9,
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARETUNNEL_H_

#ifndef NETWORKSHARING_SHARECONNECTIONCLIENT_H_
#define NETWORKSHARING_SHARECONNECTIONCLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "networksharing/shareconnection.h"

namespace networksharing {

// One way to reach a host: its addresses (only the first is dialled), port,
// the local address and network to go through.
struct ShareAddressCandidate {
  std::vector<rtc::IPAddress> addresses;
  int32_t port = 0;
  rtc::IPAddress localAddress;
  int32_t scopeId = 0;
  bool p2p = false;
  kelvaron::NetworkData network;
};
bool candidatesEqual(const ShareAddressCandidate& a, const ShareAddressCandidate& b);

// "pair_request" in place of a secret: ask the host to pair.
constexpr char kPairRequestSecret[] = "pair_request";

// The connection this device opens to a host that shares its networks: it
// introduces itself, authenticates (a token, a connect code's secret or a
// pair request), asks for tunnels toward the tunnel target and turns the
// host's answers into tunnel records.
//
// A stored token goes only to a host that proved it holds the same token
// (a challenge sent with this device's user data, answered in the host's),
// and the host's ACCEPT counts only after this device sent a token: a device
// that merely claims a paired host's uuid gets neither the token nor a
// tunnel.
//
// Thread: the main thread, like its base.
class ShareConnectionClient : public ShareConnection {
 public:
  ShareConnectionClient(rtc::Thread* thread, ShareSecureStorage* storage, uint64_t connection_id,
                        const NetworkShareData& share, const kelvaron::NetworkData& network);
  ~ShareConnectionClient() override;

  // Raised once per close of the connection, or when its owner must drop it.
  sigslot::signal<ShareConnectionClient*> SignalClosed;

  bool updateShare(const NetworkShareData& share, const kelvaron::NetworkData& network);
  void connect();
  bool tryNextAddress();
  void setTunnelAddress(const rtc::SocketAddress& address);
  void sendPauseTunnel(const std::string& tunnel_id);
  void sendResumeTunnel(const std::string& tunnel_id);
  void sendCloseTunnel();
  std::vector<ShareTunnel> getTunnels() const;
  const NetworkShareData& shareData() const { return share_; }
  const rtc::SocketAddress& tunnelTarget() const { return tunnel_target_; }

  // Whether the last share handed over came with the host's own
  // advertisement (discovery, a connect code or the cache) rather than a
  // bare address: only then may auto-pairing go ahead.
  void setAdvertised(bool advertised) { advertised_ = advertised; }

  void close() override;
  bool hasActiveTunnel() const override;
  bool hasTunnels() const override { return !tunnels_.empty(); }
  int32_t tunnelState() const override;
  void setTunnelAllowed(bool allowed) override;
  void unpair() override;
  void disconnectWithError() override;
  // A token stored since this connection came up (paired over another
  // one) goes to this host only once it proves it holds the token: the
  // user data asks for the proof, the host's answer releases the token.
  void resendAuthToken() override;
  void sendCapabilities() override;
  void OnMessage(rtc::Message* msg) override;

 protected:
  void addUserDataAttributes(ShareMessage* message) override;
  bool mayAutoPair() const override;
  void OnConnect(rtc::AsyncPacketSocket* socket) override;
  void OnClose(rtc::AsyncPacketSocket* socket, int error) override;
  void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& remote,
                    const int64_t& time) override;

 private:
  struct TunnelEntry {
    ShareTunnel tunnel;
  };

  void raiseClosed();
  void sendSecretKey(const std::string& key);
  void sendTunnelPause(const std::string& tunnel_id, bool pause);
  void requestTunnel();
  void clearTunnels(bool reset_status);
  void removeProxyNetwork();
  void authenticate(const ShareMessageReader& message);
  void onUserData(const ShareMessageReader& message);
  void onAuthToken(const ShareMessageReader& message);
  void onConnectionError(const ShareMessageReader& message);
  void onAccept();
  void onCapabilities(const ShareMessageReader& message);
  void onTunnelInfo(const ShareMessageReader& message, const rtc::SocketAddress& remote);
  void onCloseTunnel(const ShareMessageReader& message);
  void onTunnelError(const ShareMessageReader& message);
  bool targetUsable() const;
  // The connect code's secret when this connection reaches the address the
  // code named, or a pending pair request; else empty.
  std::string secretForThisHost() const;
  // Whether the socket is connected or connecting to |address|.
  bool headingTo(const rtc::SocketAddress& address) const;
  std::string proxyNetworkId() const;
  // Whether a proxy address text names the host this connection reaches.
  bool proxyOnHost(const std::string& address) const;

  rtc::SocketAddress tunnel_target_;
  NetworkShareData share_;
  std::map<std::string, ShareTunnel> tunnels_;
  std::vector<ShareAddressCandidate> candidates_;
  // SignalClosed went out for the current attempt.
  bool closed_raised_ = false;
  bool advertised_ = true;
  // The challenge sent with this device's user data on this connection,
  // and whether this device handed a token over since it connected.
  std::string token_challenge_;
  bool token_sent_ = false;
  // The secret of the last connect code and the host address it named.
  std::string secret_;
  rtc::SocketAddress secret_address_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARECONNECTIONCLIENT_H_

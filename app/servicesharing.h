#ifndef APP_SERVICESHARING_H_
#define APP_SERVICESHARING_H_

#include <memory>
#include <string>
#include <vector>

#include "app/controller/controllerparts.h"
#include "networksharing/sharecontroller.h"

namespace kelvaron {

// Network sharing of the running service: the share controller with mDNS
// discovery, handed the controller's secure storage, the local API's report
// writer, the settings document and the statistics database through the
// small interfaces network sharing defines.
//
// Thread: made, called and destroyed on the main thread.
class ServiceNetworkSharing : public NetworkSharing, public sigslot::has_slots<> {
 public:
  ServiceNetworkSharing();
  ~ServiceNetworkSharing() override;

  void SetSecureStorage(SecureStorage* storage) override;
  void SetReportWriter(ApiEventWriter* writer) override;
  void SetClientEnabled(bool enabled) override { controller_->setClientEnabled(enabled); }
  void SetPairRequestBehavior(int behavior) override { controller_->setPairRequestBehavior(behavior); }
  void SetAutoPairBehavior(int behavior) override { controller_->setAutoPairBehavior(behavior); }
  void SetAlwaysOnDiscovery(bool enabled) override { controller_->setAlwaysOnDiscovery(enabled); }
  void SetTunnelAddress(const std::string& address) override;
  void Discover(bool delayed) override { controller_->discover(delayed); }
  void ReportSharesAvailable() override { controller_->reportSharesAvailable(); }
  void ReportDiscovery() override { controller_->reportDiscovery(); }
  void ConnectWithConnectCode(const std::string& code) override { controller_->connectWithConnectCode(code); }
  void ReconnectToPeer(const std::string& uuid) override { controller_->reconnectToPeer(uuid); }
  void SetPeerReconnect(const std::string& uuid, bool allow) override { controller_->setPeerReconnect(uuid, allow); }
  void SetPeerAllowAsHost(const std::string& uuid, bool allow) override {
    controller_->setPeerAllowAsHost(uuid, allow);
  }
  void UnpairPeer(const std::string& uuid) override { controller_->unpairPeer(uuid); }
  void RequestPair(const std::string& uuid) override { controller_->requestPair(uuid); }
  void AllowPair(const std::string& uuid, bool allow) override { controller_->allowPair(uuid, allow); }
  void OnNetworkShareAvailable(const networksharing::NetworkShareData& share, int source,
                               const NetworkData& network) override;
  void OnUserDataChanged(const networksharing::NetworkShareInfo& info) override {
    controller_->OnUserDataChanged(info);
  }
  void OnNetworksChanged(const std::vector<NetworkData>& networks) override {
    controller_->OnNetworksChanged(networks);
  }
  std::vector<networksharing::ShareTunnelInfo> GetActiveShareTunnels() override;
  std::string PeerDisplayName(const std::string& peer_id) override { return controller_->peerDisplayName(peer_id); }
  void AddAvailabilityToJson(Json::Value* json) override { controller_->addAvailabilityToJson(json); }
  void UpdateAvailability() override { controller_->updateAvailability(); }
  void PauseShareTunnel(const std::string& network_id, bool pause) override {
    if (pause) {
      controller_->pauseTunnel(network_id);
    } else {
      controller_->resumeTunnel(network_id);
    }
  }

  // The text "address:port", "[v6]:port" or a bare address (port 0).
  static rtc::SocketAddress ParseTunnelAddress(const std::string& text);
  static networksharing::ShareTunnelInfo ToTunnelInfo(const networksharing::ShareTunnel& tunnel);

 private:
  class Storage;
  class Reports;
  class Settings;

  void OnTunnelAdded(const networksharing::ShareTunnel& tunnel) { SignalClientTunnelOpened(ToTunnelInfo(tunnel)); }
  void OnTunnelRemoved(const networksharing::ShareTunnel& tunnel) {
    SignalClientTunnelClosed(ToTunnelInfo(tunnel));
  }

  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<networksharing::ShareController> controller_;
};

}  // namespace kelvaron

#endif  // APP_SERVICESHARING_H_

#ifndef NETWORKSHARING_SHARECONTROLLER_H_
#define NETWORKSHARING_SHARECONTROLLER_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "networksharing/networksharedata.h"
#include "networksharing/sharediscoverer.h"
#include "networksharing/shareconnectionclient.h"
#include "networksharing/shareservices.h"
#include "networksharing/sharetunnel.h"
#include "rtc/message_handler.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "rtc/thread.h"
#include "rtc/thread_checker.h"

namespace networksharing {

// Where an offered share comes from.
enum NetworkShareSource : int32_t {
  USER_REQUEST = 0,
  DISCOVERY = 1,
  SAVED_HOST = 2,
  GATEWAY_PROBE = 3,
};

// Pair request behaviour.
constexpr int32_t kPairRequestAsk = 0;
constexpr int32_t kPairRequestAccept = 1;
constexpr int32_t kPairRequestReject = 2;

// The share port a network's gateway is probed on.
constexpr int32_t kGatewaySharePort = 9440;

// The service's one network-sharing object: it finds hosts through
// discovery, keeps one client connection per host, decides which offered
// shares to use, pairs with hosts, reconnects to known hosts on its own, and
// reports all of it to the local API. This device is only ever the client
// side: it never advertises a share.
//
// Thread: created, called and destroyed on the main thread; its timers are
// messages posted to itself there, and closures it posts carry its task
// safety flag. The settings document is read and changed only under the
// settings lock, taken per operation.
class ShareController : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  enum : uint32_t {
    MSG_PERIODIC_CHECK = 0,
    MSG_SHARES_AVAILABLE = 1,
    MSG_PROACTIVE_CONNECTS = 3,
    MSG_USER_DISCOVERY = 6,
    MSG_DISCOVERY_FLAG = 7,
  };
  static constexpr int kPeriodicCheckMs = 30000;
  static constexpr int kSharesAvailableDebounceMs = 1000;
  static constexpr int kProactiveConnectDelayMs = 2000;
  static constexpr int kUserDiscoveryDelayMs = 1000;
  static constexpr int kDiscoveryFlagMs = 5000;
  static constexpr uint32_t kUserDiscoveryMs = 10000;
  static constexpr uint32_t kDiscoveryMs = 30000;

  ShareController(rtc::Thread* thread, std::unique_ptr<ShareDiscoverer> discoverer, ShareSettings* settings);
  ~ShareController() override;

  sigslot::signal<const ShareTunnel&> SignalTunnelAdded;
  sigslot::signal<const ShareTunnel&> SignalTunnelRemoved;
  sigslot::signal<const std::string&> SignalPeerConnectionClosed;

  void setSecureStorage(ShareSecureStorage* storage) { storage_ = storage; }
  void setApi(ShareReportWriter* writer) { api_ = writer; }

  void setClientEnabled(bool on);
  void setPairRequestBehavior(int32_t behaviour) { pair_request_behavior_ = behaviour; }
  void setAutoPairBehavior(int32_t behaviour);
  void setAlwaysOnDiscovery(bool on);
  void OnUserDataChanged(const NetworkShareInfo& info);
  void OnNetworksChanged(const std::vector<kelvaron::NetworkData>& networks);
  void setTunnelAddress(const rtc::SocketAddress& address);

  void discover(bool user);
  void reportDiscovery();

  void OnNetworkShareAvailable(NetworkShareData share, NetworkShareSource source, kelvaron::NetworkData network);
  void connectWithConnectCode(const std::string& code);
  void connectTo(const std::string& uuid, const std::string& secret);
  void requestPair(const std::string& uuid);
  void reconnectToPeer(const std::string& uuid);
  void allowPair(const std::string& uuid, bool allow);
  void unpairPeer(const std::string& uuid);
  void setPeerReconnect(const std::string& uuid, bool reconnect);
  void setPeerAllowAsHost(const std::string& uuid, bool allow);
  void pauseTunnel(const std::string& network_id);
  void resumeTunnel(const std::string& network_id);

  std::vector<ShareTunnel> getActiveShareTunnels() const;
  std::string getDisplayName();
  std::string defaultDisplayName();
  std::string peerDisplayName(const std::string& uuid);
  void updateAvailability();
  void addAvailabilityToJson(Json::Value* json) const;
  void reportSharesAvailable();
  void debounceSharesAvailableMessage();

  // Proactive connects and back-off.
  void doProactiveConnects();
  bool isBackingOff(const NetworkShareData& share) const;
  void recordConnectionFailure(const std::string& uuid);

  bool clientEnabled() const { return client_enabled_; }
  const std::vector<std::shared_ptr<ShareConnectionClient>>& clients() const { return clients_; }
  const NetworkShareInfo& ownUserData() const { return own_; }

  void OnMessage(rtc::Message* msg) override;

 private:
  struct BackOff {
    int64_t next_attempt_ms = 0;
    int32_t attempts = 0;
  };

  void runDiscover(bool user);
  void pauseOrResumeTunnel(const std::string& network_id, bool pause);
  void setClientsDiscovering(bool discovering);
  void OnDiscoveredShare(const NetworkShareData& share);
  void OnDiscoveryState(const Json::Value& state);
  void requestPairOrConnect(const std::string& uuid);
  void refuse(NetworkShareSource source, const std::string& uuid, uint16_t type, const char* key);
  void wireClient(ShareConnectionClient* client);

  // Peer records.
  void updatePeerRecord(const std::string& uuid, const std::function<bool(Json::Value&, bool)>& edit,
                        bool report_now);
  void markPeerUnpaired(const std::string& uuid);
  bool hasAuthToken(const std::string& uuid);

  // Handlers of the client connections' signals.
  void OnTunnelAdded(const ShareTunnel& tunnel);
  void OnTunnelRemoved(const ShareTunnel& tunnel);
  void OnPeerStatusChanged(ShareConnection* connection, int32_t peer_status, int32_t tunnel_status);
  void OnPeerDisplayNameChanged(ShareConnection* connection, const std::string& name);
  void OnPeerError(ShareConnection* connection, uint16_t type, const std::string& key);
  void OnPeerUnpaired(ShareConnection* connection);
  void OnPeerPairChanged(ShareConnection* connection, bool have_token);
  void OnPairRequest(ShareConnection* connection);
  void OnClientConnectionClosed(ShareConnectionClient* connection);
  void removeClient(uint64_t id);

  // Reports.
  void reportPeerStatusChange(const std::string& uuid, uint16_t type, const std::string& key, int32_t peer_status,
                              int32_t tunnel_status);
  void reportPeerPairChange(const std::string& uuid, const std::string& name, bool have_token);
  void reportNewPeers();
  Json::Value buildSharesAvailable();

  rtc::Thread* const thread_;
  ShareSettings* const settings_;
  bool client_enabled_ = false;
  NetworkShareInfo own_;
  rtc::SocketAddress tunnel_address_;
  std::vector<kelvaron::NetworkData> networks_;
  std::unique_ptr<ShareDiscoverer> discoverer_;
  std::vector<std::shared_ptr<ShareConnectionClient>> clients_;
  ShareSecureStorage* storage_ = nullptr;
  ShareReportWriter* api_ = nullptr;
  int32_t pair_request_behavior_ = kPairRequestAsk;
  bool advertising_host_ = false;
  bool advertising_client_ = false;
  bool other_accounts_ = false;
  std::set<std::string> hosts_;
  std::set<std::string> clients_set_;
  int32_t auto_pair_behavior_ = kAutoPairManual;
  std::map<std::string, BackOff> back_off_;
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> safety_ = webrtc::PendingTaskSafetyFlag::Create();
  rtc::ThreadChecker thread_checker_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARECONTROLLER_H_

#include "networksharing/sharecontroller.h"

#include <algorithm>

#include "base/networkid.h"
#include "networksharing/sharetoken.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace networksharing {

namespace {

// Back-off delays by the number of failures recorded before this one.
int BackOffDelayMs(int32_t attempts) {
  if (attempts <= 0) return 5000;
  if (attempts == 1) return 30000;
  return 60000;
}

bool CrossDirectoryChanged(const NetworkShareInfo& old_info, const NetworkShareInfo& new_info) {
  if (!old_info.directory.empty() && old_info.directory != new_info.directory) return true;
  return old_info.directory == new_info.directory && !new_info.allowCrossDirectory && old_info.allowCrossDirectory;
}

}  // namespace

ShareController::ShareController(rtc::Thread* thread, std::unique_ptr<ShareDiscoverer> discoverer,
                                 ShareSettings* settings)
    : thread_(thread), settings_(settings), discoverer_(std::move(discoverer)) {
  if (discoverer_) {
    discoverer_->SignalShareFound.connect(this, &ShareController::OnDiscoveredShare);
    discoverer_->SignalDiscoveryState.connect(this, &ShareController::OnDiscoveryState);
  }
  thread_->PostDelayed(RTC_FROM_HERE, kPeriodicCheckMs, this, MSG_PERIODIC_CHECK);
}

ShareController::~ShareController() {
  for (const auto& client : clients_) {
    client->SignalStatusChanged.disconnect(this);
    client->SignalDisplayNameChanged.disconnect(this);
    client->SignalError.disconnect(this);
    client->SignalPeerUnpaired.disconnect(this);
    client->SignalTunnelAdded.disconnect(this);
    client->SignalTunnelRemoved.disconnect(this);
    client->SignalAuthTokenChanged.disconnect(this);
    client->SignalPairRequest.disconnect(this);
    client->SignalClosed.disconnect(this);
  }
  thread_->Clear(this);
  if (discoverer_) discoverer_->stopDiscovery(true);
  safety_->SetNotAlive();
}

void ShareController::OnMessage(rtc::Message* msg) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  switch (msg->message_id) {
    case MSG_PERIODIC_CHECK:
      if (std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->hasActiveTunnel(); })) {
        debounceSharesAvailableMessage();
      }
      thread_->PostDelayed(RTC_FROM_HERE, kPeriodicCheckMs, this, MSG_PERIODIC_CHECK);
      break;
    case MSG_SHARES_AVAILABLE:
      reportSharesAvailable();
      break;
    case MSG_PROACTIVE_CONNECTS:
      doProactiveConnects();
      break;
    case MSG_USER_DISCOVERY:
      runDiscover(true);
      break;
    case MSG_DISCOVERY_FLAG:
      if (!discoverer_ || !discoverer_->isDiscovering()) {
        for (const auto& client : clients_) client->setDiscovering(false);
      }
      break;
    default:
      break;
  }
}

void ShareController::discover(bool user) {
  if (!user) {
    runDiscover(false);
    return;
  }
  thread_->Clear(this, MSG_USER_DISCOVERY);
  thread_->PostDelayed(RTC_FROM_HERE, kUserDiscoveryDelayMs, this, MSG_USER_DISCOVERY);
}

void ShareController::reportDiscovery() {
  if (discoverer_) discoverer_->reportState();
}

void ShareController::setClientsDiscovering(bool discovering) {
  thread_->Clear(this, MSG_DISCOVERY_FLAG);
  for (const auto& client : clients_) client->setDiscovering(discovering);
}

void ShareController::runDiscover(bool user) {
  if (!discoverer_) return;
  if (user) discoverer_->stopDiscovery(false);
  if (!client_enabled_ || own_.uuid.empty()) {
    discoverer_->reportState();
    return;
  }
  if (networks_.empty()) {
    discoverer_->reportState();
    if (user) return;
    setClientsDiscovering(true);
    thread_->PostDelayed(RTC_FROM_HERE, kDiscoveryFlagMs, this, MSG_DISCOVERY_FLAG);
    return;
  }
  discoverer_->discover(user ? kUserDiscoveryMs : kDiscoveryMs, own_, networks_, 0, true);
  if (user) {
    thread_->Clear(this, MSG_PROACTIVE_CONNECTS);
    thread_->PostDelayed(RTC_FROM_HERE, kProactiveConnectDelayMs, this, MSG_PROACTIVE_CONNECTS);
  }
}

void ShareController::OnDiscoveredShare(const NetworkShareData& share) {
  OnNetworkShareAvailable(share, DISCOVERY, kelvaron::NetworkData());
}

void ShareController::OnDiscoveryState(const Json::Value& state) {
  if (api_) api_->SendReport("report_networksharing_discovery", state);
  const Json::Value& discovering = state["discovering"];
  setClientsDiscovering(discovering.isBool() && discovering.asBool());
}

void ShareController::setClientEnabled(bool on) {
  if (on != client_enabled_) {
    client_enabled_ = on;
    RTC_LOG(LS_INFO) << "client enabled changed to " << on;
    if (on) {
      for (const auto& client : clients_) {
        if (!client->isConnected()) client->connect();
      }
    } else {
      std::vector<std::shared_ptr<ShareConnectionClient>> closing = clients_;
      for (const auto& client : closing) client->close();
      clients_.clear();
    }
    discover(true);
  }
  if (on) advertising_client_ = true;
}

void ShareController::setAutoPairBehavior(int32_t behaviour) {
  if (behaviour == auto_pair_behavior_) return;
  auto_pair_behavior_ = behaviour;
  for (const auto& client : clients_) client->setAutoPairBehavior(behaviour);
}

void ShareController::setAlwaysOnDiscovery(bool on) {
  if (discoverer_) discoverer_->setAlwaysOnDiscovery(on);
  if (on) runDiscover(false);
}

void ShareController::OnUserDataChanged(const NetworkShareInfo& info) {
  if (!userDataDiffers(info, own_) && info.displayName == own_.displayName && info.appName == own_.appName) return;
  const bool directory_changed = CrossDirectoryChanged(own_, info);
  own_ = info;
  if (directory_changed) {
    RTC_LOG(LS_INFO) << "directory changed, disconnecting and resetting all settings";
    for (const auto& client : clients_) {
      if (!client->isConnected()) continue;
      client->unpair();
      client->delayedDisconnect();
    }
    clients_.clear();
    if (settings_) {
      rtc::CritScope lock(&settings_->GetLock());
      Json::Value& peers = settings_->Peers();
      for (const Json::Value& record : peers) {
        const Json::Value& uuid = record["uuid"];
        if (!uuid.isString()) continue;
        if (storage_) storage_->SetValue(authTokenKey(uuid.asString()), std::string());
        settings_->RemovePeerUsageData(uuid.asString());
      }
      peers = Json::Value(Json::arrayValue);
      settings_->RequestSave();
    }
    reportSharesAvailable();
    return;
  }
  RTC_LOG(LS_INFO) << "user data changed";
  for (const auto& client : clients_) {
    client->setLocalUserData(own_);
    if (!client->isConnected()) client->connect();
  }
  discover(true);
}

void ShareController::OnNetworksChanged(const std::vector<kelvaron::NetworkData>& networks) {
  if (networkListsEqual(networks, networks_)) return;
  networks_ = networks;
  RTC_LOG(LS_INFO) << "networks changed";
  std::vector<std::shared_ptr<ShareConnectionClient>> clients = clients_;
  for (const auto& client : clients) {
    const kelvaron::NetworkData& used = client->networkData();
    const bool present = std::any_of(networks_.begin(), networks_.end(), [&](const kelvaron::NetworkData& n) {
      return n.guid == used.guid && n.local_address == used.local_address;
    });
    if (!present) {
      RTC_LOG(LS_INFO) << "peer network went away, disconnecting";
      client->disconnectWithError();
    }
  }
  discover(true);
}

void ShareController::setTunnelAddress(const rtc::SocketAddress& address) {
  if (address.ipaddr() == tunnel_address_.ipaddr() && address.port() == tunnel_address_.port()) return;
  RTC_LOG(LS_INFO) << "setting tunnel address to " << address.ipaddr().ToSensitiveString() << ":" << address.port();
  tunnel_address_ = address;
  std::vector<std::shared_ptr<ShareConnectionClient>> clients = clients_;
  for (const auto& client : clients) client->setTunnelAddress(address);
}

std::vector<ShareTunnel> ShareController::getActiveShareTunnels() const {
  std::vector<ShareTunnel> list;
  for (const auto& client : clients_) {
    for (const ShareTunnel& tunnel : client->getTunnels()) {
      if (tunnel.endpoint.port() != 0) list.push_back(tunnel);
    }
  }
  return list;
}

std::string ShareController::defaultDisplayName() { return settings_ ? settings_->HostName() : std::string(); }

std::string ShareController::getDisplayName() {
  return own_.displayName.empty() ? defaultDisplayName() : own_.displayName;
}

void ShareController::updateAvailability() {
  advertising_host_ = false;
  advertising_client_ = client_enabled_;
  hosts_.clear();
  clients_set_.clear();
  other_accounts_ = false;
  for (const auto& client : clients_) {
    if (client->tunnelState() != kTunnelActive) continue;
    const NetworkShareInfo& peer = client->peerShareInfo();
    if (!peer.uuid.empty()) hosts_.insert(peer.uuid);
    if (!peer.userId.empty() && !own_.userId.empty() && peer.userId != own_.userId) other_accounts_ = true;
  }
}

void ShareController::addAvailabilityToJson(Json::Value* json) const {
  (*json)["rukAdvertisingHost"] = advertising_host_;
  (*json)["rukAdvertisingClient"] = advertising_client_;
  (*json)["rukHosts"] = static_cast<Json::UInt>(hosts_.size());
  (*json)["rukClients"] = static_cast<Json::UInt>(clients_set_.size());
  (*json)["rukOtherAccounts"] = other_accounts_;
}

void ShareController::debounceSharesAvailableMessage() {
  thread_->Clear(this, MSG_SHARES_AVAILABLE);
  thread_->PostDelayed(RTC_FROM_HERE, kSharesAvailableDebounceMs, this, MSG_SHARES_AVAILABLE);
}

void ShareController::doProactiveConnects() {
  if (!client_enabled_ || !settings_) return;
  {
    rtc::CritScope lock(&settings_->GetLock());
    const Json::Value peers = settings_->Peers();
    for (const Json::Value& record : peers) {
      if (!record.isObject()) continue;
      const Json::Value& uuid_value = record["uuid"];
      if (!uuid_value.isString()) continue;
      const std::string uuid = uuid_value.asString();
      const Json::Value& supports = record["supports_host"];
      const Json::Value& reconnect = record["auto_reconnect"];
      if (!supports.isBool() || !supports.asBool() || !reconnect.isBool() || !reconnect.asBool()) continue;
      if (!hasAuthToken(uuid)) continue;
      const bool authenticated = std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) {
        return c->peerShareInfo().uuid == uuid && c->connectedStatus() == kPeerAuthenticated;
      });
      if (authenticated) continue;
      const Json::Value& cache = record["networkCache"];
      if (!cache.isObject()) continue;
      for (const kelvaron::NetworkData& network : networks_) {
        const std::string key = network.local_address.ToString();
        if (!cache.isMember(key)) continue;
        NetworkShareData share;
        readShareData(cache[key], &share, network.local_address);
        thread_->PostTask(webrtc::SafeTask(safety_,
                                           [this, share, uuid] {
                                             RTC_LOG(LS_INFO) << "trying to reconnect to host " << uuid;
                                             OnNetworkShareAvailable(share, SAVED_HOST, kelvaron::NetworkData());
                                           }),
                          RTC_FROM_HERE);
      }
    }
  }
  for (const kelvaron::NetworkData& network : networks_) {
    if (network.gateway.IsNil() || network.gateway == network.local_address) continue;
    const bool known = std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) {
      const auto& addresses = c->shareData().addresses;
      return std::find(addresses.begin(), addresses.end(), network.gateway) != addresses.end();
    });
    if (known) continue;
    NetworkShareData share;
    share.addresses.push_back(network.gateway);
    share.port = kGatewaySharePort;
    share.localAddress = network.local_address;
    const rtc::IPAddress gateway = network.gateway;
    thread_->PostTask(webrtc::SafeTask(safety_,
                                       [this, share, gateway] {
                                         RTC_LOG(LS_INFO) << "trying to connect to gateway "
                                                          << gateway.ToSensitiveString();
                                         OnNetworkShareAvailable(share, GATEWAY_PROBE, kelvaron::NetworkData());
                                       }),
                      RTC_FROM_HERE);
  }
}

bool ShareController::isBackingOff(const NetworkShareData& share) const {
  auto it = back_off_.find(share.uuid);
  return it != back_off_.end() && rtc::TimeMillis() < it->second.next_attempt_ms;
}

void ShareController::recordConnectionFailure(const std::string& uuid) {
  if (uuid.empty()) return;
  BackOff& entry = back_off_[uuid];
  const int delay = BackOffDelayMs(entry.attempts);
  entry.next_attempt_ms = rtc::TimeMillis() + delay;
  ++entry.attempts;
  RTC_LOG(LS_INFO) << uuid << " connection failed, backoff " << delay << "ms (attempt " << entry.attempts << ")";
}

void ShareController::OnClientConnectionClosed(ShareConnectionClient* connection) {
  const std::string uuid = connection->shareData().uuid;
  recordConnectionFailure(uuid);
  SignalPeerConnectionClosed(uuid);
  const uint64_t id = connection->connectionId();
  thread_->PostTask(webrtc::SafeTask(safety_, [this, id] { removeClient(id); }), RTC_FROM_HERE);
  debounceSharesAvailableMessage();
}

void ShareController::removeClient(uint64_t id) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->connectionId() == id) {
      RTC_LOG(LS_INFO) << "removing client with id " << id;
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void ShareController::pauseTunnel(const std::string& network_id) { pauseOrResumeTunnel(network_id, true); }

void ShareController::resumeTunnel(const std::string& network_id) { pauseOrResumeTunnel(network_id, false); }

void ShareController::pauseOrResumeTunnel(const std::string& network_id, bool pause) {
  std::string uuid, tunnel;
  if (!kelvaron::SplitNetworkId(network_id, &uuid, &tunnel)) return;
  for (const auto& client : clients_) {
    if (client->peerShareInfo().uuid != uuid) continue;
    RTC_LOG(LS_INFO) << (pause ? "pausing tunnel " : "resuming tunnel ") << tunnel
                     << " on host connection for peer " << uuid;
    if (pause) {
      client->sendPauseTunnel(tunnel);
    } else {
      client->sendResumeTunnel(tunnel);
    }
  }
}

}  // namespace networksharing

// The share controller's admission of offered shares, pairing, peer records
// and reports.

#include <algorithm>

#include "networksharing/randomuint32.h"
#include "networksharing/sharecontroller.h"
#include "networksharing/sharetoken.h"
#include "rtc/logging.h"

namespace networksharing {

namespace {

bool Usable(const rtc::IPAddress& address) {
  return address.family() != 0 && !rtc::IPIsLinkLocal(address) && !rtc::IPIsLoopback(address) &&
         !rtc::IPIsAny(address);
}

// Families are compared first, because a prefix length has no meaning across IPv4 and IPv6. With
// prefix 24, two IPv4 addresses match when their first three octets are equal.
bool SamePrefix(const rtc::IPAddress& a, const rtc::IPAddress& b, int prefix) {
  if (a.family() != b.family()) return false;
  return rtc::TruncateIP(a, prefix) == rtc::TruncateIP(b, prefix);
}

// Strict about type: a missing member, a number or a string all give |fallback|. |record| has to
// be an object or null, since jsoncpp's const operator[] rejects other kinds.
bool BoolMember(const Json::Value& record, const char* name, bool fallback) {
  const Json::Value& value = record[name];
  return value.isBool() ? value.asBool() : fallback;
}

}  // namespace

// An empty stored value counts as no token, which is how unpairPeer can revoke one by writing an
// empty string over it.
bool ShareController::hasAuthToken(const std::string& uuid) {
  return storage_ && !uuid.empty() && !storage_->GetValue(authTokenKey(uuid)).empty();
}

// Only a share the user asked for gets its refusal reported; one from any other source is dropped
// without a status report.
void ShareController::refuse(NetworkShareSource source, const std::string& uuid, uint16_t type, const char* key) {
  if (source == USER_REQUEST) reportPeerStatusChange(uuid, type, key, 0, 0);
}

// The gate for each offered share. Plain refusals come first, then the local network is settled
// and addresses that don't fit it are removed, then the peer record or back-off can stop the
// attempt, and only then is a client found or created and connected. |share| is taken by value
// because these steps edit it.
void ShareController::OnNetworkShareAvailable(NetworkShareData share, NetworkShareSource source,
                                              kelvaron::NetworkData network) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!client_enabled_) {
    refuse(source, share.uuid, kCredentialError, kErrorReceivingDisabled);
    return;
  }
  // This test and the address check below catch this device's own share coming back. Both return
  // without a report, even for a user request. A share without a uuid is left to the address
  // check.
  if (!share.uuid.empty() && share.uuid == own_.uuid) return;
  for (const kelvaron::NetworkData& known : networks_) {
    if (std::find(share.addresses.begin(), share.addresses.end(), known.local_address) != share.addresses.end()) {
      return;
    }
  }
  // Saved hosts and probed gateways pass whatever their directory. Otherwise the directories have
  // to be equal or both ends must allow crossing: with only one flag set, a share from another
  // directory is refused.
  const bool directory_ok = share.directory == own_.directory || source == SAVED_HOST ||
                            source == GATEWAY_PROBE || (share.allowCrossDirectory && own_.allowCrossDirectory);
  if (!directory_ok) {
    refuse(source, share.uuid, kAccountError, kErrorDifferentDirectory);
    return;
  }
  if (share.p2p) {
    refuse(source, share.uuid, kAccountError, kErrorP2pNotSupported);
    return;
  }
  // Filtered before the local address is chosen, so that an unusable address can't select a
  // network.
  std::erase_if(share.addresses, [](const rtc::IPAddress& a) { return !Usable(a); });
  if (share.addresses.empty() || share.port == 0) {
    RTC_LOG(LS_INFO) << "ignoring network share from " << share.uuid << " because no valid address was found";
    refuse(source, share.uuid, kNetworkError, kErrorShareNotOnNetwork);
    return;
  }
  // A share that doesn't name its local address takes the first of |networks_| that fits, so the
  // order of that list decides between several. IPv4 has to be in the same subnet; for IPv6 an
  // equal family is enough.
  if (share.localAddress.IsNil()) {
    for (const kelvaron::NetworkData& known : networks_) {
      for (const rtc::IPAddress& address : share.addresses) {
        if (address.family() != known.local_address.family()) continue;
        if (address.family() == AF_INET6 || SamePrefix(address, known.local_address, known.prefix_length)) {
          share.localAddress = known.local_address;
          break;
        }
      }
      if (!share.localAddress.IsNil()) break;
    }
    if (share.localAddress.IsNil()) {
      RTC_LOG(LS_INFO) << "ignoring network share from " << share.uuid << " because no local address was found";
      refuse(source, share.uuid, kNetworkError, kErrorShareNotOnNetwork);
      return;
    }
  }
  // A local address that arrived with the share may belong to a network that is no longer there,
  // so it's looked up in the current list and must match exactly.
  auto known = std::find_if(networks_.begin(), networks_.end(), [&](const kelvaron::NetworkData& n) {
    return n.local_address == share.localAddress;
  });
  if (known == networks_.end()) {
    RTC_LOG(LS_INFO) << "ignoring network share from " << share.uuid << " because local address "
                     << share.localAddress.ToSensitiveString() << " is not a known network";
    refuse(source, share.uuid, kNetworkError, kErrorShareNotOnNetwork);
    return;
  }
  // The caller's |network| is overwritten, so a default-constructed one, as connectTo passes, is
  // enough.
  network = *known;
  // What remains must fit the chosen network. If that is IPv4 with prefix 24, a remote IPv6
  // address goes, and so does an IPv4 one whose first three octets differ. IPv6 addresses aren't
  // checked against the prefix.
  std::erase_if(share.addresses, [&](const rtc::IPAddress& a) {
    if (a.family() != network.local_address.family()) return true;
    return a.family() == AF_INET && !SamePrefix(a, network.local_address, network.prefix_length);
  });
  if (share.addresses.empty()) {
    RTC_LOG(LS_INFO) << "ignoring network share from " << share.uuid << " because remote addresses all were unusable";
    refuse(source, share.uuid, kNetworkError, kErrorShareNotOnNetwork);
    return;
  }

  bool go_ahead = true;
  bool was_unpaired = false;
  if (!share.uuid.empty()) {
    // updatePeerRecord runs the edit before it returns, so both flags are set when they're read
    // below. Without a uuid or settings the edit doesn't run and the defaults above hold. The
    // share is cached under the local address, which lets connectTo find it again from the same
    // network.
    updatePeerRecord(
        share.uuid,
        [&](Json::Value& record, bool) {
          if (source != USER_REQUEST) go_ahead = BoolMember(record, "auto_reconnect", true);
          was_unpaired = BoolMember(record, "unpaired", false);
          if (!record["networkCache"].isObject()) record["networkCache"] = Json::Value(Json::objectValue);
          const std::string key = share.localAddress.ToString();
          const Json::Value cached = shareDataToJson(share, kNetworkCacheMask);
          // Finding an unchanged share again returns false here, which spares an existing record a
          // save and a report each time.
          if (record["networkCache"][key] == cached) return false;
          record["networkCache"][key] = cached;
          return true;
        },
        false);
  }
  // The cache entry has been updated even if the attempt stops here, so a host with auto_reconnect
  // off can still be reached by a later user request.
  if (!go_ahead || (source != USER_REQUEST && isBackingOff(share))) return;

  std::shared_ptr<ShareConnectionClient> client;
  if (!share.uuid.empty()) {
    // A share without a uuid skips this search and so gets a new client each time it comes this
    // far.
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& c) { return c->shareData().uuid == share.uuid; });
    if (it != clients_.end()) client = *it;
  }
  // Auto-pairing needs what the host published itself, which a probed
  // gateway never did.
  const bool advertised = source != GATEWAY_PROBE;
  if (client) {
    client->setAdvertised(advertised);
    if (client->updateShare(share, network)) {
      OnPeerStatusChanged(client.get(), client->connectedStatus(), client->tunnelState());
    }
  } else {
    RTC_LOG(LS_INFO) << "have new network share for uuid: " << share.uuid;
    client = std::make_shared<ShareConnectionClient>(thread_, storage_, randomUInt32(), share, network);
    client->setAdvertised(advertised);
    client->setLocalUserData(own_);
    // The signals are connected before connect() is called below, so that nothing raised while
    // connecting is missed.
    wireClient(client.get());
    client->setDiscovering(discoverer_ && discoverer_->isDiscovering());
    // A peer that was unpaired must not pair itself again just because it was found; a user
    // request keeps the configured behaviour.
    client->setAutoPairBehavior(source != USER_REQUEST && was_unpaired ? kAutoPairManual : auto_pair_behavior_);
    clients_.push_back(client);
    updatePeerRecord(
        share.uuid,
        [&](Json::Value& record, bool) {
          if (!share.displayName.empty()) record["display_name"] = share.displayName;
          if (!share.appName.empty()) record["app_name"] = share.appName;
          record["supports_host"] = true;
          // Asking for the peer by hand lifts the unpaired mark, so a client created by a later
          // discovery gets the configured pairing behaviour again.
          if (source == USER_REQUEST) record["unpaired"] = false;
          client->setTunnelAllowed(BoolMember(record["peer_as_host"], "allow", true));
          return true;
        },
        false);
  }
  if (!client->isConnected()) {
    RTC_LOG(LS_INFO) << "connecting to uuid: " << share.uuid;
    client->connect();
  }
  client->setTunnelAddress(tunnel_address_);
}

void ShareController::wireClient(ShareConnectionClient* client) {
  client->SignalTunnelAdded.connect(this, &ShareController::OnTunnelAdded);
  client->SignalTunnelRemoved.connect(this, &ShareController::OnTunnelRemoved);
  client->SignalStatusChanged.connect(this, &ShareController::OnPeerStatusChanged);
  client->SignalDisplayNameChanged.connect(this, &ShareController::OnPeerDisplayNameChanged);
  client->SignalError.connect(this, &ShareController::OnPeerError);
  client->SignalPeerUnpaired.connect(this, &ShareController::OnPeerUnpaired);
  client->SignalAuthTokenChanged.connect(this, &ShareController::OnPeerPairChanged);
  client->SignalPairRequest.connect(this, &ShareController::OnPairRequest);
  client->SignalClosed.connect(this, &ShareController::OnClientConnectionClosed);
}

void ShareController::OnTunnelAdded(const ShareTunnel& tunnel) {
  SignalTunnelAdded(tunnel);
  debounceSharesAvailableMessage();
}

void ShareController::OnTunnelRemoved(const ShareTunnel& tunnel) {
  SignalTunnelRemoved(tunnel);
  debounceSharesAvailableMessage();
}

// A code needs a secret key. With addresses and a port it's offered directly; otherwise it serves
// as uuid plus secret, and connectTo looks up the addresses. Both failures here are reported under
// an empty uuid.
void ShareController::connectWithConnectCode(const std::string& code) {
  NetworkShareData share;
  if (!decodeShareData(code, &share, rtc::IPAddress())) {
    RTC_LOG(LS_WARNING) << "bad connect code";
    reportPeerStatusChange(std::string(), kCredentialError, kErrorBadConnectCode, 0, 0);
    return;
  }
  if (share.secretKey.empty()) {
    RTC_LOG(LS_WARNING) << "no secret key";
    reportPeerStatusChange(std::string(), kCredentialError, kErrorBadConnectCode, 0, 0);
    return;
  }
  if (!share.addresses.empty() && share.port != 0) {
    RTC_LOG(LS_INFO) << "about to call OnNetworkShareAvailable for " << share.uuid;
    OnNetworkShareAvailable(share, USER_REQUEST, kelvaron::NetworkData());
    return;
  }
  connectTo(share.uuid, share.secretKey);
}

// Turns a uuid into a share to offer. A live client's share is preferred, then the cache in the
// peer record. The result passes the same gate as a discovered share, but as a user request, so
// auto_reconnect and back-off don't hold it up. A |secret| replaces the key found with the share;
// an empty one keeps it.
void ShareController::connectTo(const std::string& uuid, const std::string& secret) {
  NetworkShareData share;
  bool found = false;
  for (const auto& client : clients_) {
    if (client->shareData().uuid == uuid) {
      share = client->shareData();
      found = true;
      break;
    }
  }
  if (!found && settings_ && !uuid.empty()) {
    rtc::CritScope lock(&settings_->GetLock());
    for (const Json::Value& record : settings_->Peers()) {
      if (!record.isObject() || record["uuid"] != uuid) continue;
      const Json::Value& cache = record["networkCache"];
      if (cache.isObject()) {
        for (const kelvaron::NetworkData& network : networks_) {
          // The key is the same text that OnNetworkShareAvailable stored, the local address as a
          // string, so an entry made on another network isn't found by this loop.
          const std::string key = network.local_address.ToString();
          if (!cache.isMember(key)) continue;
          found = readShareData(cache[key], &share, network.local_address);
          if (found) break;
        }
        if (!found && cache.isMember("")) found = readShareData(cache[""], &share, rtc::IPAddress());
      }
      break;
    }
  }
  if (!found) {
    RTC_LOG(LS_WARNING) << "no host with uuid " << uuid;
    reportPeerStatusChange(uuid, kCredentialError, kErrorNoPeerFound, 0, 0);
    return;
  }
  if (!secret.empty()) share.secretKey = secret;
  RTC_LOG(LS_INFO) << "about to call OnNetworkShareAvailable for " << uuid;
  OnNetworkShareAvailable(share, USER_REQUEST, kelvaron::NetworkData());
}

void ShareController::requestPair(const std::string& uuid) {
  RTC_LOG(LS_INFO) << "requesting pair with uuid " << uuid;
  requestPairOrConnect(uuid);
}

void ShareController::reconnectToPeer(const std::string& uuid) {
  RTC_LOG(LS_INFO) << "reconnecting to peer with uuid " << uuid;
  requestPairOrConnect(uuid);
}

// Three ways, tried in order: with a stored token, report the pairing and connect; with a client
// for the peer, ask for authorisation on it; with neither, connect using the pair request secret.
void ShareController::requestPairOrConnect(const std::string& uuid) {
  if (hasAuthToken(uuid)) {
    RTC_LOG(LS_INFO) << "already have auth token for uuid " << uuid;
    reportPeerPairChange(uuid, peerDisplayName(uuid), true);
    connectTo(uuid, kPairRequestSecret);
    return;
  }
  bool any = false;
  // A copy of the list is walked, here and in similar loops: it keeps each client alive and the
  // iteration valid should a call lead back to a change of |clients_|.
  for (const auto& client : std::vector<std::shared_ptr<ShareConnectionClient>>(clients_)) {
    if (client->peerShareInfo().uuid != uuid) continue;
    RTC_LOG(LS_INFO) << "requesting pair with uuid " << uuid << " on host connection";
    client->requestAuth();
    any = true;
  }
  if (any) return;
  RTC_LOG(LS_INFO) << "no existing connection and no auth token for " << uuid << ", calling connectTo to request a pair";
  connectTo(uuid, kPairRequestSecret);
}

// Answers on the clients the peer already has; unlike requestPairOrConnect, it doesn't start a
// connection when there is none, but reports an error.
void ShareController::allowPair(const std::string& uuid, bool allow) {
  RTC_LOG(LS_INFO) << "allowing pair with uuid " << uuid;
  if (hasAuthToken(uuid)) reportPeerPairChange(uuid, peerDisplayName(uuid), true);
  bool any = false;
  for (const auto& client : std::vector<std::shared_ptr<ShareConnectionClient>>(clients_)) {
    if (client->peerShareInfo().uuid != uuid) continue;
    RTC_LOG(LS_INFO) << "allowing pair with uuid " << uuid << " on host connection";
    client->answerPairRequest(allow);
    any = true;
  }
  if (any) return;
  RTC_LOG(LS_ERROR) << "no peer found with uuid " << uuid;
  reportPeerStatusChange(uuid, kCredentialError, kErrorNoPeerFound, 0, 0);
}

// The request policy is tested first, so a configured rejection wins over auto-pairing. When
// neither settles it, the request is passed on as a report and stays unanswered here.
void ShareController::OnPairRequest(ShareConnection* connection) {
  const NetworkShareInfo& peer = connection->peerShareInfo();
  const std::string uuid = peer.uuid;
  if (pair_request_behavior_ == kPairRequestReject) {
    RTC_LOG(LS_INFO) << "auto rejecting pair request from " << uuid;
    allowPair(uuid, false);
  } else if (pair_request_behavior_ == kPairRequestAccept) {
    RTC_LOG(LS_INFO) << "auto accepting pair request from " << uuid;
    allowPair(uuid, true);
  } else if (autoPairAllowed(auto_pair_behavior_, own_, peer)) {
    allowPair(uuid, true);
  } else if (api_) {
    Json::Value payload(Json::objectValue);
    payload["uuid"] = uuid;
    payload["display_name"] = peer.displayName;
    payload["have_auth_token"] = false;
    api_->SendReport("report_networkshare_auth_request", payload);
  }
}

// The order matters. The token goes first, so the list sent at the end no longer sees it; the
// display name is read while the record still exists; only then does markPeerUnpaired replace the
// record.
void ShareController::unpairPeer(const std::string& uuid) {
  if (storage_) storage_->SetValue(authTokenKey(uuid), std::string());
  reportPeerPairChange(uuid, peerDisplayName(uuid), false);
  for (const auto& client : std::vector<std::shared_ptr<ShareConnectionClient>>(clients_)) {
    if (client->peerShareInfo().uuid != uuid) continue;
    RTC_LOG(LS_INFO) << "unpairing host with uuid " << uuid;
    client->unpair();
    client->delayedDisconnect();
  }
  if (settings_) settings_->RemovePeerUsageData(uuid);
  markPeerUnpaired(uuid);
  reportSharesAvailable();
}

void ShareController::OnPeerPairChanged(ShareConnection* connection, bool have_token) {
  reportPeerPairChange(connection->peerShareInfo().uuid, connection->peerShareInfo().displayName, have_token);
}

// Besides sending the report, a positive change makes connected clients for this peer send their
// token again, even if the token was stored earlier.
void ShareController::reportPeerPairChange(const std::string& uuid, const std::string& name, bool have_token) {
  if (api_) {
    Json::Value payload(Json::objectValue);
    payload["uuid"] = uuid;
    payload["display_name"] = name;
    payload["have_auth_token"] = have_token;
    api_->SendReport("report_networksharing_peer_pair_change", payload);
  }
  if (have_token) {
    for (const auto& client : std::vector<std::shared_ptr<ShareConnectionClient>>(clients_)) {
      if (client->peerShareInfo().uuid == uuid && client->connectedStatus() == kPeerConnected) {
        client->resendAuthToken();
      }
    }
  }
  debounceSharesAvailableMessage();
}

void ShareController::OnPeerDisplayNameChanged(ShareConnection* connection, const std::string& name) {
  const std::string app = connection->peerShareInfo().appName;
  updatePeerRecord(
      connection->peerShareInfo().uuid,
      [&](Json::Value& record, bool) {
        if (!name.empty()) record["display_name"] = name;
        if (!app.empty()) record["app_name"] = app;
        return true;
      },
      false);
}

// |connection| may be null; the error is then reported without a uuid and with both statuses 0.
void ShareController::OnPeerError(ShareConnection* connection, uint16_t type, const std::string& key) {
  if (!connection) {
    reportPeerStatusChange(std::string(), type, key, 0, 0);
    return;
  }
  reportPeerStatusChange(connection->peerShareInfo().uuid, type, key, connection->connectedStatus(),
                         connection->tunnelState());
}

void ShareController::OnPeerUnpaired(ShareConnection* connection) {
  markPeerUnpaired(connection->peerShareInfo().uuid);
  reportSharesAvailable();
}

void ShareController::setPeerReconnect(const std::string& uuid, bool reconnect) {
  updatePeerRecord(
      uuid,
      [&](Json::Value& record, bool) {
        record["auto_reconnect"] = reconnect;
        return true;
      },
      true);
}

// Live clients are changed at once, and the record keeps the choice for clients created later,
// which read it before connecting.
void ShareController::setPeerAllowAsHost(const std::string& uuid, bool allow) {
  for (const auto& client : std::vector<std::shared_ptr<ShareConnectionClient>>(clients_)) {
    if (client->peerShareInfo().uuid == uuid) client->setTunnelAllowed(allow);
  }
  updatePeerRecord(
      uuid,
      [&](Json::Value& record, bool) {
        if (!record["peer_as_host"].isObject()) record["peer_as_host"] = Json::Value(Json::objectValue);
        record["peer_as_host"]["allow"] = allow;
        return true;
      },
      true);
}

// Runs |edit| on the peer's record under the settings lock, creating the record if needed; the
// second argument tells whether it's new or was uninitialised. Returning false for an existing
// record skips the save and the report, while a new record is appended and saved whatever |edit|
// returns.
void ShareController::updatePeerRecord(const std::string& uuid,
                                       const std::function<bool(Json::Value&, bool)>& edit, bool report_now) {
  if (uuid.empty() || !settings_) return;
  {
    rtc::CritScope lock(&settings_->GetLock());
    Json::Value& peers = settings_->Peers();
    Json::Value* found = nullptr;
    for (Json::Value& record : peers) {
      if (record.isObject() && record["uuid"] == uuid) {
        found = &record;
        break;
      }
    }
    if (found) {
      const bool uninitialised = !BoolMember(*found, "initialized", false);
      if (uninitialised) initializePeerRecord(found, uuid);
      if (!edit(*found, uninitialised)) return;
    } else {
      Json::Value record = newPeerRecord(uuid);
      edit(record, true);
      peers.append(record);
    }
    settings_->RequestSave();
  }
  if (report_now) {
    reportSharesAvailable();
  } else {
    debounceSharesAvailableMessage();
  }
}

std::string ShareController::peerDisplayName(const std::string& uuid) {
  if (!settings_) return std::string();
  rtc::CritScope lock(&settings_->GetLock());
  for (const Json::Value& record : settings_->Peers()) {
    if (record.isObject() && record["uuid"] == uuid) {
      const Json::Value& name = record["display_name"];
      return name.isString() ? name.asString() : std::string();
    }
  }
  return std::string();
}

// The first matching record is dropped and a tombstone goes to the end of the list, even if there
// was no record before. Building a new array keeps the order of the others and avoids removing
// elements during the iteration.
void ShareController::markPeerUnpaired(const std::string& uuid) {
  if (!settings_ || uuid.empty()) return;
  rtc::CritScope lock(&settings_->GetLock());
  Json::Value& peers = settings_->Peers();
  Json::Value kept(Json::arrayValue);
  bool removed = false;
  for (const Json::Value& record : peers) {
    if (!removed && record.isObject() && record["uuid"] == uuid) {
      removed = true;
      continue;
    }
    kept.append(record);
  }
  kept.append(peerTombstone(uuid));
  peers = kept;
  settings_->RequestSave();
}

void ShareController::OnPeerStatusChanged(ShareConnection* connection, int32_t peer_status, int32_t tunnel_status) {
  const NetworkShareInfo& peer = connection->peerShareInfo();
  if (peer_status > 0) back_off_.erase(peer.uuid);
  debounceSharesAvailableMessage();
  if (api_) {
    Json::Value payload(Json::objectValue);
    payload["peer_role"] = "host";
    payload["uuid"] = peer.uuid;
    payload["peerStatus"] = peer_status;
    payload["tunnelStatus"] = tunnel_status;
    payload["type"] = 0;
    payload["msg"] = "";
    api_->SendReport("report_networksharing_peer_status_change", payload);
  }
  // Here |hosts_| only gains entries and |other_accounts_| only turns true; a tunnel going down
  // undoes neither. A user id missing on either side doesn't count as another account.
  if (tunnel_status == kTunnelActive) {
    if (!peer.uuid.empty()) hosts_.insert(peer.uuid);
    if (!peer.userId.empty() && !own_.userId.empty() && peer.userId != own_.userId) other_accounts_ = true;
  }
}

void ShareController::reportPeerStatusChange(const std::string& uuid, uint16_t type, const std::string& key,
                                             int32_t peer_status, int32_t tunnel_status) {
  if (!api_) return;
  Json::Value payload(Json::objectValue);
  payload["peer_role"] = "host";
  payload["uuid"] = uuid;
  payload["peerStatus"] = peer_status;
  payload["tunnelStatus"] = tunnel_status;
  payload["type"] = type;
  // Only text that starts with the braces is localised: "{{a}}" is looked up, "a {{b}}" is sent as
  // it is. Without settings, a key is sent unchanged too.
  const bool is_key = key.rfind("{{", 0) == 0 && key.find("}}") != std::string::npos;
  payload["msg"] = is_key && settings_ ? settings_->Localize(key) : key;
  api_->SendReport("report_networksharing_peer_status_change", payload);
}

// Works on a copy of the stored records, so the statuses added and the members removed below don't
// reach the settings. The statuses are zeroed first and then overwritten from live clients, so a
// peer without a client shows as disconnected.
Json::Value ShareController::buildSharesAvailable() {
  Json::Value peers(Json::arrayValue);
  if (settings_) {
    rtc::CritScope lock(&settings_->GetLock());
    peers = settings_->Peers();
  }
  for (Json::Value& record : peers) {
    if (!record.isObject()) continue;
    for (const char* role : {"peer_as_host", "peer_as_client"}) {
      if (!record[role].isObject()) record[role] = Json::Value(Json::objectValue);
      record[role]["peerStatus"] = 0;
      record[role]["tunnelStatus"] = 0;
    }
    record["have_auth_token"] = record["uuid"].isString() && hasAuthToken(record["uuid"].asString());
  }
  for (const auto& client : clients_) {
    const NetworkShareInfo& peer = client->peerShareInfo();
    for (Json::Value& record : peers) {
      if (!record.isObject() || record["uuid"] != peer.uuid) continue;
      if (!peer.displayName.empty()) record["display_name"] = peer.displayName;
      record["supports_host"] = true;
      record["peer_as_host"]["peerStatus"] = client->connectedStatus();
      record["peer_as_host"]["tunnelStatus"] = client->tunnelState();
      break;
    }
  }
  Json::Value listed(Json::arrayValue);
  for (Json::Value& record : peers) {
    if (!record.isObject() || !BoolMember(record, "initialized", false)) continue;
    // Initialised records are listed if they're connected in either role or have a token. A host
    // with both statuses 0 thus stays listed while its token exists and disappears once unpairPeer
    // has cleared it.
    const bool connected = record["peer_as_host"]["peerStatus"].asInt() != 0 ||
                           record["peer_as_client"]["peerStatus"].asInt() != 0;
    if (!connected && !record["have_auth_token"].asBool()) continue;
    const std::string uuid = record["uuid"].isString() ? record["uuid"].asString() : std::string();
    record["peer_as_host"]["usage"] = settings_ ? settings_->GetPeerUsage(uuid, true) : Json::Value();
    record["peer_as_client"]["usage"] = settings_ ? settings_->GetPeerUsage(uuid, false) : Json::Value();
    // Bookkeeping members are kept out of the report. They can go only now, because "initialized"
    // was tested above.
    for (const char* member : {"networkCache", "reported", "unpaired", "initialized"}) record.removeMember(member);
    listed.append(record);
  }
  return listed;
}

// A pending message for this report is cancelled first, because this call already sends the
// current list.
void ShareController::reportSharesAvailable() {
  thread_->Clear(this, MSG_SHARES_AVAILABLE);
  if (api_) api_->SendReport("report_networksharing_sharesavailable", buildSharesAvailable());
  reportNewPeers();
}

// Announces a record at most once, using "reported" as the mark. A record without a name stays
// unmarked and is tried again on a later call, when the name may be known.
void ShareController::reportNewPeers() {
  if (!settings_) return;
  rtc::CritScope lock(&settings_->GetLock());
  bool changed = false;
  for (Json::Value& record : settings_->Peers()) {
    if (!record.isObject() || BoolMember(record, "reported", false)) continue;
    const Json::Value& name = record["display_name"];
    if (!name.isString() || name.asString().empty()) continue;
    const std::string uuid = record["uuid"].isString() ? record["uuid"].asString() : std::string();
    // A peer that has a token or was unpaired isn't announced but is still marked below, so this
    // record won't be announced later either.
    if (!hasAuthToken(uuid) && api_ && !BoolMember(record, "unpaired", false)) {
      RTC_LOG(LS_INFO) << "new host available " << uuid;
      Json::Value payload(Json::objectValue);
      payload["uuid"] = uuid;
      payload["display_name"] = name.asString();
      payload["have_auth_token"] = false;
      api_->SendReport("report_networksharing_new_peer_available", payload);
    }
    record["reported"] = true;
    changed = true;
  }
  if (changed) settings_->RequestSave();
}

}  // namespace networksharing

// The controller's side of network sharing: the local API's sharing
// settings and requests, a share a client reports, the client share tunnels
// that join the bonded tunnel, and who this device is to its peers.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/stats/sharerecords.h"
#include "base/md5digest.h"
#include "base/networkid.h"
#include "base/stringhelpers.h"
#include "base/stringmessagedata.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace keys = settings_keys;
namespace share_keys = settings_keys::network_sharing;

namespace {

// A display name is at most this many bytes (not characters).
constexpr size_t kMaxDisplayNameBytes = 32;
// A share reported by a client counts as one discovery found.
constexpr int kShareFoundByDiscovery = 1;
constexpr char kDefaultDirectory[] = "default";
// The adapter type of a network reached through a peer's shared connection
// (the network manager's "NetworkShare Client").
constexpr int kShareClientAdapterType = 2048;
constexpr int kShareHostAdapterType = 4096;

// Copies a share tunnel record from the share controller's thread to the
// main thread.
class ShareTunnelMessageData : public rtc::MessageData {
 public:
  explicit ShareTunnelMessageData(const networksharing::ShareTunnelInfo& info) : info(info) {}
  networksharing::ShareTunnelInfo info;
};

// The connect code and the peer's uuid come as the first of a pair from
// the local API, or alone.
std::string TextOf(rtc::MessageData* data) {
  if (auto* pair = dynamic_cast<StringPairMessageData*>(data)) return pair->first;
  if (auto* text = dynamic_cast<StringMessageData*>(data)) return text->data();
  return std::string();
}

std::string DirectoryDigest(const std::string& directory) {
  uint8_t digest[kMd5DigestLength];
  Md5Digest(reinterpret_cast<const uint8_t*>(directory.data()), directory.size(), digest);
  return ToHexDump(digest, kMd5DigestLength);
}

bool NonEmptyText(const Json::Value& value) { return value.isString() && !value.asString().empty(); }

// A member of |value|, null when |value| is no object.

}  // namespace

bool Kelvaron::HandleSharingMessage(rtc::Message* msg) {
  rtc::MessageData* data = msg->pdata;
  auto* value = dynamic_cast<ValueMessageData*>(data);
  auto* text = dynamic_cast<StringMessageData*>(data);
  auto* string_bool = dynamic_cast<StringBoolMessageData*>(data);
  switch (msg->message_id) {
    case MSG_SET_NETWORKSHARING_CLIENT_ENABLED:
      if (RefusedByLock(*msg, "set_networksharing_client_enabled", 0) || !value) return true;
      StoreShareSetting(share_keys::kClientEnabled, value->bool_value());
      sharing_->SetClientEnabled(value->bool_value());
      ReportNetworksharingSettings();
      return true;
    case MSG_SET_NETWORKSHARING_DISPLAY_NAME:
      if (text) SetShareDisplayName(text->data());
      return true;
    case MSG_REQUEST_NETWORKSHARING_SETTINGS:
      ReportNetworksharingSettings();
      return true;
    case MSG_START_NETWORKSHARING_DISCOVERY:
      sharing_->Discover(false);
      return true;
    case MSG_REPORT_NETWORK_SHARE:
      if (auto* json = dynamic_cast<JsonMessageData*>(data)) OnReportNetworkShare(json->json);
      return true;
    case MSG_SHARE_TUNNEL_OPENED:
      if (auto* tunnel = dynamic_cast<ShareTunnelMessageData*>(data)) OnShareTunnelOpened(tunnel->info);
      return true;
    case MSG_SHARE_TUNNEL_CLOSED:
      if (auto* tunnel = dynamic_cast<ShareTunnelMessageData*>(data)) OnShareTunnelClosed(tunnel->info);
      return true;
    case MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE:
      sharing_->ConnectWithConnectCode(TextOf(data));
      return true;
    case MSG_RECONNECT_TO_NETWORKSHARE:
      sharing_->ReconnectToPeer(TextOf(data));
      return true;
    case MSG_REQUEST_NETWORKSHARING_SHARESAVAILABLE:
      sharing_->ReportSharesAvailable();
      return true;
    case MSG_GET_NETWORKSHARING_DISCOVERY:
      sharing_->ReportDiscovery();
      return true;
    case MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT:
      if (string_bool) sharing_->SetPeerReconnect(string_bool->text, string_bool->value);
      return true;
    case MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST:
      if (string_bool) sharing_->SetPeerAllowAsHost(string_bool->text, string_bool->value);
      return true;
    case MSG_UNPAIR_NETWORKSHARING_PEER:
      sharing_->UnpairPeer(TextOf(data));
      return true;
    case MSG_REQUEST_NETWORKSHARING_PAIR:
      sharing_->RequestPair(TextOf(data));
      return true;
    case MSG_ALLOW_NETWORKSHARING_PAIR:
      if (string_bool) sharing_->AllowPair(string_bool->text, string_bool->value);
      return true;
    case MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR:
      if (RefusedByLock(*msg, "set_networksharing_pair_request_behavior", 0) || !text) return true;
      // Stored as given; a word the share controller does not know counts
      // as "ask" there, and the settings report still shows it.
      StoreShareSetting(share_keys::kPairRequestBehavior, text->data());
      sharing_->SetPairRequestBehavior(PairRequestBehaviorFromString(text->data()));
      ReportNetworksharingSettings();
      return true;
    case MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR:
      if (RefusedByLock(*msg, "set_networksharing_auto_pair_behavior", 0) || !text) return true;
      StoreShareSetting(share_keys::kAutoPairBehavior, text->data());
      sharing_->SetAutoPairBehavior(AutoPairBehaviorFromString(text->data()));
      ReportNetworksharingSettings();
      return true;
    case MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY:
      if (RefusedByLock(*msg, "set_networksharing_always_on_discovery", 0) || !value) return true;
      StoreShareSetting(share_keys::kAlwaysOnDiscovery, value->bool_value());
      sharing_->SetAlwaysOnDiscovery(value->bool_value());
      ReportNetworksharingSettings();
      return true;
    case MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY:
      // Only the team's default settings send it; it has no report.
      if (!value) return true;
      StoreShareSetting(share_keys::kAllowCrossDirectory, value->bool_value());
      UpdateShareUserData();
      return true;
    default:
      return false;
  }
}

void Kelvaron::StoreShareSetting(const char* member, const Json::Value& value) {
  rtc::CritScope lock(&store_->GetLock());
  (*store_)[keys::kNetworkSharingSettings][member] = value;
  store_->Save(false);
}

void Kelvaron::SetShareDisplayName(const std::string& name) {
  const char* error = nullptr;
  if (!IsValidUtf8(name)) {
    error = "{{SETTINGERROR.DISPLAY_NAME_NOT_UTF8}}";
  } else if (name.size() > kMaxDisplayNameBytes) {
    error = "{{SETTINGERROR.DISPLAY_NAME_TOO_LONG}}";
  } else if (name.empty()) {
    error = "{{SETTINGERROR.DISPLAY_NAME_TOO_SHORT}}";
  }
  if (error) {
    ReportSettingsError("set_networksharing_display_name", INVALID_ARGUMENT, error);
    return;
  }
  StoreShareSetting(share_keys::kDisplayName, name);
  UpdateShareUserData();
  ReportNetworksharingSettings();
}

void Kelvaron::OnReportNetworkShare(const Json::Value& payload) {
  networksharing::NetworkShareData share;
  networksharing::readShareData(payload, &share, rtc::IPAddress());
  const std::string adapter = payload["local_adapter"].isString() ? payload["local_adapter"].asString() : "";
  NetworkData network;
  network.guid = adapter;
  network.display_name = adapter;
  network.description = adapter;
  if (payload["scopeId"].isIntegral()) network.scope = payload["scopeId"].asInt64();
  // An address that does not parse stays empty; the share controller
  // decides whether the share is usable without it.
  if (payload["local_address"].isString()) {
    rtc::IPFromString(payload["local_address"].asString(), &network.local_address);
  }
  RTC_LOG(LS_INFO) << "Reporting remote share " << share.uuid << " on " << adapter;
  sharing_->OnNetworkShareAvailable(share, kShareFoundByDiscovery, network);
}

void Kelvaron::OnNetworkSharingClientTunnelOpened(const networksharing::ShareTunnelInfo& info) {
  PostToMainThread(RTC_FROM_HERE, this, MSG_SHARE_TUNNEL_OPENED, new ShareTunnelMessageData(info), 0);
}

void Kelvaron::OnNetworkSharingClientTunnelClosed(const networksharing::ShareTunnelInfo& info) {
  PostToMainThread(RTC_FROM_HERE, this, MSG_SHARE_TUNNEL_CLOSED, new ShareTunnelMessageData(info), 0);
}

void Kelvaron::OnShareTunnelOpened(const networksharing::ShareTunnelInfo& info) {
  KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr;
  if (manager) manager->AddShareNetwork(info.network_id, kShareClientAdapterType, info.network, info.base_network_id);
  if (IsProxyNetworkId(info.network_id, nullptr)) {
    // The registered network carries the service API client's requests
    // through the peer; it is no path of the bonded tunnel.
    RTC_LOG(LS_INFO) << "Client creating curl request proxy with " << info.network_id << " on "
                     << info.network.local_address.ToString();
    return;
  }
  // While no session runs, the connect road adds the active share tunnels
  // itself.
  if (!channel_ || !channel_->IsActive()) return;
  RTC_LOG(LS_INFO) << "Client connecting to share tunnel " << info.tunnel_address.ToString() << " on "
                   << info.network.local_address.ToString();
  channel_->AddRemoteCandidate(info.tunnel_address, "udp", 0, true, info.network_id);
}

void Kelvaron::OnShareTunnelClosed(const networksharing::ShareTunnelInfo& info) {
  if (IsProxyNetworkId(info.network_id, nullptr)) {
    RTC_LOG(LS_INFO) << "Client removing curl request proxy " << info.network_id;
  } else {
    RTC_LOG(LS_INFO) << "Client removing share tunnel " << info.tunnel_address.ToString();
    // Withdrawn whether or not the session runs, so no later connect finds
    // a candidate whose tunnel is gone.
    if (channel_) channel_->RemoveRemoteCandidate(info.tunnel_address, "udp", 0, true, info.network_id);
  }
  KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr;
  if (manager) manager->RemoveShareNetwork(info.network_id);
}

void Kelvaron::OnShareTunnelPause(const std::string& network_id, bool pause) {
  sharing_->PauseShareTunnel(network_id, pause);
}

void Kelvaron::UpdateNetworkSharingNetworks() {
  KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr;
  if (!manager || !sharing_) return;
  NetworkList networks;
  manager->GetNetworks(&networks);
  std::vector<NetworkData> usable;
  for (const auto& network : networks) {
    const int type = static_cast<int>(network->type());
    // Links lent by hosts are no way to reach another host.
    if (type == kShareClientAdapterType || type == kShareHostAdapterType || network->ignored()) continue;
    NetworkData data;
    manager->FillNetworkData(&data, *network);
    if (data.local_address.IsNil()) continue;
    usable.push_back(data);
  }
  sharing_->OnNetworksChanged(usable);
}

void Kelvaron::UpdateShareUserData() {
  networksharing::NetworkShareInfo info;
  bool display_name_set = false;
  std::string directory = kDefaultDirectory;
  {
    rtc::CritScope lock(&store_->GetLock());
    // Read through the document: looking a member up must not add it.
    const Json::Value& doc = store_->document();
    const Json::Value& allow = doc[keys::kAllowConnect];
    // Until the account may connect, peers keep the record they have.
    if (!allow.isBool() || !allow.asBool()) return;
    const Json::Value& accounting = doc[keys::kAccounting];
    if (accounting.isObject()) {
      // The account record keeps the id as a number; peers compare its text.
      const Json::Value& user_id = accounting["userId"];
      if (user_id.isString()) {
        info.userId = user_id.asString();
      } else if (user_id.isIntegral()) {
        info.userId = std::to_string(user_id.asInt64());
      }
      for (const Json::Value& team : accounting["teams"]) {
        if (team.isString()) info.teams.push_back(team.asString());
      }
    }
    const Json::Value& settings = rtc::JsonMember(doc, keys::kNetworkSharingSettings);
    const Json::Value& display_name = rtc::JsonMember(settings, share_keys::kDisplayName);
    if (!display_name.isNull()) {
      display_name_set = true;
      if (display_name.isString()) info.displayName = display_name.asString();
    }
    if (NonEmptyText(doc[keys::kDirectoryDomain])) {
      directory = doc[keys::kDirectoryDomain].asString();
    } else if (NonEmptyText(doc[keys::kDirectoryGatewayUri])) {
      directory = doc[keys::kDirectoryGatewayUri].asString();
    }
    const Json::Value& cross = rtc::JsonMember(settings, share_keys::kAllowCrossDirectory);
    info.allowCrossDirectory = cross.isBool() && cross.asBool();
    const Json::Value& uuid = rtc::JsonMember(settings, share_keys::kNetworkSharingUuid);
    if (uuid.isString()) info.uuid = uuid.asString();
    const Json::Value& app_name = rtc::JsonMember(rtc::JsonMember(doc, keys::kAppDetails), keys::app_details::kAppName);
    if (app_name.isString()) info.appName = app_name.asString();
  }
  if (!display_name_set) info.displayName = sharing_->GetDisplayName(std::string());
  info.directory = DirectoryDigest(directory);
  sharing_->OnUserDataChanged(info);
}

}  // namespace kelvaron

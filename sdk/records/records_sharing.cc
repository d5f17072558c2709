#include "sdk/records/jsonconvert.h"
#include "sdk/records/records.h"
#include "sdk/records/sharing_records.h"

namespace kelvaronsdk {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int32_t PeerStatus(const Json::Value& value) {
  const int32_t status = ToInt(value);
  return status == 1 || status == 2 ? status : 0;
}

int32_t TunnelStatus(const Json::Value& value) {
  const int32_t status = ToInt(value);
  return status >= 1 && status <= 9 ? status : 0;
}

void ReadDirection(const Json::Value& d, KelvaronSDK_NetworkSharingPeerDirection* out) {
  out->allowed = ToBool(Member(d, "allow"));
  out->peerStatus = PeerStatus(Member(d, "peerStatus"));
  out->tunnelStatus = TunnelStatus(Member(d, "tunnelStatus"));
  if (!HasMember(d, "usage")) return;
  const Json::Value& usage = Member(d, "usage");
  out->usage.today = ToUInt64(Member(usage, "today"));
  out->usage.week = ToUInt64(Member(usage, "week"));
  out->usage.month = ToUInt64(Member(usage, "month"));
  out->usage.total = ToUInt64(Member(usage, "total"));
}

}  // namespace

std::string decodeBase64Prefix(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = Base64Value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

bool connectCodePeer(std::string_view code, std::string* uuid) {
  Json::Value value;
  std::string errors;
  if (!ParseJson(decodeBase64Prefix(code), &value, &errors) || !value.isObject() || !HasMember(value, "u")) {
    return false;
  }
  *uuid = ToText(Member(value, "u"));
  return true;
}

bool readNetworkSharingConnection(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_NetworkSharingConnectionResult* record) {
  if (name != "report_networksharing_peer_status_change") return false;
  const Json::Value& payload = Element(message, 1);
  const std::string role = ToText(Member(payload, "peer_role"));
  if (role == "host") record->role = 1;
  if (role == "client") record->role = 0;
  CopyText(record->uuid, ToText(Member(payload, "uuid")));
  record->peerStatus = PeerStatus(Member(payload, "peerStatus"));
  record->tunnelStatus = TunnelStatus(Member(payload, "tunnelStatus"));
  setResultError(record->result, ToInt(Member(payload, "type")), ToText(Member(payload, "msg")));
  return true;
}

bool readNetworkShareConnectOutcome(const std::string& name, const Json::Value& message,
                                    KelvaronSDK_NetworkSharingConnectionResult* record) {
  if (name != "report_networksharing_peer_status_change") return false;
  const Json::Value& payload = Element(message, 1);
  if (ToInt(Member(payload, "peerStatus")) != 2 && ToInt(Member(payload, "type")) == 0) return false;
  return readNetworkSharingConnection(name, message, record);
}

bool readNetworkSharePeerStatus(const std::string& name, const Json::Value& message,
                                KelvaronSDK_NetworkSharingConnectionResult* record) {
  if (!readNetworkSharingConnection(name, message, record)) return false;
  record->result.error = false;
  return true;
}

bool readNetworkSharingDiscovery(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_NetworkSharingDiscoveryResult* record) {
  if (name != "report_networksharing_discovery") return false;
  record->result.error = false;
  record->discoveryActive = ToBool(Member(Element(message, 1), "discovering"));
  return true;
}

bool readNetworkSharingSettings(const std::string& name, const Json::Value& message,
                                KelvaronSDK_NetworkSharingSettingsResult* record) {
  if (name != "report_networksharing_settings") return false;
  const Json::Value& p = Element(message, 1);
  record->result.error = false;
  record->clientEnabled = ToBool(Member(p, "client_enabled"));
  record->hostEnabled = ToBool(Member(p, "host_enabled"));
  record->hostTunnelRateLimit = ToUInt64(Member(p, "host_tunnel_rate_limit"));
  CopyText(record->hostConnectCode, ToText(Member(p, "host_connect_code")));
  CopyText(record->displayName, ToText(Member(p, "display_name")));
  const std::string pair = ToText(Member(p, "pair_request_behavior"));
  record->pairRequestBehavior = pair == "accept" ? 1 : pair == "reject" ? 2 : 0;
  const std::string autopair = ToText(Member(p, "auto_pair_behavior"));
  record->autoPairBehavior = autopair == "auto_user_team" ? 2 : autopair == "auto_user" ? 1 : 0;
  record->sameUserAutoPair = record->autoPairBehavior != 0;
  record->alwaysOnDiscovery = ToBool(Member(p, "always_on_discovery"));
  return true;
}

bool readNetworkSharesAvailable(const std::string& name, const Json::Value& message,
                                KelvaronSDK_NetworkSharingAvailableSharesResult* record) {
  if (name != "report_networksharing_sharesavailable") return false;
  record->result.error = false;
  record->peerCount = 0;
  for (const Json::Value* item : Items(Element(message, 1))) {
    if (record->peerCount == kMaxSharingPeers) break;
    const Json::Value& e = *item;
    KelvaronSDK_NetworkSharingPeer& peer = record->peers[record->peerCount++];
    CopyText(peer.uuid, ToText(Member(e, "uuid")));
    peer.autoReconnect = ToBool(Member(e, "auto_reconnect"));
    peer.haveAuthToken = ToBool(Member(e, "have_auth_token"));
    peer.supportsHost = ToBool(Member(e, "supports_host"));
    CopyText(peer.displayName, ToText(Member(e, "display_name")));
    CopyText(peer.appName, ToText(Member(e, "app_name")));
    if (HasMember(e, "peer_as_client")) ReadDirection(Member(e, "peer_as_client"), &peer.peerAsClient);
    if (HasMember(e, "peer_as_host")) ReadDirection(Member(e, "peer_as_host"), &peer.peerAsHost);
  }
  return true;
}

bool readNetworkSharePairPeer(const std::string& report, const std::string& name, const Json::Value& message,
                              KelvaronSDK_NetworkSharingPairResult* record) {
  if (name != report) return false;
  const Json::Value& p = Element(message, 1);
  record->result.error = false;
  CopyText(record->uuid, ToText(Member(p, "uuid")));
  CopyText(record->displayName, ToText(Member(p, "display_name")));
  record->haveAuthToken = ToBool(Member(p, "have_auth_token"));
  return true;
}

bool readNetworkSharePairOutcome(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_NetworkSharingPairResult* record) {
  if (name == "report_networksharing_peer_pair_change") {
    return readNetworkSharePairPeer(name, name, message, record);
  }
  if (name != "report_networksharing_peer_status_change") return false;
  const Json::Value& p = Element(message, 1);
  const int32_t type = ToInt(Member(p, "type"));
  if (type == 0) return false;
  CopyText(record->uuid, ToText(Member(p, "uuid")));
  CopyText(record->displayName, ToText(Member(p, "display_name")));
  record->haveAuthToken = false;
  setResultError(record->result, type, ToText(Member(p, "msg")));
  return true;
}

}  // namespace kelvaronsdk

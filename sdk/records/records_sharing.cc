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
  const int32_t peer = ToInt(Member(payload, "peerStatus"));
  record->peerStatus = peer == 1 || peer == 2 ? peer : 0;
  const int32_t tunnel = ToInt(Member(payload, "tunnelStatus"));
  record->tunnelStatus = tunnel >= 1 && tunnel <= 9 ? tunnel : 0;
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

}  // namespace kelvaronsdk

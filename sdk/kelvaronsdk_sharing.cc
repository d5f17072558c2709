// The network-sharing calls: connecting to a peer's share by its connect
// code or again by its uuid, following peers' status, and discovery.
#include <json/value.h>

#include <string>

#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/sharing_records.h"

namespace kelvaronsdk {
namespace {

Json::Value UuidIs(const std::string& uuid) {
  Json::Value members(Json::objectValue);
  members["uuid"] = uuid;
  return members;
}

}  // namespace

KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK::connectToNetworkShareViaConnectCode(
    const char* connectCode, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context) {
  if (!connection_) {
    KelvaronSDK_NetworkSharingConnectionResult record{};
    setSdkError(record.result);
    return record;
  }
  const std::string code = connectCode ? connectCode : "";
  std::string peer;
  if (!connectCodePeer(code, &peer)) return InvalidArgument<KelvaronSDK_NetworkSharingConnectionResult>();
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["connect_code"] = code;
  d.addMessage("connect_to_networkshare_connectcode", payload);
  WebsocketImpl::addEventWithMembers(d, "report_networksharing_peer_status_change", UuidIs(peer));
  WebsocketImpl::addEventWithMembers(d, "report_networksharing_peer_status_change", UuidIs(""));
  return RunCall<KelvaronSDK_NetworkSharingConnectionResult>(connection_.get(), d, callback, context, Kind::kOneShot,
                                                             "", readNetworkShareConnectOutcome);
}

KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK::reconnectToNetworkShare(
    const char* uuid, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context) {
  if (!uuid) return InvalidArgument<KelvaronSDK_NetworkSharingConnectionResult>();
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["uuid"] = uuid;
  d.addMessage("reconnect_to_networkshare", payload);
  WebsocketImpl::addEventWithMembers(d, "report_networksharing_peer_status_change", UuidIs(uuid));
  d.timeoutMs = kShareReconnectTimeoutMs;
  return RunCall<KelvaronSDK_NetworkSharingConnectionResult>(connection_.get(), d, callback, context, Kind::kOneShot,
                                                             "", readNetworkShareConnectOutcome);
}

KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK::listenForNetworkSharePeerStatusChange(
    KelvaronSDK_NetworkSharingConnectionCallback callback, void* context) {
  if (!callback) {
    KelvaronSDK_NetworkSharingConnectionResult record{};
    setCallbackRequiredError(record.result);
    return record;
  }
  EventDescription d;
  WebsocketImpl::addEventName(d, "report_networksharing_peer_status_change");
  return RunCall<KelvaronSDK_NetworkSharingConnectionResult>(connection_.get(), d, callback, context,
                                                             Kind::kSubscription, "", readNetworkSharePeerStatus);
}

KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK::startNetworkSharingDiscovery(
    KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context) {
  EventDescription d;
  WebsocketImpl::addMessage(d, "start_networksharing_discovery");
  WebsocketImpl::addEvent(d, "report_networksharing_discovery");
  return RunCall<KelvaronSDK_NetworkSharingDiscoveryResult>(connection_.get(), d, callback, context, Kind::kOneShot,
                                                            "", readNetworkSharingDiscovery);
}

KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK::getNetworkSharingDiscovery(
    KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context) {
  EventDescription d;
  WebsocketImpl::addMessage(d, "get_networksharing_discovery");
  WebsocketImpl::addEvent(d, "report_networksharing_discovery");
  return RunCall<KelvaronSDK_NetworkSharingDiscoveryResult>(connection_.get(), d, callback, context,
                                                            Kind::kSubscription, "", readNetworkSharingDiscovery);
}

}  // namespace kelvaronsdk

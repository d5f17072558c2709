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
  return Ask<KelvaronSDK_NetworkSharingDiscoveryResult>(connection_.get(), "start_networksharing_discovery",
                                                        "report_networksharing_discovery", callback, context,
                                                        Kind::kOneShot, readNetworkSharingDiscovery);
}

KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK::getNetworkSharingDiscovery(
    KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context) {
  return Ask<KelvaronSDK_NetworkSharingDiscoveryResult>(connection_.get(), "get_networksharing_discovery",
                                                        "report_networksharing_discovery", callback, context,
                                                        Kind::kSubscription, readNetworkSharingDiscovery);
}

namespace {

// A settings change: its own request name is also the setting whose
// refusal ends it.
KelvaronSDK_NetworkSharingSettingsResult ChangeSharingSetting(WebsocketImpl* connection, const std::string& request,
                                                              const std::string& key, const Json::Value& value,
                                                              KelvaronSDK_NetworkSharingSettingsCallback callback,
                                                              void* context) {
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload[key] = value;
  d.addMessage(request, payload);
  WebsocketImpl::addEvent(d, "report_networksharing_settings");
  return RunCall<KelvaronSDK_NetworkSharingSettingsResult>(connection, d, callback, context, Kind::kOneShot, request,
                                                           readNetworkSharingSettings);
}

}  // namespace

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::getNetworkSharingSettings(
    KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Ask<KelvaronSDK_NetworkSharingSettingsResult>(connection_.get(), "request_networksharing_settings",
                                                       "report_networksharing_settings", callback, context,
                                                       Kind::kSubscription, readNetworkSharingSettings);
}

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::setNetworkSharingClientEnabled(
    bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return ChangeSharingSetting(connection_.get(), "set_networksharing_client_enabled", "client_enabled", enabled,
                              callback, context);
}

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::setNetworkSharingHostUnsupported() {
  KelvaronSDK_NetworkSharingSettingsResult record{};
  setNotSupportedError(record.result);
  return record;
}

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::setNetworkSharingDisplayName(
    const char* name, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  if (!name) return InvalidArgument<KelvaronSDK_NetworkSharingSettingsResult>();
  return ChangeSharingSetting(connection_.get(), "set_networksharing_display_name", "display_name", name, callback,
                              context);
}

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::setNetworkSharingPairRequestBehavior(
    int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return ChangeSharingSetting(connection_.get(), "set_networksharing_pair_request_behavior", "pair_request_behavior",
                              KelvaronSDK_pairRequestBehaviorName(behavior), callback, context);
}

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::setNetworkSharingAutoPairBehavior(
    int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return ChangeSharingSetting(connection_.get(), "set_networksharing_auto_pair_behavior", "auto_pair_behavior",
                              KelvaronSDK_autoPairBehaviorName(behavior), callback, context);
}

KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK::setNetworkSharingAlwaysOnDiscovery(
    bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return ChangeSharingSetting(connection_.get(), "set_networksharing_always_on_discovery", "always_on_discovery",
                              enabled, callback, context);
}

KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK::getNetworkSharesAvailable(
    KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context) {
  return Ask<KelvaronSDK_NetworkSharingAvailableSharesResult>(
      connection_.get(), "request_networksharing_sharesavailable", "report_networksharing_sharesavailable", callback,
      context, Kind::kSubscription, readNetworkSharesAvailable);
}

KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK::setNetworkSharingPeerPermission(
    const std::string& request, const char* uuid, bool allow,
    KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context) {
  if (!uuid) return InvalidArgument<KelvaronSDK_NetworkSharingAvailableSharesResult>();
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["uuid"] = uuid;
  payload["allow"] = allow;
  d.addMessage(request, payload);
  WebsocketImpl::addEvent(d, "report_networksharing_sharesavailable");
  return RunCall<KelvaronSDK_NetworkSharingAvailableSharesResult>(connection_.get(), d, callback, context,
                                                                  Kind::kOneShot, "", readNetworkSharesAvailable);
}

namespace {

// A pair request or answer: ends on the peer's pair change, or on an error
// in its status.
KelvaronSDK_NetworkSharingPairResult PairExchange(WebsocketImpl* connection, EventDescription& d,
                                                  const std::string& uuid,
                                                  KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  WebsocketImpl::addEventWithMembers(d, "report_networksharing_peer_pair_change", UuidIs(uuid));
  WebsocketImpl::addEventWithMembers(d, "report_networksharing_peer_status_change", UuidIs(uuid));
  return RunCall<KelvaronSDK_NetworkSharingPairResult>(connection, d, callback, context, Kind::kOneShot, "",
                                                       readNetworkSharePairOutcome);
}

}  // namespace

KelvaronSDK_NetworkSharingPairResult KelvaronSDK::requestNetworkSharingPair(
    const char* uuid, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  if (!uuid) return InvalidArgument<KelvaronSDK_NetworkSharingPairResult>();
  EventDescription d;
  d.addMessage("request_networksharing_pair", UuidIs(uuid));
  d.timeoutMs = kPairRequestTimeoutMs;
  return PairExchange(connection_.get(), d, uuid, callback, context);
}

KelvaronSDK_NetworkSharingPairResult KelvaronSDK::allowNetworkSharingPair(
    const char* uuid, bool allow, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  if (!uuid) return InvalidArgument<KelvaronSDK_NetworkSharingPairResult>();
  EventDescription d;
  Json::Value payload = UuidIs(uuid);
  payload["allow"] = allow;
  d.addMessage("allow_networksharing_pair", payload);
  return PairExchange(connection_.get(), d, uuid, callback, context);
}

KelvaronSDK_NetworkSharingPairResult KelvaronSDK::unpairNetworkSharingPeer(
    const char* uuid, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  if (!uuid) return InvalidArgument<KelvaronSDK_NetworkSharingPairResult>();
  EventDescription d;
  d.addMessage("unpair_networksharing_peer", UuidIs(uuid));
  WebsocketImpl::addEvent(d, "report_networksharing_peer_pair_change");
  auto reader = [](const std::string& name, const Json::Value& message, KelvaronSDK_NetworkSharingPairResult* record) {
    return readNetworkSharePairPeer("report_networksharing_peer_pair_change", name, message, record);
  };
  return RunCall<KelvaronSDK_NetworkSharingPairResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                                       reader);
}

KelvaronSDK_NetworkSharingPairResult KelvaronSDK::listenForPairReport(const std::string& report,
                                                                      KelvaronSDK_NetworkSharingPairCallback callback,
                                                                      void* context) {
  if (!callback) {
    KelvaronSDK_NetworkSharingPairResult record{};
    setCallbackRequiredError(record.result);
    return record;
  }
  EventDescription d;
  WebsocketImpl::addEventName(d, report);
  auto reader = [report](const std::string& name, const Json::Value& message,
                         KelvaronSDK_NetworkSharingPairResult* record) {
    return readNetworkSharePairPeer(report, name, message, record);
  };
  return RunCall<KelvaronSDK_NetworkSharingPairResult>(connection_.get(), d, callback, context, Kind::kSubscription,
                                                       "", reader);
}

}  // namespace kelvaronsdk

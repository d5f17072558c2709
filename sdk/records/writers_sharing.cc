// The network-sharing records as compact JSON, as the command-line client
// prints them.
#include "sdk/kelvaron_sdk.h"
#include "sdk/records/recordhelpers.h"

extern "C" {

// Turns the sharing records into JSON text: connection changes, discovery state, settings, the
// peers with their shares, and the pairing outcome. Each extern writer receives its record by
// value, builds a Json::Value and returns what ToCText makes of it. The shares writer has an array
// at the top level, where the others have an object, and it uses DirectionObject for the two roles
// of a peer. No state is kept between calls.
char* KelvaronSDK_networkSharingConnectionResultToJson(KelvaronSDK_NetworkSharingConnectionResult r) {
  Json::Value out(Json::objectValue);
  // A status change carries its error in the head, which this writer shows.
  if (r.result.errorCode != 0) {
    // The three error members exist only for a nonzero code, so with code 0 the object holds just
    // peerStatus, role and uuid.
    out["errorCode"] = r.result.errorCode;
    out["errorMessage"] = kelvaronsdk::Text(r.result.errorMessage);
    // The type is worked out from the code; it is not read from a field of the record.
    out["errorType"] = KelvaronSDK_errorTypeName(r.result.errorCode);
  }
  out["peerStatus"] = KelvaronSDK_peerStatusName(r.peerStatus);
  out["role"] = KelvaronSDK_peerRoleName(r.role);
  out["uuid"] = kelvaronsdk::Text(r.uuid);
  return kelvaronsdk::ToCText(out);
}

char* KelvaronSDK_networkSharingDiscoveryResultToJson(KelvaronSDK_NetworkSharingDiscoveryResult r) {
  Json::Value out(Json::objectValue);
  out["discoveryActive"] = r.discoveryActive;
  return kelvaronsdk::ToCText(out);
}

char* KelvaronSDK_networkSharingSettingsResultToJson(KelvaronSDK_NetworkSharingSettingsResult r) {
  Json::Value out(Json::objectValue);
  out["alwaysOnDiscovery"] = r.alwaysOnDiscovery;
  out["autoPairBehavior"] = KelvaronSDK_autoPairBehaviorName(r.autoPairBehavior);
  out["clientEnabled"] = r.clientEnabled;
  out["displayName"] = kelvaronsdk::Text(r.displayName);
  out["hostConnectCode"] = kelvaronsdk::Text(r.hostConnectCode);
  out["hostEnabled"] = r.hostEnabled;
  out["hostTunnelRateLimit"] = static_cast<Json::UInt64>(r.hostTunnelRateLimit);
  out["pairRequestBehavior"] = KelvaronSDK_pairRequestBehaviorName(r.pairRequestBehavior);
  out["sameUserAutoPair"] = r.sameUserAutoPair;
  return kelvaronsdk::ToCText(out);
}

// Builds the object for one role of a peer. Both peerAsClient and peerAsHost come from here, so a
// member added here shows up in both.
static Json::Value DirectionObject(const KelvaronSDK_NetworkSharingPeerDirection& d) {
  Json::Value out(Json::objectValue);
  out["allowed"] = d.allowed;
  out["peerStatus"] = KelvaronSDK_peerStatusName(d.peerStatus);
  out["tunnelStatus"] = KelvaronSDK_tunnelStatusName(d.tunnelStatus);
  // Indexing a missing usage member creates it as null, and indexing that null turns it into an
  // object, so the nested object needs no setup.
  out["usage"]["month"] = static_cast<Json::UInt64>(d.usage.month);
  out["usage"]["today"] = static_cast<Json::UInt64>(d.usage.today);
  out["usage"]["total"] = static_cast<Json::UInt64>(d.usage.total);
  out["usage"]["week"] = static_cast<Json::UInt64>(d.usage.week);
  return out;
}

char* KelvaronSDK_networkSharingAvailableSharesResultToJson(KelvaronSDK_NetworkSharingAvailableSharesResult r) {
  // Starting as an array and not as null makes a result without peers print as an empty list.
  Json::Value list(Json::arrayValue);
  // The index stops at 31 whatever the record claims: a peerCount of 40 gives 32 peers, and zero
  // or a negative count gives none.
  for (int i = 0; i < r.peerCount && i < 32; ++i) {
    const KelvaronSDK_NetworkSharingPeer& p = r.peers[i];
    Json::Value peer(Json::objectValue);
    peer["appName"] = kelvaronsdk::Text(p.appName);
    peer["autoReconnect"] = p.autoReconnect;
    peer["displayName"] = kelvaronsdk::Text(p.displayName);
    peer["haveAuthToken"] = p.haveAuthToken;
    peer["peerAsClient"] = DirectionObject(p.peerAsClient);
    peer["peerAsHost"] = DirectionObject(p.peerAsHost);
    peer["supportsHost"] = p.supportsHost;
    peer["uuid"] = kelvaronsdk::Text(p.uuid);
    list.append(peer);
  }
  return kelvaronsdk::ToCText(list);
}

char* KelvaronSDK_networkSharingPairResultToJson(KelvaronSDK_NetworkSharingPairResult r) {
  Json::Value out(Json::objectValue);
  out["displayName"] = kelvaronsdk::Text(r.displayName);
  out["haveAuthToken"] = r.haveAuthToken;
  out["uuid"] = kelvaronsdk::Text(r.uuid);
  return kelvaronsdk::ToCText(out);
}

}  // extern "C"

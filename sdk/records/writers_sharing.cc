// The network-sharing records as compact JSON, as the command-line client
// prints them.
#include "sdk/kelvaron_sdk.h"
#include "sdk/records/recordhelpers.h"

extern "C" {

char* KelvaronSDK_networkSharingConnectionResultToJson(KelvaronSDK_NetworkSharingConnectionResult r) {
  Json::Value out(Json::objectValue);
  // A status change carries its error in the head, which this writer shows.
  if (r.result.errorCode != 0) {
    out["errorCode"] = r.result.errorCode;
    out["errorMessage"] = kelvaronsdk::Text(r.result.errorMessage);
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

}  // extern "C"

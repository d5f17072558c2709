// The records as compact JSON, as the command-line client prints them.
// Members come out in name order whatever order they are set in (the
// library keeps objects sorted), so each writer lists them as it likes.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordhelpers.h"

namespace kelvaronsdk {

// Gives null when the allocation fails, so callers of the writers below must expect it. The memory
// has to come from malloc because KelvaronSDK_freeString hands it to free.
char* ToCText(const Json::Value& value) {
  const std::string text = WriteJsonText(value);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  // The extra byte copies the terminator that c_str() guarantees.
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The address lists are optional: without |with_addresses| their keys are absent, not empty
// arrays. With it, a count larger than the field's slots is cut to the slots by TextList.
Json::Value ServerObject(const KelvaronSDK_Server& s, bool with_addresses) {
  Json::Value out(Json::objectValue);
  out["city"] = Text(s.city);
  out["country"] = Text(s.country);
  out["dataCenter"] = Text(s.dataCenter);
  out["isPremium"] = s.isPremium;
  out["isPrivate"] = s.isPrivate;
  out["isSelfHosted"] = s.isSelfHosted;
  out["num"] = s.num;
  out["residentialProxy"] = s.residentialProxy;
  out["torrentAllowed"] = s.torrentAllowed;
  if (with_addresses) {
    out["dnsIP"] = TextList(s.dnsIP, s.dnsIPCount);
    out["publicIP"] = TextList(s.publicIP, s.publicIPCount);
  }
  return out;
}

}  // namespace kelvaronsdk

namespace {

using kelvaronsdk::ServerObject;
using kelvaronsdk::Text;
using kelvaronsdk::TextList;
using kelvaronsdk::ToCText;

// A date as "YYYY-MM-DD", or an empty string when there is none. For example tm_year 124, tm_mon 0
// and tm_mday 5 give "2024-01-05", since tm counts years from 1900 and months from 0.
Json::Value DateText(const struct tm& date) {
  // A zero-filled struct counts as "no date"; without this test it would be formatted as a day
  // around 1900. The year 1900 itself therefore can't be shown.
  if (date.tm_year == 0) return "";
  char buffer[64];
  struct tm copy = date;
  // strftime returns 0 when the text doesn't fit, and the buffer's contents are then unspecified,
  // so it must not be read.
  if (std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &copy) == 0) return "";
  return buffer;
}

}  // namespace

extern "C" {


char* KelvaronSDK_resultErrorToJson(KelvaronSDK_Result r) {
  Json::Value out(Json::objectValue);
  out["errorCode"] = r.errorCode;
  out["errorMessage"] = Text(r.errorMessage);
  // Derived from the same code as "errorCode", so the name and the number can't disagree.
  out["errorType"] = KelvaronSDK_errorTypeName(r.errorCode);
  return ToCText(out);
}

char* KelvaronSDK_stateResultToJson(KelvaronSDK_StateResult r) {
  Json::Value out(Json::objectValue);
  out["state"] = KelvaronSDK_stateName(r.state);
  return ToCText(out);
}

char* KelvaronSDK_versionResultToJson(KelvaronSDK_VersionResult r) {
  Json::Value out(Json::objectValue);
  out["maj"] = r.maj;
  out["min"] = r.min;
  out["bug"] = r.bug;
  out["build"] = r.build;
  return ToCText(out);
}

// Only the server part is written, as the top-level object and with its address lists; nothing
// else of the record reaches the text.
char* KelvaronSDK_connectResultToJson(KelvaronSDK_ConnectResult r) { return ToCText(ServerObject(r.server, true)); }

char* KelvaronSDK_activationCodeResultToJson(KelvaronSDK_ActivationCodeResult r) {
  Json::Value out(Json::objectValue);
  out["activationCode"] = Text(r.activationCode);
  out["activationUrl"] = Text(r.activationUrl);
  return ToCText(out);
}

char* KelvaronSDK_accountingResultToJson(KelvaronSDK_AccountingResult r) {
  Json::Value out(Json::objectValue);
  out["action"] = KelvaronSDK_accountActionName(r.action);
  // The cast names the library's 64-bit type, so the choice of Value constructor doesn't depend on
  // the field's own integer type.
  out["bytesAvailable"] = Json::Int64(r.bytesAvailable);
  out["bytesUsed"] = Json::Int64(r.bytesUsed);
  // The key stays present when the date is unset; its value is then an empty string rather than
  // null.
  out["dataPeriodEnd"] = DateText(r.dataPeriodEnd);
  out["email"] = Text(r.email);
  out["isAutoAccount"] = r.isAutoAccount;
  out["isTeam"] = r.isTeam;
  out["minutesAvailable"] = r.minutesAvailable;
  out["minutesUsed"] = r.minutesUsed;
  out["paymentType"] = KelvaronSDK_paymentTypeName(r.paymentType);
  out["subscriptionEndDate"] = DateText(r.subscriptionEndDate);
  return ToCText(out);
}

char* KelvaronSDK_directorySettingsResultToJson(KelvaronSDK_DirectorySettingsResult r) {
  Json::Value out(Json::objectValue);
  out["domain"] = Text(r.domain);
  out["enableEsni"] = r.enableEsni;
  out["gatewayUri"] = Text(r.gatewayUri);
  return ToCText(out);
}

char* KelvaronSDK_privacySettingsResultToJson(KelvaronSDK_PrivacySettingsResult r) {
  Json::Value out(Json::objectValue);
  out["advancedIspStats"] = r.advancedIspStats;
  out["appAnalytics"] = r.appAnalytics;
  out["dnsAddresses"] = TextList(r.dnsAddresses, r.dnsAddressCount);
  out["dnsleak"] = r.dnsleak;
  out["ipleak"] = r.ipleak;
  out["killswitch"] = r.killswitch;
  out["requestToDisableDoH"] = r.requestToDisableDoH;
  out["residentialProxyEnabled"] = r.residentialProxyEnabled;
  return ToCText(out);
}

char* KelvaronSDK_captivePortalCheckResultToJson(KelvaronSDK_CaptivePortalCheckResult r) {
  // The top level is an array here, not an object as in the neighbouring writers; a count of 0
  // gives an empty array.
  return ToCText(TextList(r.networks, r.networkCount));
}

char* KelvaronSDK_captivePortalLoginResultToJson(KelvaronSDK_CaptivePortalLoginResult r) {
  Json::Value out(Json::objectValue);
  out["adapterID"] = Text(r.adapterID);
  out["enabled"] = r.enabled;
  return ToCText(out);
}

char* KelvaronSDK_disconnectEventResultToJson(KelvaronSDK_DisconnectEventResult r) {
  Json::Value out(Json::objectValue);
  out["disconnectReason"] = KelvaronSDK_disconnectReasonName(r.disconnectReason);
  // An empty reason becomes JSON null, so readers can tell "no reason" from a text. Both branches
  // have to be Json::Value for the conditional to have one type.
  out["extendedDisconnectReason"] =
      r.extendedDisconnectReason[0] ? Text(r.extendedDisconnectReason) : Json::Value(Json::nullValue);
  return ToCText(out);
}

char* KelvaronSDK_logSettingsResultToJson(KelvaronSDK_LogSettingsResult r) {
  Json::Value daemon(Json::objectValue);
  daemon["fileSize"] = r.daemon.fileSize;
  daemon["filesPerDaemon"] = r.daemon.filesPerDaemon;
  daemon["logLevel"] = r.daemon.logLevel;
  daemon["totalFiles"] = r.daemon.totalFiles;
  Json::Value out(Json::objectValue);
  // Assignment copies the object, so its members must be set before this line; later changes to
  // the local would not reach the output.
  out["daemon"] = daemon;
  return ToCText(out);
}

char* KelvaronSDK_logReportResultToJson(KelvaronSDK_LogReportResult r) {
  Json::Value out(Json::objectValue);
  out["ticketId"] = Text(r.ticketId);
  return ToCText(out);
}

char* KelvaronSDK_systemDataResultToJson(KelvaronSDK_SystemDataResult r) {
  Json::Value out(Json::objectValue);
  out["model"] = Text(r.model);
  out["role"] = KelvaronSDK_platformTypeName(r.role);
  out["uuid"] = Text(r.uuid);
  out["vendor"] = Text(r.vendor);
  return ToCText(out);
}

// Releases text made by ToCText, which is malloc memory; passing null does nothing. The pointer
// must not be used or freed again afterwards.
void KelvaronSDK_freeString(char* text) { std::free(text); }

}  // extern "C"

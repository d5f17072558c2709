#include "sdk/records/records.h"

#include <cstdio>
#include <cstring>

#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordhelpers.h"

namespace kelvaronsdk {
namespace {

const Json::Value& Payload(const Json::Value& message) { return Element(message, 1); }

void setCodeError(KelvaronSDK_Result& head, int32_t code) { setResultError(head, code, KelvaronSDK_errorTypeName(code)); }

// "yes" flags: the service sends these booleans as texts.
bool YesFlag(const Json::Value& payload, const char* key) {
  const Json::Value& v = Member(payload, key);
  return v.isString() && ToText(v) == "yes";
}

// The error head of a report that carries {"type", "msg"}.
void ReadErrorHead(const Json::Value& payload, KelvaronSDK_Result& head) {
  setResultError(head, ToInt(Member(payload, "type")), ToText(Member(payload, "msg")));
}

// "%d-%d-%d" into a calendar date; an empty text, or one that is not three
// numbers, gives all zeros.
void ReadDate(const std::string& text, struct tm* date) {
  std::memset(date, 0, sizeof(*date));
  int year = 0, month = 0, day = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d", &year, &month, &day) != 3) return;
  date->tm_year = year - 1900;
  date->tm_mon = month - 1;
  date->tm_mday = day;
}

}  // namespace

void setResultError(KelvaronSDK_Result& head, int32_t code, std::string_view text) {
  head.error = code != 0;
  head.errorCode = code;
  CopyText(head.errorMessage, text);
}
void setSdkError(KelvaronSDK_Result& head) { setCodeError(head, KELVARON_SDK_ERROR); }
void setAsyncResult(KelvaronSDK_Result& head) {
  setCodeError(head, KELVARON_SDK_ASYNC_RESULT);
  head.error = false;
}
void setInvalidArgumentError(KelvaronSDK_Result& head) { setCodeError(head, KELVARON_SDK_INVALID_ARGUMENT); }
void setCallbackRequiredError(KelvaronSDK_Result& head) { setCodeError(head, KELVARON_SDK_CALLBACK_REQUIRED); }
void setNotSupportedError(KelvaronSDK_Result& head) { setCodeError(head, KELVARON_SDK_NOT_SUPPORTED); }
void setSyncInCallbackError(KelvaronSDK_Result& head) { setCodeError(head, KELVARON_SDK_SYNC_IN_CALLBACK); }

int32_t readSessionState(const Json::Value& payload) {
  const int32_t state = ToInt(Member(payload, "state"));
  return static_cast<uint32_t>(state) <= 7 ? state : 8;
}

void readServer(const Json::Value& payload, KelvaronSDK_Server* server) {
  server->isPrivate = YesFlag(payload, "private");
  server->isPremium = YesFlag(payload, "premium");
  server->isSelfHosted = YesFlag(payload, "selfHosted");
  server->torrentAllowed = YesFlag(payload, "torrent");
  server->residentialProxy = YesFlag(payload, "residentialProxy");
  std::string country = ToText(Member(payload, "country"));
  if (server->isPrivate && country.compare(0, 7, "private") == 0) country.erase(0, 7);
  CopyText(server->country, country);
  CopyText(server->city, ToText(Member(payload, "city")));
  CopyText(server->dataCenter, ToText(Member(payload, "dc")));
  CopyText(server->displayName, ToText(Member(payload, "displayName")));
  server->num = LeadingInt(ToText(Member(payload, "num")));
  server->publicIPCount = ReadTextList(Member(payload, "publicIP"), server->publicIP);
  server->dnsIPCount = ReadTextList(Member(payload, "dnsIP"), server->dnsIP);
}

bool readStateReport(const std::string& name, const Json::Value& message, KelvaronSDK_StateResult* record) {
  if (name != "report_current_state") return false;
  record->result.error = false;
  record->state = readSessionState(Payload(message));
  return true;
}

bool readLoginReport(const std::string& name, const Json::Value& message, KelvaronSDK_StateResult* record) {
  if (name == "report_login_error") {
    ReadErrorHead(Payload(message), record->result);
    return true;
  }
  return readStateReport(name, message, record);
}

bool readVersionReport(const std::string& name, const Json::Value& message, KelvaronSDK_VersionResult* record) {
  if (name != "report_version_data") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  record->maj = static_cast<uint16_t>(ToInt(Member(payload, "maj")));
  record->min = static_cast<uint16_t>(ToInt(Member(payload, "min")));
  record->bug = static_cast<uint16_t>(ToInt(Member(payload, "bug")));
  record->build = static_cast<uint16_t>(ToInt(Member(payload, "build")));
  return true;
}

bool readConnectReport(const std::string& name, const Json::Value& message, KelvaronSDK_ConnectResult* record) {
  if (name == "report_connected_server") {
    readServer(Payload(message), &record->server);
    return false;
  }
  if (name == "report_current_state") {
    record->result.error = false;
    return true;
  }
  if (name == "report_connect_error" || name == "report_login_error") {
    ReadErrorHead(Payload(message), record->result);
    return true;
  }
  return false;
}

bool readConnectedServerReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_ConnectResult* record) {
  if (name != "report_connected_server") return false;
  record->result.error = false;
  readServer(Payload(message), &record->server);
  return true;
}

bool readActivationCodeReport(const std::string& name, const Json::Value& message,
                              KelvaronSDK_ActivationCodeResult* record) {
  if (name != "report_activation_code") return false;
  const Json::Value& payload = Payload(message);
  const int32_t type = ToInt(Member(payload, "type"));
  if (type != 0) {
    setResultError(record->result, type, ToText(Member(payload, "msg")));
    return true;
  }
  record->result.error = false;
  CopyText(record->activationCode, ToText(Member(payload, "activation_code")));
  CopyText(record->activationUrl, ToText(Member(payload, "activation_url")));
  return true;
}

bool readAccountingReport(const std::string& name, const Json::Value& message, KelvaronSDK_AccountingResult* record) {
  if (name != "report_accounting_data") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  CopyText(record->email, ToText(Member(payload, "email")));
  record->isAutoAccount = ToBool(Member(payload, "isAutoAccount"));
  record->isTeam = ToBool(Member(payload, "isTeam"));
  record->bytesAvailable = ToInt64(Member(payload, "bytesAvail"));
  record->bytesUsed = ToInt64(Member(payload, "bytesUsed"));
  record->minutesAvailable = ToInt(Member(payload, "minutesAvail"));
  record->minutesUsed = ToInt(Member(payload, "minutesUsed"));
  const int32_t tier = ToInt(Member(payload, "payTier"));
  record->paymentType = tier == 1 ? 1 : tier == 3 ? 2 : 0;
  const std::string action = ToText(Member(payload, "account_action"));
  record->action = action == "activate"               ? 3
                   : action == "activate_or_purchase" ? 4
                   : action == "connect_internet"     ? 2
                   : action == "retry"                ? 1
                                                      : 0;
  ReadDate(ToText(Member(payload, "periodEndDate")), &record->dataPeriodEnd);
  ReadDate(ToText(Member(payload, "nextPeriodDate")), &record->subscriptionEndDate);
  return true;
}

bool readDirectorySettingsReport(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_DirectorySettingsResult* record) {
  if (name != "report_directory_settings") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  CopyText(record->domain, ToText(Member(payload, "domain")));
  record->enableEsni = ToBool(Member(payload, "enableEsni"));
  CopyText(record->gatewayUri, ToText(Member(payload, "gatewayUri")));
  return true;
}

bool readPrivacySettingsReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_PrivacySettingsResult* record) {
  if (name != "report_privacy_settings") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  record->killswitch = ToBool(Member(payload, "killswitch"));
  record->dnsleak = ToBool(Member(payload, "dnsleak"));
  record->ipleak = ToBool(Member(payload, "ipleak"));
  record->dnsAddressCount = ReadTextList(Member(payload, "dns_addresses"), record->dnsAddresses);
  record->doNotStoreCredentials = ToBool(Member(payload, "do_not_store_credentials"));
  record->requestToDisableDoH = ToBool(Member(payload, "request_to_disable_doh"));
  record->apiProtection = ToBool(Member(payload, "api_protection"));
  record->advancedIspStats = ToBool(Member(payload, "advanced_isp_stats"));
  record->appAnalytics = ToBool(Member(payload, "app_analytics"));
  record->residentialProxyEnabled = ToBool(Member(payload, "residential_proxy_enabled"));
  return true;
}

bool readCaptivePortalCheckReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_CaptivePortalCheckResult* record) {
  if (name != "report_captive_networks") return false;
  record->result.error = false;
  record->networkCount = ReadTextList(Member(Payload(message), "networks"), record->networks);
  return true;
}

bool readCaptivePortalLoginReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_CaptivePortalLoginResult* record) {
  if (name != "report_cplogin_network") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  record->enabled = ToBool(Member(payload, "enabled"));
  CopyText(record->adapterID, ToText(Member(payload, "network")));
  return true;
}

bool readDisconnectEventReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_DisconnectEventResult* record) {
  if (name != "report_disconnect_reason") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  const std::string reason = ToText(Member(payload, "disconnectReason"));
  record->disconnectReason = 0;
  for (int32_t value = 1; value <= 17; ++value) {
    if (reason == KelvaronSDK_disconnectReasonName(value)) {
      record->disconnectReason = value;
      break;
    }
  }
  record->sessionEnd = ToInt64(Member(payload, "sessionEnd"));
  record->sessionLength = ToInt64(Member(payload, "sessionLength"));
  CopyText(record->extendedDisconnectReason, ToText(Member(payload, "extendedDisconnectReason")));
  return true;
}

bool readLogSettingsReport(const std::string& name, const Json::Value& message,
                           KelvaronSDK_LogSettingsResult* record) {
  if (name != "report_log_settings") return false;
  const Json::Value& daemon = Member(Payload(message), "daemon");
  record->result.error = false;
  record->daemon.fileSize = ToInt(Member(daemon, "file_size"));
  record->daemon.filesPerDaemon = ToInt(Member(daemon, "files_per_daemon"));
  record->daemon.totalFiles = ToInt(Member(daemon, "total_files"));
  const std::string level = ToText(Member(daemon, "log_level"));
  for (int32_t value = 0; value <= 3; ++value) {
    if (level == KelvaronSDK_daemonLogLevelName(value)) {
      record->daemon.logLevel = value;
      break;
    }
  }
  return true;
}

bool readLogReportReport(const std::string& name, const Json::Value& message, KelvaronSDK_LogReportResult* record) {
  if (name != "report_log_result") return false;
  const Json::Value& payload = Payload(message);
  const int32_t type = ToInt(Member(payload, "type"));
  if (type != 0) {
    setResultError(record->result, type, ToText(Member(payload, "msg")));
    return true;
  }
  record->result.error = false;
  CopyText(record->ticketId, ToText(Member(payload, "ticket_id")));
  return true;
}

bool readSystemDataReport(const std::string& name, const Json::Value& message, KelvaronSDK_SystemDataResult* record) {
  if (name != "report_system_data") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  CopyText(record->uuid, ToText(Member(payload, "uuid")));
  CopyText(record->vendor, ToText(Member(payload, "vendor")));
  CopyText(record->model, ToText(Member(payload, "model")));
  const std::string role = ToText(Member(payload, "role"));
  record->role = role == "router" ? 1 : role == "tallwick" ? 2 : 0;
  return true;
}

}  // namespace kelvaronsdk

#ifndef SDK_RECORDS_RECORDS_H_
#define SDK_RECORDS_RECORDS_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/kelvaron_sdk.h"

// Filling the SDK's result records from the service's reports. Every
// report reader takes the report's name and the whole parsed message
// ["name", payload] and answers whether the report completes the call; a
// name it does not handle changes nothing. On its report it clears only the
// head's `error` (code and text stay, so an asynchronous call's record
// keeps 3584), then reads the payload through the conversion layer of
// jsonconvert.h: mistyped or missing members read as 0, false or empty,
// texts are cut to their field, lists stop at their capacity.
//
// Plain functions on records the caller owns; any thread.
namespace kelvaronsdk {

// Capacities of the records' lists.
inline constexpr int kMaxServerPublicIps = 12;
inline constexpr int kMaxServerDnsIps = 3;
inline constexpr int kMaxPrivacyDnsAddresses = 3;
inline constexpr int kMaxCaptiveNetworks = 275;

// Head setters; the text of a code is KelvaronSDK_errorTypeName's.
void setResultError(KelvaronSDK_Result& head, int32_t code, std::string_view text);
void setSdkError(KelvaronSDK_Result& head);
void setAsyncResult(KelvaronSDK_Result& head);
void setInvalidArgumentError(KelvaronSDK_Result& head);
void setCallbackRequiredError(KelvaronSDK_Result& head);
void setNotSupportedError(KelvaronSDK_Result& head);
void setSyncInCallbackError(KelvaronSDK_Result& head);

// A state as the records keep it: 0 to 7, anything else 8.
int32_t readSessionState(const Json::Value& payload);
// One server object of the service's JSON.
void readServer(const Json::Value& payload, KelvaronSDK_Server* server);

// "report_current_state" (any state).
bool readStateReport(const std::string& name, const Json::Value& message, KelvaronSDK_StateResult* record);
// "report_current_state", or "report_login_error" into the head.
bool readLoginReport(const std::string& name, const Json::Value& message, KelvaronSDK_StateResult* record);
bool readVersionReport(const std::string& name, const Json::Value& message, KelvaronSDK_VersionResult* record);
// Gathers "report_connected_server" without completing; completes on
// "report_current_state" or on a connect or login error.
bool readConnectReport(const std::string& name, const Json::Value& message, KelvaronSDK_ConnectResult* record);
bool readConnectedServerReport(const std::string& name, const Json::Value& message, KelvaronSDK_ConnectResult* record);
bool readActivationCodeReport(const std::string& name, const Json::Value& message,
                              KelvaronSDK_ActivationCodeResult* record);
bool readAccountingReport(const std::string& name, const Json::Value& message, KelvaronSDK_AccountingResult* record);
bool readDirectorySettingsReport(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_DirectorySettingsResult* record);
bool readPrivacySettingsReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_PrivacySettingsResult* record);
bool readCaptivePortalCheckReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_CaptivePortalCheckResult* record);
bool readCaptivePortalLoginReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_CaptivePortalLoginResult* record);
bool readDisconnectEventReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_DisconnectEventResult* record);
bool readLogSettingsReport(const std::string& name, const Json::Value& message, KelvaronSDK_LogSettingsResult* record);
bool readLogReportReport(const std::string& name, const Json::Value& message, KelvaronSDK_LogReportResult* record);
bool readSystemDataReport(const std::string& name, const Json::Value& message, KelvaronSDK_SystemDataResult* record);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_RECORDS_H_

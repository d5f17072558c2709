#include "quorvel/actions.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "quorvel/printer.h"

namespace quorvel {

namespace {

template <typename Record>
int Print(const Console& console, const Record& record, const std::string& title, char* (*writer)(Record)) {
  if (record.result.error) {
    printError(console, record.result);
    return kExitCallFailed;
  }
  printResult(console, console.out, title.c_str(), writer(record));
  return kExitOk;
}

int PrintServer(const Console& console, const KelvaronSDK_ConnectResult& record) {
  if (record.result.error) {
    printError(console, record.result);
    return kExitCallFailed;
  }
  printCurrentServer(console, record);
  return kExitOk;
}

// An error head of the SDK's own codes, with the SDK's text for the code.
int PrintSdkError(const Console& console, int32_t code) {
  KelvaronSDK_Result head{};
  head.error = true;
  head.errorCode = code;
  std::strncpy(head.errorMessage, KelvaronSDK_errorTypeName(code), sizeof(head.errorMessage) - 1);
  printError(console, head);
  return kExitCallFailed;
}

using Handler = std::function<int(const Console&, KelvaronSDK_Handle, const Call&)>;

const std::map<std::string, Handler>& Handlers() {
  static const std::map<std::string, Handler> kHandlers = {
      {"getState",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_getState(s, nullptr, nullptr), call.title, KelvaronSDK_stateResultToJson);
       }},
      {"getVersion",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_getVersion(s, nullptr, nullptr), call.title, KelvaronSDK_versionResultToJson);
       }},
      {"disconnect",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_disconnect(s, nullptr, nullptr), call.title, KelvaronSDK_stateResultToJson);
       }},
      {"disconnectWithReason",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_disconnectWithReason(s, call.textArg(0).c_str(), nullptr, nullptr), call.title,
                      KelvaronSDK_stateResultToJson);
       }},
      {"getActivationCode",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_getActivationCode(s, nullptr, nullptr), call.title,
                      KelvaronSDK_activationCodeResultToJson);
       }},
      {"loginAutoAccount",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_loginAutoAccount(s, nullptr, nullptr), call.title, KelvaronSDK_stateResultToJson);
       }},
      {"loginOAuth",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_loginOAuth(s, call.textArg(0).c_str(), nullptr, nullptr), call.title,
                      KelvaronSDK_stateResultToJson);
       }},
      {"login",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_login(s, call.textArg(0).c_str(), call.textArg(1).c_str(), nullptr, nullptr),
                      call.title, KelvaronSDK_stateResultToJson);
       }},
      {"logout",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_logout(s, nullptr, nullptr), call.title, KelvaronSDK_stateResultToJson);
       }},
      {"refreshOAuthToken",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_refreshOAuthToken(s, call.textArg(0).c_str(), nullptr, nullptr), call.title,
                      KelvaronSDK_stateResultToJson);
       }},
      {"getAccountingData",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return Print(c, KelvaronSDK_getAccountingData(s, nullptr, nullptr), call.title,
                      KelvaronSDK_accountingResultToJson);
       }},
      {"connectWithMethod",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return PrintServer(c, KelvaronSDK_connectWithMethod(
                                   s, static_cast<KelvaronSDK_ConnectMethod>(call.intArg(0)), nullptr, nullptr));
       }},
      {"connectToProxy",
       [](const Console& c, KelvaronSDK_Handle s, const Call&) {
         return PrintServer(c, KelvaronSDK_connectToProxy(s, nullptr, nullptr));
       }},
      {"connectIgnoreLast",
       [](const Console& c, KelvaronSDK_Handle s, const Call&) {
         return PrintServer(c, KelvaronSDK_connectIgnoreLast(s, nullptr, nullptr));
       }},
      {"connectToCountry",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return PrintServer(c, KelvaronSDK_connectToCountry(s, call.textArg(0).c_str(), nullptr, nullptr));
       }},
      {"connectToCity",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return PrintServer(
             c, KelvaronSDK_connectToCity(s, call.textArg(0).c_str(), call.textArg(1).c_str(), nullptr, nullptr));
       }},
      {"connectToServer",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return PrintServer(c, KelvaronSDK_connectToServer(s, call.textArg(0).c_str(), call.textArg(1).c_str(),
                                                           static_cast<int>(call.intArg(2)), nullptr, nullptr));
       }},
      {"connectToExactServer",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         return PrintServer(c, KelvaronSDK_connectToExactServer(s, call.textArg(0).c_str(), call.textArg(1).c_str(),
                                                                static_cast<int>(call.intArg(2)), nullptr, nullptr));
       }},
      {"getConnectedServer",
       [](const Console& c, KelvaronSDK_Handle s, const Call&) {
         return PrintServer(c, KelvaronSDK_getConnectedServer(s, nullptr, nullptr));
       }},
  };
  return kHandlers;
}

}  // namespace

int Actions::run(const Call& call) {
  const auto& handlers = Handlers();
  auto it = handlers.find(call.function);
  // The settings, statistics, sharing and list families reach the service
  // through SDK calls this build does not have yet: they answer as the SDK
  // answers a call it cannot make.
  if (it == handlers.end() || call.edit != ListEdit::kNone) return PrintSdkError(console_, KELVARON_SDK_NOT_SUPPORTED);
  if (!sdk_) return PrintSdkError(console_, KELVARON_SDK_ERROR);
  return it->second(console_, sdk_, call);
}

}  // namespace quorvel

/*
 * Turns one checked call into one SDK call, prints the answer and returns the exit code.
 * Actions::run first sends some calls to its own member functions, then looks up the function name
 * in the Handlers table. Most rows there are built by a macro, which completes the SDK function's
 * name and gives the returned record to a printer. The printers hold the rules that differ between
 * records: how servers are shown, who frees the rule text, and which safe-browsing errors count as
 * done. Numbers are converted here without range checks, so they must be valid before run is
 * called.
 */
#include "quorvel/actions.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "quorvel/printer.h"
#include "quorvel/recordfields.h"
#include "quorvel/recordprint.h"

namespace quorvel {

namespace {

using Handler = std::function<int(const Console&, KelvaronSDK_Handle, const Call&)>;

// The filter's code for a home network or report it already has.
constexpr int32_t kSafeBrowsingAlreadyReported = 17;

int PrintServer(const Console& console, const KelvaronSDK_ConnectResult& record) {
  return printRecordWith(console, record, [&](const KelvaronSDK_ConnectResult& r) { printCurrentServer(console, r); });
}

// The record is written to JSON text and parsed back, so the field names are those of the SDK's
// own writer. groupServers then gets both forms, the parsed list and the raw array, and the two
// describe the same servers because they come from one record. getDirectory and updateDirectory
// both print under the fixed heading "directory".
int PrintDirectory(const Console& console, const KelvaronSDK_DirectoryResult& record) {
  return printRecordWith(console, record, [&](const KelvaronSDK_DirectoryResult& r) {
    const Json::Value parsed = parseWriterText(KelvaronSDK_directoryResultToJson(r));
    // A negative count is taken as 0. Cast directly, -1 would become the largest size_t value and
    // groupServers would be told of servers far beyond the array.
    const size_t count = r.serverCount > 0 ? static_cast<size_t>(r.serverCount) : 0;
    writeStyledJson(console, console.out, "directory", groupServers(parsed["servers"], r.servers, count));
  });
}

// Calls that change an adapter go through the same printer as getAdapters, so the answer to
// removeAdapter or setConnectionPriorities is an adapter list under the heading "adapters", built
// from the record which that call returned.
int PrintAdapters(const Console& console, const KelvaronSDK_AdaptersResult& record) {
  return printRecordWith(console, record, [&](const KelvaronSDK_AdaptersResult& r) {
    writeStyledJson(console, console.out, "adapters",
                    filterAdapters(parseWriterText(KelvaronSDK_adaptersResultToJson(r)), {}));
  });
}

// The rule text is the record's own: freed once printed, error or not.
int PrintTrafficRules(const Console& console, KelvaronSDK_TrafficRulesResult record, const char* title) {
  // The exit code is kept in a variable so that the text can be freed after the last use of the
  // record. Freeing first would leave the writer with a dangling pointer. The record came by
  // value, but the copy shares its text pointer with the caller's, so a caller must not read or
  // free trafficRules afterwards.
  const int code = printRecord(console, record, title, KelvaronSDK_trafficRulesResultToJson);
  KelvaronSDK_freeString(record.trafficRules);
  return code;
}

// Fire-and-forget requests print nothing unless the SDK refused them.
int PrintIfRefused(const Console& console, const KelvaronSDK_Result& head) {
  // On success nothing is written and the exit code is the only sign. daemonExit and
  // eraseAllLogFiles use this printer; they have no record of their own to show.
  if (!head.error) return kExitOk;
  printError(console, head);
  return kExitCallFailed;
}

// The safe-browsing calls that reach the filter's servers: a connect
// error the service reports is shown as such. The home-network and report
// calls count "no error" (0) and "already reported" (17) as done.
int PrintSafeBrowsing(const Console& console, const KelvaronSDK_SafeBrowsingResult& record, const char* title,
                      bool connectErrorRule, bool reportCall) {
  if (record.result.error) {
    printError(console, record.result);
    return kExitCallFailed;
  }
  // With |connectErrorRule| false a connect error is not singled out: the record is printed whole
  // under its title and the call returns kExitOk, as for getSafeBrowsing or
  // setSafeBrowsingEnabled. An SDK error has already returned above, whatever the flags say.
  if (connectErrorRule && record.connectError) {
    KelvaronSDK_SafeBrowsingConnectErrorResult error{};
    error.result = record.result;
    error.connectError = record.connectError;
    error.code = record.code;
    // The whole array is copied, not just the text, so a terminator comes along wherever it
    // stands. The size is taken from the destination, so the source array must be at least as
    // long.
    std::memcpy(error.msg, record.msg, sizeof(error.msg));
    printResult(console, console.out, "safebrowsing_connect_error", KelvaronSDK_safeBrowsingConnectErrorToJson(error));
    // The connect error has been printed by now in any case; only the exit code is still open.
    // With code 17, sendSafeBrowsingReport returns kExitOk, because the filter already has the
    // report, while initSafeBrowsing with the same code returns kExitCallFailed, because its row
    // passes false for |reportCall|. A code other than 0 and 17 fails for both.
    if (reportCall && (record.code == 0 || record.code == kSafeBrowsingAlreadyReported)) return kExitOk;
    return kExitCallFailed;
  }
  printResult(console, console.out, title, KelvaronSDK_safeBrowsingResultToJson(record));
  return kExitOk;
}

// Gives a pointer into the argument's string and makes no copy, so the pointer may be used during
// the SDK call but not kept after it. An empty argument gives an empty string, never null;
// OptionalText is the one to use where null stands for a missing value.
const char* Text(const Call& call, size_t i) { return call.textArg(i).c_str(); }
// An empty adapter word means "no adapter": the service chooses.
const char* OptionalText(const Call& call, size_t i) { return call.textArg(i).empty() ? nullptr : Text(call, i); }
int32_t Int(const Call& call, size_t i) { return static_cast<int32_t>(call.intArg(i)); }
// Like Int, this narrows without a check, and a negative number would wrap: -1 would reach the SDK
// as 4294967295. The retry counts, the fixed delay and the rotation minutes pass through here, so
// negatives have to be turned away earlier.
uint32_t UInt(const Call& call, size_t i) { return static_cast<uint32_t>(call.intArg(i)); }

// One synchronous call printed with its record's writer under the call's
// title; |s| is the SDK handle, |call| the checked call.
#define RECORD(expr, writer)                                                      \
  [](const Console& c, KelvaronSDK_Handle s, const Call& call) {                  \
    (void)call;                                                                   \
    return printRecord(c, KelvaronSDK_##expr, call.title.c_str(), KelvaronSDK_##writer); \
  }
// For calls whose printer needs no title from the call. The ## joins KelvaronSDK_ to the first
// word of |expr|, so getDirectory(s, nullptr, nullptr) becomes a call of KelvaronSDK_getDirectory.
// The rows use the names s and call inside |expr|, and these are the lambda's parameters: renaming
// them here breaks the rows. The cast to void avoids an unused-parameter warning in rows that take
// no argument.
#define PRINTED(printer, expr)                                   \
  [](const Console& c, KelvaronSDK_Handle s, const Call& call) { \
    (void)call;                                                  \
    return printer(c, KelvaronSDK_##expr);                       \
  }
// Traffic rules need this macro and not RECORD: PrintTrafficRules frees the rule text that comes
// with the record, and printRecord alone would leave it allocated.
#define RULES(expr)                                                           \
  [](const Console& c, KelvaronSDK_Handle s, const Call& call) {              \
    (void)call;                                                               \
    return PrintTrafficRules(c, KelvaronSDK_##expr, call.title.c_str());      \
  }
// The rows use three pairs of flags. false, false treats a connect error as an ordinary answer;
// true, false makes it a failure; true, true lets codes 0 and 17 pass. The pair false, true would
// act like false, false, because |reportCall| is read only after |connectErrorRule| has singled
// out a connect error.
#define SAFEBROWSING(expr, connectErrorRule, reportCall)                                                   \
  [](const Console& c, KelvaronSDK_Handle s, const Call& call) {                                           \
    (void)call;                                                                                            \
    return PrintSafeBrowsing(c, KelvaronSDK_##expr, call.title.c_str(), connectErrorRule, reportCall);     \
  }

// A port rule change: the parsed ports and the kind of change, printed as
// the rules report.
Handler PortRuleChange(KelvaronSDK_TrafficRulesResult (*change)(KelvaronSDK_Handle, uint16_t,
                                                                 const KelvaronSDK_ProtocolPortPair*, int32_t,
                                                                 KelvaronSDK_TrafficRulesCallback, void*)) {
  // The lambda captures |change|, a plain function pointer, by value, so it stays valid in the
  // static table after PortRuleChange has returned. A lambda with a capture does not convert to a
  // function pointer, so Handler has to be a type like std::function.
  return [change](const Console& c, KelvaronSDK_Handle s, const Call& call) {
    const auto ports = toSdkPorts(call.arg<std::vector<PortEntry>>(0));
    // The count is cut to 16 bits, so a list may hold at most 65535 entries: 65537 would be passed
    // as 1.
    return PrintTrafficRules(
        c, change(s, static_cast<uint16_t>(ports.size()), ports.data(), Int(call, 1), nullptr, nullptr),
        call.title.c_str());
  };
}

// Built once, on first use, and not changed afterwards. The key is the function name as Call
// carries it, compared exactly, upper and lower case included. Each name should stand here once:
// std::map keeps the first of two equal keys and silently drops the second. Argument positions in
// a row must match the order of the call's arguments, and numbers are cast to SDK enums unchecked.
// To add a call, choose the macro by its record: RULES for rule text, SAFEBROWSING for the
// filter's result, PRINTED for a special printer, RECORD for a plain writer.
const std::map<std::string, Handler>& Handlers() {
  static const std::map<std::string, Handler> kHandlers = {
      // Session, account and server.
      {"getState", RECORD(getState(s, nullptr, nullptr), stateResultToJson)},
      {"getVersion", RECORD(getVersion(s, nullptr, nullptr), versionResultToJson)},
      {"disconnect", RECORD(disconnect(s, nullptr, nullptr), stateResultToJson)},
      {"disconnectWithReason", RECORD(disconnectWithReason(s, Text(call, 0), nullptr, nullptr), stateResultToJson)},
      {"getActivationCode", RECORD(getActivationCode(s, nullptr, nullptr), activationCodeResultToJson)},
      {"loginAutoAccount", RECORD(loginAutoAccount(s, nullptr, nullptr), stateResultToJson)},
      {"loginOAuth", RECORD(loginOAuth(s, Text(call, 0), nullptr, nullptr), stateResultToJson)},
      {"login", RECORD(login(s, Text(call, 0), Text(call, 1), nullptr, nullptr), stateResultToJson)},
      {"logout", RECORD(logout(s, nullptr, nullptr), stateResultToJson)},
      {"refreshOAuthToken", RECORD(refreshOAuthToken(s, Text(call, 0), nullptr, nullptr), stateResultToJson)},
      {"getAccountingData", RECORD(getAccountingData(s, nullptr, nullptr), accountingResultToJson)},
      {"daemonExit", PRINTED(PrintIfRefused, daemonExit(s))},
      {"connectWithMethod",
       PRINTED(PrintServer,
               connectWithMethod(s, static_cast<KelvaronSDK_ConnectMethod>(call.intArg(0)), nullptr, nullptr))},
      {"connectToProxy", PRINTED(PrintServer, connectToProxy(s, nullptr, nullptr))},
      {"connectIgnoreLast", PRINTED(PrintServer, connectIgnoreLast(s, nullptr, nullptr))},
      {"connectToCountry", PRINTED(PrintServer, connectToCountry(s, Text(call, 0), nullptr, nullptr))},
      {"connectToCity", PRINTED(PrintServer, connectToCity(s, Text(call, 0), Text(call, 1), nullptr, nullptr))},
      {"connectToServer",
       PRINTED(PrintServer, connectToServer(s, Text(call, 0), Text(call, 1), Int(call, 2), nullptr, nullptr))},
      {"connectToExactServer",
       PRINTED(PrintServer, connectToExactServer(s, Text(call, 0), Text(call, 1), Int(call, 2), nullptr, nullptr))},
      {"getConnectedServer", PRINTED(PrintServer, getConnectedServer(s, nullptr, nullptr))},
      {"getDirectory", PRINTED(PrintDirectory, getDirectory(s, nullptr, nullptr))},
      {"updateDirectory", PRINTED(PrintDirectory, updateDirectory(s, nullptr, nullptr))},
      {"setConnectMethod",
       RECORD(setConnectMethod(s, static_cast<KelvaronSDK_ConnectMethod>(call.intArg(0)), nullptr, nullptr),
              serverSettingsResultToJson)},
      {"setConnectMethodCountry",
       RECORD(setConnectMethodCountry(s, Text(call, 0), nullptr, nullptr), serverSettingsResultToJson)},
      {"setConnectMethodCity",
       RECORD(setConnectMethodCity(s, Text(call, 0), Text(call, 1), nullptr, nullptr), serverSettingsResultToJson)},
      {"setConnectMethodServer",
       RECORD(setConnectMethodServer(s, Text(call, 0), Text(call, 1), Int(call, 2), nullptr, nullptr),
              serverSettingsResultToJson)},
      {"setConnectMethodExactServer",
       RECORD(setConnectMethodExactServer(s, Text(call, 0), Text(call, 1), Int(call, 2), nullptr, nullptr),
              serverSettingsResultToJson)},
      {"getServerSettings", RECORD(getServerSettings(s, nullptr, nullptr), serverSettingsResultToJson)},
      {"getDirectorySettings", RECORD(getDirectorySettings(s, nullptr, nullptr), directorySettingsResultToJson)},
      {"setDirectoryDomain",
       RECORD(setDirectoryDomain(s, Text(call, 0), nullptr, nullptr), directorySettingsResultToJson)},
      {"resetDirectoryDomain", RECORD(resetDirectoryDomain(s, nullptr, nullptr), directorySettingsResultToJson)},
      {"setDirectoryGatewayURI",
       RECORD(setDirectoryGatewayURI(s, Text(call, 0), nullptr, nullptr), directorySettingsResultToJson)},
      {"resetDirectoryGatewayURI",
       RECORD(resetDirectoryGatewayURI(s, nullptr, nullptr), directorySettingsResultToJson)},
      {"setEnableEsni", RECORD(setEnableEsni(s, call.boolArg(0), nullptr, nullptr), directorySettingsResultToJson)},
      {"getLogSettings", RECORD(getLogSettings(s, nullptr, nullptr), logSettingsResultToJson)},
      {"setDaemonLogSettings",
       RECORD(setDaemonLogSettings(s, toSdk(call.arg<DaemonLogSettings>(0)), nullptr, nullptr),
              logSettingsResultToJson)},
      {"eraseAllLogFiles", PRINTED(PrintIfRefused, eraseAllLogFiles(s))},
      {"sendLogReport",
       RECORD(sendLogReport(s, Text(call, 0), Text(call, 1), Text(call, 2), nullptr, nullptr),
              logReportResultToJson)},
      {"getSystemData", RECORD(getSystemData(s, nullptr, nullptr), systemDataResultToJson)},
      {"getLastDisconnectEvent", RECORD(getLastDisconnectEvent(s, nullptr, nullptr), disconnectEventResultToJson)},

      // Connection settings.
      {"getSettings", RECORD(getSettings(s, nullptr, nullptr), settingsResultToJson)},
      {"setHeaderCompression", RECORD(setHeaderCompression(s, call.boolArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setTunnelEncrypted", RECORD(setTunnelEncrypted(s, call.boolArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setJumboPackets", RECORD(setJumboPackets(s, call.boolArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setPacketAggregation", RECORD(setPacketAggregation(s, call.boolArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setStartupConnect", RECORD(setStartupConnect(s, call.boolArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setEnableDefaultRoute",
       RECORD(setEnableDefaultRoute(s, call.boolArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setMode",
       RECORD(setMode(s, static_cast<KelvaronSDK_BondingMode>(Int(call, 0)), nullptr, nullptr), settingsResultToJson)},
      {"setConnectionTransportMode",
       RECORD(setConnectionTransportMode(s, static_cast<KelvaronSDK_TransportMode>(Int(call, 0)), nullptr, nullptr),
              settingsResultToJson)},
      {"setTcpCca",
       RECORD(setTcpCca(s, static_cast<KelvaronSDK_TcpCca>(Int(call, 0)), nullptr, nullptr), settingsResultToJson)},
      {"setMaxRedundantSends", RECORD(setMaxRedundantSends(s, UInt(call, 0), nullptr, nullptr), settingsResultToJson)},
      {"setOverflowThreshold",
       RECORD(setOverflowThreshold(s, call.doubleArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setPriorityOverflowThreshold",
       RECORD(setPriorityOverflowThreshold(s, call.doubleArg(0), nullptr, nullptr), settingsResultToJson)},
      {"setTargetNumberOfConnections",
       RECORD(setTargetNumberOfConnections(s, Int(call, 0), Int(call, 1), nullptr, nullptr), settingsResultToJson)},
      {"setForwardPortsWithDestination",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         const auto ports = toSdkPorts(call.arg<std::vector<PortEntry>>(0));
         // The SDK gets a pointer from data(), so the converted texts, like the converted ports
         // above, have to live in a local until the SDK returns. The width is part of the type:
         // domains and DNS servers use constants of their own.
         const TextFields<kAddressWidth> destinations(call.arg<std::vector<std::string>>(1));
         // One count covers both arrays, and it comes from the destinations. The arrays run in
         // step, so with three destinations there must be at least three ports, or the count would
         // run past the end of the port array. The two lists must be matched in length before the
         // call gets here.
         return printRecord(c,
                            KelvaronSDK_setForwardPortsWithDestination(s, destinations.count(), ports.data(),
                                                                       destinations.data(), nullptr, nullptr),
                            call.title.c_str(), KelvaronSDK_settingsResultToJson);
       }},
      {"setDownstreamSubnets",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         const auto subnets = toSdkSubnets(call.arg<std::vector<SubnetEntry>>(0));
         // The count has 16 bits here too, which limits the list to 65535 subnets. The pointer and
         // the count come from the same vector, so they agree as long as that limit holds. The
         // answer is a settings record, printed like that of the other connection settings.
         return printRecord(c,
                            KelvaronSDK_setDownstreamSubnets(s, static_cast<uint16_t>(subnets.size()),
                                                             subnets.data(), nullptr, nullptr),
                            call.title.c_str(), KelvaronSDK_settingsResultToJson);
       }},
      {"setConnectionEncryption",
       RECORD(setConnectionEncryption(s, Text(call, 0), call.boolArg(1), nullptr, nullptr), settingsResultToJson)},
      {"setFixedDelay", RECORD(setFixedDelay(s, UInt(call, 0), nullptr, nullptr), settingsResultToJson)},
      {"setMaximumConnectRetry",
       RECORD(setMaximumConnectRetry(s, UInt(call, 0), nullptr, nullptr), settingsResultToJson)},
      {"setMaximumTransportRetry",
       RECORD(setMaximumTransportRetry(s, UInt(call, 0), nullptr, nullptr), settingsResultToJson)},
      {"setTransportRotationMinutes",
       RECORD(setTransportRotationMinutes(s, UInt(call, 0), nullptr, nullptr), settingsResultToJson)},
      {"setDriver",
       RECORD(setDriver(s, static_cast<KelvaronSDK_Driver>(Int(call, 0)), nullptr, nullptr), settingsResultToJson)},

      // Privacy.
      {"getPrivacySettings", RECORD(getPrivacySettings(s, nullptr, nullptr), privacySettingsResultToJson)},
      {"setKillswitch", RECORD(setKillswitch(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setResidentialProxyEnabled",
       RECORD(setResidentialProxyEnabled(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setDNSLeakProtection",
       RECORD(setDNSLeakProtection(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setIPLeakProtection",
       RECORD(setIPLeakProtection(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setRequestToDisableDoH",
       RECORD(setRequestToDisableDoH(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setAdvancedIspStats",
       RECORD(setAdvancedIspStats(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setAppAnalytics", RECORD(setAppAnalytics(s, call.boolArg(0), nullptr, nullptr), privacySettingsResultToJson)},
      {"setDNSServers",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         const TextFields<kDnsServerWidth> servers(call.arg<std::vector<std::string>>(0));
         // This row is written out because the text list needs a local of its own, which the
         // RECORD macro has no room for. The printing is the same as with RECORD: the record goes
         // under the call's title with the privacy settings' writer.
         return printRecord(c, KelvaronSDK_setDNSServers(s, servers.count(), servers.data(), nullptr, nullptr),
                            call.title.c_str(), KelvaronSDK_privacySettingsResultToJson);
       }},

      // Adapters.
      {"getAdapters", PRINTED(PrintAdapters, getAdapters(s, nullptr, nullptr))},
      {"setConnectionPriorities",
       PRINTED(PrintAdapters, setConnectionPriorities(s, Text(call, 0),
                                                      static_cast<KelvaronSDK_ConnectionPriority>(Int(call, 1)),
                                                      nullptr, nullptr))},
      {"setConnectionRateLimit",
       PRINTED(PrintAdapters,
               setConnectionRateLimit(s, Text(call, 0), call.intArg(1), call.intArg(2), nullptr, nullptr))},
      {"setAdapterOverlimitRatelimit",
       PRINTED(PrintAdapters, setAdapterOverlimitRatelimit(s, Text(call, 0), call.intArg(1), nullptr, nullptr))},
      {"setAdapterMonthlyDataLimit",
       PRINTED(PrintAdapters,
               setAdapterMonthlyDataLimit(s, Text(call, 0), call.intArg(1), call.intArg(2), nullptr, nullptr))},
      {"setAdapterMonthlyDataLimitUnlimited",
       PRINTED(PrintAdapters, setAdapterMonthlyDataLimitUnlimited(s, Text(call, 0), nullptr))},
      {"setAdapterDailyDataLimit",
       PRINTED(PrintAdapters, setAdapterDailyDataLimit(s, Text(call, 0), call.intArg(1), nullptr, nullptr))},
      {"setAdapterDailyDataLimitUnlimited",
       PRINTED(PrintAdapters, setAdapterDailyDataLimitUnlimited(s, Text(call, 0), nullptr))},
      {"addAdapterDailyDataLimitBoost",
       PRINTED(PrintAdapters, addAdapterDailyDataLimitBoost(s, Text(call, 0), call.intArg(1), nullptr, nullptr))},
      {"resetAdapterUsage", PRINTED(PrintAdapters, resetAdapterUsage(s, Text(call, 0), nullptr, nullptr))},
      {"removeAdapter", PRINTED(PrintAdapters, removeAdapter(s, Text(call, 0), nullptr, nullptr))},
      {"setConnectionDirectionalMode",
       PRINTED(PrintAdapters,
               setConnectionDirectionalMode(s, Text(call, 0),
                                            static_cast<KelvaronSDK_ConnectionDirectionalMode>(Int(call, 1)),
                                            static_cast<KelvaronSDK_ConnectionDirectionalMode>(Int(call, 2)),
                                            nullptr, nullptr))},

      // Statistics, tests and captive portals.
      {"getStreamingStats", RECORD(getStreamingStats(s, nullptr, nullptr), streamingStatsResultToJson)},
      {"getSpeedTestResults", RECORD(getSpeedTestResults(s, nullptr, nullptr), speedTestResultToJson)},
      {"startSpeedTest", RECORD(startSpeedTest(s, OptionalText(call, 0), nullptr, nullptr), speedTestResultToJson)},
      {"startStreamTest",
       RECORD(startStreamTest(s, OptionalText(call, 0), nullptr, nullptr), speedTestResultToJson)},
      {"checkForCaptivePortals",
       RECORD(checkForCaptivePortals(s, nullptr, nullptr), captivePortalCheckResultToJson)},
      {"setCaptivePortalLoginMode",
       RECORD(setCaptivePortalLoginMode(s, call.boolArg(0), OptionalText(call, 1), nullptr, nullptr),
              captivePortalLoginResultToJson)},

      // Safe browsing.
      {"getSafeBrowsing", SAFEBROWSING(getSafeBrowsing(s, nullptr, nullptr), false, false)},
      {"stopSafeBrowsing", SAFEBROWSING(stopSafeBrowsing(s, nullptr, nullptr), false, false)},
      {"startSafeBrowsing", SAFEBROWSING(startSafeBrowsing(s, Text(call, 0), nullptr, nullptr), false, false)},
      {"setSafeBrowsingConfig",
       SAFEBROWSING(setSafeBrowsingConfig(s, Text(call, 0), nullptr, nullptr), false, false)},
      {"setSafeBrowsingEnabled",
       SAFEBROWSING(setSafeBrowsingEnabled(s, call.boolArg(0), nullptr, nullptr), false, false)},
      {"setSafeBrowsingLogLevel",
       SAFEBROWSING(setSafeBrowsingLogLevel(s, Int(call, 0), nullptr, nullptr), false, false)},
      {"setSafeBrowsingSafeNetworkOverride",
       SAFEBROWSING(setSafeBrowsingSafeNetworkOverride(s, Int(call, 0), nullptr, nullptr), false, false)},
      {"setSafeBrowsingAutoReport",
       SAFEBROWSING(setSafeBrowsingAutoReport(s, call.boolArg(0), UInt(call, 1), nullptr, nullptr), false, false)},
      {"initSafeBrowsing", SAFEBROWSING(initSafeBrowsing(s, Text(call, 0), nullptr, nullptr), true, false)},
      {"refreshSafeBrowsingToken",
       SAFEBROWSING(refreshSafeBrowsingToken(s, Text(call, 0), nullptr, nullptr), true, false)},
      {"reportSafeBrowsingHomeNetwork",
       SAFEBROWSING(reportSafeBrowsingHomeNetwork(s, static_cast<uint32_t>(call.uintArg(0)), call.uintArg(1),
                                                  call.uintArg(2), nullptr, nullptr),
                    true, true)},
      {"sendSafeBrowsingReport",
       SAFEBROWSING(sendSafeBrowsingReport(s, static_cast<uint32_t>(call.uintArg(0)), call.uintArg(1),
                                           call.uintArg(2), nullptr, nullptr),
                    true, true)},
      {"getSafeBrowsingStats", RECORD(getSafeBrowsingStats(s, nullptr, nullptr), safeBrowsingStatsResultToJson)},

      // Network sharing.
      {"getNetworkSharingSettings",
       RECORD(getNetworkSharingSettings(s, nullptr, nullptr), networkSharingSettingsResultToJson)},
      {"setNetworkSharingClientEnabled",
       RECORD(setNetworkSharingClientEnabled(s, call.boolArg(0), nullptr, nullptr),
              networkSharingSettingsResultToJson)},
      {"setNetworkSharingHostEnabled",
       RECORD(setNetworkSharingHostEnabled(s, call.boolArg(0), nullptr, nullptr), networkSharingSettingsResultToJson)},
      {"setNetworkSharingHostTunnelRateLimit",
       RECORD(setNetworkSharingHostTunnelRateLimit(s, call.uintArg(0), nullptr, nullptr),
              networkSharingSettingsResultToJson)},
      {"setNetworkSharingDisplayName",
       RECORD(setNetworkSharingDisplayName(s, Text(call, 0), nullptr, nullptr), networkSharingSettingsResultToJson)},
      {"setNetworkSharingPairRequestBehavior",
       RECORD(setNetworkSharingPairRequestBehavior(s, Int(call, 0), nullptr, nullptr),
              networkSharingSettingsResultToJson)},
      {"setNetworkSharingAutoPairBehavior",
       RECORD(setNetworkSharingAutoPairBehavior(s, Int(call, 0), nullptr, nullptr),
              networkSharingSettingsResultToJson)},
      {"setNetworkSharingAlwaysOnDiscovery",
       RECORD(setNetworkSharingAlwaysOnDiscovery(s, call.boolArg(0), nullptr, nullptr),
              networkSharingSettingsResultToJson)},
      {"getNetworkSharesAvailable",
       RECORD(getNetworkSharesAvailable(s, nullptr, nullptr), networkSharingAvailableSharesResultToJson)},
      {"setNetworkSharingPeerAutoReconnect",
       RECORD(setNetworkSharingPeerAutoReconnect(s, Text(call, 0), call.boolArg(1), nullptr, nullptr),
              networkSharingAvailableSharesResultToJson)},
      {"setNetworkSharingPeerAllowAsHost",
       RECORD(setNetworkSharingPeerAllowAsHost(s, Text(call, 0), call.boolArg(1), nullptr, nullptr),
              networkSharingAvailableSharesResultToJson)},
      {"setNetworkSharingPeerAllowAsClient",
       RECORD(setNetworkSharingPeerAllowAsClient(s, Text(call, 0), call.boolArg(1), nullptr, nullptr),
              networkSharingAvailableSharesResultToJson)},
      {"getNetworkSharingDiscovery",
       RECORD(getNetworkSharingDiscovery(s, nullptr, nullptr), networkSharingDiscoveryResultToJson)},
      {"startNetworkSharingDiscovery",
       RECORD(startNetworkSharingDiscovery(s, nullptr, nullptr), networkSharingDiscoveryResultToJson)},
      {"allowNetworkSharingPair",
       RECORD(allowNetworkSharingPair(s, Text(call, 0), call.boolArg(1), nullptr, nullptr),
              networkSharingPairResultToJson)},
      {"requestNetworkSharingPair",
       RECORD(requestNetworkSharingPair(s, Text(call, 0), nullptr, nullptr), networkSharingPairResultToJson)},
      {"unpairNetworkSharingPeer",
       RECORD(unpairNetworkSharingPeer(s, Text(call, 0), nullptr, nullptr), networkSharingPairResultToJson)},
      {"connectToNetworkShareViaConnectCode",
       RECORD(connectToNetworkShareViaConnectCode(s, Text(call, 0), nullptr, nullptr),
              networkSharingConnectionResultToJson)},
      {"reconnectToNetworkShare",
       RECORD(reconnectToNetworkShare(s, Text(call, 0), nullptr, nullptr), networkSharingConnectionResultToJson)},

      // Traffic lists and rules (the lists themselves: RunList).
      {"getFirewallSettings", RECORD(getFirewallSettings(s, nullptr, nullptr), firewallSettingsResultToJson)},
      {"setFirewallMode",
       RECORD(setFirewallMode(s, static_cast<KelvaronSDK_FirewallMode>(Int(call, 0)), nullptr, nullptr),
              firewallSettingsResultToJson)},
      {"getStreamingSettings", RECORD(getStreamingSettings(s, nullptr, nullptr), streamingSettingsResultToJson)},
      {"getLocalProxySettings", RECORD(getLocalProxySettings(s, nullptr, nullptr), localProxySettingsResultToJson)},
      {"setLocalProxyEnabled",
       RECORD(setLocalProxyEnabled(s, call.boolArg(0), nullptr, nullptr), localProxySettingsResultToJson)},
      {"setLocalProxyGlobalDomainWatchlistEnable",
       RECORD(setLocalProxyGlobalDomainWatchlistEnable(s, call.boolArg(0), nullptr, nullptr),
              localProxySettingsResultToJson)},
      {"setLocalProxyDomainWatchlistEnable",
       RECORD(setLocalProxyDomainWatchlistEnable(s, Text(call, 0), call.boolArg(1), nullptr, nullptr),
              localProxySettingsResultToJson)},
      {"getTrafficRules", RULES(getTrafficRules(s, nullptr, nullptr))},
      {"setFixedDelayDomains",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         const TextFields<kDomainWidth> domains(call.arg<std::vector<std::string>>(0));
         // The record goes straight to PrintTrafficRules, which frees its text, so nothing here
         // may hold on to it.
         return PrintTrafficRules(
             c, KelvaronSDK_setFixedDelayDomains(s, domains.count(), domains.data(), Int(call, 1), nullptr, nullptr),
             call.title.c_str());
       }},
      {"setFixedDelayIPs",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         const TextFields<kAddressWidth> addresses(call.arg<std::vector<std::string>>(0));
         return PrintTrafficRules(
             c, KelvaronSDK_setFixedDelayIPs(s, addresses.count(), addresses.data(), Int(call, 1), nullptr, nullptr),
             call.title.c_str());
       }},
      {"setFixedDelayPorts", PortRuleChange(KelvaronSDK_setFixedDelayPorts)},
      {"setResidentialProxyPorts", PortRuleChange(KelvaronSDK_setResidentialProxyPorts)},
      {"getDscpSettings", RECORD(getDscpSettings(s, nullptr, nullptr), dscpSettingsResultToJson)},
      {"setDscpMonitoringTags",
       [](const Console& c, KelvaronSDK_Handle s, const Call& call) {
         // The tags are already bytes, the form the SDK takes, so a reference is enough and no
         // converted copy is made, unlike with ports and subnets. The bytes must stay unchanged
         // until the SDK call returns.
         const std::vector<uint8_t>& tags = call.arg<std::vector<uint8_t>>(0);
         // An empty list is passed as count 0, and data() may then be null; the count is what says
         // how much may be read. The cut to 16 bits allows up to 65535 tags, far more than the 256
         // different values a byte can have.
         return printRecord(c,
                            KelvaronSDK_setDscpMonitoringTags(s, static_cast<uint16_t>(tags.size()), tags.data(),
                                                              nullptr, nullptr),
                            call.title.c_str(), KelvaronSDK_dscpSettingsResultToJson);
       }},
  };
  return kHandlers;
}

#undef RECORD
#undef PRINTED
#undef RULES
#undef SAFEBROWSING

// An error head of the SDK's own codes, with the SDK's text for the code.
int PrintSdkError(const Console& console, int32_t code) {
  // No SDK call made this head, so it is filled in by hand. It starts zeroed, which leaves unset
  // fields at zero and puts a terminator at the end of errorMessage.
  KelvaronSDK_Result head{};
  head.error = true;
  head.errorCode = code;
  // strncpy writes no terminator when the text is too long, so one byte less than the array is
  // offered and the zeroed last byte ends the text. With an array of 8, a text of 10 characters is
  // cut to 7 and the eighth byte stays 0.
  std::strncpy(head.errorMessage, KelvaronSDK_errorTypeName(code), sizeof(head.errorMessage) - 1);
  printError(console, head);
  return kExitCallFailed;
}

}  // namespace

// Returns the exit code of whichever path took the call. The special paths are tried before the
// table, so a row for one of their names would never run; a new call goes either into one of these
// tests or into Handlers, not both.
int Actions::run(const Call& call) {
  // Without a handle nothing is tried, so even an unknown function name is answered with
  // KELVARON_SDK_ERROR here and not with KELVARON_SDK_NOT_SUPPORTED.
  if (!sdk_) return PrintSdkError(console_, KELVARON_SDK_ERROR);
  if (isListCall(call.function)) return RunList(call);
  if (call.function == "setDscpQueues") return RunDscpQueues(call);
  // From here on four names go to member functions, which get the whole call and can use this
  // object. The table's handlers cannot: they see only the console, the handle and the call.
  if (call.function == kRunStatsStream) return RunStatsStream(call);
  if (call.function == kRunHistoricStats) return RunHistoricStats(call);
  if (call.function == kRunSessionStats) return RunSessionStats(call);
  if (call.function == kRunSafeBrowsingListener) return RunSafeBrowsingListener(call);
  const auto& handlers = Handlers();
  auto it = handlers.find(call.function);
  // A function without a row answers as the library answers a call it
  // cannot make.
  if (it == handlers.end()) return PrintSdkError(console_, KELVARON_SDK_NOT_SUPPORTED);
  // The handler gets the console and the handle as arguments because the table is shared and holds
  // no state of this object. Its return value becomes the exit code unchanged, for example
  // kExitCallFailed from a refused daemonExit.
  return it->second(console_, sdk_, call);
}

}  // namespace quorvel

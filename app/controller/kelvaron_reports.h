#ifndef APP_CONTROLLER_KELVARON_REPORTS_H_
#define APP_CONTROLLER_KELVARON_REPORTS_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

// The controller's messages for statistics and status reports, the usage
// data report and the statistics the service collects per period.
enum ReportMessage : uint32_t {
  MSG_REQUEST_ACCOUNTING_DATA = 318,
  MSG_USER_DATA_REFRESH = 344,
  MSG_SET_ACCOUNTING_DATA = 359,
  MSG_HANDLE_NAG = 360,
  MSG_RESEND_NAG_MESSAGES = 375,
  MSG_SET_USER_MESSAGEHANDLED = 388,
  MSG_SET_SHARE_FACEBOOKLIKE = 390,
  MSG_FACEBOOK_LIKED = 391,
  MSG_REQUEST_ACCOUNT_DELETION = 499,
  MSG_ERASE_ALL_LOG_FILES = 480,
  MSG_SEND_LOG_REPORT = 552,
  MSG_REQUEST_VERSION_DATA = 319,
  MSG_REQUEST_SYSTEM_DATA = 320,
  MSG_REQUEST_REFERRER_DATA = 321,
  MSG_STAT_SUBSCRIBE = 342,
  MSG_STATS_UI_INACTIVE = 343,
  MSG_REQUEST_SESSION_STATS = 393,
  MSG_SET_REPORTING_KEY = 423,
  MSG_SET_ULP_CONTEXT_DATA = 546,
  MSG_START_NEW_ULP_REPORT = 547,
  MSG_SEND_FEEDBACK = 548,
};

// A client must subscribe to statistics again within this time, else the
// statistics view counts as closed.
constexpr int kStatsUiTimeoutMs = 60000;
// The newest finished periods kept for the service while it cannot be
// reached.
constexpr unsigned kMaxCollectedStats = 30;
// The account data is fetched again after this long: often while the tunnel
// runs (its usage counts against the allotment), seldom otherwise.
constexpr int kUserDataRefreshConnectedMs = 2700000;
constexpr int kUserDataRefreshIdleMs = 28800000;
// A usage notice waits this long while new-network prompts are pending.
constexpr int kNagResendDelayMs = 5000;

// The networks report: |entries| (the network manager's list, one per
// network and address) merged by "guid" into one entry with "ipList", each
// with the channel's |connections| on it ("tunnelStateList") and its
// "connectionState" (0 none, 1 connecting, 2 connected). |tunnel_up|: the
// session is connected (a sleeping network counts as connected then).
// |peer_name| (may be empty) gives a sharing peer's display name by its id.
Json::Value BuildNetworksReport(const Json::Value& entries, const Json::Value& connections, bool tunnel_up,
                                const std::function<std::string(const std::string&)>& peer_name);

// The copy of a log report kept until the service has it.
constexpr char kLogReportBackupName[] = "KelvaronLogs.backup";
constexpr char kLogReportInfoName[] = "KelvaronLogs.json";

}  // namespace kelvaron

#endif  // APP_CONTROLLER_KELVARON_REPORTS_H_

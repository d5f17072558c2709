#ifndef APP_KELVARON_REPORTS_H_
#define APP_KELVARON_REPORTS_H_

#include <cstdint>

namespace kelvaron {

// The controller's messages for statistics and status reports, the usage
// data report and the statistics the service collects per period.
enum ReportMessage : uint32_t {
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

}  // namespace kelvaron

#endif  // APP_KELVARON_REPORTS_H_

#ifndef SDK_RECORDS_STATS_RECORDS_H_
#define SDK_RECORDS_STATS_RECORDS_H_

#include <json/value.h>

#include <functional>
#include <string>
#include <string_view>

#include "sdk/kelvaron_sdk.h"

// Readers of the statistics, diagnostics and network-sharing reports, under
// the rules of records.h (clear only the head's `error`, never fail, cut
// texts, stop lists at their capacity).
namespace kelvaronsdk {

inline constexpr int kMaxConnections = 275;
inline constexpr int kMaxSessionPeriods = 5;
inline constexpr int kMaxDscpEntries = 64;
inline constexpr uint32_t kMaxStreams = 10;
// Characters of one packed connection of the statistics history.
inline constexpr size_t kPackedConnectionLength = 58;

// A transport word of the statistics: "tcp" 0, "udp" 1, "https" 3,
// "tcp-multi" 4, "proxy" 5, "share" 6, anything else 2 (auto).
int32_t transportFromWord(const std::string& word);

// One packed connection text of the history into |entry|: flags at 0 and
// 1, then fixed-width hexadecimal fields up to character 58. Text that is
// shorter, or a field holding anything but hexadecimal digits, is refused
// (false) and leaves |entry| as it was: the history comes from another
// process and a bad text must not read past its end or pass as zeros.
bool readPackedConnection(std::string_view text, KelvaronSDK_ConnectionStatsEntry* entry);

// "report_connection_stats".
bool readConnectionStatsReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_ConnectionStatsResult* record);
// "report_historic_connection_stats": |each| gets a copy of the record
// after every history entry but the last; the last stays in |record|.
bool readHistoricConnectionStatsReport(const std::string& name, const Json::Value& message,
                                       KelvaronSDK_ConnectionStatsResult* record,
                                       const std::function<void(const KelvaronSDK_ConnectionStatsResult&)>& each);
// "report_session_stats".
bool readSessionStatsReport(const std::string& name, const Json::Value& message,
                            KelvaronSDK_SessionStatsResult* record);

// "report_streaming_stats".
bool readStreamingStatsReport(const std::string& name, const Json::Value& message,
                              KelvaronSDK_StreamingStatsResult* record);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_STATS_RECORDS_H_

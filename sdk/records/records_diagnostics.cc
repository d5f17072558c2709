#include <ctime>

#include "sdk/records/diagnostics_records.h"
#include "sdk/records/jsonconvert.h"

namespace kelvaronsdk {
namespace {

void ReadSpeedTest(const Json::Value& item, int64_t when, KelvaronSDK_SpeedTestEntry* e) {
  e->time = when;
  CopyText(e->country, ToText(Member(item, "country")));
  CopyText(e->city, ToText(Member(item, "city")));
  e->numConnections = static_cast<uint16_t>(ToInt(Member(item, "num_connections")));
  e->downloadSpeed = ToDouble(Member(item, "download"));
  e->uploadSpeed = ToDouble(Member(item, "upload"));
  e->latency = static_cast<uint16_t>(ToUInt(Member(item, "latency")));
  if (ToUInt(Member(item, "type")) == 2) {
    e->type = 1;
    CopyText(e->resolution, ToText(Member(item, "resolution")));
    e->fps = static_cast<uint16_t>(ToUInt(Member(item, "fps")));
    e->jitter = static_cast<uint16_t>(ToUInt(Member(item, "jitter")));
    e->loss = ToDouble(Member(item, "loss"));
  } else {
    e->type = 0;
  }
  e->isError = ToBool(Member(item, "error"));
  CopyText(e->errorMessage, ToText(Member(item, "msg")));
}

bool ReadSpeedTests(const std::string& name, const Json::Value& message, KelvaronSDK_SpeedTestResult* record,
                    bool newest_only) {
  if (name != "report_speedtest_results") return false;
  record->result.error = false;
  record->resultCount = 0;
  int64_t newest = 0;
  for (const Json::Value* item : Items(Element(message, 1))) {
    int64_t when = parseIso8601Seconds(ToText(Member(*item, "time")));
    if (when < 0) when = 0;
    if (newest_only && newest != 0 && when < newest) continue;
    ReadSpeedTest(*item, when, &record->results[record->resultCount]);
    newest = when;
    if (!newest_only && ++record->resultCount == kMaxSpeedTestResults) break;
  }
  if (newest_only) record->resultCount = newest != 0 ? 1 : 0;
  return true;
}

}  // namespace

int64_t parseIso8601Seconds(const std::string& text) {
  struct tm calendar {};
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &calendar)) return 0;
  return static_cast<int64_t>(timegm(&calendar));
}

bool readSpeedTestResults(const std::string& name, const Json::Value& message, KelvaronSDK_SpeedTestResult* record) {
  return ReadSpeedTests(name, message, record, false);
}

bool readNewestSpeedTestResult(const std::string& name, const Json::Value& message,
                               KelvaronSDK_SpeedTestResult* record) {
  return ReadSpeedTests(name, message, record, true);
}

}  // namespace kelvaronsdk

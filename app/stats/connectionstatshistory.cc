/*
 * Turns connection reports in JSON into counts, fixed-width text records and loss or latency
 * flags, and keeps the latest report beside a bounded history of compacted ones. Store builds the
 * compact form first and then publishes both under one mutex, which also guards the readers; those
 * hand out copies. The free functions keep no state of their own, so callers may use them on any
 * report before it is stored.
 */
#include "app/stats/connectionstatshistory.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/statskeynames.h"

namespace kelvaron {

namespace {

constexpr int kBadLatencyMs = 300;
constexpr double kBadLossRatio = 0.03;

// Statistics come as any JSON number kind; a missing or negative one is 0.
uint64_t Unsigned(const Json::Value& value) {
  if (value.isUInt64()) return value.asUInt64();
  if (value.isInt64()) return value.asInt64() < 0 ? 0 : static_cast<uint64_t>(value.asInt64());
  // The sign is tested before the cast, because converting a negative double to an unsigned type
  // is undefined in C++. A fraction is cut off: 2.7 becomes 2.
  if (value.isDouble()) return value.asDouble() <= 0 ? 0 : static_cast<uint64_t>(value.asDouble());
  return 0;
}

double Real(const Json::Value& value) { return value.isNumeric() ? value.asDouble() : 0.0; }

bool IsTrue(const Json::Value& value) { return value.isBool() && value.asBool(); }

void AppendHex(std::string* out, uint64_t value, int digits) {
  // Sixteen digits hold any 64-bit value, and one byte is for the terminator. The printed width is
  // a minimum, so a narrower field keeps its width only because the caller masks the value first.
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%0*llX", digits, static_cast<unsigned long long>(value));
  out->append(buffer);
}

uint64_t Percent(const Json::Value& ratio) {
  const double percent = Real(ratio) * 100;
  // Truncates instead of rounding: a ratio of 0.299 gives 29.9, then 29, which the record shows as
  // 1D.
  return percent <= 0 ? 0 : static_cast<uint64_t>(percent);
}

}  // namespace

std::string CompactConnectionRecord(const Json::Value& entry) {
  std::string record;
  record.reserve(58);
  record += IsTrue(entry[kStatsKeys.cnnct]) ? '1' : '0';
  record += IsTrue(entry[kStatsKeys.zzz]) ? '1' : '0';
  AppendHex(&record, Unsigned(entry[kStatsKeys.sndBps]), 16);
  AppendHex(&record, Unsigned(entry[kStatsKeys.bInF]) & 0xFFFFFFFFu, 8);
  AppendHex(&record, Unsigned(entry[kStatsKeys.bInFL]) & 0xFFFFFFFFu, 8);
  AppendHex(&record, Unsigned(entry[kStatsKeys.ltMs]) & 0xFFFFu, 4);
  AppendHex(&record, Percent(entry[kStatsKeys.lsR]) & 0xFFu, 2);
  AppendHex(&record, Percent(entry[kStatsKeys.lsS]) & 0xFFu, 2);
  AppendHex(&record, Unsigned(entry[kStatsKeys.rcvBps]), 16);
  return record;
}

void CountConnections(Json::Value* report) {
  int active = 0, backup = 0, active_over_limit = 0;
  for (const Json::Value& entry : (*report)[kStatsKeys.connections]) {
    if (!entry.isObject() || entry[kStatsKeys.key].asString() == kTunnelStatsKey) continue;
    if (!IsTrue(entry[kStatsKeys.cnnct])) continue;
    const Json::Value& priority = entry[kStatsKeys.workingPriority];
    if (!priority.isNumeric()) continue;
    const int level = priority.asInt();
    // Levels such as 100 or 200 match neither branch and raise no count.
    if (level == 2) {
      ++backup;
    } else if (level == 0 || level == 1) {
      ++(IsTrue(entry[kStatsKeys.isOL]) ? active_over_limit : active);
    }
  }
  (*report)[kStatsKeys.numActive] = active;
  (*report)[kStatsKeys.numBackup] = backup;
  (*report)[kStatsKeys.numActiveOLRL] = active_over_limit;
}

Json::Value CompactConnectionReport(Json::Value report) {
  Json::Value compact(Json::objectValue);
  for (const Json::Value& entry : report[kStatsKeys.connections]) {
    if (!entry.isObject()) continue;
    compact[entry[kStatsKeys.guid].asString()][entry[kStatsKeys.protocol].asString()] = CompactConnectionRecord(entry);
  }
  // Replaced after the loop, which still walks the old value of this same member.
  report[kStatsKeys.connections] = std::move(compact);
  report.removeMember(kStatsKeys.numActive);
  report.removeMember(kStatsKeys.numBackup);
  report.removeMember(kStatsKeys.numActiveOLRL);
  return report;
}

// The flags are raised here but not cleared, so the caller sets both to false first.
void FindStreamingIssues(const Json::Value& connections, bool* bad_loss, bool* bad_latency) {
  for (const Json::Value& entry : connections) {
    if (!entry.isObject() || !IsTrue(entry[kStatsKeys.cnnct]) || Real(entry[kStatsKeys.bInF]) <= 0) continue;
    if (Real(entry[kStatsKeys.ltMs]) > kBadLatencyMs) *bad_latency = true;
    if (Real(entry[kStatsKeys.lsR]) + Real(entry[kStatsKeys.lsS]) > kBadLossRatio) *bad_loss = true;
  }
}

void TrimJsonArray(Json::Value* array, int n) {
  if (!array->isArray()) return;
  // The sign is checked before the cast, since -1 would turn into a huge unsigned count and keep
  // the whole array.
  const Json::ArrayIndex keep = n <= 0 ? 0 : static_cast<Json::ArrayIndex>(n);
  if (array->size() <= keep) return;
  Json::Value kept(Json::arrayValue);
  // With five elements and keep at 2, the copy starts at index 3.
  for (Json::ArrayIndex i = array->size() - keep; i < array->size(); ++i) kept.append((*array)[i]);
  *array = std::move(kept);
}

void ConnectionStatsHistory::Store(Json::Value report) {
  // Made from a copy, as the full report is moved into document_ below, and before the lock, so
  // readers do not wait for the compacting.
  Json::Value compact = CompactConnectionReport(report);
  // One lock for both, so a reader never sees a report without its entry.
  std::lock_guard<std::mutex> lock(mutex_);
  document_ = std::move(report);
  history_.push_back(std::move(compact));
  while (history_.size() > kMaxEntries) history_.pop_front();
}

Json::Value ConnectionStatsHistory::Document() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return document_;
}

Json::Value ConnectionStatsHistory::History() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value list(Json::arrayValue);
  for (const Json::Value& entry : history_) list.append(entry);
  return list;
}

size_t ConnectionStatsHistory::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_.size();
}

}  // namespace kelvaron

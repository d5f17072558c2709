#include "webrtc/channel/tunnelstats.h"

#include <utility>

namespace kelvaron {

namespace {

// Set once by the service at start, on the main thread, as every reader.
SessionRecordWriter& Writer() {
  static SessionRecordWriter* writer = new SessionRecordWriter();
  return *writer;
}

StatsHistoryUpdater& Updater() {
  static StatsHistoryUpdater* updater = new StatsHistoryUpdater();
  return *updater;
}

}  // namespace

void SetSessionRecordWriter(SessionRecordWriter writer) { Writer() = std::move(writer); }

void SaveSessionRecord(const TunnelStats& record, const std::string& session_uuid) {
  if (Writer()) {
    Writer()(record, session_uuid);
  }
}

void SetStatsHistoryUpdater(StatsHistoryUpdater updater) { Updater() = std::move(updater); }

Json::Value UpdateStatsHistory(const TunnelStats& record, const Json::Value& periods) {
  return Updater() ? Updater()(record, periods) : periods;
}

}  // namespace kelvaron

#include "webrtc/tunnelstats.h"

#include <utility>

namespace kelvaron {

namespace {

// Set once by the service at start, on the main thread, as every reader.
SessionRecordWriter& Writer() {
  static SessionRecordWriter* writer = new SessionRecordWriter();
  return *writer;
}

}  // namespace

void SetSessionRecordWriter(SessionRecordWriter writer) { Writer() = std::move(writer); }

void SaveSessionRecord(const TunnelStats& record, const std::string& session_uuid) {
  if (Writer()) {
    Writer()(record, session_uuid);
  }
}

}  // namespace kelvaron

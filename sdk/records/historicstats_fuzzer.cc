// Feeds arbitrary bytes to the reader of the statistics history: once as
// one packed connection text, once as a whole report. Whatever comes, the
// reader stays inside its text and its record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/records/jsonconvert.h"
#include "sdk/records/stats_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KelvaronSDK_ConnectionStatsEntry entry{};
  if (kelvaronsdk::readPackedConnection(text, &entry)) {
    // Accepted only with every field made of hexadecimal digits.
    if (size < kelvaronsdk::kPackedConnectionLength) __builtin_trap();
  }
  Json::Value message;
  std::string errors;
  kelvaronsdk::ParseJson(text, &message, &errors);
  auto record = std::make_unique<KelvaronSDK_ConnectionStatsResult>();
  size_t moments = 0;
  kelvaronsdk::readHistoricConnectionStatsReport(
      "report_historic_connection_stats", message, record.get(),
      [&](const KelvaronSDK_ConnectionStatsResult& each) {
        if (each.connectionCount > kelvaronsdk::kMaxConnections) __builtin_trap();
        ++moments;
      });
  if (record->connectionCount > kelvaronsdk::kMaxConnections) __builtin_trap();
  return 0;
}

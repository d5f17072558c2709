#include "webrtc/usagelimit.h"

#include <utility>

namespace kelvaron {
namespace {

UsageDatabaseWriter& Writer() {
  static UsageDatabaseWriter* writer = new UsageDatabaseWriter;
  return *writer;
}

}  // namespace

void SetUsageDatabaseWriter(UsageDatabaseWriter writer) { Writer() = std::move(writer); }

void UpdateUsageInDatabase(const std::string& network_guid, uint64_t bytes) {
  if (Writer()) Writer()(network_guid, bytes);
}

}  // namespace kelvaron

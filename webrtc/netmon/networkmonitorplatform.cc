#include "webrtc/netmon/networkmonitorplatform.h"

#include "base/timeutils.h"

namespace kelvaron {

namespace {

class NullNetworkRecordStore : public NetworkRecordStore {
 public:
  std::optional<StoredNetworkUsage> GetUsage(const std::string&) override { return std::nullopt; }
  void UpdateTypesFor(const std::vector<std::pair<std::string, int>>&) override {}
  void RemoveAdapter(const std::string&) override {}
};

}  // namespace

std::optional<UsageLimit> NetworkRecordStore::LoadUsage(const std::string& guid, int reset_day) {
  std::optional<StoredNetworkUsage> stored = GetUsage(guid);
  if (!stored) return std::nullopt;
  return stored->limit;
}

int NetworkRecordStore::Today() { return LocalDayCode(NowSeconds()); }

NetworkRecordStore& NetworkRecordStore::Null() {
  static NullNetworkRecordStore* store = new NullNetworkRecordStore();
  return *store;
}

NetworkMonitorPlatform NetworkMonitorPlatform::System() {
  NetworkMonitorPlatform platform;
  platform.adapters = &platform::NetworkAdapters::Default();
  platform.wifi = platform::WifiInfo::Create();
  platform.notifier = platform::InterfaceChangeNotifier::Create();
  platform.devices = &platform::KernelDeviceOpener::Default();
  return platform;
}

}  // namespace kelvaron

/*
 * Fills a NetworkMonitorPlatform with the system's services and provides a record store that keeps
 * nothing.
 */
#include "webrtc/networkmonitorplatform.h"

namespace kelvaron {

namespace {

// Lookups answer that nothing is stored and changes are dropped, so code holding this store needs
// no null check.
class NullNetworkRecordStore : public NetworkRecordStore {
 public:
  std::optional<StoredNetworkUsage> GetUsage(const std::string&) override { return std::nullopt; }
  void UpdateTypesFor(const std::vector<std::pair<std::string, int>>&) override {}
  void RemoveAdapter(const std::string&) override {}
};

}  // namespace

NetworkRecordStore& NetworkRecordStore::Null() {
  // Never deleted, so the reference stays valid during static destruction at exit.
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

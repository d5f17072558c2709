#ifndef WEBRTC_NETMON_NETWORKMONITORPLATFORM_H_
#define WEBRTC_NETMON_NETWORKMONITORPLATFORM_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/interfacechangenotifier.h"
#include "platform/kerneldevice.h"
#include "platform/networkadapters.h"
#include "platform/wifiinfo.h"
#include "webrtc/netmon/usagelimit.h"

namespace kelvaron {

// A network's stored data-usage record and the day of the month its
// monthly period starts (0: the calendar month).
struct StoredNetworkUsage {
  UsageLimit limit;
  int reset_day = 0;
};

// What the network monitor asks of the statistics database: the stored
// usage record of a network, the limits the user sets, the adapter type kept
// with each network's rows, and forgetting a network. The database
// implements it; until one is installed the null store answers nothing and
// keeps nothing.
//
// Threads: the main thread calls; implementations queue their writes.
class NetworkRecordStore {
 public:
  // LoadUsage: the reset day stored with the network's limits.
  static constexpr int kStoredResetDay = -255;

  virtual ~NetworkRecordStore() = default;
  virtual std::optional<StoredNetworkUsage> GetUsage(const std::string& guid) = 0;
  // The record with the monthly usage counted from the period |reset_day|
  // gives (kStoredResetDay: the stored one, served from the store's cache
  // while the day lasts).
  virtual std::optional<UsageLimit> LoadUsage(const std::string& guid, int reset_day);
  virtual void UpdateLimit(const std::string& guid, uint64_t limit, int reset_day) {}
  virtual void UpdateDailyLimit(const std::string& guid, uint64_t limit) {}
  // |bytes| may be negative: a boost taken back.
  virtual void AddDailyLimitBoost(const std::string& guid, int64_t bytes) {}
  // Limits do not apply for the rest of today.
  virtual void IgnoreLimit(const std::string& guid) {}
  // Deletes the network's usage rows; limits stay.
  virtual void ResetUsage(const std::string& guid) {}
  // The local day the store counts usage on, as (year - 1900) * 10000 +
  // month * 100 + day of month.
  virtual int Today();
  // Applied together, in one transaction.
  virtual void UpdateTypesFor(const std::vector<std::pair<std::string, int>>& guid_types) = 0;
  // Deletes the network's usage, limit and boost rows.
  virtual void RemoveAdapter(const std::string& guid) = 0;

  static NetworkRecordStore& Null();
};

// The system services the network monitor scans and listens with. A
// default-made one has no adapter source: the monitor then scans nothing and
// keeps only the networks it is given (tests of the tunnel use that).
struct NetworkMonitorPlatform {
  platform::NetworkAdapters* adapters = nullptr;
  std::shared_ptr<platform::WifiInfo> wifi;
  std::shared_ptr<platform::InterfaceChangeNotifier> notifier;
  // Opens the hotspot filter driver's device when one is installed.
  platform::KernelDeviceOpener* devices = nullptr;
  NetworkRecordStore* records = &NetworkRecordStore::Null();

  // This machine's adapters, rtnetlink change notifications, nl80211 and
  // the system's devices.
  static NetworkMonitorPlatform System();
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_NETWORKMONITORPLATFORM_H_

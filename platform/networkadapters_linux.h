#ifndef PLATFORM_NETWORKADAPTERS_LINUX_H_
#define PLATFORM_NETWORKADAPTERS_LINUX_H_

#include <string>
#include <vector>

#include "platform/iphelper.h"
#include "platform/networkadapters.h"

namespace platform {

// Adapters from getifaddrs (addresses), rtnetlink (links: kind, state, MTU;
// the main table's default gateways), the device's permanent hardware
// address (identity) and the device folders under |sysfs_root| (wireless,
// device class, driver). Values the folders hold in an unexpected form are
// logged and read as unknown.
class LinuxNetworkAdapters : public NetworkAdapters {
 public:
  explicit LinuxNetworkAdapters(std::string sysfs_root = "/sys/class/net", IpHelper& ip_helper = IpHelper::Default());

  bool GetAdapters(std::vector<Adapter>* adapters) override;
  int GetAdapterIndex(const std::string& guid) override;

  // The record of one link without addresses and gateways; exposed so that
  // odd device-folder contents can be tested.
  Adapter ReadDevice(const IpHelper::Link& link) const;

 private:
  const std::string sysfs_root_;
  IpHelper& ip_helper_;
};

}  // namespace platform

#endif  // PLATFORM_NETWORKADAPTERS_LINUX_H_

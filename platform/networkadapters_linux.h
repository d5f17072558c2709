#ifndef PLATFORM_NETWORKADAPTERS_LINUX_H_
#define PLATFORM_NETWORKADAPTERS_LINUX_H_

#include <string>
#include <vector>

#include "platform/iphelper.h"
#include "platform/networkadapters.h"

namespace platform {

// Adapters from getifaddrs (addresses), the device folders under
// |sysfs_root| (state, kind, driver, MTU, hardware address) and the main
// routing table (default gateways). Values the device folders hold in an
// unexpected form are logged and read as unknown.
class LinuxNetworkAdapters : public NetworkAdapters {
 public:
  explicit LinuxNetworkAdapters(std::string sysfs_root = "/sys/class/net", IpHelper& ip_helper = IpHelper::Default());

  bool GetAdapters(std::vector<Adapter>* adapters) override;
  int GetAdapterIndex(const std::string& guid) override;

  // The record of one device folder without addresses and gateways;
  // exposed so that odd folder contents can be tested.
  Adapter ReadDevice(const std::string& name, int index) const;

 private:
  const std::string sysfs_root_;
  IpHelper& ip_helper_;
};

}  // namespace platform

#endif  // PLATFORM_NETWORKADAPTERS_LINUX_H_

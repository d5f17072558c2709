#include "platform/networkadapters_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>

#include "rtc/logging.h"

namespace platform {

namespace {

constexpr uint32_t kMaxAddressLength = 32;

// The burnt-in hardware address of a device ("aa:bb:..."); empty for
// devices without one (virtual links answer all zeros or refuse).
std::string PermanentAddress(const std::string& name) {
  // The request is a header followed by room for the address.
  alignas(ethtool_perm_addr) uint8_t buffer[sizeof(ethtool_perm_addr) + kMaxAddressLength] = {};
  auto* header = reinterpret_cast<ethtool_perm_addr*>(buffer);
  const uint8_t* data = buffer + sizeof(ethtool_perm_addr);
  header->cmd = ETHTOOL_GPERMADDR;
  header->size = kMaxAddressLength;
  ifreq ifr{};
  if (name.size() >= sizeof(ifr.ifr_name)) return {};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(buffer);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const int result = ioctl(fd, SIOCETHTOOL, &ifr);
  close(fd);
  if (result != 0 || header->size == 0 || header->size > kMaxAddressLength) return {};
  bool any = false;
  std::string text;
  for (uint32_t i = 0; i < header->size; ++i) {
    char part[4];
    std::snprintf(part, sizeof(part), i ? ":%02x" : "%02x", data[i]);
    text += part;
    any |= data[i] != 0;
  }
  return any ? text : std::string();
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// A number in a device file; |fallback| (logged) when the file holds none.
long ReadNumber(const std::string& path, int base, long fallback) {
  const std::string text = ReadFirstLine(path);
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n' && *end != ' ')) {
    RTC_LOG(LS_WARNING) << "Ignoring unexpected value \"" << text << "\" in " << path;
    return fallback;
  }
  return value;
}

std::string UeventValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return {};
}

std::string DriverName(const std::string& device_dir) {
  char target[4096];
  const std::string link = device_dir + "/device/driver";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  std::string path(target);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int PrefixLengthOf(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return 0;
  }
  int length = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(bytes[i] & (1 << bit))) return length;
      ++length;
    }
  }
  return length;
}

}  // namespace

std::string MakeAdapterGuid(const std::string& identity) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  char text[39];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

LinuxNetworkAdapters::LinuxNetworkAdapters(std::string sysfs_root, IpHelper& ip_helper)
    : sysfs_root_(std::move(sysfs_root)), ip_helper_(ip_helper) {}

NetworkAdapters::Adapter LinuxNetworkAdapters::ReadDevice(const IpHelper::Link& link) const {
  Adapter adapter;
  adapter.index = link.index;
  adapter.friendly_name = link.name;

  // The device folders show the network namespace sysfs was mounted in; a
  // folder of the same name may belong to another device. Only a folder
  // that names our index is ours.
  const std::string dir = sysfs_root_ + "/" + link.name;
  const bool own_folder = ReadNumber(dir + "/ifindex", 10, -1) == link.index;
  std::string driver;
  bool wireless = false;
  if (own_folder) {
    adapter.device_type = UeventValue(dir + "/uevent", "DEVTYPE");
    driver = DriverName(dir);
    wireless = Exists(dir + "/wireless") || Exists(dir + "/phy80211");
  }
  adapter.description = !driver.empty() ? driver : !link.kind.empty() ? link.kind : link.name;

  // A permanent hardware address follows the device through renames and
  // reboots; devices without one (virtual links, random addresses) are
  // known by their name, which their configuration gives them each time.
  const std::string permanent = PermanentAddress(link.name);
  adapter.guid = MakeAdapterGuid(permanent.empty() ? "name:" + link.name : "mac:" + permanent);

  switch (link.type) {
    case ARPHRD_LOOPBACK:
      adapter.if_type = kIfTypeSoftwareLoopback;
      break;
    case ARPHRD_PPP:
      adapter.if_type = kIfTypePpp;
      break;
    case ARPHRD_ETHER:
      if (adapter.device_type == "wlan" || wireless) {
        adapter.if_type = kIfTypeIeee80211;
      } else if (adapter.device_type == "wwan") {
        adapter.if_type = kIfTypeWwan;
      } else {
        adapter.if_type = kIfTypeEthernet;
      }
      break;
    default:
      adapter.if_type = kIfTypeOther;
      break;
  }
  // Up and running: administratively up with a carrier.
  adapter.up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
  adapter.mtu = link.mtu > 0 && link.mtu <= 65536 ? link.mtu : 0;
  return adapter;
}

bool LinuxNetworkAdapters::GetAdapters(std::vector<Adapter>* adapters) {
  adapters->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    RTC_LOG(LS_WARNING) << "getifaddrs failed: " << errno;
    return false;
  }
  std::vector<IpHelper::Link> links;
  if (ip_helper_.GetLinks(&links) != 0) {
    freeifaddrs(list);
    RTC_LOG(LS_WARNING) << "Cannot list the network links";
    return false;
  }
  std::map<std::string, size_t> position;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    auto it = position.find(entry->ifa_name);
    if (it == position.end()) {
      auto link = std::find_if(links.begin(), links.end(),
                               [&](const IpHelper::Link& l) { return l.name == entry->ifa_name; });
      if (link == links.end()) continue;  // came or went while we looked
      adapters->push_back(ReadDevice(*link));
      it = position.emplace(entry->ifa_name, adapters->size() - 1).first;
    }
    if (!entry->ifa_addr) continue;
    UnicastAddress unicast;
    if (entry->ifa_addr->sa_family == AF_INET) {
      unicast.address = rtc::IPAddress(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      unicast.address = rtc::IPAddress(in6->sin6_addr);
      unicast.scope_id = static_cast<int>(in6->sin6_scope_id);
    } else {
      continue;
    }
    unicast.prefix_length = PrefixLengthOf(entry->ifa_netmask);
    (*adapters)[it->second].addresses.push_back(unicast);
  }
  freeifaddrs(list);

  std::vector<IpHelper::Route> routes;
  if (ip_helper_.GetRoutes(AF_UNSPEC, &routes) == 0) {
    for (const IpHelper::Route& route : routes) {
      if (route.prefix_length != 0 || route.table != IpHelper::kMainTable || route.next_hop.family() == AF_UNSPEC) {
        continue;
      }
      for (Adapter& adapter : *adapters) {
        if (adapter.index == route.index) adapter.gateways.push_back(route.next_hop);
      }
    }
  }
  return !adapters->empty();
}

int LinuxNetworkAdapters::GetAdapterIndex(const std::string& guid) {
  std::vector<Adapter> adapters;
  if (!GetAdapters(&adapters)) return -1;
  for (const Adapter& adapter : adapters) {
    if (adapter.guid == guid) return adapter.index;
  }
  return -1;
}

NetworkAdapters& NetworkAdapters::Default() {
  static LinuxNetworkAdapters* adapters = new LinuxNetworkAdapters();
  return *adapters;
}

}  // namespace platform

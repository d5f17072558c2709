#ifndef PACKETFILTERING_APPLOOKUP_H_
#define PACKETFILTERING_APPLOOKUP_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socketowners.h"
#include "rtc/sigslot.h"

namespace kelvaron::packetfiltering {

class PacketInformation;

// Which process owns the local end of a flow, and how to name its
// application: the answer ("application facts") is a JSON object with
// "pid", "name" (the program's full path, lower case) and "friendlyName"
// (the name the system keeps for the process), each only when known; an
// empty object when no socket matches.
//
// A process's name and friendly name are cached for 300 seconds, so a busy
// program costs one socket-table read per new flow, not a walk of its
// files. The first time a process id is named, SignalAppResolved tells the
// blocker, which gives records filed under the id alone their real name.
//
// Threads: the blocker's "pkt-filt" thread, and the main thread when a
// flow's first packet must be decided by its program. The cache lock is
// held around cache reads and writes only; the signal is emitted inside it.
class AppLookup {
 public:
  static constexpr int64_t kCacheSeconds = 300;

  // |owners| (not owned) defaults to the running system's.
  explicit AppLookup(platform::SocketOwners* owners = nullptr);
  AppLookup(const AppLookup&) = delete;
  AppLookup& operator=(const AppLookup&) = delete;

  Json::Value LookupTcpV4(const PacketInformation& info);
  Json::Value LookupUdpV4(const PacketInformation& info);
  Json::Value LookupTcpV6(const PacketInformation& info);
  Json::Value LookupUdpV6(const PacketInformation& info);
  // The one of the four for the facts' version and protocol; null for
  // anything other than TCP or UDP over IPv4 or IPv6.
  Json::Value Lookup(const PacketInformation& info);

  Json::Value GetProcessInfo(int pid);
  // "service" unless |ignoreService|, else "name", else "~|" and the process
  // id, else "".
  static std::string GetAppKey(const Json::Value& facts, bool ignoreService);
  void StoreProcessInfo(int pid, const std::string& key, const std::string& friendlyName);

  // (process id, application key, friendly name).
  sigslot::signal<int, const std::string&, const std::string&> SignalAppResolved;

 private:
  struct CachedProcess {
    std::string key;
    std::string friendlyName;
    int64_t time = 0;  // seconds
  };

  Json::Value LookupIn(const std::vector<platform::SocketTable>& tables, const PacketInformation& info);
  // The processes named most recently, tried first when looking for the
  // holder of a socket.
  std::vector<int> RecentProcesses();

  platform::SocketOwners* const owners_;
  std::recursive_mutex lock_;
  std::map<int32_t, CachedProcess> cache_;
  std::vector<int> recent_;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_APPLOOKUP_H_

#include "packetfiltering/applookup.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/stringhelpers.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/time_utils.h"

namespace kelvaron::packetfiltering {

namespace {

constexpr size_t kRecentProcesses = 16;

int64_t NowSeconds() { return rtc::TimeMillis() / 1000; }

// Whether a table row is the socket of the facts' local end: the same port,
// and the same address or a socket bound to every address. An IPv6 row
// also holds an IPv4 flow when it is the IPv4-mapped form of the address.
bool RowMatches(const platform::SocketEntry& row, const PacketInformation& info) {
  if (row.local_port != info.localPortHost()) return false;
  if (row.local_address.IsNil() || rtc::IPIsAny(row.local_address)) return true;
  if (info.ipVersion == 4) {
    in_addr v4;
    std::memcpy(&v4, info.localAddress.data(), 4);
    if (row.local_address == rtc::IPAddress(v4)) return true;
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(mapped.s6_addr + 12, info.localAddress.data(), 4);
    return row.local_address == rtc::IPAddress(mapped);
  }
  in6_addr v6;
  std::memcpy(&v6, info.localAddress.data(), 16);
  return row.local_address == rtc::IPAddress(v6);
}

}  // namespace

AppLookup::AppLookup(platform::SocketOwners* owners)
    : owners_(owners ? owners : &platform::SocketOwners::Default()) {}

// An IPv4 flow may belong to a dual-stack socket, which the system lists
// among the IPv6 sockets: those are searched after the IPv4 ones.
Json::Value AppLookup::LookupTcpV4(const PacketInformation& info) {
  return LookupIn({platform::SocketTable::kTcp4, platform::SocketTable::kTcp6}, info);
}
Json::Value AppLookup::LookupUdpV4(const PacketInformation& info) {
  return LookupIn({platform::SocketTable::kUdp4, platform::SocketTable::kUdp6}, info);
}
Json::Value AppLookup::LookupTcpV6(const PacketInformation& info) {
  return LookupIn({platform::SocketTable::kTcp6}, info);
}
Json::Value AppLookup::LookupUdpV6(const PacketInformation& info) {
  return LookupIn({platform::SocketTable::kUdp6}, info);
}

Json::Value AppLookup::Lookup(const PacketInformation& info) {
  const bool tcp = info.protocol == IPPROTO_TCP;
  if (!tcp && info.protocol != IPPROTO_UDP) return Json::Value();
  if (info.ipVersion == 4) return tcp ? LookupTcpV4(info) : LookupUdpV4(info);
  if (info.ipVersion == 6) return tcp ? LookupTcpV6(info) : LookupUdpV6(info);
  return Json::Value();
}

Json::Value AppLookup::LookupIn(const std::vector<platform::SocketTable>& tables, const PacketInformation& info) {
  Json::Value facts(Json::objectValue);
  std::vector<platform::SocketEntry> rows;
  for (platform::SocketTable table : tables) {
    if (!owners_->ReadTable(table, &rows)) continue;
    for (const platform::SocketEntry& row : rows) {
      // A row without a socket object (a closing TCP connection) belongs
      // to no process; a live socket for the same port may follow.
      if (row.inode == 0 || !RowMatches(row, info)) continue;
      const int pid = owners_->FindProcess(row.inode, RecentProcesses());
      if (pid < 0) return facts;
      const Json::Value process = GetProcessInfo(pid);
      for (const std::string& member : process.getMemberNames()) facts[member] = process[member];
      return facts;
    }
  }
  return facts;
}

std::vector<int> AppLookup::RecentProcesses() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return std::vector<int>(recent_.rbegin(), recent_.rend());
}

Json::Value AppLookup::GetProcessInfo(int pid) {
  Json::Value facts(Json::objectValue);
  facts["pid"] = pid;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = cache_.find(pid);
    if (it != cache_.end() && NowSeconds() - it->second.time < kCacheSeconds) {
      facts["name"] = it->second.key;
      facts["friendlyName"] = it->second.friendlyName;
      return facts;
    }
  }
  const std::string path = owners_->ExecutablePath(pid);
  if (!path.empty()) {
    facts["name"] = ToLowerAscii(path);
    const std::string friendly = owners_->ProcessName(pid);
    if (!friendly.empty()) facts["friendlyName"] = friendly;
  }
  if (facts["name"].isString()) {
    const std::string key = GetAppKey(facts, false);
    if (!key.empty()) StoreProcessInfo(pid, key, facts.get("friendlyName", "").asString());
  }
  return facts;
}

std::string AppLookup::GetAppKey(const Json::Value& facts, bool ignoreService) {
  if (!facts.isObject()) return std::string();
  const Json::Value& service = facts["service"];
  if (!ignoreService && service.isString() && !service.asString().empty()) return service.asString();
  const Json::Value& name = facts["name"];
  if (name.isString() && !name.asString().empty()) return name.asString();
  const Json::Value& pid = facts["pid"];
  if (pid.isIntegral()) return "~|" + std::to_string(pid.asInt64());
  return std::string();
}

void AppLookup::StoreProcessInfo(int pid, const std::string& key, const std::string& friendlyName) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
  recent_.push_back(pid);
  if (recent_.size() > kRecentProcesses) recent_.erase(recent_.begin());
  auto it = cache_.find(pid);
  if (it == cache_.end()) {
    cache_[pid] = CachedProcess{key, friendlyName, NowSeconds()};
    SignalAppResolved(pid, key, friendlyName);
    return;
  }
  it->second = CachedProcess{key, friendlyName, NowSeconds()};
}

}  // namespace kelvaron::packetfiltering

#ifndef DATAPATH_DNSCACHE_H_
#define DATAPATH_DNSCACHE_H_

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/dnsrecordlistener.h"
#include "net/base/hostnamelookup.h"
#include "rtc/ip_address.h"

namespace kelvaron {

// The process-wide cache of host names by address, fed by the DNS answers
// the packet filters and the local proxy see; the flow manager names new
// flows from it (as their HostNameLookup).
//
// This cache keeps the most recent name of each address; the query lists,
// the debug log lines and the ageing of entries belong to the packet
// filters and are not part of it yet.
//
// Threads: any; one lock guards the map.
class DnsCache : public DnsRecordListener, public HostNameLookup {
 public:
  static DnsCache& Instance() {
    static DnsCache* const cache = new DnsCache();
    return *cache;
  }

  void Add(const rtc::IPAddress& address, const std::string& host) {
    std::lock_guard<std::mutex> lock(lock_);
    names_[address] = host;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    names_.clear();
  }

  // HostNameLookup: the host name most recently cached for |address|, empty
  // when none.
  std::string HostNameOf(const rtc::IPAddress& address) override { return Lookup(address); }

  // DnsRecordListener.
  void OnAddressV4(const uint8_t* address, const std::string& host) override {
    in_addr v4;
    std::memcpy(&v4, address, sizeof(v4));
    Add(rtc::IPAddress(v4), host);
  }
  void OnAddressV6(const uint8_t* address, const std::string& host) override {
    in6_addr v6;
    std::memcpy(&v6, address, sizeof(v6));
    Add(rtc::IPAddress(v6), host);
  }
  void OnQuestion(uint16_t type, const std::string& name) override {}

 private:
  DnsCache() = default;

  std::string Lookup(const rtc::IPAddress& address) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = names_.find(address);
    return it == names_.end() ? std::string() : it->second;
  }

  std::mutex lock_;
  std::unordered_map<rtc::IPAddress, std::string> names_;
};

}  // namespace kelvaron

#endif  // DATAPATH_DNSCACHE_H_

#ifndef FIREWALL_DNSLEAKFILTER_H_
#define FIREWALL_DNSLEAKFILTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/iphelper.h"
#include "platform/nftables.h"

namespace kelvaron {

// Lets DNS queries (remote port 53, and 853 for DNS over TLS or QUIC) leave
// only from the service itself or
// through the virtual adapters; every other program's query on any other
// adapter is dropped. The filter is one packet-filter table owned by this
// object's session, so it vanishes when the session ends, also when the
// process dies.
//
// Threads: used from the thread that runs the adapter configuration, one
// operation at a time; no lock.
class DnsLeakFilter {
 public:
  using SessionFactory = std::function<std::unique_ptr<platform::NftSession>()>;

  // Start results.
  static constexpr int kFailed = 0;
  static constexpr int kStarted = 1;
  static constexpr int kNoAdapterList = 2;
  static constexpr int kNothingToPermit = 4;

  static constexpr const char* kTableName = "kelvaron_dns";

  // Null arguments: the system's tables and packet filter.
  explicit DnsLeakFilter(platform::IpHelper* ipHelper = nullptr, SessionFactory sessionFactory = {});
  ~DnsLeakFilter();
  DnsLeakFilter(const DnsLeakFilter&) = delete;
  DnsLeakFilter& operator=(const DnsLeakFilter&) = delete;

  // Permits DNS on the adapter |tunIndex| and on every other virtual
  // (tun/tap) adapter, replacing a running set in one transaction. Answers
  // kStarted only when the whole set is in place; on any failure nothing of
  // the filter is left.
  int Start(uint32_t tunIndex);
  // True when nothing was running or the set is gone.
  bool Stop();
  bool IsStarted() const { return session_ != nullptr; }

  // The table for these permitted adapters.
  static std::string RenderTable(const std::vector<platform::IpHelper::Link>& permitted, bool owner);

 private:
  platform::IpHelper& helper_;
  SessionFactory session_factory_;
  std::unique_ptr<platform::NftSession> session_;
};

}  // namespace kelvaron

#endif  // FIREWALL_DNSLEAKFILTER_H_

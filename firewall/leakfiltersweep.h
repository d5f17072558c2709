#ifndef FIREWALL_LEAKFILTERSWEEP_H_
#define FIREWALL_LEAKFILTERSWEEP_H_

#include <functional>
#include <memory>

#include "platform/nftables.h"

namespace kelvaron {

// What the shutdown tool's filter clean-up reports on its line.
struct LeakFilterSweep {
  // Rules removed with the tables.
  int deleted = 0;
  // 0 when the IP leak filter's table is gone (or was never there), -1 when
  // it could not be deleted.
  int table_result = 0;
};

// Removes the service's leak filters whoever made them and whether or not
// the service runs: the IP leak filter's table, which outlives the service
// when the kill switch made it persistent, and the tables of the DNS leak
// filter and the IPv6 block, which only a kernel without owner tables
// leaves behind a crash. The shutdown tool runs it; the service replaces or
// sweeps the same tables as it starts.
// Null |sessions|: the system's packet filter.
LeakFilterSweep SweepLeakFilters(std::function<std::unique_ptr<platform::NftSession>()> sessions = {});

}  // namespace kelvaron

#endif  // FIREWALL_LEAKFILTERSWEEP_H_

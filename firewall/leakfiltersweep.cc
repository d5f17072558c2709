/*
 * Runs NftSweepTable over three filter tables in one session, sums the rule counts, and turns a
 * missing session or a failure on the IP leak filter's table into table_result.
 */
#include "firewall/leakfiltersweep.h"

#include "firewall/dnsleakfilter.h"
#include "firewall/ipleakfilter.h"
#include "firewall/ipv6block.h"
#include "firewall/nftsyntax.h"

namespace kelvaron {

LeakFilterSweep SweepLeakFilters(std::function<std::unique_ptr<platform::NftSession>()> sessions) {
  LeakFilterSweep sweep;
  std::unique_ptr<platform::NftSession> session = sessions ? sessions() : platform::NftSession::Create();
  if (!session) {
    sweep.table_result = -1;
    return sweep;
  }
  const int ip_rules = NftSweepTable(*session, IPLeakFilter::kTableName);
  if (ip_rules < 0) {
    sweep.table_result = -1;
  } else {
    sweep.deleted += ip_rules;
  }
  // A failed deletion answers -1, which must stay out of the sum; table_result speaks for the
  // first table alone.
  for (const char* table : {DnsLeakFilter::kTableName, Ipv6Block::kTableName}) {
    const int rules = NftSweepTable(*session, table);
    if (rules > 0) sweep.deleted += rules;
  }
  return sweep;
}

}  // namespace kelvaron

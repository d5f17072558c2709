// Feeds arbitrary bytes, as a DNS message seen on the packet path, to the DNS
// cache, then reads back what it recorded: whatever the answers held, the
// cache stays within its limits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packetfiltering/dnscache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvaron::DnsCache& cache = kelvaron::DnsCache::Instance();
  std::vector<uint8_t> message(data, data + size);
  std::vector<kelvaron::DnsCache::Question> questions;
  cache.CollectDnsQuestions(message.data(), message.size(), &questions);
  cache.ParseDnsResponse(message.data(), message.size());
  if (size >= 4) {
    in_addr v4;
    static_assert(sizeof(v4) == 4);
    __builtin_memcpy(&v4, data, 4);
    cache.LookupAllV4(rtc::IPAddress(v4));
    cache.LookupV4(rtc::IPAddress(v4));
  }
  return 0;
}

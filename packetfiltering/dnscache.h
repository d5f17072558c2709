#ifndef PACKETFILTERING_DNSCACHE_H_
#define PACKETFILTERING_DNSCACHE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/dnsrecordlistener.h"
#include "base/dnsresponsereader.h"
#include "rtc/ip_address.h"

namespace kelvaron {

// The process-wide bridge from addresses to host names. It records the
// names the DNS answers seen on the packet path gave for each address, and
// the names through which a filter's rule matched an address, so that a flow
// without a name of its own (no HTTP host, TLS or QUIC server name) can
// still be matched by rules written with domains.
//
// Both families keep at most kMaxAnswers answers (the least recently used go
// first) and at most kMaxMatchAddresses addresses per matched name, so every
// per-packet question walks a short list.
//
// Threads: any; one lock guards the tables. ParseDnsResponse and
// CollectDnsQuestions share one reader and question slot outside that lock
// and are called on the main thread only.
class DnsCache {
 public:
  static constexpr size_t kMaxAnswers = 100;
  static constexpr size_t kMaxMatchAddresses = 100;

  using Question = std::pair<uint16_t, std::string>;

  static DnsCache& Instance();

  // Records that |name| resolved to |address| (an IPv4 address for AddV4,
  // IPv6 for AddV6; another family is ignored).
  void AddV4(const rtc::IPAddress& address, const std::string& name);
  void AddV6(const rtc::IPAddress& address, const std::string& name);
  // The name of the most recently used answer for |address|, or "".
  std::string LookupV4(const rtc::IPAddress& address);
  std::string LookupV6(const rtc::IPAddress& address);
  // Every name known for |address|: its answers in insertion order (each
  // refreshed), then the names a rule matched it through, in name order.
  std::vector<std::string> LookupAllV4(const rtc::IPAddress& address);
  std::vector<std::string> LookupAllV6(const rtc::IPAddress& address);
  // Remembers that a rule matched |address| through |name|.
  void RememberMatchV4(const rtc::IPAddress& address, const std::string& name);
  void RememberMatchV6(const rtc::IPAddress& address, const std::string& name);

  // Reads one DNS message and records its address answers under the owner
  // name of its first answer.
  void ParseDnsResponse(const uint8_t* message, size_t length);
  // The same, and appends every question (type, name) to |questions|.
  void CollectDnsQuestions(const uint8_t* message, size_t length, std::vector<Question>* questions);

  // The "adding to dns cache" log lines; off by default.
  static void SetDebugLogging(bool enabled);
  static bool IsDebugLogging();

  // Empties every table (tests share the one process-wide cache).
  void Clear();

 private:
  template <size_t N>
  class Table {
   public:
    using Address = std::array<uint8_t, N>;
    // Returns false when the pair was present (and is now refreshed).
    bool Add(const Address& address, const std::string& name);
    std::string Lookup(const Address& address) const;
    void LookupAll(const Address& address, std::vector<std::string>* names);
    void RememberMatch(const Address& address, const std::string& name);
    void Clear();

   private:
    using Recency = std::list<std::pair<Address, std::string>>;
    // Least recently used first.
    Recency recency_;
    // Equal addresses keep their insertion order.
    std::multimap<Address, typename Recency::iterator> answers_;
    std::map<std::string, std::deque<Address>> matches_;
  };

  class DnsAnswerSink : public DnsRecordListener {
   public:
    explicit DnsAnswerSink(DnsCache* cache) : cache_(cache) {}
    void OnAddressV4(const uint8_t* address, const std::string& host) override;
    void OnAddressV6(const uint8_t* address, const std::string& host) override;
    void OnQuestion(uint16_t type, const std::string& name) override;

   private:
    DnsCache* const cache_;
  };

  DnsCache() : sink_(this), reader_(&sink_) {}

  std::mutex lock_;
  Table<4> v4_;
  Table<16> v6_;
  DnsAnswerSink sink_;
  DnsResponseReader reader_;
  std::vector<Question>* questions_ = nullptr;
};

}  // namespace kelvaron

#endif  // PACKETFILTERING_DNSCACHE_H_

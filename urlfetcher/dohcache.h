#ifndef URLFETCHER_DOHCACHE_H_
#define URLFETCHER_DOHCACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "rtc/critical_section.h"

namespace kelvaron {

// The public DNS-over-HTTPS resolver the fetcher asks (JSON interface). It is
// reached by literal addresses so that a query never waits for the system
// resolver. Tests and development point it at a resolver of their own.
struct DohResolver {
  std::string host;
  int port = 443;
  // Three IPv4 addresses (one is picked at random per query) and one IPv6.
  std::vector<std::string> ipv4;
  std::string ipv6;

  // "https://<host>[:<port>]/dns-query?name="
  std::string QueryUrl() const;
};

// The resolver used by every fetcher of the process; the default is a public
// one. Safe to call from any thread.
DohResolver GetDohResolver();
void SetDohResolver(const DohResolver& resolver);

// One DNS-over-HTTPS answer: the address of |host| for record |type| (1 for
// A, 28 for AAAA) and when it stops being fresh, in rtc::TimeMillis() (a
// 64-bit monotonic clock: a wall clock steps and 32 bits wrap every 49.7
// days, after which stale answers would count as fresh).
struct DohEntry {
  std::string host;
  int type = 0;
  int64_t expiry = 0;
  std::string address;
};

// The first record of the asked type in a resolver's JSON answer, its expiry
// counted from |now_ms|. Only a literal address of the asked family is taken:
// the answer is pinned as the host's address, so an alias or any other text
// is refused. No address when the body holds none (the reason is logged).
DohEntry ParseDohAnswer(const std::string& body, int type, int64_t now_ms);

// DNS-over-HTTPS answers shared by every fetcher of the process, bounded in
// size. Every operation takes the cache's lock; any thread may call them.
class DohCache {
 public:
  // The process's cache, made on first use (once, even when two threads ask
  // at the same time) and kept until exit.
  static DohCache& Get();

  // Entries kept after a trim; a store adds one more.
  static constexpr size_t kTrimSize = 100;

  // True when |host| has no answer for |type| or its answer has expired.
  bool NeedsQuery(const std::string& host, int type) const;
  // The stored address, expired or not; "" when none.
  std::string Lookup(const std::string& host, int type) const;
  // Trims, then stores the answer in |body| when it holds one.
  void Store(const std::string& body, const std::string& host, int type);
  // Drops the earliest-expiring answers until at most kTrimSize remain.
  void Trim();
  size_t size() const;
  // Forgets every answer (tests start from an empty cache).
  void Clear();

 private:
  using EntryPtr = std::shared_ptr<const DohEntry>;
  struct LaterExpiry {
    bool operator()(const EntryPtr& a, const EntryPtr& b) const { return a->expiry > b->expiry; }
  };

  rtc::RecursiveCriticalSection lock_;
  // Record type -> host -> current answer.
  std::map<int, std::map<std::string, EntryPtr>> answers_{{1, {}}, {28, {}}};
  // Every stored answer, earliest expiry on top; a replaced answer stays
  // here until trimmed.
  std::priority_queue<EntryPtr, std::vector<EntryPtr>, LaterExpiry> heap_;
};

// Accepted IPv4 address ranges of the network in front of the service's API
// hosts, and the backup addresses picked from them.
class IpBank {
 public:
  // Keeps the IPv4 ranges ("a.b.c.d/n", n at most 32) of |ranges|; other
  // texts are dropped (an IPv6 range with a log line).
  explicit IpBank(const std::vector<std::string>& ranges);
  void Clear();
  std::vector<std::string> ranges() const;
  std::vector<std::string> picked() const;

 private:
  rtc::RecursiveCriticalSection lock_;
  std::vector<std::string> ranges_;
  std::vector<std::string> picked_;
};

}  // namespace kelvaron

#endif  // URLFETCHER_DOHCACHE_H_

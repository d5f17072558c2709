#ifndef PACKETFILTERING_DOMAININDEX_H_
#define PACKETFILTERING_DOMAININDEX_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaron::packetfiltering {

struct WatchlistEntry;

// The watch list's domains as a tree of labels from the right (org, then
// example, then cdn), so that finding the service of a host name walks its
// labels once instead of testing every listed domain. The least specific
// listed domain that covers a name decides; a record whose service
// excludes the name is passed over.
//
// Threads: the owner's (LocalProxyFilter's lock).
class DomainIndex {
 public:
  struct Record {
    int entry = -1;
    std::string domain;
    std::vector<std::string> excluded;
  };

  // Indexes the proxied domains of the enabled entries, or (|watched|) the
  // watched domains of the entries that are not enabled.
  void Build(const std::vector<WatchlistEntry>& entries, bool watched);
  void Add(std::string_view domain, Record record);
  // (entry position, indexed domain) for a lower-case |name|, or (-1, "").
  std::pair<int, std::string> Find(std::string_view name) const;

 private:
  struct Level {
    std::map<std::string, std::unique_ptr<Level>, std::less<>> children;
    std::vector<Record> records;
  };
  Level root_;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_DOMAININDEX_H_

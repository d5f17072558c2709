#include "packetfiltering/domainindex.h"

#include "packetfiltering/domainmatches.h"
#include "packetfiltering/watchlistentry.h"

namespace kelvaron::packetfiltering {

namespace {

// The label that ends at |end| and the position of the '.' before it
// (npos when there is none).
std::pair<std::string_view, size_t> LabelBefore(std::string_view name, size_t end) {
  const size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
  const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
  return {name.substr(start, end - start), dot};
}

}  // namespace

void DomainIndex::Build(const std::vector<WatchlistEntry>& entries, bool watched) {
  root_.children.clear();
  root_.records.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const WatchlistEntry& entry = entries[i];
    if (entry.enabled == watched) continue;
    for (const std::string& domain : watched ? entry.watchedDomains : entry.proxiedDomains) {
      Record record;
      record.entry = static_cast<int>(i);
      record.domain = domain;
      if (!watched) record.excluded = entry.excludedDomains;
      Add(domain, std::move(record));
    }
  }
}

void DomainIndex::Add(std::string_view domain, Record record) {
  Level* level = &root_;
  size_t end = domain.size();
  while (true) {
    auto [label, dot] = LabelBefore(domain, end);
    auto it = level->children.find(label);
    if (it == level->children.end()) {
      it = level->children.emplace(std::string(label), std::make_unique<Level>()).first;
    }
    level = it->second.get();
    // A leading '.' is not a label of its own.
    if (dot == std::string_view::npos || dot == 0) break;
    end = dot;
  }
  level->records.push_back(std::move(record));
}

std::pair<int, std::string> DomainIndex::Find(std::string_view name) const {
  const Level* level = &root_;
  size_t end = name.size();
  while (end > 0) {
    auto [label, dot] = LabelBefore(name, end);
    auto it = level->children.find(label);
    if (it == level->children.end()) break;
    level = it->second.get();
    for (const Record& record : level->records) {
      bool excluded = false;
      for (const std::string& exclusion : record.excluded) {
        if (DomainMatches(exclusion, name)) excluded = true;
      }
      if (!excluded) return {record.entry, record.domain};
    }
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  return {-1, std::string()};
}

}  // namespace kelvaron::packetfiltering

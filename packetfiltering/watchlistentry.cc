/*
 * Builds a WatchlistEntry from one JSON service object, checking each member's type before use, so
 * that a missing or malformed member leaves its default and the rest is still read.
 */
#include "packetfiltering/watchlistentry.h"

#include "rtc/json.h"

namespace kelvaron::packetfiltering {

namespace {

// A non-string item is skipped alone: ["A.com", 5, "b.org"] gives a.com and b.org with |lower|
// set. Order and duplicates are kept.
std::vector<std::string> Strings(const Json::Value& service, const char* key, bool lower) {
  std::vector<std::string> out;
  const Json::Value& list = rtc::JsonMember(service, key);
  if (!list.isArray()) return out;
  for (const Json::Value& item : list) {
    if (!item.isString()) continue;
    std::string text = item.asString();
    if (lower) {
      for (char& c : text) {
        // Only ASCII letters change, whatever the locale; the bytes of UTF-8 text pass through as
        // they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

WatchlistEntry WatchlistEntry::FromJson(const Json::Value& service) {
  WatchlistEntry entry;
  const Json::Value& enabled = rtc::JsonMember(service, "enabled");
  entry.enabled = enabled.isBool() && enabled.asBool();
  const Json::Value& title = rtc::JsonMember(service, "title");
  if (title.isString()) entry.title = title.asString();
  entry.proxiedDomains = Strings(service, "proxiedDomains", true);
  entry.watchedDomains = Strings(service, "watchedDomains", true);
  entry.excludedDomains = Strings(service, "excludedDomains", true);
  entry.proxiedApplications = Strings(service, "proxiedApplications", false);
  entry.preferredIsps = Strings(service, "preferredIsps", false);
  return entry;
}

}  // namespace kelvaron::packetfiltering

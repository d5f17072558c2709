/*
 * Keeps DNS-over-HTTPS answers for the whole process, along with the resolver they are asked from
 * and a list of accepted address ranges. Store parses a resolver's JSON with ParseDohAnswer and
 * files the entry twice: in a map by type and host, which NeedsQuery and Lookup read, and in a
 * heap by expiry, which Trim empties from the top. Both hold the same shared entry, so Trim can
 * tell by pointer whether a host's answer has been replaced since. Expired answers stay readable
 * until they are trimmed.
 */
#include "urlfetcher/dohcache.h"

#include <mutex>

#include <sys/socket.h>

#include "json/json.h"
#include "rtc/ip_address.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

std::mutex resolver_mutex;

// The caller holds resolver_mutex for as long as it uses the reference.
DohResolver& ResolverLocked() {
  static DohResolver resolver{"cloudflare-dns.com", 443, {"1.1.1.1", "1.0.0.1", "104.16.248.249"}, "2606:4700:4700::1111"};
  return resolver;
}

}  // namespace

std::string DohResolver::QueryUrl() const {
  std::string url = "https://" + host;
  // Appended, not ":" + ...: GCC 12 warns falsely (-Wrestrict) about the
  // insert at the front that operator+ does.
  if (port != 443) url.append(1, ':').append(std::to_string(port));
  return url + "/dns-query?name=";
}

// Hands out a copy, so a request goes on with one consistent resolver even if another thread sets
// a new one meanwhile.
DohResolver GetDohResolver() {
  std::lock_guard<std::mutex> lock(resolver_mutex);
  return ResolverLocked();
}

void SetDohResolver(const DohResolver& resolver) {
  std::lock_guard<std::mutex> lock(resolver_mutex);
  ResolverLocked() = resolver;
}

DohEntry ParseDohAnswer(const std::string& body, int type, int64_t now_ms) {
  DohEntry entry;
  Json::Value root;
  std::string errors;
  if (!rtc::ParseJson(body, &root, &errors) || !root.isObject()) {
    RTC_LOG(LS_INFO) << "DoH answer of " << body.size() << " bytes is not a JSON object";
    return entry;
  }
  const Json::Value& answer = root["Answer"];
  if (!answer.isArray() || answer.empty()) {
    // The resolver's text is outside input: its size is logged, not the text.
    RTC_LOG(LS_INFO) << "DoH parse failed, no Answer field. Response of " << body.size() << " bytes";
    return entry;
  }
  for (const Json::Value& record : answer) {
    if (!record.isObject()) continue;
    const Json::Value& data = record["data"];
    const Json::Value& record_type = record["type"];
    const Json::Value& ttl = record["TTL"];
    if (!data.isString() || !record_type.isIntegral() || !ttl.isIntegral()) continue;
    // Both must fit 32 bits (a negative TTL would wrap the expiry).
    if (!record_type.isInt() || !ttl.isUInt()) continue;
    // Aliases that come before the address in the answer are passed over here.
    if (record_type.asInt() != type) continue;
    rtc::IPAddress address;
    const int family = type == 28 ? AF_INET6 : AF_INET;
    if (!rtc::IPFromString(data.asString(), &address) || address.family() != family) {
      RTC_LOG(LS_WARNING) << "DoH answer for record type " << type << " is not an address of its family, refused";
      continue;
    }
    entry.address = address.ToString();
    // The lifetime is in seconds: 300 at now_ms 10000 gives 310000. The cast comes before the
    // multiplication so that a large lifetime does not overflow 32 bits.
    entry.expiry = now_ms + static_cast<int64_t>(ttl.asUInt()) * 1000;
    return entry;
  }
  RTC_LOG(LS_INFO) << "DoH parse failed, Answer field was formatted differently than expected. Response of "
                   << body.size() << " bytes";
  return entry;
}

DohCache& DohCache::Get() {
  // A function-local static is made exactly once even under concurrent
  // first calls, and is never destroyed while request threads may run.
  static DohCache* cache = new DohCache();
  return *cache;
}

bool DohCache::NeedsQuery(const std::string& host, int type) const {
  rtc::CritScope scope(&lock_);
  auto by_type = answers_.find(type);
  if (by_type == answers_.end()) return true;
  auto it = by_type->second.find(host);
  if (it == by_type->second.end()) return true;
  // An answer still counts as fresh in the very millisecond it expires.
  return it->second->expiry < rtc::TimeMillis();
}

std::string DohCache::Lookup(const std::string& host, int type) const {
  rtc::CritScope scope(&lock_);
  auto by_type = answers_.find(type);
  if (by_type == answers_.end()) return {};
  auto it = by_type->second.find(host);
  return it == by_type->second.end() ? std::string() : it->second->address;
}

// Trimming first leaves room for one entry, so the heap holds at most 101 afterwards. A type
// without a map of its own is ignored, and a body without a usable address leaves the host's
// earlier answer in place.
void DohCache::Store(const std::string& body, const std::string& host, int type) {
  Trim();
  rtc::CritScope scope(&lock_);
  auto by_type = answers_.find(type);
  if (by_type == answers_.end()) return;
  DohEntry entry = ParseDohAnswer(body, type, rtc::TimeMillis());
  if (entry.address.empty()) return;
  entry.host = host;
  entry.type = type;
  auto stored = std::make_shared<const DohEntry>(std::move(entry));
  by_type->second[host] = stored;
  heap_.push(stored);
}

void DohCache::Trim() {
  rtc::CritScope scope(&lock_);
  // Replaced answers count here too, so fewer than kTrimSize hosts may be left in the maps after a
  // trim.
  while (heap_.size() > kTrimSize) {
    // Copied before the pop, which destroys the heap's own pointer.
    EntryPtr top = heap_.top();
    heap_.pop();
    // A replaced answer stays in the heap; dropping it must not take the
    // host's newer answer with it.
    auto by_type = answers_.find(top->type);
    if (by_type == answers_.end()) continue;
    auto it = by_type->second.find(top->host);
    if (it != by_type->second.end() && it->second == top) by_type->second.erase(it);
  }
}

size_t DohCache::size() const {
  rtc::CritScope scope(&lock_);
  size_t count = 0;
  for (const auto& [type, hosts] : answers_) count += hosts.size();
  return count;
}

void DohCache::Clear() {
  rtc::CritScope scope(&lock_);
  // Only the inner maps are emptied: without the keys for types 1 and 28, Store would drop every
  // later answer.
  for (auto& [type, hosts] : answers_) hosts.clear();
  heap_ = {};
}

IpBank::IpBank(const std::vector<std::string>& ranges) {
  for (const std::string& text : ranges) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) continue;
    rtc::IPAddress address;
    if (!rtc::IPFromString(text.substr(0, slash), &address)) continue;
    const std::string bits = text.substr(slash + 1);
    // At most nine digits, so that std::stoi below cannot overflow an int.
    if (bits.empty() || bits.size() > 9 || bits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (address.family() == AF_INET6) {
      RTC_LOG(LS_INFO) << "ipv6 not implemented";
      continue;
    }
    if (std::stoi(bits) <= 32) ranges_.push_back(text);
  }
}

// Forgets the picked addresses and keeps the accepted ranges.
void IpBank::Clear() {
  rtc::CritScope scope(&lock_);
  picked_.clear();
}

std::vector<std::string> IpBank::ranges() const {
  rtc::CritScope scope(&lock_);
  return ranges_;
}

std::vector<std::string> IpBank::picked() const {
  rtc::CritScope scope(&lock_);
  return picked_;
}

}  // namespace kelvaron

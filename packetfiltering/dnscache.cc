#include "packetfiltering/dnscache.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "packetfiltering/addressbytes.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

std::atomic<bool> g_debug_logging{false};

template <size_t N>
std::array<uint8_t, N> Bytes(const rtc::IPAddress& address) {
  uint8_t bytes[16] = {};
  packetfiltering::IPAddressToBytes(address, bytes);
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes, N);
  return out;
}

}  // namespace

DnsCache& DnsCache::Instance() {
  static DnsCache* const cache = new DnsCache();
  return *cache;
}

void DnsCache::SetDebugLogging(bool enabled) { g_debug_logging.store(enabled, std::memory_order_relaxed); }

bool DnsCache::IsDebugLogging() { return g_debug_logging.load(std::memory_order_relaxed); }

template <size_t N>
bool DnsCache::Table<N>::Add(const Address& address, const std::string& name) {
  auto [first, last] = answers_.equal_range(address);
  for (auto it = first; it != last; ++it) {
    if (it->second->second == name) {
      recency_.splice(recency_.end(), recency_, it->second);
      return false;
    }
  }
  recency_.emplace_back(address, name);
  answers_.emplace(address, std::prev(recency_.end()));
  while (recency_.size() > kMaxAnswers) {
    auto oldest = recency_.begin();
    auto [from, to] = answers_.equal_range(oldest->first);
    for (auto it = from; it != to; ++it) {
      if (it->second == oldest) {
        answers_.erase(it);
        break;
      }
    }
    recency_.erase(oldest);
  }
  return true;
}

template <size_t N>
std::string DnsCache::Table<N>::Lookup(const Address& address) const {
  auto [first, last] = answers_.equal_range(address);
  if (first == last) return std::string();
  // The answer nearest the most recent end; the recency list is at most
  // kMaxAnswers long.
  for (auto it = recency_.rbegin(); it != recency_.rend(); ++it) {
    if (it->first == address) return it->second;
  }
  return std::string();
}

template <size_t N>
void DnsCache::Table<N>::LookupAll(const Address& address, std::vector<std::string>* names) {
  auto [first, last] = answers_.equal_range(address);
  for (auto it = first; it != last; ++it) {
    recency_.splice(recency_.end(), recency_, it->second);
    names->push_back(it->second->second);
  }
  for (auto& [name, addresses] : matches_) {
    auto found = std::find(addresses.begin(), addresses.end(), address);
    if (found == addresses.end()) continue;
    addresses.erase(found);
    addresses.push_back(address);
    names->push_back(name);
  }
}

template <size_t N>
void DnsCache::Table<N>::RememberMatch(const Address& address, const std::string& name) {
  std::deque<Address>& addresses = matches_[name];
  auto found = std::find(addresses.begin(), addresses.end(), address);
  if (found != addresses.end()) addresses.erase(found);
  addresses.push_back(address);
  while (addresses.size() > kMaxMatchAddresses) addresses.pop_front();
}

template <size_t N>
void DnsCache::Table<N>::Clear() {
  answers_.clear();
  recency_.clear();
  matches_.clear();
}

void DnsCache::AddV4(const rtc::IPAddress& address, const std::string& name) {
  if (address.family() != AF_INET) return;
  std::lock_guard<std::mutex> lock(lock_);
  const auto bytes = Bytes<4>(address);
  // Only new pairs are logged; a refresh is not news.
  if (v4_.Add(bytes, name) && IsDebugLogging()) {
    RTC_LOG(LS_INFO) << "adding to dns cache " << name << " " << address.ToString();
  }
}

void DnsCache::AddV6(const rtc::IPAddress& address, const std::string& name) {
  if (address.family() != AF_INET6) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (v6_.Add(Bytes<16>(address), name) && IsDebugLogging()) {
    RTC_LOG(LS_INFO) << "adding to dns cache " << name << " " << address.ToString();
  }
}

std::string DnsCache::LookupV4(const rtc::IPAddress& address) {
  if (address.family() != AF_INET) return std::string();
  std::lock_guard<std::mutex> lock(lock_);
  return v4_.Lookup(Bytes<4>(address));
}

std::string DnsCache::LookupV6(const rtc::IPAddress& address) {
  if (address.family() != AF_INET6) return std::string();
  std::lock_guard<std::mutex> lock(lock_);
  return v6_.Lookup(Bytes<16>(address));
}

std::vector<std::string> DnsCache::LookupAllV4(const rtc::IPAddress& address) {
  std::vector<std::string> names;
  if (address.family() != AF_INET) return names;
  std::lock_guard<std::mutex> lock(lock_);
  v4_.LookupAll(Bytes<4>(address), &names);
  return names;
}

std::vector<std::string> DnsCache::LookupAllV6(const rtc::IPAddress& address) {
  std::vector<std::string> names;
  if (address.family() != AF_INET6) return names;
  std::lock_guard<std::mutex> lock(lock_);
  v6_.LookupAll(Bytes<16>(address), &names);
  return names;
}

void DnsCache::RememberMatchV4(const rtc::IPAddress& address, const std::string& name) {
  if (address.family() != AF_INET) return;
  std::lock_guard<std::mutex> lock(lock_);
  v4_.RememberMatch(Bytes<4>(address), name);
}

void DnsCache::RememberMatchV6(const rtc::IPAddress& address, const std::string& name) {
  if (address.family() != AF_INET6) return;
  std::lock_guard<std::mutex> lock(lock_);
  v6_.RememberMatch(Bytes<16>(address), name);
}

void DnsCache::ParseDnsResponse(const uint8_t* message, size_t length) {
  if (message == nullptr) return;
  reader_.Read(message, length);
}

void DnsCache::CollectDnsQuestions(const uint8_t* message, size_t length, std::vector<Question>* questions) {
  if (message == nullptr) return;
  questions_ = questions;
  reader_.Read(message, length);
  questions_ = nullptr;
}

void DnsCache::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  v4_.Clear();
  v6_.Clear();
}

void DnsCache::DnsAnswerSink::OnAddressV4(const uint8_t* address, const std::string& host) {
  cache_->AddV4(packetfiltering::IPAddressFromBytes(4, address), host);
}

void DnsCache::DnsAnswerSink::OnAddressV6(const uint8_t* address, const std::string& host) {
  cache_->AddV6(packetfiltering::IPAddressFromBytes(6, address), host);
}

void DnsCache::DnsAnswerSink::OnQuestion(uint16_t type, const std::string& name) {
  if (cache_->questions_ != nullptr) cache_->questions_->push_back({type, name});
}

}  // namespace kelvaron

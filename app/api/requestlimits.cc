/*
 * Limits the work that local clients can put on the controller: a token bucket caps the rate, and
 * a mutex-guarded table counts requests from TryAdd until the matching Remove. The client's number
 * travels in a thread-local that scopes set and restore, so nested scopes unwind correctly.
 */
#include "app/api/requestlimits.h"

#include <algorithm>

namespace kelvaron {

bool RequestBudget::Take(int64_t now_ms) {
  if (now_ms > last_ms) {
    // Refills 0.2 tokens per millisecond, so 100 ms add 20, capped at the burst of 1000. A clock
    // that stands still or steps back adds nothing.
    tokens = std::min(kRequestBurstPerClient,
                      tokens + static_cast<double>(now_ms - last_ms) * kRequestsPerSecondPerClient / 1000.0);
    last_ms = now_ms;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

bool ThrottledLog::Due(int64_t now_ms, int* held_back) {
  if (logged_ && now_ms - last_ms_ < interval_ms_) {
    ++held_back_;
    return false;
  }
  *held_back = held_back_;
  held_back_ = 0;
  last_ms_ = now_ms;
  logged_ = true;
  return true;
}

namespace {
thread_local uint64_t t_client = 0;
}  // namespace

ScopedRequestClient::ScopedRequestClient(uint64_t client) : previous_(t_client) { t_client = client; }
ScopedRequestClient::~ScopedRequestClient() { t_client = previous_; }
uint64_t CurrentRequestClient() { return t_client; }

InFlightRequests& InFlightRequests::Get() {
  static auto* requests = new InFlightRequests;  // marks in queues may outlive any owner
  return *requests;
}

bool InFlightRequests::TryAdd(uint64_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before the table is touched, so a refusal here leaves no zero entry behind.
  if (total_ >= kMaxApiRequestsInFlight) return false;
  int& count = per_client_[client];
  if (count >= kMaxApiRequestsInFlightPerClient) return false;
  ++count;
  ++total_;
  return true;
}

void InFlightRequests::Remove(uint64_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = per_client_.find(client);
  // An unknown client must not lower total_, which stays the sum of the per-client counts.
  if (it == per_client_.end()) return;
  --total_;
  if (--it->second <= 0) per_client_.erase(it);
}

int InFlightRequests::Count(uint64_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = per_client_.find(client);
  return it == per_client_.end() ? 0 : it->second;
}

int InFlightRequests::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace kelvaron

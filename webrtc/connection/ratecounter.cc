#include "webrtc/connection/ratecounter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/timeutils.h"
#include "rtc/critical_section.h"

namespace kelvaron {
namespace {

// The live global counters. Created on first use and never destroyed, so a
// counter that outlives other static objects can still remove itself.
struct Registry {
  rtc::RecursiveCriticalSection lock;
  std::vector<GlobalRateCounter*> counters;
};

Registry& GlobalCounters() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

uint32_t RateCounter::Now() const { return static_cast<uint32_t>(NowMonotonicMillis()); }

void RateCounter::Add(uint64_t n) {
  if (last_update_ == kNoUpdate) last_update_ = Now();
  total_ += n;
}

void RateCounter::Reset() {
  total_ = 0;
  rate_ = 0;
  last_update_ = kNoUpdate;
  total_at_last_update_ = 0;
}

uint64_t RateCounter::GetRate() {
  const uint32_t now = Now();
  if (last_update_ == kNoUpdate) {
    last_update_ = now;
    total_at_last_update_ = total_;
  } else {
    UpdateRate(now);
  }
  return rate_;
}

void RateCounter::UpdateRate(uint32_t time) { Update(time, static_cast<int32_t>(time - last_update_)); }

void RateCounter::Update(uint32_t time, int64_t elapsed) {
  if (elapsed < kMinIntervalMs) return;
  const double units = static_cast<double>(total_ - total_at_last_update_);
  rate_ = static_cast<uint64_t>(std::llround(units * 1000.0 / static_cast<double>(elapsed)));
  last_update_ = time;
  total_at_last_update_ = total_;
}

GlobalRateCounter::GlobalRateCounter() {
  Registry& registry = GlobalCounters();
  rtc::CritScope scope(&registry.lock);
  registry.counters.push_back(this);
}

GlobalRateCounter::~GlobalRateCounter() {
  Registry& registry = GlobalCounters();
  rtc::CritScope scope(&registry.lock);
  auto& counters = registry.counters;
  counters.erase(std::remove(counters.begin(), counters.end(), this), counters.end());
}

void GlobalRateCounter::UpdateRate(uint32_t time) { Update(time, static_cast<uint32_t>(time - last_update_)); }

void GlobalRateCounter::TickAll(uint32_t time) {
  Registry& registry = GlobalCounters();
  rtc::CritScope scope(&registry.lock);
  for (GlobalRateCounter* counter : registry.counters) {
    if (counter->last_update_ == kNoUpdate) {
      counter->last_update_ = time;
      counter->total_at_last_update_ = counter->total_;
    } else {
      counter->UpdateRate(time);
    }
  }
}

}  // namespace kelvaron

#ifndef RTC_CRITICAL_SECTION_H_
#define RTC_CRITICAL_SECTION_H_

#include <mutex>

namespace rtc {

// A lock that its owner may take again while holding it. Shared objects of
// the service are guarded by one of these each, taken through CritScope.
class RecursiveCriticalSection {
 public:
  RecursiveCriticalSection() = default;
  RecursiveCriticalSection(const RecursiveCriticalSection&) = delete;
  RecursiveCriticalSection& operator=(const RecursiveCriticalSection&) = delete;

  void Enter() const { mutex_.lock(); }
  bool TryEnter() const { return mutex_.try_lock(); }
  void Leave() const { mutex_.unlock(); }

 private:
  mutable std::recursive_mutex mutex_;
};

class CritScope {
 public:
  explicit CritScope(const RecursiveCriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const RecursiveCriticalSection* const cs_;
};

}  // namespace rtc

#endif  // RTC_CRITICAL_SECTION_H_

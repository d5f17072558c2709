/*
 * Keeps reported events in memory in call order, behind one lock, so threads may report while a
 * test reads.
 */
#ifndef PLATFORM_FAKE_EVENTLOG_H_
#define PLATFORM_FAKE_EVENTLOG_H_

#include <mutex>

#include "platform/eventlog.h"

namespace kelvaron {

class FakeEventLog : public EventLog {
 public:
  struct Event {
    std::string source;
    Type type;
    std::vector<std::string> strings;
  };

  bool ReportEvent(const std::string& source, Type type, const std::vector<std::string>& strings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({source, type, strings});
    return true;
  }

  // Returns a copy, because a reference would be read after the lock is released.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace kelvaron

#endif  // PLATFORM_FAKE_EVENTLOG_H_

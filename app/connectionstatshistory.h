#ifndef APP_CONNECTIONSTATSHISTORY_H_
#define APP_CONNECTIONSTATSHISTORY_H_

#include <json/json.h>

#include <cstddef>
#include <deque>
#include <mutex>

namespace kelvaron {

// The last full connection report of the statistics tick and the compact
// entries of the recent ticks, newest last. The tick writes both on the main
// thread; the statistics requests read them; its own lock guards both, so a
// reader never sees a report without its entry.
class ConnectionStatsHistory {
 public:
  static constexpr size_t kMaxEntries = 300;

  // Keeps |report| as the document and appends |entry|, dropping the oldest
  // entries beyond kMaxEntries.
  void Store(const Json::Value& report, const Json::Value& entry) {
    std::lock_guard<std::mutex> lock(lock_);
    document_ = report;
    history_.push_back(entry);
    while (history_.size() > kMaxEntries) history_.pop_front();
  }
  // {} before the first tick.
  Json::Value Document() const {
    std::lock_guard<std::mutex> lock(lock_);
    return document_;
  }
  // Oldest first; [] before the first tick.
  Json::Value History() const {
    std::lock_guard<std::mutex> lock(lock_);
    Json::Value list(Json::arrayValue);
    for (const Json::Value& entry : history_) list.append(entry);
    return list;
  }

 private:
  mutable std::mutex lock_;
  Json::Value document_{Json::objectValue};
  std::deque<Json::Value> history_;
};

}  // namespace kelvaron

#endif  // APP_CONNECTIONSTATSHISTORY_H_

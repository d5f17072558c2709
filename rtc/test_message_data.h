#ifndef RTC_TEST_MESSAGE_DATA_H_
#define RTC_TEST_MESSAGE_DATA_H_

// Helpers for tests of the message queue: data that reports its destruction
// and a handler that records what it receives.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "rtc/message_handler.h"
#include "rtc/thread.h"

namespace rtc {

// How often each tagged data object was destroyed.
class DestructionLog {
 public:
  void Record(int tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++times_[tag];
  }
  int Times(int tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = times_.find(tag);
    return it == times_.end() ? 0 : it->second;
  }
  int Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [tag, times] : times_) total += times;
    return total;
  }

 private:
  std::mutex mutex_;
  std::map<int, int> times_;
};

class TrackedData : public MessageData {
 public:
  TrackedData(DestructionLog* log, int tag) : log_(log), tag_(tag) {}
  ~TrackedData() override { log_->Record(tag_); }
  int tag() const { return tag_; }

 private:
  DestructionLog* const log_;
  const int tag_;
};

// Records every message it receives: its id, the data's tag (-1 for none)
// and the thread it ran on.
class RecordingHandler : public MessageHandler {
 public:
  struct Delivery {
    uint32_t id;
    int tag;
    Thread* thread;
  };

  void OnMessage(Message* msg) override {
    const auto* data = static_cast<TrackedData*>(msg->pdata);
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back({msg->message_id, data ? data->tag() : -1, Thread::Current()});
  }

  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  std::vector<int> tags() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> tags;
    for (const Delivery& d : deliveries_) tags.push_back(d.tag);
    return tags;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

}  // namespace rtc

#endif  // RTC_TEST_MESSAGE_DATA_H_

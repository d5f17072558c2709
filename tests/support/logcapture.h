#ifndef TESTS_SUPPORT_LOGCAPTURE_H_
#define TESTS_SUPPORT_LOGCAPTURE_H_

#include <cstddef>
#include <mutex>
#include <string>

#include "rtc/logging.h"

namespace testing_support {

// Collects every log line at |min_severity| or above while it lives, so a
// test can ask what was logged. Lines may come from any thread.
class LogCapture : public rtc::LogSink {
 public:
  explicit LogCapture(rtc::LoggingSeverity min_severity = rtc::LS_VERBOSE) {
    rtc::LogMessage::AddLogToStream(this, min_severity);
  }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += message;
  }
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  bool Has(const std::string& part) const { return Contains(part); }
  // Occurrences of |part|, overlapping ones included.
  size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++count;
    return count;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOGCAPTURE_H_

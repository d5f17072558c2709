#ifndef TESTS_SUPPORT_STDERRLOGSINK_H_
#define TESTS_SUPPORT_STDERRLOGSINK_H_

#include <cstdio>
#include <string>

#include "rtc/logging.h"

namespace kelvaron::testing {

// Log lines to standard error, for the test programs run by hand or by
// the namespace scenarios (whose logs are kept on failure). Attached for
// the object's lifetime.
class StderrLogSink : public rtc::LogSink {
 public:
  explicit StderrLogSink(rtc::LoggingSeverity min_severity) {
    rtc::LogMessage::LogTimestamps(true);
    rtc::LogMessage::AddLogToStream(this, min_severity);
  }
  ~StderrLogSink() override { rtc::LogMessage::RemoveLogToStream(this); }
  StderrLogSink(const StderrLogSink&) = delete;
  StderrLogSink& operator=(const StderrLogSink&) = delete;

  void OnLogMessage(const std::string& message) override {
    std::fputs(message.c_str(), stderr);
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
  }
};

}  // namespace kelvaron::testing

#endif  // TESTS_SUPPORT_STDERRLOGSINK_H_

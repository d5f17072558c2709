#include "platform/eventlog.h"

#include <syslog.h>

#include <mutex>

namespace kelvaron {
namespace {

// syslog, facility "daemon", the source as the identifier: journald and
// rsyslog both file it under the service's name.
class SyslogEventLog : public EventLog {
 public:
  bool ReportEvent(const std::string& source, Type type, const std::vector<std::string>& strings) override {
    std::string text;
    for (const std::string& s : strings) {
      if (!text.empty()) text += ": ";
      text += s;
    }
    int priority = type == Type::kError ? LOG_ERR : type == Type::kWarning ? LOG_WARNING : LOG_INFO;
    std::lock_guard<std::mutex> lock(mutex_);
    // openlog keeps the pointer: the identifier must outlive the call.
    ident_ = source;
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", text.c_str());
    closelog();
    return true;
  }

 private:
  std::mutex mutex_;
  std::string ident_;
};

}  // namespace

EventLog* EventLog::Default() {
  static EventLog* instance = new SyslogEventLog();
  return instance;
}

}  // namespace kelvaron

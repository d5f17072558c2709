#ifndef PLATFORM_EVENTLOG_H_
#define PLATFORM_EVENTLOG_H_

#include <string>
#include <vector>

namespace kelvaron {

// The system's event log, which keeps a record even when the service's own
// log files are not set up yet (or could not be).
class EventLog {
 public:
  enum class Type { kError, kWarning, kInformation };

  virtual ~EventLog() = default;

  static EventLog* Default();

  // One event from |source| made of |strings|, in order.
  virtual bool ReportEvent(const std::string& source, Type type, const std::vector<std::string>& strings) = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_EVENTLOG_H_

#ifndef PLATFORM_PROCESSPRIORITY_H_
#define PLATFORM_PROCESSPRIORITY_H_

namespace kelvaron {

// Scheduling priority of the process and of single threads. Raising it needs
// a privilege (CAP_SYS_NICE on Linux); without it the calls fail and the
// priorities stay as they were.
class ProcessPriority {
 public:
  virtual ~ProcessPriority() = default;

  static ProcessPriority* Default();

  // Above normal for every thread of the process, those started later
  // included.
  virtual bool RaiseProcessPriority() = 0;
  // Highest for the calling thread.
  virtual bool SetCurrentThreadHighest() = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_PROCESSPRIORITY_H_

#ifndef RTC_THREAD_START_H_
#define RTC_THREAD_START_H_

#include <cstddef>

namespace rtc {

// Room a crash handler needs on a signal stack of its own (sanitizer builds
// have large frames).
constexpr size_t kSignalStackBytes = 256 * 1024;

// What every thread of the service does first, on itself; rtc::Thread does
// it for its threads, and code that starts a plain std::thread calls it at
// the top of the thread's function:
// - EnsureSignalStack;
// - the thread's scheduling priority comes down to the process's (see
//   SetProcessNiceValue) when it runs higher: a Linux thread inherits the
//   nice value of the thread that created it, and the main thread's raised
//   value is meant for the main thread alone.
void PrepareCurrentThread();

// Gives the calling thread an alternate signal stack of kSignalStackBytes,
// behind a guard page, unless it has one at least that large: a crash
// handler can then run even when the thread's own stack overflowed. The
// stack is freed when the thread ends.
void EnsureSignalStack();

// The nice value of the process as a whole; threads prepared afterwards
// that run higher are brought down to it. Unset, they keep what they
// inherited. Any thread.
void SetProcessNiceValue(int nice);

}  // namespace rtc

#endif  // RTC_THREAD_START_H_

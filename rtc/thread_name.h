#ifndef RTC_THREAD_NAME_H_
#define RTC_THREAD_NAME_H_

#include <string>

namespace rtc {

// The name that log lines print for the calling thread ("" prints nothing).
// rtc::Thread sets it when it starts running or wraps an OS thread; it is
// kept apart from thread.h so logging does not depend on the message loop.
void SetCurrentThreadName(const std::string& name);
const std::string& CurrentThreadName();

}  // namespace rtc

#endif  // RTC_THREAD_NAME_H_

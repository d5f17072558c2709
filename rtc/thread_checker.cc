/*
 * Prints the failed check's place and expression to stderr, then aborts, so it never returns.
 */
#include "rtc/thread_checker.h"

#include <cstdio>
#include <cstdlib>

namespace rtc {

void ThreadCheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: RTC_DCHECK_RUN_ON(%s) failed: called on the wrong thread\n", file, line, what);
  std::abort();
}

}  // namespace rtc

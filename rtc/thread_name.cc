#include "rtc/thread_name.h"

#include <pthread.h>

namespace rtc {
namespace {
thread_local std::string t_name;
}

void SetCurrentThreadName(const std::string& name) {
  t_name = name;
  // The kernel keeps 15 characters; enough for gdb, top and crash reports.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& CurrentThreadName() { return t_name; }

}  // namespace rtc

#include "rtc/sigslot.h"

namespace sigslot {
namespace {

// Never destroyed: signals with static storage may still disconnect while
// the process exits.
std::recursive_mutex& GlobalMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

}  // namespace

void multi_threaded_global::lock() { GlobalMutex().lock(); }

void multi_threaded_global::unlock() { GlobalMutex().unlock(); }

}  // namespace sigslot

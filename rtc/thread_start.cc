#include "rtc/thread_start.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace rtc {
namespace {

constexpr int kNiceUnset = INT_MIN;
std::atomic<int> g_process_nice{kNiceUnset};

// The alternate signal stack this thread made for itself, if any.
struct SignalStack {
  char* mapping = nullptr;  // guard page, then the stack
  size_t mapping_size = 0;
  stack_t replaced{};       // what was there before

  ~SignalStack() {
    if (!mapping) return;
    // Only a stack still in place is ours to take down: something else (a
    // sanitizer's thread teardown) may have removed and freed it already.
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != mapping + mapping_size - kSignalStackBytes ||
        (current.ss_flags & SS_ONSTACK) != 0) {
      return;
    }
    sigaltstack(&replaced, nullptr);
    munmap(mapping, mapping_size);
  }
};

thread_local SignalStack t_signal_stack;

}  // namespace

void EnsureSignalStack() {
  if (t_signal_stack.mapping) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kSignalStackBytes) {
    return;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = page + kSignalStackBytes;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A handler that overruns the stack faults on the guard page instead of
  // writing over whatever lies below it.
  mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kSignalStackBytes;
  stack_t replaced;
  if (sigaltstack(&stack, &replaced) != 0) {
    munmap(mapping, size);
    return;
  }
  t_signal_stack.mapping = static_cast<char*>(mapping);
  t_signal_stack.mapping_size = size;
  t_signal_stack.replaced = replaced;
}

void SetProcessNiceValue(int nice) { g_process_nice.store(nice); }

void PrepareCurrentThread() {
  EnsureSignalStack();
  const int nice = g_process_nice.load();
  if (nice == kNiceUnset) return;
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  // Lowering a thread's priority needs no privilege.
  if (errno == 0 && current < nice) setpriority(PRIO_PROCESS, self, nice);
}

}  // namespace rtc

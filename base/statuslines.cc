#include "base/statuslines.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kelvaron {

namespace {

std::atomic<bool> g_enabled{false};

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void EnableStatusLines(bool enabled) { g_enabled = enabled; }

void PrintStatusLine(const std::string& line) {
  if (!g_enabled) return;
  std::lock_guard<std::mutex> lock(OutputLock());
  // Flushed each time: a pipe (the journal) would otherwise hold the lines.
  std::fprintf(stdout, "kelvaron: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace kelvaron

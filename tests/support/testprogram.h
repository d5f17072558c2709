#ifndef TESTS_SUPPORT_TESTPROGRAM_H_
#define TESTS_SUPPORT_TESTPROGRAM_H_

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "base/packetpoolmanager.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

// What the test programs of the namespace lab (test tunnel server, client
// driver) share: the key file, the command-line outcome, the stop signals,
// the packet pools and the main loop.
namespace kelvaron::testing {

// A token from a file, trailing line ends dropped; false when the file
// cannot be read or holds nothing.
inline bool ReadTokenFile(const std::string& path, std::string* token) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char buffer[512];
  const size_t n = std::fread(buffer, 1, sizeof(buffer), file);
  std::fclose(file);
  token->assign(buffer, n);
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
  return !token->empty();
}

// The end of a parsed command line: a bad one is reported (exit code 2),
// --help prints |usage| (0); -1 means run.
inline int CommandLineOutcome(const char* program, bool parsed, const std::string& error, bool help,
                              const std::string& usage) {
  if (!parsed) {
    std::fprintf(stderr, "%s: %s (see --help)\n", program, error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  return -1;
}

inline volatile std::sig_atomic_t& StopFlag() {
  static volatile std::sig_atomic_t flag = 0;
  return flag;
}

// SIGINT and SIGTERM ask the program to end (StopRequested); a peer that
// closes a socket under a write does not end it.
inline void InstallStopSignals() {
  std::signal(SIGINT, [](int) { StopFlag() = 1; });
  std::signal(SIGTERM, [](int) { StopFlag() = 1; });
  std::signal(SIGPIPE, SIG_IGN);
}

inline bool StopRequested() { return StopFlag() != 0; }

// Packets come from the pools, as in the service: their limits, back-pressure
// and shedding act, and a packet costs no allocation once the pools are warm.
// Called before the data path starts.
inline void EnablePacketPools() {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
}

// Runs |thread|'s loop until a stop signal, trimming the pools as the
// service does.
inline void RunUntilStopped(rtc::Thread* thread) {
  int64_t next_trim = rtc::TimeMillis() + PacketPoolManager::kTrimPeriodMs;
  while (!StopRequested()) {
    thread->ProcessMessages(100);
    if (rtc::TimeMillis() >= next_trim) {
      PacketPoolManager::Instance().Trim();
      next_trim = rtc::TimeMillis() + PacketPoolManager::kTrimPeriodMs;
    }
  }
}

}  // namespace kelvaron::testing

#endif  // TESTS_SUPPORT_TESTPROGRAM_H_

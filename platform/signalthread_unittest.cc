/*
 * Sends real termination signals to child processes and judges the outcome by how each child
 * ended. A handler encodes what it saw in one number, which the child's main code polls and
 * returns as its exit code. A fresh child per case matters because the watcher and its handler
 * tables last for the whole process.
 */
#include "platform/signalthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include "platform/consolecontrol.h"
#include "tests/support/child_process.h"

namespace kelvaron {
namespace {

using testing_support::RunInChild;

// Exit code of the child: the signal that reached a handler, times 10, plus
// 1 for the console handler or 2 for the service's, plus 100 when the
// handler ran on the watcher thread.
int ReportFromHandler(int signo, int which) {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  // SIGTERM (15) at the service handler on the watcher gives 150 + 2 + 100 = 252, which still fits
  // the eight bits of an exit status.
  return signo * 10 + which + (std::strcmp(name, "signals") == 0 ? 100 : 0);
}

TEST(SignalThreadTest, ConsoleHandlerGetsEachSignalOnTheWatcher) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    int status = RunInChild([signo] {
      SignalThread::BlockTerminationSignals();
      std::atomic<int> result{0};
      ConsoleControl::Default()->SetHandler([&](int event) { result = ReportFromHandler(event, 1); });
      kill(getpid(), signo);
      while (result == 0) usleep(1000);
      return result.load();
    });
    ASSERT_TRUE(WIFEXITED(status)) << signo;
    EXPECT_EQ(WEXITSTATUS(status), signo * 10 + 1 + 100);
  }
}

TEST(SignalThreadTest, ServiceClaimWinsUntilReleased) {
  int status = RunInChild([] {
    SignalThread::BlockTerminationSignals();
    std::atomic<int> result{0};
    ConsoleControl::Default()->SetHandler([&](int event) { result = ReportFromHandler(event, 1); });
    SignalThread::Instance().SetHandler(SIGTERM, SignalThread::Claim::kService,
                                        [&](int event) { result = ReportFromHandler(event, 2); });
    kill(getpid(), SIGTERM);
    while (result == 0) usleep(1000);
    if (result != SIGTERM * 10 + 2 + 100) return 1;
    // Cleared before the next signal, or the second wait would end at once on the old value.
    result = 0;
    // With the service claim gone, the watcher's lookup falls through to the console handler, so
    // 251 is expected next.
    SignalThread::Instance().SetHandler(SIGTERM, SignalThread::Claim::kService, nullptr);
    kill(getpid(), SIGTERM);
    while (result == 0) usleep(1000);
    return result == SIGTERM * 10 + 1 + 100 ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalThreadTest, UnclaimedSignalTakesItsDefaultAction) {
  int status = RunInChild([] {
    SignalThread::BlockTerminationSignals();
    // Claiming SIGINT starts the watcher; without it the blocked SIGHUP would stay pending and the
    // child would pause forever.
    SignalThread::Instance().SetHandler(SIGINT, SignalThread::Claim::kConsole, [](int) {});
    kill(getpid(), SIGHUP);
    for (;;) pause();
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
}  // namespace kelvaron

// clientdriver: the client's data path for one server and key; see --help.

#include <signal.h>
#include <stdio.h>

#include <csignal>
#include <string>
#include <vector>

#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"
#include "tests/clientdriver/clientdriver.h"
#include "tests/support/stderrlogsink.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using kelvaron::clientdriver::DriverOptions;
  DriverOptions options;
  std::string error;
  if (!kelvaron::clientdriver::ParseDriverOptions(std::vector<std::string>(argv + 1, argv + argc), &options,
                                                  &error)) {
    fprintf(stderr, "clientdriver: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(kelvaron::clientdriver::DriverUsage().c_str(), stdout);
    return 0;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  kelvaron::testing::StderrLogSink log(options.verbose ? rtc::LS_VERBOSE : rtc::LS_WARNING);
  rtc::InitializeSSL();
  int status = 0;
  {
    rtc::AutoThread main_thread;
    kelvaron::clientdriver::ClientDriver driver(options);
    if (!driver.Start(main_thread.thread(), &error)) {
      fprintf(stderr, "clientdriver: %s\n", error.c_str());
      status = 1;
    } else {
      while (!g_stop) main_thread.thread()->ProcessMessages(100);
      fputs(driver.Report().c_str(), stdout);
    }
    driver.Stop();
  }
  rtc::CleanupSSL();
  return status;
}

// clientdriver: the client's data path for one server and key; see --help.

#include <stdio.h>

#include <string>
#include <vector>

#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"
#include "tests/clientdriver/clientdriver.h"
#include "tests/support/stderrlogsink.h"
#include "tests/support/testprogram.h"

// Runs the client data path as a command-line program: parses the arguments, starts a ClientDriver
// on this thread, serves messages until a stop signal, then prints the driver's counters. The exit
// status is 1 when Start fails and 0 after a normal run; a help request or a bad command line
// leaves earlier with CommandLineOutcome's own code, and a negative code means go on.
int main(int argc, char** argv) {
  using kelvaron::clientdriver::DriverOptions;
  DriverOptions options;
  std::string error;
  const bool parsed = kelvaron::clientdriver::ParseDriverOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                                 &options, &error);
  if (int exit_code = kelvaron::testing::CommandLineOutcome("clientdriver", parsed, error, options.help,
                                                            kelvaron::clientdriver::DriverUsage());
      exit_code >= 0) {
    return exit_code;
  }
  kelvaron::testing::InstallStopSignals();
  kelvaron::testing::StderrLogSink log(options.verbose ? rtc::LS_VERBOSE : rtc::LS_WARNING);
  rtc::InitializeSSL();
  kelvaron::testing::EnablePacketPools();
  int status = 0;
  {
    // Locals die in reverse order at the end of this block: first the driver, then the thread it
    // runs on, and both before CleanupSSL.
    rtc::AutoThread main_thread;
    kelvaron::clientdriver::ClientDriver driver(options);
    if (!driver.Start(main_thread.thread(), &error)) {
      fprintf(stderr, "clientdriver: %s\n", error.c_str());
      status = 1;
    } else {
      kelvaron::testing::RunUntilStopped(main_thread.thread());
      fputs(driver.Report().c_str(), stdout);
    }
    driver.Stop();
  }
  rtc::CleanupSSL();
  return status;
}

// netmonhost: runs the service's network monitor on this machine's adapters
// and prints the networks report whenever the networks change; see --help.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/jsoneventlogger.h"
#include "rtc/thread.h"
#include "tests/support/testprogram.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace {

constexpr char kUsage[] =
    "usage: netmonhost [--once] [--ignored] [--events FOLDER]\n"
    "\n"
    "Follows the adapters of the network namespace it runs in, as the service\n"
    "does, and prints the networks report (one JSON array a line) after every\n"
    "change of the networks.\n"
    "  --once           print the first report and exit\n"
    "  --ignored        list ignored networks too, marked \"ignored\"\n"
    "  --events FOLDER  write the network events to a JSON event log there\n"
    "Ends on SIGINT or SIGTERM.\n";

// Prints one report for each SignalNetworksUpdated of the manager it is built with. It connects in
// its constructor and keeps a plain pointer, so the manager has to outlive it; main declares the
// two in that order.
class Printer : public sigslot::has_slots<> {
 public:
  Printer(kelvaron::KelvaronNetworkManager* manager, bool ignored) : manager_(manager), ignored_(ignored) {
    manager->SignalNetworksUpdated.connect(this, &Printer::OnNetworksUpdated);
  }
  void OnNetworksUpdated() {
    Json::Value report;
    manager_->GetNetworksJson(&report, ignored_, false);
    Json::StreamWriterBuilder writer;
    // An empty indentation keeps the writer from breaking the array over several lines, which
    // gives one report a line.
    writer["indentation"] = "";
    std::printf("%s\n", Json::writeString(writer, report).c_str());
    // A piped stdout is block-buffered: without the flush a reader would get reports only when the
    // buffer fills or the program ends.
    std::fflush(stdout);
    ++printed;
  }
  int printed = 0;

 private:
  kelvaron::KelvaronNetworkManager* const manager_;
  const bool ignored_;
};

}  // namespace

int main(int argc, char** argv) {
  bool once = false;
  bool ignored = false;
  bool help = false;
  std::string events;
  std::string error;
  for (int i = 1; i < argc && error.empty(); ++i) {
    const std::string arg = argv[i];
    if (arg == "--once") {
      once = true;
    } else if (arg == "--ignored") {
      ignored = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--events" && i + 1 < argc) {
      // Takes the folder along with the option. As the last argument, --events has no folder to
      // take and is reported as an unknown option.
      events = argv[++i];
    } else {
      error = "unknown option " + arg;
    }
  }
  const int outcome = kelvaron::testing::CommandLineOutcome("netmonhost", error.empty(), error, help, kUsage);
  // A negative outcome means carry on; any other value is the exit code.
  if (outcome >= 0) return outcome;
  kelvaron::testing::InstallStopSignals();

  rtc::AutoThread main_thread;
  JsonEventLogger logger;
  if (!events.empty()) logger.Init(events, "network", "json");
  auto manager = std::make_unique<kelvaron::KelvaronNetworkManager>(kelvaron::NetworkMonitorPlatform::System());
  if (!events.empty()) manager->SetEventLogger(&logger);
  Printer printer(manager.get(), ignored);
  // Started only once the printer is connected, so the first update finds its slot.
  manager->StartUpdating();
  while (!kelvaron::testing::StopRequested() && !(once && printer.printed > 0)) {
    // Handles messages for up to 100 ms, then lets the loop look at the stop request and the
    // printed count again.
    main_thread.thread()->ProcessMessages(100);
  }
  manager->StopUpdating();
  return 0;
}

// KelvaronShutdown: stops the desktop UI and the service, removes what the
// service left in the host's network configuration and, when asked, erases
// the product's settings and starts everything again.
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/shutdown/shutdownoperations.h"
#include "tools/shutdown/shutdowntool.h"

int main(int argc, char** argv) {
  kelvaron::LinuxShutdownOperations operations;
  return kelvaron::runShutdownTool(std::vector<std::string>(argv, argv + argc), operations,
                                   static_cast<uint32_t>(getpid()));
}

#ifndef TESTS_LINKBRIDGE_BRIDGEOPTIONS_H_
#define TESTS_LINKBRIDGE_BRIDGEOPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/linkbridge/impairment.h"

namespace kelvaron {
namespace linkbridge {

struct BridgeOptions {
  std::string interface_a;
  std::string interface_b;
  ImpairmentConfig a_to_b;
  ImpairmentConfig b_to_a;
  uint64_t seed = 1;
  bool exit_with_parent = false;
  bool help = false;
};

// Reads the command line (without the program name). Answers false with a
// one-line reason in |error| for anything it does not understand or a value
// out of range; a setting for one direction wins over the same setting for
// both, wherever each stands on the line.
bool ParseBridgeOptions(const std::vector<std::string>& args, BridgeOptions* options,
                        std::string* error);

// The text --help prints.
std::string BridgeUsage();

}  // namespace linkbridge
}  // namespace kelvaron

#endif  // TESTS_LINKBRIDGE_BRIDGEOPTIONS_H_

#include "quorvel/cli.h"

#include <cstring>
#include <string>
#include <vector>

#include "quorvel/actions.h"
#include "quorvel/console.h"
#include "quorvel/hiddenline.h"
#include "quorvel/parsers.h"
#include "quorvel/router.h"

namespace quorvel {

namespace {

constexpr char kAppName[] = "Kelvaron";
constexpr uint16_t kDefaultPort = 9330;

bool Is(const char* word, const char* a, const char* b) { return !std::strcmp(word, a) || !std::strcmp(word, b); }

}  // namespace

int parseConnectionOptions(int argc, const char* const* argv, KelvaronSDK_Options* options) {
  KelvaronSDK_initOptions(options);
  std::strncpy(options->appName, kAppName, sizeof(options->appName) - 1);
  options->port = kDefaultPort;
  int next = 1;
  if (next + 1 < argc && Is(argv[next], "-i", "--ip")) {
    const std::string ip = cutToField(argv[next + 1], sizeof(options->ip));
    std::memset(options->ip, 0, sizeof(options->ip));
    std::memcpy(options->ip, ip.data(), ip.size());
    next += 2;
  }
  if (next + 1 < argc && Is(argv[next], "-p", "--port")) {
    // Only the low 16 bits of the number are a port.
    options->port = static_cast<uint16_t>(leadingNumber(argv[next + 1]));
    next += 2;
  }
  return next;
}

int runQuorvel(int argc, const char* const* argv) {
  Console console;
  setProgramName(console, argc > 0 ? argv[0] : "");
  if (argc < 2 || Is(argv[1], "-h", "--help")) {
    printUsage(console, false);
    return kExitOk;
  }
  KelvaronSDK_Options options;
  const int first = parseConnectionOptions(argc, argv, &options);
  std::vector<std::string> words{argv[0]};
  for (int i = first; i < argc; ++i) words.emplace_back(argv[i]);

  KelvaronSDK_Handle sdk = KelvaronSDK_create(options);
  Actions actions(console, sdk);
  Router router(
      console, [&actions](const Call& call) { return actions.run(call); },
      [](const char* prompt, size_t maxLength, std::string* secret) {
        return readHiddenLine(prompt, maxLength, stdin, stdout, secret);
      });
  const int code = router.runAction(words);
  KelvaronSDK_destroy(sdk);
  return code;
}

}  // namespace quorvel

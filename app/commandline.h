#ifndef APP_COMMANDLINE_H_
#define APP_COMMANDLINE_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvaron {

// What the command line of `kelvaron` sets. Written by the process entry
// before any thread starts; read-only afterwards.
// A service's folders by the system's conventions: state in /var/lib, logs
// in /var/log. The options override each.
inline constexpr char kDefaultDataFolder[] = "/var/lib/kelvaron";
inline constexpr char kDefaultLogFolder[] = "/var/log/kelvaron";

struct DaemonOptions {
  std::string resource_path = ".";
  std::string data_path = kDefaultDataFolder;
  std::string temp_path = kDefaultLogFolder;
  std::string crash_path;  // empty: same as the data path
  std::string bind_address = "127.0.0.1";
  uint16_t api_port = 9330;
  // The network-sharing port; no option changes it.
  uint16_t share_port = 65535;
  bool no_file_log = false;
  bool no_memory_log = false;
  bool raise_priority = true;
  bool run_as_service = false;
  std::string service_name;
};

struct CommandLineResult {
  enum Action { kRun, kShowUsage, kRefuse };
  Action action = kRun;
  // For kRefuse: one line saying which value was refused and why.
  std::string error;
  // For kRefuse: the usage helps (the words were not understood).
  bool show_usage = false;
};

inline constexpr char kDaemonOptionString[] = "d:r:i:p:s:hlmng:c:k:";

// Reads the options into |options|. An unknown letter, an option missing its
// argument, any word that is not an option, and a bind address or port that
// cannot be what the user meant are refused: a service started with settings
// the user did not ask for is worse than one that does not start.
CommandLineResult ParseCommandLine(int argc, char* const argv[], DaemonOptions* options);

// The 13 usage lines.
void PrintUsage(FILE* out);

}  // namespace kelvaron

#endif  // APP_COMMANDLINE_H_

/*
 * Turns the process's argument words into a DaemonOptions and a verdict: run, show the usage, or
 * refuse with a one-line reason. ParseCommandLine takes the options one by one from OptionParser
 * and stores each value as it meets it; the bind address and the port must first pass a helper
 * that accepts only a narrow form. Nothing is printed while parsing: the caller acts on the
 * verdict and can print the usage itself.
 */
#include "app/commandline.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/getopt.h"

namespace kelvaron {
namespace {

// The longest service name kept; the service host keeps fewer still.
constexpr size_t kMaxServiceNameChars = 255;

// The defaults quoted here are plain text, separate from the initializers in DaemonOptions, so a
// changed default has to be edited in both places.
const char* const kUsageLines[] = {
    "Usage: kelvaron [options]",
    "Options:",
    "  -h                  Show this help",
    "  -r <resource path>  Path to a directory containing runtime resources, like cacert.pem (default: .)",
    "  -d <data path>      Path to a directory to use for persistent data storage (default: /var/lib/kelvaron)",
    "  -g <temp path>      Path to a directory to use for temporary storage and logging (default: /var/log/kelvaron)",
    "  -c <crash path>     Path to a directory to use for crash dumps (default: same as the data path)",
    "  -i <ws ip>          IP address to bind the websocket server to (default: 127.0.0.1)",
    "  -p <ws port>        Port to bind the websocket server to (default: 9330)",
    "  -l                  Do not log to files (default: file logging enabled)",
    "  -m                  Do not log to memory (default: memory logging enabled)",
    "  -n                  Do not set the daemon's process as a high priority (default: will run as a high priority)",
    "  -s <service name>   Run as a service with the given name (default: not a service)",
};

// The local API lets its clients log in, change every setting and stop the
// service: it must not be reachable from the network.
bool IsLoopbackLiteral(const char* text) {
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A decimal port 1-65535, nothing else in the word.
bool ParsePort(const char* text, uint16_t* port) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow. "70000" gets through the
  // loop and fails the range check, while "00080" is accepted as 80.
  if (*text == '\0' || std::strlen(text) > 5) return false;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + unsigned(*p - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = uint16_t(value);
  return true;
}

CommandLineResult Refuse(std::string error, bool show_usage) {
  CommandLineResult result;
  result.action = CommandLineResult::kRefuse;
  result.error = std::move(error);
  result.show_usage = show_usage;
  return result;
}

}  // namespace

// Values stored before a refusal stay in the options, so the caller must look at the action first.
// When an option is repeated, the last one wins.
CommandLineResult ParseCommandLine(int argc, char* const argv[], DaemonOptions* options) {
  CommandLineResult result;
  OptionParser parser(argc, argv, kDaemonOptionString);
  for (int c; (c = parser.getopt()) != -1;) {
    const char* arg = parser.optarg();
    switch (c) {
      case '?':
        // The colon is excluded because the option string holds it as a marker, not as an option.
        // A bare "-p" is found there and needs a value; "-x" is not found and is unknown.
        return Refuse(std::string("-") + parser.optopt() +
                          (parser.optopt() != ':' && std::strchr(kDaemonOptionString, parser.optopt())
                               ? ": the option needs a value"
                               : ": unknown option"),
                      true);
      case 'h':
        // Parsing stops here, so words after -h are not checked.
        result.action = CommandLineResult::kShowUsage;
        return result;
      case 'r':
        options->resource_path = arg;
        break;
      case 'd':
        options->data_path = arg;
        break;
      case 'g':
        options->temp_path = arg;
        break;
      case 'c':
        options->crash_path = arg;
        break;
      case 'i':
        if (!IsLoopbackLiteral(arg)) {
          result.action = CommandLineResult::kRefuse;
          result.error = std::string("-i ") + arg + ": the local API binds only to a loopback address";
          return result;
        }
        options->bind_address = arg;
        break;
      case 'p':
        // The port is written only on success, so a refused value leaves the earlier one in place.
        if (!ParsePort(arg, &options->api_port)) {
          result.action = CommandLineResult::kRefuse;
          result.error = std::string("-p ") + arg + ": the port must be a number from 1 to 65535";
          return result;
        }
        break;
      case 'l':
        options->no_file_log = true;
        break;
      case 'm':
        options->no_memory_log = true;
        break;
      case 'n':
        options->raise_priority = false;
        break;
      case 's':
        options->run_as_service = true;
        // A longer name is cut to its first 255 bytes, not refused.
        options->service_name.assign(arg, strnlen(arg, kMaxServiceNameChars));
        break;
      // The "k:" in the option string makes the parser consume the argument, which would otherwise
      // be left over and refused below.
      case 'k':  // accepted for compatibility; its argument means nothing here
      default:
        break;
    }
  }
  // The service takes no operands: a word left over is a mistyped option
  // or a command meant for another program.
  if (parser.optind() < argc) {
    return Refuse(std::string("unexpected word \"") + argv[parser.optind()] + "\"", true);
  }
  return result;
}

void PrintUsage(FILE* out) {
  for (const char* line : kUsageLines) std::fprintf(out, "%s\n", line);
}

}  // namespace kelvaron

// fakedish: a satellite dish's local API for trying the dish poller; see
// --help.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "tests/fakedish/fakedish.h"

namespace {

using kelvaron::fakedish::FakeDish;

// Printed in full to stdout for --help. The option list, the defaults and the KIND names are
// repeated from main and KindFromName, so a change there needs the same change here.
constexpr char kUsage[] =
    "Usage: fakedish [options]\n"
    "Serves /SpaceX.API.Device.Device/Handle over plaintext HTTP/2 until SIGINT or SIGTERM.\n"
    "Prints \"listening on <address>:<port>\" once it serves, then one line per request.\n"
    "\n"
    "  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:9200; port 0 picks one)\n"
    "  --api-version N         the api_version of the built-in answers (default 35)\n"
    "  --stall KIND            never answer requests of KIND\n"
    "  --fail KIND:CODE[:TEXT] fail requests of KIND with gRPC status CODE (a number)\n"
    "  --raw KIND:HEX          answer requests of KIND with these response bytes, verbatim\n"
    "  --help                  this text\n"
    "\n"
    "KIND: status, config, map, reboot, stow, power-save or all. Options may repeat;\n"
    "a later one for the same KIND replaces an earlier one.\n";

// The signal handlers do no more than set this, as a volatile sig_atomic_t is a type a handler may
// write. The loop in main reads it and does the stopping on the main thread.
volatile std::sig_atomic_t g_stop = 0;

// Returns -1 for an unknown name, because 0 is already taken by kAnyKind ("all"). Callers must
// therefore test for a negative value, not for zero.
int KindFromName(const std::string& name) {
  if (name == "status") return FakeDish::kStatus;
  if (name == "config") return FakeDish::kConfig;
  if (name == "map") return FakeDish::kObstructionMap;
  if (name == "reboot") return FakeDish::kReboot;
  if (name == "stow") return FakeDish::kStow;
  if (name == "power-save") return FakeDish::kPowerSave;
  if (name == "all") return FakeDish::kAnyKind;
  return -1;
}

// Parses the whole of |text| as a decimal in [min, max]; |out| is left untouched on failure.
// Trailing text fails because |end| must reach the terminator: "14x" stops at 'x'. A value too
// large for a long comes back from strtol as LONG_MAX, which the range check turns down for the
// limits used here.
bool ParseNumber(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// "KIND:REST" into the kind and the rest.
bool SplitKind(const std::string& text, int* kind, std::string* rest) {
  // Splits at the first colon, so the rest may hold more: "status:14:busy" gives kStatus and
  // "14:busy". Without a colon the whole text is the kind and the rest is empty, which is what
  // "--stall status" relies on.
  const size_t colon = text.find(':');
  *kind = KindFromName(text.substr(0, colon));
  *rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  return *kind >= 0;
}

// An unparsable request is listed as an empty one, so it has no kind set and prints as "other".
std::string Describe(const SpaceX::API::Device::Request& request) {
  switch (FakeDish::KindOf(request)) {
    case FakeDish::kStatus: return "status";
    case FakeDish::kConfig: return "config";
    case FakeDish::kObstructionMap: return "map";
    case FakeDish::kReboot: return "reboot";
    case FakeDish::kStow: return request.dish_stow().unstow() ? "unstow" : "stow";
    case FakeDish::kPowerSave:
      return "power-save enabled=" + std::to_string(request.dish_power_save().enabled()) +
             " start=" + std::to_string(request.dish_power_save().start_minutes()) +
             " duration=" + std::to_string(request.dish_power_save().duration_minutes());
    default: return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9200";
  long api_version = 35;
  struct Scripted {
    int kind;
    FakeDish::Answer answer;
  };
  // Collected while parsing and applied afterwards, so --api-version may come before or after the
  // options that script an answer.
  std::vector<Scripted> scripted;
  bool parsed = true;
  bool help = false;
  std::string error;
  for (int i = 1; i < argc && parsed; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string value = has_value ? argv[i + 1] : std::string();
    // Parsing goes on after --help, so a bad option later on the line still ends in the error and
    // exit code 2.
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg != "--listen" && arg != "--api-version" && arg != "--stall" && arg != "--fail" && arg != "--raw") {
      parsed = false;
      error = "unknown option " + arg;
      break;
    }
    if (!has_value) {
      parsed = false;
      error = arg + " needs a value";
      break;
    }
    ++i;
    int kind = 0;
    std::string rest;
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--api-version") {
      if (!ParseNumber(value, 0, 1000000, &api_version)) {
        parsed = false;
        error = "bad --api-version " + value;
      }
    } else if (!SplitKind(value, &kind, &rest)) {
      parsed = false;
      error = "bad KIND in " + arg + " " + value;
    } else if (arg == "--stall") {
      scripted.push_back({kind, FakeDish::Stall()});
    } else if (arg == "--fail") {
      const size_t colon = rest.find(':');
      long code = 0;
      // 0 is left out because it is gRPC's OK, not a failure. For "status:14:busy" the rest is
      // "14:busy", giving code 14 (UNAVAILABLE) and the message "busy".
      if (!ParseNumber(rest.substr(0, colon), 1, 16, &code)) {
        parsed = false;
        error = "bad CODE in --fail " + value;
      } else {
        scripted.push_back({kind, FakeDish::Fail(static_cast<grpc::StatusCode>(code),
                                                 colon == std::string::npos ? "failed" : rest.substr(colon + 1))});
      }
    } else {
      FakeDish::Answer answer;
      answer.bytes = FakeDish::FromHex(rest);
      // FromHex returns empty both for bad hex and for no hex, so the text itself decides: "--raw
      // status:" is a valid, empty response.
      if (answer.bytes.empty() && !rest.empty()) {
        parsed = false;
        error = "bad HEX in --raw " + value;
      } else {
        scripted.push_back({kind, answer});
      }
    }
  }
  if (!parsed) {
    fprintf(stderr, "fakedish: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (help) {
    fputs(kUsage, stdout);
    return 0;
  }

  FakeDish dish;
  // The built-in answers at the chosen version, then the scripted ones.
  for (int kind : {FakeDish::kStatus, FakeDish::kConfig, FakeDish::kObstructionMap, FakeDish::kReboot,
                   FakeDish::kStow, FakeDish::kPowerSave}) {
    dish.SetAnswer(kind, FakeDish::Reply(FakeDish::DefaultResponse(kind, static_cast<uint64_t>(api_version))));
  }
  for (const Scripted& s : scripted) {
    if (s.kind == FakeDish::kAnyKind) {
      // Each kind already has an answer of its own from the loop above, so setting kAnyKind alone
      // would not reach them. Scripts apply in command-line order: "--stall all --fail status:14"
      // fails status and stalls the rest, while the reverse order stalls status too.
      for (int kind : {FakeDish::kAnyKind, FakeDish::kStatus, FakeDish::kConfig, FakeDish::kObstructionMap,
                       FakeDish::kReboot, FakeDish::kStow, FakeDish::kPowerSave}) {
        dish.SetAnswer(kind, s.answer);
      }
    } else {
      dish.SetAnswer(s.kind, s.answer);
    }
  }
  if (!dish.Start(listen)) {
    fprintf(stderr, "fakedish: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  // Cuts at the last colon, so a bracketed IPv6 address stays whole. The port printed is the bound
  // one, which matters when port 0 was asked for.
  const std::string host = listen.substr(0, listen.rfind(':'));
  printf("listening on %s:%d\n", host.c_str(), dish.port());
  // Output to a pipe or file is buffered in blocks, so without the flush a script waiting for this
  // line would not see it.
  fflush(stdout);

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  size_t shown = 0;
  while (!g_stop) {
    // Returns as soon as a request beyond those shown arrives, or after 200 ms, which bounds how
    // long a signal waits to be noticed. The result is not needed, as the loop below prints
    // whatever is new.
    dish.WaitForRequests(shown + 1, std::chrono::milliseconds(200));
    const auto requests = dish.requests();
    for (; shown < requests.size(); ++shown) {
      printf("request %s id=%llu\n", Describe(requests[shown]).c_str(),
             static_cast<unsigned long long>(requests[shown].id()));
    }
    fflush(stdout);
  }
  dish.Stop();
  return 0;
}

// apiclient: talks to the local API of a running service by hand.
//
//   apiclient [--port 9330] [--origin easywsclient://] [--wait NAME] [--timeout MS] MESSAGE...
//
// Sends each MESSAGE (a JSON array such as '["request_current_state",{}]')
// and prints every report that arrives, one per line, until the report NAME
// has come (with --wait) or the time-out, counted from the connection, has
// passed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/apiclient/rawapiclient.h"

namespace {

constexpr char kUsage[] =
    "usage: apiclient [--port N] [--origin TEXT] [--wait NAME] [--timeout MS] MESSAGE...\n"
    "  --port N        local API port (9330)\n"
    "  --origin TEXT   Origin header sent in the handshake (easywsclient://)\n"
    "  --wait NAME     stop once the report NAME has arrived\n"
    "  --timeout MS    stop after MS milliseconds (3000)\n";

}  // namespace

int main(int argc, char** argv) {
  int port = 9330;
  int timeout_ms = 3000;
  std::string wait_for;
  kelvaron::testing::RawApiClient::Handshake handshake;
  std::vector<std::string> messages;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--origin" && has_value) {
      handshake.origin = argv[++i];
    } else if (arg == "--wait" && has_value) {
      wait_for = argv[++i];
    } else if (arg == "--timeout" && has_value) {
      timeout_ms = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "apiclient: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      messages.push_back(arg);
    }
  }
  kelvaron::testing::RawApiClient client;
  const int status = client.Connect(port, handshake, timeout_ms);
  if (status != 101) {
    std::fprintf(stderr, "apiclient: handshake answered %d\n", status);
    return 1;
  }
  for (const std::string& message : messages) client.SendText(message);
  // One deadline for the whole run, not a wait per report: the service
  // repeats some reports (a pending new adapter every 5 s), and a client
  // that waited the time-out after each one never stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const int timed_out = wait_for.empty() ? 0 : 1;  // only a wait that saw nothing fails
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return timed_out;
    const int left_ms = static_cast<int>(left);
    auto message = wait_for.empty() ? client.Read(left_ms) : client.ReadReport(wait_for, left_ms);
    if (!message) return timed_out;
    if (message->closed) {
      std::fprintf(stderr, "apiclient: the service closed the connection\n");
      return 1;
    }
    std::fputs(message->text.c_str(), stdout);
    if (message->text.empty() || message->text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!wait_for.empty()) return 0;
  }
}

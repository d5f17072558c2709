// socksserver: a small SOCKS5 server for trying the service's SOCKS client
// by hand.
//
//   socksserver [--listen ADDRESS] [--port N] [--user NAME --password TEXT]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/socksserver/socksserver.h"

namespace {

constexpr char kUsage[] =
    "usage: socksserver [--listen ADDRESS] [--port N] [--user NAME --password TEXT]\n"
    "  --listen ADDRESS  listen address (127.0.0.1)\n"
    "  --port N          listen port (default: any free port)\n"
    "  --user NAME       require user name and password authentication\n"
    "  --password TEXT   the password of --user\n"
    "Serves CONNECT and UDP ASSOCIATE until SIGINT or SIGTERM; prints\n"
    "\"socksserver: listening on ADDRESS:PORT\" once it listens.\n";

}  // namespace

int main(int argc, char** argv) {
  kelvaron::testing::SocksTestServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--user" && has_value) {
      options.user = argv[++i];
    } else if (arg == "--password" && has_value) {
      options.password = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kelvaron::testing::SocksTestServer server(options);
  if (!server.Start()) {
    std::fprintf(stderr, "socksserver: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("socksserver: listening on %s:%u\n", options.address.c_str(), server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}

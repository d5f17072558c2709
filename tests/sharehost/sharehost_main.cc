// sharehost: a device that lends its link over the share protocol, for
// trying the service's network sharing by hand or from a namespace; see
// --help.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <csignal>
#include <cstring>
#include <string>

#include "base/md5digest.h"
#include "base/stringhelpers.h"
#include "rtc/physical_socket_server.h"
#include "rtc/thread.h"
#include "tests/sharehost/sharehost.h"

namespace {

constexpr char kUsage[] =
    "Usage: sharehost --uuid UUID [options]\n"
    "Takes share connections until SIGINT or SIGTERM and relays the tunnels clients ask for.\n"
    "Prints \"listening on <address>:<port>\", \"code <connect code>\", then one line per event;\n"
    "SIGUSR1 prints the counters.\n"
    "\n"
    "  --listen ADDRESS:PORT   where to listen (default 0.0.0.0:9440; port 0 picks one)\n"
    "  --uuid UUID             the host's sharing uuid (36 characters)\n"
    "  --name NAME             its display name (default \"sharehost\")\n"
    "  --directory TEXT        the directory whose MD5 peers compare (default \"default\")\n"
    "  --user-id ID            its account's user id\n"
    "  --team ID               a team of its account (may repeat)\n"
    "  --secret TEXT           the secret of its connect code\n"
    "  --accept-pairs          answer pair requests with a token\n"
    "  --impostor              claim --uuid, copy the client's user data, offer an unearned tunnel\n"
    "  --mdns ADDRESS          answer mDNS queries for the sharing service on this IPv4 address\n"
    "  --help                  this text\n";

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_report = 0;

void Print(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  sharehost::ShareHost::Options options;
  options.listen = rtc::SocketAddress("0.0.0.0", 9440);
  options.info.displayName = "sharehost";
  std::string directory = "default";
  std::string mdns;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help") {
      printf("%s", kUsage);
      return 0;
    } else if (arg == "--listen") {
      const std::string text = value();
      const size_t colon = text.rfind(':');
      if (colon == std::string::npos) {
        fprintf(stderr, "bad --listen\n");
        return 2;
      }
      options.listen = rtc::SocketAddress(text.substr(0, colon), atoi(text.c_str() + colon + 1));
    } else if (arg == "--uuid") {
      options.info.uuid = value();
    } else if (arg == "--name") {
      options.info.displayName = value();
    } else if (arg == "--directory") {
      directory = value();
    } else if (arg == "--user-id") {
      options.info.userId = value();
    } else if (arg == "--team") {
      options.info.teams.push_back(value());
    } else if (arg == "--secret") {
      options.secret = value();
    } else if (arg == "--accept-pairs") {
      options.accept_pairs = true;
    } else if (arg == "--impostor") {
      options.impostor = true;
    } else if (arg == "--mdns") {
      mdns = value();
    } else {
      fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (options.info.uuid.size() != 36) {
    fprintf(stderr, "--uuid needs 36 characters\n%s", kUsage);
    return 2;
  }
  uint8_t digest[kelvaron::kMd5DigestLength];
  kelvaron::Md5Digest(reinterpret_cast<const uint8_t*>(directory.data()), directory.size(), digest);
  options.info.directory = kelvaron::ToHexDump(digest, sizeof(digest));

  rtc::Thread* thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  sharehost::ShareHost host(options);
  host.on_event = Print;
  if (!host.Start()) {
    fprintf(stderr, "cannot listen on %s\n", options.listen.ToString().c_str());
    return 1;
  }
  Print("listening on " + host.address().ToString());
  Print("code " + host.ConnectCode());
  std::unique_ptr<sharehost::MdnsResponder> responder;
  if (!mdns.empty()) {
    rtc::IPAddress address;
    if (!rtc::IPFromString(mdns, &address) || address.family() != AF_INET) {
      fprintf(stderr, "bad --mdns address\n");
      return 2;
    }
    responder = std::make_unique<sharehost::MdnsResponder>(address, host.address().port(), host.Advertisement());
    if (!responder->Start()) {
      fprintf(stderr, "cannot answer mDNS on %s\n", mdns.c_str());
      return 1;
    }
    Print("mdns on " + mdns);
  }
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGUSR1, [](int) { g_report = 1; });
  while (!g_stop) {
    thread->ProcessMessages(100);
    if (g_report) {
      g_report = 0;
      const auto& c = host.counters();
      Print("counters connections=" + std::to_string(c.connections) + " tokens=" + std::to_string(c.tokens_received) +
            " secrets=" + std::to_string(c.secrets_received) + " accepts=" + std::to_string(c.accepts_sent) +
            " tunnels=" + std::to_string(c.tunnels) + " relayed=" + std::to_string(c.relayed_packets) +
            " heartbeats=" + std::to_string(c.heartbeats) + " mdns=" +
            std::to_string(responder ? responder->answered() : 0));
    }
  }
  return 0;
}

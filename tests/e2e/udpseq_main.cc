// udpseq: numbered UDP datagrams, to see what a path does to their order.
//
//   udpseq send --to ADDR:PORT --count N [--from ADDR] [--size BYTES] [--gap-us US]
//   udpseq recv --on ADDR:PORT --count N [--idle-ms MS]
//
// The receiver prints "udpseq: listening" once bound, then ends when it has
// all N datagrams, when none came for --idle-ms (default 1000) since the
// last one, or when the first has not come within 10 s; it prints
//   udpseq: received R reordered X duplicates D missing M
// where a datagram counts as reordered when one numbered higher came before it.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x4b565351;  // "KVSQ": not some stray datagram
constexpr size_t kHeaderBytes = 12;
constexpr uint64_t kMaxCount = 10'000'000;
// The sender may start a good while after the receiver on a busy machine.
constexpr int kFirstWaitMs = 10'000;

struct Options {
  std::string mode;
  std::string to, on, from;
  uint64_t count = 0;
  size_t size = 64;
  long gap_us = 0;
  int idle_ms = 1000;
};

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr,
          "udpseq: %s\n"
          "usage: udpseq send --to ADDR:PORT --count N [--from ADDR] [--size BYTES] "
          "[--gap-us US]\n"
          "       udpseq recv --on ADDR:PORT --count N [--idle-ms MS]\n",
          why);
  exit(2);
}

bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || number > max) return false;
  *value = number;
  return true;
}

bool ParseEndpoint(const std::string& text, sockaddr_in* address) {
  const size_t colon = text.rfind(':');
  uint64_t port = 0;
  *address = {};
  address->sin_family = AF_INET;
  if (colon == std::string::npos || !ParseNumber(text.c_str() + colon + 1, 65535, &port))
    return false;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  if (argc < 2) Usage("send or recv?");
  options.mode = argv[1];
  if (options.mode != "send" && options.mode != "recv") Usage("send or recv?");
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage(("no value for " + name).c_str());
    const char* value = argv[i + 1];
    uint64_t number = 0;
    if (name == "--to") {
      options.to = value;
    } else if (name == "--on") {
      options.on = value;
    } else if (name == "--from") {
      options.from = value;
    } else if (name == "--count" && ParseNumber(value, kMaxCount, &number) && number > 0) {
      options.count = number;
    } else if (name == "--size" && ParseNumber(value, 65000, &number) && number >= kHeaderBytes) {
      options.size = number;
    } else if (name == "--gap-us" && ParseNumber(value, 1'000'000, &number)) {
      options.gap_us = static_cast<long>(number);
    } else if (name == "--idle-ms" && ParseNumber(value, 60'000, &number) && number > 0) {
      options.idle_ms = static_cast<int>(number);
    } else {
      Usage(("bad option " + name + " " + value).c_str());
    }
  }
  if (options.count == 0) Usage("--count is needed");
  return options;
}

void PutU32(uint8_t* at, uint32_t value) {
  value = htonl(value);
  memcpy(at, &value, 4);
}

uint32_t GetU32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return ntohl(value);
}

int Send(const Options& options) {
  sockaddr_in to;
  if (!ParseEndpoint(options.to, &to)) Usage("--to wants ADDR:PORT");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!options.from.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, options.from.c_str(), &from.sin_addr) != 1) Usage("--from wants ADDR");
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      perror("udpseq: bind");
      return 1;
    }
  }
  std::vector<uint8_t> datagram(options.size, 0);
  PutU32(datagram.data(), kMagic);
  for (uint64_t seq = 0; seq < options.count; ++seq) {
    PutU32(datagram.data() + 4, static_cast<uint32_t>(seq >> 32));
    PutU32(datagram.data() + 8, static_cast<uint32_t>(seq));
    // A full queue on the way is the path's business, not a reason to stop.
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) < 0 &&
        errno != ENOBUFS && errno != EAGAIN) {
      perror("udpseq: send");
      return 1;
    }
    if (options.gap_us > 0) {
      const timespec gap{options.gap_us / 1'000'000, (options.gap_us % 1'000'000) * 1000};
      nanosleep(&gap, nullptr);
    }
  }
  close(fd);
  return 0;
}

int Receive(const Options& options) {
  sockaddr_in on;
  if (!ParseEndpoint(options.on, &on)) Usage("--on wants ADDR:PORT");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
  if (bind(fd, reinterpret_cast<sockaddr*>(&on), sizeof(on)) != 0) {
    perror("udpseq: bind");
    return 1;
  }
  printf("udpseq: listening\n");
  fflush(stdout);

  std::vector<bool> seen(options.count, false);
  uint64_t received = 0, reordered = 0, duplicates = 0, highest = 0;
  bool any = false;
  uint8_t datagram[65536];
  while (received < options.count) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, any ? options.idle_ms : std::max(options.idle_ms, kFirstWaitMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t size = recv(fd, datagram, sizeof(datagram), 0);
    if (size < static_cast<ssize_t>(kHeaderBytes) || GetU32(datagram) != kMagic) continue;
    const uint64_t seq = (static_cast<uint64_t>(GetU32(datagram + 4)) << 32) | GetU32(datagram + 8);
    if (seq >= options.count) continue;
    if (seen[seq]) {
      ++duplicates;
      continue;
    }
    seen[seq] = true;
    ++received;
    if (any && seq < highest) ++reordered;
    if (!any || seq > highest) highest = seq;
    any = true;
  }
  printf("udpseq: received %" PRIu64 " reordered %" PRIu64 " duplicates %" PRIu64
         " missing %" PRIu64 "\n",
         received, reordered, duplicates, options.count - received);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  return options.mode == "send" ? Send(options) : Receive(options);
}

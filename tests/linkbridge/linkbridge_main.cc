// linkbridge: an emulated link between two interfaces; see --help.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/linkbridge/bridgeoptions.h"
#include "tests/linkbridge/framepump.h"
#include "tests/linkbridge/packetsocket.h"

namespace {

using kelvaron::linkbridge::BridgeOptions;
using kelvaron::linkbridge::FramePump;
using kelvaron::linkbridge::PacketSocket;
using kelvaron::linkbridge::PumpCounters;

// The two directions draw from different streams of the same seed.
constexpr uint64_t kBToASeedOffset = 0x9E3779B97F4A7C15ull;

void PrintCounters(const char* direction, const std::string& from, const std::string& to,
                   const PumpCounters& c) {
  // The arguments must keep the order of the words in the format: the counts all print as the same
  // type, so the compiler would not notice two swapped.
  printf("linkbridge: %s (%s -> %s): received %" PRIu64 " frames %" PRIu64
         " bytes, forwarded %" PRIu64 " frames %" PRIu64 " bytes, lost %" PRIu64
         ", over limit %" PRIu64 ", over backlog %" PRIu64 ", reordered %" PRIu64
         ", offloaded %" PRIu64 ", send errors %" PRIu64 ", kernel drops %" PRIu64
         ", pending %" PRIu64 "\n",
         direction, from.c_str(), to.c_str(), c.received, c.received_bytes, c.forwarded,
         c.forwarded_bytes, c.lost, c.over_limit, c.over_backlog, c.reordered, c.offloaded,
         c.send_errors, c.kernel_drops, c.pending);
}

}  // namespace

// Runs one FramePump per direction, each in its own thread, until a signal comes or stop_fd turns
// readable, then joins both and prints their counters. Returns 0 after a normal stop or --help, 1
// when the set-up fails or a pump reports an error, and 2 for bad arguments. The signal mask and
// the timer slack are set before the threads start, because threads take both from their creator.
int main(int argc, char** argv) {
  BridgeOptions options;
  std::string error;
  if (!kelvaron::linkbridge::ParseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                &options, &error)) {
    fprintf(stderr, "linkbridge: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(kelvaron::linkbridge::BridgeUsage().c_str(), stdout);
    return 0;
  }

  // Signals are taken through a descriptor, by the main thread only: the
  // pump threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Left unblocked, a SIGTERM would end the process by its default action before the counters are
  // printed, and signal_fd would not get to report it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  if (options.exit_with_parent) {
    const pid_t parent = getppid();
    // This SIGTERM is blocked like the others and arrives through signal_fd, so the parent's death
    // leads to the ordinary stop.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the request took hold.
    if (getppid() != parent) return 0;
  }
  // Frames leave on time to the microsecond rather than the default 50 us
  // of slack; threads started later inherit it.
  prctl(PR_SET_TIMERSLACK, 1UL);

  std::unique_ptr<PacketSocket> a = PacketSocket::Open(options.interface_a, &error);
  // The second interface is tried only after the first has opened, so the error still names the
  // first failure.
  std::unique_ptr<PacketSocket> b = a ? PacketSocket::Open(options.interface_b, &error) : nullptr;
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (!a || !b || signal_fd < 0 || stop_fd < 0) {
    fprintf(stderr, "linkbridge: %s\n", error.empty() ? strerror(errno) : error.c_str());
    return 1;
  }

  // Each socket serves both pumps, as the first argument of one and the second of the other, so
  // both sockets must outlive both threads.
  FramePump a_to_b(*a, *b, options.a_to_b, options.seed, stop_fd);
  FramePump b_to_a(*b, *a, options.b_to_a, options.seed ^ kBToASeedOffset, stop_fd);
  // Each string is written by its own thread and may be read only after that thread is joined.
  std::string a_to_b_end, b_to_a_end;
  std::thread a_to_b_thread([&] { a_to_b_end = a_to_b.Run(); });
  std::thread b_to_a_thread([&] { b_to_a_end = b_to_a.Run(); });
  printf("linkbridge: ready\n");
  // Into a pipe or file stdout is fully buffered, so without the flush a process waiting for this
  // line would not see it.
  fflush(stdout);

  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // An eventfd stays readable until it is read, so a single write can wake both pumps. It has to
  // come before the joins, which would otherwise wait for a pump nobody told to stop.
  const uint64_t one = 1;
  (void)!write(stop_fd, &one, sizeof(one));
  a_to_b_thread.join();
  b_to_a_thread.join();

  int status = 0;
  for (const std::string* end : {&a_to_b_end, &b_to_a_end}) {
    if (end->empty()) continue;
    fprintf(stderr, "linkbridge: %s\n", end->c_str());
    status = 1;
  }
  // The pump threads have ended by now, so their counters no longer change and need no lock here.
  PrintCounters("a2b", options.interface_a, options.interface_b, a_to_b.counters());
  PrintCounters("b2a", options.interface_b, options.interface_a, b_to_a.counters());
  fflush(stdout);
  return status;
}

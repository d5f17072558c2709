#include <errno.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cstdio>

#include "platform/tcpstats.h"

namespace platform {

namespace {

// The byte counters joined struct tcp_info in Linux 4.19 (tcpi_bytes_sent,
// tcpi_bytes_retrans); older kernels answer a shorter structure.
constexpr int kMinKernelMajor = 4;
constexpr int kMinKernelMinor = 19;
constexpr socklen_t kNeededLength =
    offsetof(struct tcp_info, tcpi_bytes_retrans) + sizeof(((struct tcp_info*)nullptr)->tcpi_bytes_retrans);

bool KernelHasByteCounters() {
  struct utsname name;
  if (uname(&name) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > kMinKernelMajor || (major == kMinKernelMajor && minor >= kMinKernelMinor);
}

class LinuxTcpStatsReader : public TcpStatsReader {
 public:
  LinuxTcpStatsReader() : supported_(KernelHasByteCounters()) {}

  bool IsSupported() const override { return supported_; }

  int Read(int socket, TcpSocketStats* stats) const override {
    struct tcp_info info = {};
    socklen_t length = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return errno;
    if (length < kNeededLength) return EOPNOTSUPP;
    stats->rtt_us = info.tcpi_rtt;
    stats->bytes_out = info.tcpi_bytes_sent;
    stats->bytes_retransmitted = info.tcpi_bytes_retrans;
    stats->window_segments = info.tcpi_snd_cwnd;
    stats->unsent_bytes = info.tcpi_notsent_bytes;
    stats->segment_bytes = info.tcpi_snd_mss;
    stats->unacked_segments = info.tcpi_unacked;
    stats->idle_ms = info.tcpi_last_data_sent;
    stats->timeout_us = info.tcpi_rto;
    return 0;
  }

 private:
  const bool supported_;
};

}  // namespace

const TcpStatsReader& TcpStatsReader::Default() {
  static const LinuxTcpStatsReader reader;
  return reader;
}

}  // namespace platform

/*
 * Serves per-socket statistics from one map and errors from another, with the error taking
 * precedence.
 */
#ifndef PLATFORM_FAKE_TCPSTATS_H_
#define PLATFORM_FAKE_TCPSTATS_H_

#include <cerrno>
#include <map>

#include "platform/tcpstats.h"

namespace platform {

// Answers the statistics a test sets per socket; sockets without an entry
// fail with ENOTSOCK, like a closed descriptor.
class FakeTcpStatsReader : public TcpStatsReader {
 public:
  // Affects only this answer; Read works the same whether or not support is switched on.
  bool IsSupported() const override { return supported_; }
  int Read(int socket, TcpSocketStats* stats) const override {
    auto error = errors_.find(socket);
    if (error != errors_.end()) return error->second;
    auto it = stats_.find(socket);
    if (it == stats_.end()) return ENOTSOCK;
    *stats = it->second;
    return 0;
  }

  void SetSupported(bool supported) { supported_ = supported; }
  void Set(int socket, uint32_t rtt_ms, uint64_t bytes_out, uint64_t bytes_retransmitted) {
    // The round trip is given in milliseconds and stored in thousandths of them, so 25 becomes
    // 25000.
    stats_[socket] = TcpSocketStats{rtt_ms * 1000, bytes_out, bytes_retransmitted};
    // Without this an earlier SetError would keep hiding the new statistics.
    errors_.erase(socket);
  }
  // Statistics already set stay stored behind the error.
  void SetError(int socket, int error) { errors_[socket] = error; }
  void Forget(int socket) {
    stats_.erase(socket);
    errors_.erase(socket);
  }

 private:
  bool supported_ = true;
  std::map<int, TcpSocketStats> stats_;
  std::map<int, int> errors_;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_TCPSTATS_H_

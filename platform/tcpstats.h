#ifndef PLATFORM_TCPSTATS_H_
#define PLATFORM_TCPSTATS_H_

#include <cstdint>

namespace platform {

// What the system's TCP stack reports about one connection.
struct TcpSocketStats {
  uint32_t rtt_us = 0;               // smoothed round-trip time
  uint64_t bytes_out = 0;            // data bytes sent, retransmissions included
  uint64_t bytes_retransmitted = 0;  // data bytes sent again
  uint32_t window_segments = 0;      // congestion window; 0: not read
  uint32_t unsent_bytes = 0;         // written, not yet sent
  uint32_t segment_bytes = 0;        // the sender's segment size; 0: not read
  uint32_t unacked_segments = 0;     // sent, not yet acknowledged
  uint32_t idle_ms = 0;              // since data was last sent
  uint32_t timeout_us = 0;           // retransmission time-out; 0: not read
};

// Reads per-socket TCP statistics from the system.
//
// Thread: any; implementations keep no per-call state.
class TcpStatsReader {
 public:
  virtual ~TcpStatsReader() = default;

  // Whether the system reports all of TcpSocketStats.
  virtual bool IsSupported() const = 0;
  // Fills |stats| for |socket|. Returns 0, or the errno of the failure:
  // ENOTSOCK or EBADF when |socket| is no (longer a) socket.
  virtual int Read(int socket, TcpSocketStats* stats) const = 0;

  // The running system's reader.
  static const TcpStatsReader& Default();
};

}  // namespace platform

#endif  // PLATFORM_TCPSTATS_H_

#ifndef BASE_TCPINFO_H_
#define BASE_TCPINFO_H_

#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>

#include "platform/tcpstats.h"

namespace kelvaron {

// Loss and round-trip time of a tunnel connection that runs over TCP, read
// from the system's per-socket TCP statistics: the system's TCP retransmits
// underneath us, so the connection cannot see its own losses.
//
// Thread: the owning connection's thread (main); no locking.
class TcpInfo {
 public:
  // |reader| must outlive this object; none means the system's reader.
  explicit TcpInfo(const platform::TcpStatsReader* reader = nullptr);

  // Starts tracking |socket|; with |add_to_filter| it also joins the filter
  // set (when that set is not empty, only its sockets count).
  void AddSocket(int socket, bool add_to_filter);
  void RemoveSocket(int socket);

  // One measurement. |byte_count| is what the connection sent in the
  // interval, |bandwidth| its rate (same units as the byte count per second;
  // 0 disables the Mathis cap), |outlier_cut| leaves sockets with an
  // outlying RTT out of the averages.
  void Update(uint32_t byte_count, double bandwidth, bool outlier_cut);

  // What the counted sockets have sent and sent again in all, read now, for
  // a ratio over an interval the caller keeps, and the round trip of the
  // one that sent most since the last Update (the one carrying the link
  // now; an idle socket's figure is old). False when none was read.
  struct Totals {
    uint64_t sent = 0;
    uint64_t retransmitted = 0;
    uint16_t busiest_rtt_ms = 0;  // 0: none sent since the last Update
  };
  bool ReadTotals(Totals* totals) const;

  bool IsSupported() const { return supported_; }
  // Where the statistics come from, for a caller that reads its own.
  const platform::TcpStatsReader& reader() const { return reader_; }
  float GetLossRate() const { return loss_; }
  int GetRtt() const { return rtt_; }
  bool HasValidSample() const { return has_valid_sample_; }

 private:
  struct LossSample {
    uint32_t retransmitted;
    uint32_t sent;
    uint32_t byte_count;
  };
  struct Entry {
    int socket = -1;
    uint16_t rtt = 0;
    uint32_t retransmitted_delta = 0;
    uint64_t retransmitted_last = 0;
    uint32_t sent_delta = 0;
    uint64_t sent_last = 0;
    std::deque<LossSample> window;
    uint64_t samples_dropped = 0;
    float loss = 0;
    bool valid = false;
  };

  // Whether |socket| counts: a valid one, in the filter set when that has any.
  bool Counts(int socket) const;
  void UpdateLossWindow(Entry& entry, uint32_t byte_count);
  void Zero();

  const platform::TcpStatsReader& reader_;
  const bool supported_;
  float loss_ = 0;
  int rtt_ = 0;
  bool has_valid_sample_ = false;
  std::unordered_map<int, Entry> sockets_;
  std::set<int> filter_;
};

// Throughput (bytes per second) that TCP's congestion avoidance allows at a
// loss fraction and round trip, by the Mathis model with a 1460-byte MSS.
double EstimateMathisThroughput(uint32_t rtt_ms, double loss);

}  // namespace kelvaron

#endif  // BASE_TCPINFO_H_

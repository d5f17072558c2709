#ifndef BASE_OFFLOADSEGMENTER_H_
#define BASE_OFFLOADSEGMENTER_H_

#include <cstddef>
#include <cstdint>

#include "platform/tundevice.h"

namespace kelvaron {

// Finishes a packet an adapter with offloads handed over: cuts a TCP or UDP
// burst into the packets the kernel would have sent without offloads (its
// segment size, IP lengths and identifiers, TCP sequence numbers and flags)
// and completes every checksum, so that nothing past the adapter ever sees a
// burst.
//
// The burst stays in the caller's buffer until the last packet is written;
// writing can pause (pools empty) and go on later.
//
// Threads: owned by the adapter's reader thread.
class OffloadSegmenter {
 public:
  // Takes |packet| (|length| bytes). False, with nothing pending, when its
  // headers disagree with |offload| or the burst cannot be cut: drop it.
  bool Start(const platform::TunOffload& offload, const uint8_t* packet, size_t length);

  // Length of the next finished packet; 0 when none is pending.
  size_t NextLength() const;
  // Writes the next packet (NextLength() bytes) into |out| and moves on.
  void WriteNext(uint8_t* out);
  // Drops what is pending.
  void Clear() { pending_ = 0; }

 private:
  enum class Kind { kChecksumOnly, kTcp, kUdp };

  const uint8_t* packet_ = nullptr;
  Kind kind_ = Kind::kChecksumOnly;
  bool ipv6_ = false;
  size_t transport_ = 0;        // offset of the TCP/UDP header
  size_t headers_ = 0;          // bytes copied in front of every segment
  size_t payload_ = 0;          // burst payload bytes after |headers_|
  size_t segment_size_ = 0;
  size_t checksum_offset_ = 0;  // from |transport_|, for kChecksumOnly
  size_t count_ = 0;            // packets the burst makes
  size_t next_ = 0;             // index of the next one
  size_t pending_ = 0;          // packets still to write
};

}  // namespace kelvaron

#endif  // BASE_OFFLOADSEGMENTER_H_

#ifndef BASE_OFFLOADSEGMENTER_H_
#define BASE_OFFLOADSEGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The other way: joins in-order TCP segments of one flow, as they come out
// of the tunnel, into one burst an adapter with offloads takes in a single
// write, as the kernel's own receive offload would have joined them. Only
// what the kernel joins itself is joined: same addresses, ports, IP fields,
// acknowledgement, window and options, plain ACK segments of one size (a
// shorter or pushed one ends the burst), and each segment's checksum right
// (the burst's is left to the kernel, which then checks no more).
//
// The segments stay in the caller's buffers until the burst is written.
//
// Threads: owned by the adapter's writer thread.
class OffloadCoalescer {
 public:
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxHeaderLength = 120;

  // Begins a burst with |packet|; false when it cannot lead one (nothing
  // held then).
  bool Start(const uint8_t* packet, size_t length);
  // Adds |packet| when it continues the burst; false leaves the burst as it
  // was. Never after the burst has ended (shorter or pushed segment).
  bool Append(const uint8_t* packet, size_t length);
  size_t count() const { return count_; }

  // The burst: its headers (in this object), then each segment's payload.
  // Valid until the next Start. With one segment, just that packet.
  struct Piece {
    const uint8_t* data;
    size_t length;
  };
  const std::vector<Piece>& Finish(platform::TunOffload* offload);

 private:
  bool ipv6_ = false;
  size_t headers_ = 0;        // IP and TCP header bytes
  size_t segment_size_ = 0;   // payload of the first segment
  size_t payload_ = 0;        // payload bytes so far
  size_t count_ = 0;
  bool ended_ = false;
  bool pushed_ = false;
  const uint8_t* first_ = nullptr;
  uint8_t header_[kMaxHeaderLength];
  std::vector<Piece> pieces_;
};

}  // namespace kelvaron

#endif  // BASE_OFFLOADSEGMENTER_H_

/*
 * Works out how many bytes a frame will take on the wire from the virtio-net header in front of
 * it, counting a burst as the segments it will be cut into. Input too short for the header reads
 * as an all-zero one: not a burst, and 0 bytes.
 */
#include "tests/linkbridge/vnetheader.h"

#include <endian.h>

#include <cstring>

namespace kelvaron {
namespace linkbridge {

namespace {

VnetHeader ReadHeader(std::span<const uint8_t> frame_with_header) {
  VnetHeader header{};
  // Copied rather than cast, since the buffer need not be aligned for the 16-bit fields.
  if (frame_with_header.size() >= kVnetHeaderSize)
    memcpy(&header, frame_with_header.data(), kVnetHeaderSize);
  return header;
}

}  // namespace

bool IsSegmentationOffload(std::span<const uint8_t> frame_with_header) {
  // ECN is a flag on top of the type: 0x84 becomes 4, TCP over IPv6.
  return (ReadHeader(frame_with_header).gso_type & ~kVnetGsoEcn) !=
         kVnetGsoNone;
}

size_t WireBytes(std::span<const uint8_t> frame_with_header) {
  if (frame_with_header.size() < kVnetHeaderSize) return 0;
  const size_t length = frame_with_header.size() - kVnetHeaderSize;
  if (!IsSegmentationOffload(frame_with_header)) return length;

  const VnetHeader header = ReadHeader(frame_with_header);
  const std::span<const uint8_t> frame = frame_with_header.subspan(kVnetHeaderSize);
  const size_t segment = le16toh(header.gso_size);
  size_t headers = le16toh(header.hdr_len);
  if (header.flags & kVnetNeedsChecksum) {
    // The kernel's hdr_len is only the linear part of its buffer; the
    // transport header, whose start the checksum gives, says exactly.
    const size_t transport = le16toh(header.csum_start);
    const uint8_t type = header.gso_type & ~kVnetGsoEcn;
    if (type == kVnetGsoTcpV4 || type == kVnetGsoTcpV6) {
      // The upper four bits of TCP's byte 12 give its header length in 32-bit words: 8 words
      // behind a start of 34 make 34 + 32 = 66. If the frame ends before that byte, hdr_len
      // stands.
      if (transport + 13 <= length) headers = transport + (frame[transport + 12] >> 4) * 4;
    } else {
      headers = transport + 8;  // UDP
    }
  }
  // Guards the division by segment and the unsigned subtraction below.
  if (segment == 0 || headers >= length) return length;
  // Rounded up for a short last segment: 3000 bytes of data in 1448-byte segments make 3. The
  // frame already holds one copy of the headers, so two more are added: 3066 + 2 * 66 = 3198.
  const size_t segments = (length - headers + segment - 1) / segment;
  return length + (segments - 1) * headers;
}

}  // namespace linkbridge
}  // namespace kelvaron

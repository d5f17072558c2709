#ifndef TESTS_LINKBRIDGE_VNETHEADER_H_
#define TESTS_LINKBRIDGE_VNETHEADER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvaron {
namespace linkbridge {

// Frames cross the bridge with the virtio-net header the kernel puts in front
// of them, so a checksum or segmentation the sender left to the hardware
// stays pending on the far side instead of arriving wrong.
//
// The header's layout, as <linux/virtio_net.h> has it (that header does not
// compile as C++). Packet sockets fill it little-endian.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
inline constexpr size_t kVnetHeaderSize = sizeof(VnetHeader);
static_assert(kVnetHeaderSize == 10);

inline constexpr uint8_t kVnetNeedsChecksum = 1;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcpV4 = 1;
inline constexpr uint8_t kVnetGsoTcpV6 = 4;
inline constexpr uint8_t kVnetGsoEcn = 0x80;

// True when the frame is a burst of segments the sender left to be cut.
bool IsSegmentationOffload(std::span<const uint8_t> frame_with_header);

// The bytes a frame (preceded by its virtio-net header) puts on the wire:
// the frame itself, or, when it still has to be segmented, every segment
// with its own copy of the headers.
size_t WireBytes(std::span<const uint8_t> frame_with_header);

}  // namespace linkbridge
}  // namespace kelvaron

#endif  // TESTS_LINKBRIDGE_VNETHEADER_H_

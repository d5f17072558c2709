#include "tests/linkbridge/vnetheader.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvaron {
namespace linkbridge {
namespace {

// A frame of |length| bytes behind a header with these fields, with a TCP
// header of |tcp_words| 32-bit words where the checksum starts.
std::vector<uint8_t> Frame(uint8_t flags, uint8_t gso_type, uint16_t hdr_len, uint16_t gso_size,
                           uint16_t csum_start, size_t length, uint8_t tcp_words = 5) {
  VnetHeader header{flags, gso_type, htole16(hdr_len), htole16(gso_size), htole16(csum_start),
                    htole16(16)};
  std::vector<uint8_t> frame(kVnetHeaderSize + length, 0);
  memcpy(frame.data(), &header, kVnetHeaderSize);
  if (csum_start + 12u < length)
    frame[kVnetHeaderSize + csum_start + 12] = static_cast<uint8_t>(tcp_words << 4);
  return frame;
}

TEST(VnetHeaderTest, WireBytesCountEverySegmentWithItsHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool offload;
    size_t wire;
  };
  const Case cases[] = {
      {"plain frame", Frame(0, kVnetGsoNone, 0, 0, 0, 1514), false, 1514},
      {"checksum pending only", Frame(kVnetNeedsChecksum, kVnetGsoNone, 0, 0, 34, 1514), false,
       1514},
      // 14 + 20 + 32 = 66 bytes of headers; 3000 bytes of data in 1448-byte segments: 3.
      {"TCP/IPv4 burst", Frame(kVnetNeedsChecksum, kVnetGsoTcpV4, 128, 1448, 34, 66 + 3000, 8),
       true, 66 + 3000 + 2 * 66},
      {"TCP/IPv6 burst with ECN", Frame(kVnetNeedsChecksum, kVnetGsoTcpV6 | kVnetGsoEcn, 0, 1000,
                                        54, 74 + 2000, 5),
       true, 74 + 2000 + 74},
      // Without the checksum's hint the header's own length is taken.
      {"burst without checksum", Frame(0, kVnetGsoTcpV4, 54, 100, 0, 54 + 250), true,
       54 + 250 + 2 * 54},
      {"header only", std::vector<uint8_t>(kVnetHeaderSize, 0), false, 0},
      {"shorter than a header", std::vector<uint8_t>(4, 0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSegmentationOffload(c.frame), c.offload);
    EXPECT_EQ(WireBytes(c.frame), c.wire);
  }
}

}  // namespace
}  // namespace linkbridge
}  // namespace kelvaron

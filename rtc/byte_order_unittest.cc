#include "rtc/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

namespace rtc {
namespace {

TEST(ByteOrderTest, BigEndianFieldsAtAnyOffset) {
  // Odd offsets catch helpers that assume alignment.
  uint8_t buf[17] = {};
  SetBE16(buf + 1, 0x0102);
  SetBE32(buf + 3, 0x03040506);
  SetBE64(buf + 7, 0x0708090A0B0C0D0Eull);
  const uint8_t expected[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof(buf)), 0);
  EXPECT_EQ(GetBE16(buf + 1), 0x0102);
  EXPECT_EQ(GetBE32(buf + 3), 0x03040506u);
  EXPECT_EQ(GetBE64(buf + 7), 0x0708090A0B0C0D0Eull);

  const uint8_t high[8] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  EXPECT_EQ(GetBE16(high), 0xFFFE);
  EXPECT_EQ(GetBE32(high), 0xFFFEFDFCu);
  EXPECT_EQ(GetBE64(high), 0xFFFEFDFCFBFAF9F8ull);
}

TEST(ByteOrderTest, HostNetworkConversionMatchesTheBytes) {
  uint16_t n16 = HostToNetwork16(0x1234);
  uint32_t n32 = HostToNetwork32(0x12345678);
  EXPECT_EQ(GetBE16(&n16), 0x1234);
  EXPECT_EQ(GetBE32(&n32), 0x12345678u);
  EXPECT_EQ(NetworkToHost16(n16), 0x1234);
  EXPECT_EQ(NetworkToHost32(n32), 0x12345678u);
  static_assert(NetworkToHost32(HostToNetwork32(0xA1B2C3D4)) == 0xA1B2C3D4);
}

}  // namespace
}  // namespace rtc

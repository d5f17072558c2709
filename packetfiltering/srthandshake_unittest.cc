/*
 * Checks the handshake test on bare payloads and on the same bytes wrapped in UDP and TCP inner
 * packets. The cases sit at the edges of the accepted length, version and type.
 */
#include "packetfiltering/srthandshake.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "packetfiltering/packetfilteringtestutil.h"
#include "rtc/byte_order.h"

namespace kelvaron::packetfiltering {
namespace {

using kelvaron::testing::LoadPayload;

// Starts from zeros and writes a field only if it fits, so a short payload is not overrun: at 39
// bytes the type, which ends at byte 40, is left out.
std::vector<uint8_t> Handshake(uint32_t version, uint32_t type, bool magic, size_t length = 48) {
  std::vector<uint8_t> p(length, 0);
  // Makes the first word 0x80000000, a handshake control packet; the all-zero data packet case
  // fails on this word.
  p[0] = 0x80;
  if (length >= 20) rtc::SetBE32(&p[16], version);
  if (magic && length >= 24) rtc::SetBE16(&p[22], 0x4A17);
  if (length >= 40) rtc::SetBE32(&p[36], type);
  return p;
}

TEST(SrtHandshakeTest, Recognition) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool handshake;
  } cases[] = {
      {"induction", Handshake(4, 1, false), true},
      {"conclusion", Handshake(5, 0xFFFFFFFF, false), true},
      {"type -3 without magic", Handshake(5, 0xFFFFFFFD, false), false},
      {"type -3 with magic", Handshake(5, 0xFFFFFFFD, true), true},
      {"version 3", Handshake(3, 1, true), false},
      {"39 bytes", Handshake(4, 1, true, 39), false},
      {"40 bytes", Handshake(4, 1, false, 40), true},
      {"data packet", std::vector<uint8_t>(48, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSrtHandshakePayload(c.payload.data(), c.payload.size()), c.handshake);
    Packet packet(2048);
    LoadPayload(&packet, filtertest::InnerPacketWithPayload({.protocol = 17, .destination_port = 9000}, c.payload));
    EXPECT_EQ(IsSrtHandshake(packet), c.handshake);
    // The same bytes over TCP must fail, whatever the payload test says.
    LoadPayload(&packet, filtertest::InnerPacketWithPayload({.protocol = 6, .destination_port = 9000}, c.payload));
    EXPECT_FALSE(IsSrtHandshake(packet));
  }
  // An IPv4 UDP packet shorter than its headers has no payload.
  Packet packet(2048);
  std::vector<uint8_t> cut = filtertest::InnerPacketWithPayload({.protocol = 17}, {});
  // Leaves the 20-byte IPv4 header and 6 of the 8 UDP header bytes.
  cut.resize(26);
  LoadPayload(&packet, cut);
  EXPECT_FALSE(IsSrtHandshake(packet));
  // The length alone would pass, so only the null check can stop the read.
  EXPECT_FALSE(IsSrtHandshakePayload(nullptr, 100));
}

}  // namespace
}  // namespace kelvaron::packetfiltering

/*
 * Checks the protocol table in both directions, then the failing lookups.
 */
#include "rtc/p2p_constants.h"

#include <gtest/gtest.h>

namespace cricket {
namespace {

TEST(P2PConstantsTest, ProtocolTableIncludesHttps) {
  const struct {
    const char* name;
    ProtocolType proto;
  } table[] = {{"udp", PROTO_UDP}, {"tcp", PROTO_TCP}, {"ssltcp", PROTO_SSLTCP}, {"tls", PROTO_TLS},
               {"https", PROTO_HTTPS}};
  for (const auto& row : table) {
    ProtocolType proto = PROTO_UDP;
    EXPECT_TRUE(StringToProto(row.name, &proto)) << row.name;
    EXPECT_EQ(row.proto, proto);
    EXPECT_STREQ(row.name, ProtoToString(row.proto));
  }
  EXPECT_EQ(4, PROTO_HTTPS);
  // Starts as TLS rather than the zero value, so a failed lookup that wrote to it would show.
  ProtocolType proto = PROTO_TLS;
  EXPECT_FALSE(StringToProto("HTTPS", &proto));
  EXPECT_FALSE(StringToProto("", &proto));
  EXPECT_EQ(PROTO_TLS, proto);
  // One past PROTO_LAST. The enumerators up to 4 need three bits, so 5 is still a representable
  // value and the cast is defined.
  EXPECT_EQ(nullptr, ProtoToString(static_cast<ProtocolType>(5)));
}

}  // namespace
}  // namespace cricket

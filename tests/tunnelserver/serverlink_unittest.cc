#include "tests/tunnelserver/serverlink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelvaron {
namespace tunnelserver {
namespace {

// A DTLS 1.2 handshake record of EPOCH holding the start of a handshake
// message of TYPE.
std::string HandshakeRecord(uint16_t epoch, uint8_t type) {
  std::string record = {22, char(0xFE), char(0xFD), char(epoch >> 8), char(epoch & 0xFF), 0, 0, 0, 0, 0, 1, 0, 12};
  record += char(type);
  record.append(11, '\0');
  return record;
}

// Only the client's ClientHello restarts a link's session; its last flight,
// retransmitted after the server has answered it, begins with an epoch-0
// handshake record too and must leave the session as it is.
TEST(ServerLinkTest, OnlyAClientHelloStartsANewSession) {
  struct Case {
    const char* name;
    std::string datagram;
    bool client_hello;
  } cases[] = {
      {"ClientHello", HandshakeRecord(0, 1), true},
      {"ClientKeyExchange of the last flight", HandshakeRecord(0, 16), false},
      {"Finished of a running session", HandshakeRecord(1, 20), false},
      {"record header alone", HandshakeRecord(0, 1).substr(0, 13), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(LooksLikeDtls(c.datagram.data(), c.datagram.size()));
    EXPECT_EQ(IsClientHello(c.datagram.data(), c.datagram.size()), c.client_hello);
  }
}

}  // namespace
}  // namespace tunnelserver
}  // namespace kelvaron

/*
 * Tests STUN message parsing, writing and verification, and the answering of ICE binding requests.
 * The tests share the RFC 5769 sample messages, which Hex decodes from text: they are read back,
 * checked against kPassword, compared with what Write and AddXorAddress produce, and damaged to
 * see them refused. The last test builds its own request instead and takes it through Write,
 * AnswerBindingRequest and Read, with the source address handed in as the network layer would do.
 */
#include "rtc/stun.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/ip_address.h"

namespace cricket {
namespace {

// Pairs up hex digits and skips whatever stands between them, so the vectors can keep their
// grouping: "2112 a4" gives the three bytes 0x21, 0x12 and 0xa4. Uppercase letters are skipped
// like spaces, so vectors must be written in lowercase. A last digit without a partner is dropped.
std::string Hex(const char* text) {
  std::string bytes;
  // -1 means that no digit is waiting for its partner; 0 cannot say so, being a digit itself.
  int high = -1;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // For "a4" this is 10 << 4 | 4 = 164, or 0xa4. Zero bytes are stored as well, so users of
      // the result must go by size() and not by a terminator.
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return bytes;
}

// RFC 5769 test vectors.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
const std::string kTransactionId = Hex("b7e7a701 bc34d686 fa87dfae");
// The length field 0x58 counts the 88 bytes after the 20-byte header: attributes of 20, 8, 12, 16,
// 24 and 8 bytes, each with its own 4-byte header and its padding. The whole message has 108
// bytes.
const std::string kSampleRequest = Hex(
    "0001 0058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 0010 5354554e 20746573 7420636c 69656e74"
    "0024 0004 6e0001ff"
    "8029 0008 932ff9b1 51263b36"
    "0006 0009 6576746a 3a683676 59202020"
    "0008 0014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "8028 0004 e57a3bcf");
// The 11-byte SOFTWARE value is padded to 12, so the length 0x3c is 16 + 12 + 24 + 8 = 60.
// RejectsMalformedMessages takes its byte offsets from this layout.
const std::string kSampleIPv4Response = Hex(
    "0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 000b 74657374 20766563 746f7220"
    "0020 0008 0001a147 e112a643"
    "0008 0014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "8028 0004 c07d4c96");
const std::string kSampleIPv6Response = Hex(
    "0101 0048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 000b 74657374 20766563 746f7220"
    "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "0008 0014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "8028 0004 c8fb0b4c");

// Uses EXPECT because the ASSERT macros work only in functions returning void. An unparsable |ip|
// therefore fails the test but still yields an address.
rtc::SocketAddress Address(const char* ip, int port) {
  rtc::IPAddress parsed;
  EXPECT_TRUE(rtc::IPFromString(ip, &parsed));
  return rtc::SocketAddress(parsed, port);
}

TEST(StunTest, RfcSampleRequestParsesAndVerifies) {
  const std::string& m = kSampleRequest;
  ASSERT_TRUE(StunMessage::IsStunMessage(m.data(), m.size()));
  EXPECT_TRUE(StunMessage::ValidateMessageIntegrity(m.data(), m.size(), kPassword));
  // The wrong key has to fail, or the check above would also pass for code that ignores the hash.
  EXPECT_FALSE(StunMessage::ValidateMessageIntegrity(m.data(), m.size(), "wrong password"));

  StunMessage request(0, std::string());
  ASSERT_TRUE(request.Read(m.data(), m.size()));
  EXPECT_EQ(STUN_BINDING_REQUEST, request.type());
  EXPECT_EQ(kTransactionId, request.transaction_id());
  EXPECT_TRUE(request.has_message_integrity());
  EXPECT_TRUE(request.has_fingerprint());
  // Fatal on purpose: the next line dereferences the attribute.
  ASSERT_NE(nullptr, request.GetAttribute(STUN_ATTR_USERNAME));
  EXPECT_EQ("evtj:h6vY", *request.GetAttribute(STUN_ATTR_USERNAME));
  EXPECT_EQ("STUN test client", *request.GetAttribute(STUN_ATTR_SOFTWARE));
  // A missing attribute turns into 0, which differs from the expected value and so fails the line
  // without a crash.
  EXPECT_EQ(0x6e0001ffu, request.GetUInt32(STUN_ATTR_PRIORITY).value_or(0));
  EXPECT_EQ(0x932ff9b151263b36u, request.GetUInt64(STUN_ATTR_ICE_CONTROLLED).value_or(0));

  // The receiver "evtj" accepts it with its password; the sender's half of
  // the user name is checked only when asked for.
  EXPECT_EQ(0, ValidateBindingRequest(request, m.data(), m.size(), "evtj", kPassword));
  EXPECT_EQ(0, ValidateBindingRequest(request, m.data(), m.size(), "evtj", kPassword, "h6vY"));
  EXPECT_EQ(STUN_ERROR_UNAUTHORIZED, ValidateBindingRequest(request, m.data(), m.size(), "evtj", kPassword, "x"));
  // The user name is "evtj:h6vY", receiver first. "h6vY" does occur in it, but as the sender's
  // half, so it must not be accepted as the receiver.
  EXPECT_EQ(STUN_ERROR_UNAUTHORIZED, ValidateBindingRequest(request, m.data(), m.size(), "h6vY", kPassword));
  // The first 15 characters of the right password are not enough.
  EXPECT_EQ(STUN_ERROR_UNAUTHORIZED, ValidateBindingRequest(request, m.data(), m.size(), "evtj", "VOkJxbRl1RmTxUk"));
}

// The mapped port is XORed with the top half of the magic cookie: 0xa147 ^ 0x2112 = 0x8055 =
// 32853. The IPv4 address takes the whole cookie: 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is
// 192.0.2.1.
TEST(StunTest, RfcSampleResponsesCarryTheMappedAddress) {
  struct Case {
    const std::string* message;
    rtc::SocketAddress expected;
  } cases[] = {
      {&kSampleIPv4Response, Address("192.0.2.1", 32853)},
      {&kSampleIPv6Response, Address("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const Case& c : cases) {
    const std::string& m = *c.message;
    ASSERT_TRUE(StunMessage::IsStunMessage(m.data(), m.size()));
    EXPECT_TRUE(StunMessage::ValidateMessageIntegrity(m.data(), m.size(), kPassword));
    StunMessage response(0, std::string());
    ASSERT_TRUE(response.Read(m.data(), m.size()));
    EXPECT_EQ(STUN_BINDING_RESPONSE, response.type());
    rtc::SocketAddress mapped;
    ASSERT_TRUE(response.GetXorAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, &mapped));
    EXPECT_EQ(c.expected, mapped);

    // Our encoder produces the same attribute bytes.
    StunMessage ours(STUN_BINDING_RESPONSE, kTransactionId);
    // The transaction id given to |ours| matters for the IPv6 case: there the last 12 address
    // bytes are XORed with it, so another id would give other attribute bytes.
    ASSERT_TRUE(ours.AddXorAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, c.expected));
    EXPECT_EQ(*response.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS),
              *ours.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS));
  }
}

// The vector pads USERNAME with spaces where we pad with zeros (any value
// is allowed), and the hashes cover the padding: up to the padding the
// bytes must be the vector's, and our hashes must verify.
TEST(StunTest, WriteMatchesTheRfcSampleRequestUpToPadding) {
  // Attributes are added in the order of the vector, since the comparison below goes byte by byte.
  StunMessage request(STUN_BINDING_REQUEST, kTransactionId);
  request.AddAttribute(STUN_ATTR_SOFTWARE, "STUN test client");
  request.AddUInt32(STUN_ATTR_PRIORITY, 0x6e0001ff);
  request.AddUInt64(STUN_ATTR_ICE_CONTROLLED, 0x932ff9b151263b36);
  request.AddAttribute(STUN_ATTR_USERNAME, "evtj:h6vY");
  const std::string ours = request.Write(kPassword);
  ASSERT_EQ(kSampleRequest.size(), ours.size());
  // Offset of the first padding byte: header 20, SOFTWARE 20, PRIORITY 8, ICE_CONTROLLED 12, then
  // the USERNAME header 4 and its 9 characters, 73 in all.
  const size_t username_padding = 20 + 20 + 8 + 12 + 4 + 9;
  EXPECT_EQ(kSampleRequest.substr(0, username_padding), ours.substr(0, username_padding));
  EXPECT_TRUE(StunMessage::IsStunMessage(ours.data(), ours.size()));
  EXPECT_TRUE(StunMessage::ValidateMessageIntegrity(ours.data(), ours.size(), kPassword));
}

TEST(StunTest, RejectsMalformedMessages) {
  const std::string& good = kSampleIPv4Response;
  // Works on a copy, so |good| stays intact for the following cases.
  auto flipped = [&good](size_t index, char mask) {
    std::string m = good;
    m[index] = static_cast<char>(m[index] ^ mask);
    return m;
  };
  // Each case is meant to break one rule. "length" turns 0x3c into 0x38, still a multiple of 4 but
  // 4 less than the bytes present; "attribute overruns" has a consistent header length of 8, while
  // its attribute claims 9 bytes and only 4 follow.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 19)},
      {"truncated", good.substr(0, good.size() - 4)},
      {"top bits", flipped(0, static_cast<char>(0x80))},
      {"cookie", flipped(4, 0x01)},
      {"length", flipped(3, 0x04)},
      {"attribute overruns", Hex("0001 0008 2112a442 000000000000000000000000 0006 0009 41424344")},
      {"attribute after fingerprint",
       Hex("0001 000c 2112a442 000000000000000000000000 8028 0004 00000000 0006 0000")},
  };
  for (const Case& c : cases) {
    StunMessage m(0, std::string());
    EXPECT_FALSE(m.Read(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_FALSE(StunMessage::IsStunMessage(c.bytes.data(), c.bytes.size())) << c.name;
  }
  // Well-formed but a wrong fingerprint: readable, yet not taken for STUN by
  // the demultiplexer.
  const std::string bad_crc = flipped(good.size() - 1, 0x01);
  // The flipped bit is in the last byte of the message, which belongs to the fingerprint value:
  // 0x96 becomes 0x97, and the structure stays as it was.
  StunMessage m(0, std::string());
  EXPECT_TRUE(m.Read(bad_crc.data(), bad_crc.size()));
  EXPECT_FALSE(StunMessage::IsStunMessage(bad_crc.data(), bad_crc.size()));
  // A changed byte under the integrity breaks it.
  const std::string tampered = flipped(30, 0x01);
  // Byte 30 lies in the SOFTWARE value, which starts at 20 + 4 = 24, ahead of the integrity
  // attribute and hence covered by its hash.
  EXPECT_FALSE(StunMessage::ValidateMessageIntegrity(tampered.data(), tampered.size(), kPassword));
}

TEST(StunTest, CheckRoundTripThroughAnswerBindingRequest) {
  const IceCredentials client{"cufrag", "client-password", "sufrag", "server-password"};
  IceCheckOptions options;
  options.priority = 0x6e7f1eff;
  options.tiebreaker = 42;
  const StunMessage request = MakeBindingRequest(client, options);
  // A check is signed with the password of the side that receives it, so the server can verify it
  // with its own.
  const std::string wire = request.Write(client.remote_password);
  const rtc::SocketAddress source = Address("10.1.2.3", 40000);

  std::string answer;
  ASSERT_TRUE(AnswerBindingRequest(wire.data(), wire.size(), source, "sufrag", "server-password", &answer));
  ASSERT_TRUE(StunMessage::IsStunMessage(answer.data(), answer.size()));
  // The client verifies the answer with the server's password.
  EXPECT_TRUE(StunMessage::ValidateMessageIntegrity(answer.data(), answer.size(), client.remote_password));
  StunMessage response(0, std::string());
  ASSERT_TRUE(response.Read(answer.data(), answer.size()));
  EXPECT_EQ(STUN_BINDING_RESPONSE, response.type());
  EXPECT_EQ(request.transaction_id(), response.transaction_id());
  rtc::SocketAddress mapped;
  ASSERT_TRUE(response.GetXorAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, &mapped));
  // The request does not carry |source|; the server can only have taken it from the argument and
  // reported it back.
  EXPECT_EQ(source, mapped);

  // A server with another password answers 401, unsigned.
  ASSERT_TRUE(AnswerBindingRequest(wire.data(), wire.size(), source, "sufrag", "other", &answer));
  // |response| is reused from the signed answer. The integrity check below thus also needs Read to
  // replace what the previous message left behind.
  ASSERT_TRUE(response.Read(answer.data(), answer.size()));
  EXPECT_EQ(STUN_BINDING_ERROR_RESPONSE, response.type());
  int code = 0;
  ASSERT_TRUE(response.GetErrorCode(&code));
  EXPECT_EQ(STUN_ERROR_UNAUTHORIZED, code);
  EXPECT_FALSE(response.has_message_integrity());

  // A request without credentials gets 400; a response is not answered.
  StunMessage bare(STUN_BINDING_REQUEST);
  const std::string bare_wire = bare.Write("");
  // True means that there is an answer to send, even if that answer is an error.
  ASSERT_TRUE(AnswerBindingRequest(bare_wire.data(), bare_wire.size(), source, "sufrag", "p", &answer));
  ASSERT_TRUE(response.Read(answer.data(), answer.size()));
  ASSERT_TRUE(response.GetErrorCode(&code));
  EXPECT_EQ(STUN_ERROR_BAD_REQUEST, code);
  // Here false means that nothing is to be sent: answering responses could make two endpoints
  // reply to each other without end.
  EXPECT_FALSE(AnswerBindingRequest(kSampleIPv4Response.data(), kSampleIPv4Response.size(), source, "sufrag",
                                    "p", &answer));
}

}  // namespace
}  // namespace cricket

/*
 * Builds messages in memory and points ShareMessageReader straight at the builder's bytes, so
 * writer and reader are checked against each other and, in the wire format test, against literal
 * bytes. Further tests cover refused and damaged input, the version gate, and the token functions
 * of sharetoken.h.
 */
#include "networksharing/sharemessage.h"

#include <gtest/gtest.h>

#include <string>

#include "networksharing/sharetoken.h"

namespace networksharing {
namespace {

std::string Bytes(const ShareMessage& m) { return std::string(m.bytes().begin(), m.bytes().end()); }

TEST(ShareMessageTest, WireFormat) {
  ShareMessage empty(ACCEPT, 0x100900);
  // Leading word 00 04, total length 00 10 (16), type 11 (17, ACCEPT). The version attribute
  // follows: its length 00 0B (11) counts its own two bytes, the key FF and the eight value bytes.
  // The explicit 16 is needed because the literal contains NULs.
  EXPECT_EQ(std::string("\x00\x04\x00\x10\x11"
                        "\x00\x0B\xFF\x00\x00\x00\x00\x00\x10\x09\x00",
                        16),
            Bytes(empty));
  ShareMessage text(USER_DATA, 1);
  text.AddText(kAttrUserData, "abc");
  // 7 is two length bytes, the key, three letters and a NUL. The literal is split because a hex
  // escape would otherwise swallow the letters abc as further digits.
  EXPECT_EQ(std::string("\x00\x07\x00" "abc\x00", 7), Bytes(text).substr(16));
  ShareMessageReader reader(text.bytes().data(), text.bytes().size());
  ASSERT_TRUE(reader.IsValid());
  std::string out;
  ASSERT_TRUE(reader.GetText(kAttrUserData, &out));
  EXPECT_EQ("abc", out);
  EXPECT_EQ(1u, reader.PeerVersion());
  EXPECT_EQ(0x100900u, packVersion("16.9.0"));
}

TEST(ShareMessageTest, ReaderRules) {
  ShareMessage m(HEARTBEAT, 1);
  m.AddU8(kAttrSequence, 9);  // a u16 key with a one-byte value
  m.AddText(kAttrErrorKey, "first");
  m.AddText(kAttrErrorKey, "second");
  m.AddBytes(kAttrTunnelId, "raw", 3);  // text without its NUL
  ShareMessageReader reader(m.bytes().data(), m.bytes().size());
  uint16_t sequence = 77;
  // A value of the wrong width counts as not found and leaves the output as it was.
  EXPECT_FALSE(reader.GetU16(kAttrSequence, &sequence));
  EXPECT_EQ(77, sequence);
  std::string text;
  ASSERT_TRUE(reader.GetText(kAttrErrorKey, &text));
  EXPECT_EQ("first", text);
  ASSERT_TRUE(reader.GetText(kAttrTunnelId, &text));
  EXPECT_EQ("raw", text);

  // A broken attribute length hides everything behind it.
  std::vector<uint8_t> broken = m.bytes();
  // Offset 16 follows the head (5) and the version attribute (11), so this is the length of the
  // sequence attribute. A length of 1 cannot even cover the length and key bytes.
  broken[16] = 0;
  broken[17] = 1;
  ShareMessageReader hidden(broken.data(), broken.size());
  EXPECT_FALSE(hidden.GetText(kAttrErrorKey, &text));
  // The frame and the total length must agree.
  ShareMessageReader short_frame(m.bytes().data(), m.bytes().size() - 1);
  EXPECT_FALSE(short_frame.IsValid());
  EXPECT_EQ(255, short_frame.Type());
  ShareMessageReader tiny(m.bytes().data(), 4);
  EXPECT_FALSE(tiny.IsValid());
}

TEST(ShareMessageTest, VersionGateHoldsBackNewerTypesFromOlderPeers) {
  EXPECT_FALSE(mayShareMessageGo(CAPABILITIES, 0));
  // The gate is strict: 0x0E01FF itself is held back, and 0x0E0200, which is 14.2.0, is the next
  // value up.
  EXPECT_FALSE(mayShareMessageGo(CAPABILITIES, 0x0E01FF));
  EXPECT_TRUE(mayShareMessageGo(CAPABILITIES, 0x0E0200));
  EXPECT_TRUE(mayShareMessageGo(HEARTBEAT, 0));
  EXPECT_TRUE(mayShareMessageGo(RESUME_TUNNEL, 0));
  EXPECT_STREQ("UNKNOWN", shareMessageTypeName(99));
}

TEST(ShareMessageTest, OversizedMessagesAreRefused) {
  ShareMessage m(USER_DATA, 1);
  EXPECT_FALSE(m.AddText(kAttrUserData, std::string(70000, 'x')));
  // The refused text left only the head and the version attribute, 5 + 11.
  EXPECT_EQ(16, m.Length());
}

TEST(ShareTokenTest, TokensAndProofs) {
  const std::string token = generateAuthToken();
  ASSERT_EQ(128u, token.size());
  for (char c : token) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
  EXPECT_NE(token, generateAuthToken());
  const std::string challenge = makeTokenChallenge();
  const std::string proof = tokenProof(token, challenge, "host", "client");
  EXPECT_TRUE(tokenProofMatches(token, challenge, "host", "client", proof));
  // Swapped uuids must fail, so a proof made for one direction does not serve the other.
  EXPECT_FALSE(tokenProofMatches(token, challenge, "client", "host", proof));
  EXPECT_FALSE(tokenProofMatches(generateAuthToken(), challenge, "host", "client", proof));
  EXPECT_FALSE(tokenProofMatches(token, makeTokenChallenge(), "host", "client", proof));
  EXPECT_FALSE(tokenProofMatches(token, challenge, "host", "client", ""));
  EXPECT_EQ("netshare_authtoken_u", authTokenKey("u"));
}

}  // namespace
}  // namespace networksharing

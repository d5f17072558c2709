/*
 * Checks the query builder byte for byte and the response reader field by field, on packets
 * assembled by hand. The helpers stack up: U16 writes numbers, Name encodes names, Record wraps
 * one answer and Response puts the header in front. They are written here, apart from the code
 * under test, so an encoding mistake there does not cancel itself out.
 */
#include "networksharing/mdns/mdnspacket.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/base64.h"

namespace networksharing {
namespace {

// DNS numbers are big-endian, so the high byte goes first: 9440 (0x24E0) becomes 24 E0.
void U16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

// Length-prefixed labels closed by a zero byte: "h.local" becomes 1 h 5 local 0, nine bytes. A
// trailing dot adds no label.
std::string Name(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// |name| must already be in wire form, from Name or as a raw pointer. The 0 and 120 are the halves
// of one 32-bit TTL.
std::string Record(const std::string& name, uint16_t type, const std::string& data) {
  std::string out = name;
  U16(&out, type);
  U16(&out, 1);
  U16(&out, 0);
  U16(&out, 120);
  U16(&out, static_cast<uint16_t>(data.size()));
  return out + data;
}

// A response: header, then |records| as answers.
std::string Response(const std::vector<std::string>& records, uint16_t flags = 0x8400) {
  // The header takes 12 bytes, so the first record's name starts at offset 12. The self-pointer
  // case relies on that: its C0 0C points to offset 0x0C, which is itself.
  std::string out;
  U16(&out, 0);
  U16(&out, flags);
  U16(&out, 0);
  U16(&out, static_cast<uint16_t>(records.size()));
  U16(&out, 0);
  U16(&out, 0);
  for (const std::string& r : records) out += r;
  return out;
}

const char kUuid[] = "11111111-2222-3333-4444-555555555555";

// A TXT string has a one-byte length, so it must stay within 255 bytes. Here 53 bytes of JSON
// become 72 of Base64, 81 with the key.
std::string Txt() {
  const std::string value = "userData=" + rtc::Base64::Encode(std::string(R"({"u":")") + kUuid + R"(","d":"dd"})");
  return std::string(1, static_cast<char>(value.size())) + value;
}

TEST(MdnsPacketTest, QueryForTheSharingService) {
  const std::string query = buildMdnsQuery(kMdnsQueryName, kDnsClassIn);
  const std::string expected = std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12) + Name("_kelvaronsharing._tcp.local") +
                               std::string("\0\x0C\0\x01", 4);
  EXPECT_EQ(expected, query);
  // The class is the last two bytes, so size - 2 is its high byte, where the unicast-response bit
  // sits.
  EXPECT_EQ('\x80', buildMdnsQuery(kMdnsQueryName, kDnsClassInUnicast)[query.size() - 2]);
  // A DNS label holds at most 63 bytes; one of 70 has no encoding.
  EXPECT_TRUE(buildMdnsQuery(std::string(70, 'x') + ".local", kDnsClassIn).empty());
}

TEST(MdnsPacketTest, ResponsesGiveShares) {
  const std::string service = Name("_kelvaronsharing._tcp.local");
  const std::string ptr = Record(service, kDnsTypePtr, Name(std::string(kUuid) + "._kelvaronsharing._tcp.local"));
  std::string srv_data;
  U16(&srv_data, 0);
  U16(&srv_data, 0);
  U16(&srv_data, 9440);
  srv_data += Name("h.local");
  const std::string srv = Record(Name("x.local"), kDnsTypeSrv, srv_data);
  const std::string a = Record(Name("h.local"), kDnsTypeA, std::string("\xC6\x33\x64\x02", 4));
  const std::string short_a = Record(Name("h.local"), kDnsTypeA, std::string("\xC6\x33", 2));
  const std::string txt = Record(Name("x.local"), kDnsTypeTxt, Txt());
  // A name pointing at itself.
  const std::string loop = Record(std::string("\xC0\x0C", 2), kDnsTypePtr, std::string("\xC0\x0C", 2));

  struct Case {
    const char* what;
    std::string packet;
    bool found;
    size_t addresses;
    int port;
    std::string uuid;
  };
  // Without a PTR the address and port are still filled in, so a caller has to look at |found|.
  // The truncated packet loses only the end of the SRV target, yet its port is not taken either.
  const Case cases[] = {
      {"full", Response({ptr, srv, a, txt}), true, 1, 9440, kUuid},
      {"no ptr", Response({srv, a, txt}), false, 1, 9440, kUuid},
      {"short address", Response({ptr, short_a}), true, 1, 0, ""},
      {"a query", Response({ptr, srv, a, txt}, 0x0000), false, 0, 0, ""},
      {"truncated", Response({ptr, srv}).substr(0, Response({ptr, srv}).size() - 3), true, 0, 0, ""},
      {"self pointer", Response({loop}), false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    NetworkShareData share;
    bool found = false;
    readMdnsResponse(reinterpret_cast<const uint8_t*>(c.packet.data()), c.packet.size(), &share, &found);
    EXPECT_EQ(c.found, found) << c.what;
    EXPECT_EQ(c.addresses, share.addresses.size()) << c.what;
    EXPECT_EQ(c.port, share.port) << c.what;
    EXPECT_EQ(c.uuid, share.uuid) << c.what;
  }
}

}  // namespace
}  // namespace networksharing

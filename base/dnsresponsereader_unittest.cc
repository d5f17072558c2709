#include "base/dnsresponsereader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvaron {
namespace {

// Listener that writes every report as one line of text.
class RecordingListener : public DnsRecordListener {
 public:
  void OnAddressV6(const uint8_t* address, const std::string& host) override {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address, text, sizeof(text));
    reports.push_back("AAAA " + std::string(text) + " " + host);
  }
  void OnAddressV4(const uint8_t* address, const std::string& host) override {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, address, text, sizeof(text));
    reports.push_back("A " + std::string(text) + " " + host);
  }
  void OnQuestion(uint16_t type, const std::string& name) override {
    reports.push_back("Q " + std::to_string(type) + " " + name);
  }
  std::vector<std::string> reports;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The messages of the fuzz corpus, made by hand from RFC 1035.
std::vector<uint8_t> CorpusMessage(const std::string& name) {
  std::ifstream in("dnsresponsereader_fuzzer_corpus/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Case {
  const char* message;
  int result;
  std::vector<std::string> reports;
};

TEST(DnsResponseReaderTest, CorpusMessages) {
  const Case cases[] = {
      // A CNAME for the asked name, then two A records owned by the CNAME's
      // target: both addresses under the first answer's owner.
      {"cname_two_a", 0,
       {"Q 1 www.example.com", "A 93.184.216.34 www.example.com",
        "A 93.184.216.35 www.example.com"}},
      {"aaaa", 0, {"Q 28 ipv6.example.org", "AAAA 2001:db8::1 ipv6.example.org"}},
      // The second owner points at the first owner, itself a pointer.
      {"pointer_to_pointer", 0,
       {"Q 1 chain.example.com", "A 10.0.0.1 chain.example.com", "A 10.0.0.2 chain.example.com"}},
      {"self_pointer", 0, {"Q 1 self.example.com", "A 192.0.2.1 self.example.com"}},
      {"forward_pointer", 0, {"Q 1 fwd.example.com"}},
      // The first question reported, the compressed second refuses the message.
      {"compressed_question", -1, {"Q 1 a.example.com"}},
      // The AAAA record's data length runs past the end: the walk stops there.
      {"oversize_aaaa", 0,
       {"Q 255 mixed.example.com", "A 198.51.100.1 mixed.example.com",
        "A 198.51.100.2 mixed.example.com"}},
      {"query", 0, {"Q 28 query.example.com"}},
      // Answer records in a query are not believed.
      {"query_with_answer", 0, {"Q 1 bank.example.com"}},
      {"opcode_status", -1, {}},
      {"five_questions", -1, {}},
      {"twenty_one_answers", -1, {}},
      // An owner written in place ending in a pointer; two questions.
      {"inplace_owner_with_pointer", 0,
       {"Q 1 example.net", "Q 28 www.example.net", "AAAA 2001:db8::3 www.example.net"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<uint8_t> message = CorpusMessage(c.message);
    RecordingListener listener;
    EXPECT_EQ(DnsResponseReader(&listener).Read(message.data(), message.size()), c.result);
    EXPECT_EQ(listener.reports, c.reports);
  }
}

TEST(DnsResponseReaderTest, TwentyAnswersAreTheLimit) {
  const std::vector<uint8_t> message = CorpusMessage("twenty_answers");
  RecordingListener listener;
  EXPECT_EQ(DnsResponseReader(&listener).Read(message.data(), message.size()), 0);
  ASSERT_EQ(listener.reports.size(), 21u);
  EXPECT_EQ(listener.reports.back(), "A 192.0.2.20 many.example.com");
}

TEST(DnsResponseReaderTest, CompressedFirstQuestionPrintsAndReportsNothing) {
  // Header, then a question whose name is only a pointer.
  const std::vector<uint8_t> message = FromHex("000181800001000000000000" "c00c" "00010001");
  RecordingListener listener;
  testing::internal::CaptureStdout();
  EXPECT_EQ(DnsResponseReader(&listener).Read(message.data(), message.size()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "skip_name not linear!\n");
  EXPECT_TRUE(listener.reports.empty());
}

TEST(DnsResponseReaderTest, TruncatedMessages) {
  const std::vector<uint8_t> full = CorpusMessage("cname_two_a");
  RecordingListener listener;
  DnsResponseReader reader(&listener);
  // Every cut inside the header or the question refuses the message; every
  // cut in the answers keeps what came before the cut.
  const size_t question_end = 12 + 17 + 4;
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    listener.reports.clear();
    const std::vector<uint8_t> cut(full.begin(), full.begin() + length);
    EXPECT_EQ(reader.Read(cut.data(), cut.size()), length < question_end ? -1 : 0);
    // The question once it is whole, the first A record once it is whole
    // (the second, 16 bytes long, ends the message).
    const size_t expected = (length >= question_end) + (length >= full.size() - 16);
    EXPECT_EQ(listener.reports.size(), expected);
  }
  // Without a listener the same message is read without reports.
  EXPECT_EQ(DnsResponseReader(nullptr).Read(full.data(), full.size()), 0);
}

TEST(DnsResponseReaderTest, SkipName) {
  const struct {
    const char* hex;
    int result;
  } cases[] = {
      {"00", 1},                // the root name
      {"03777777" "00", 5},     // www
      {"03777777", -1},         // no zero byte
      {"0377", -1},             // label longer than what remains
      {"80", -1},               // reserved label type
      {"4141", -1},             // 65 bytes announced, 1 there
      {"", -1},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    EXPECT_EQ(skip_name(bytes.data(), bytes.size()), c.result) << c.hex;
  }
}

TEST(DnsResponseReaderTest, ReadNameLimits) {
  // Header of zeros, then at offset 12 a name of two 63-byte labels (127
  // characters of text), then at 141 the same with a third one-byte label.
  std::vector<uint8_t> message(12, 0);
  auto label = [&](size_t n) {
    message.push_back(static_cast<uint8_t>(n));
    message.insert(message.end(), n, 'x');
  };
  label(63);
  label(63);
  message.push_back(0);
  const size_t longer = message.size();
  label(63);
  label(63);
  label(1);
  message.push_back(0);
  EXPECT_EQ(DnsResponseReader::ReadName(message.data(), message.size(), 12, 0)->size(), 127u);
  EXPECT_FALSE(DnsResponseReader::ReadName(message.data(), message.size(), longer, 0));
  EXPECT_FALSE(DnsResponseReader::ReadName(message.data(), message.size(), 0, 0));
  EXPECT_FALSE(DnsResponseReader::ReadName(message.data(), message.size(), message.size(), 0));
  EXPECT_FALSE(DnsResponseReader::ReadName(message.data(), message.size(), 12, 16));

  // A chain of pointers, each to the one before it, ending at "a": a name
  // may follow 15 pointers, not 16.
  std::vector<uint8_t> chain(12, 0);
  chain.insert(chain.end(), {1, 'a', 0});
  size_t previous = 12;
  for (int i = 0; i < 17; ++i) {
    const size_t here = chain.size();
    chain.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
    chain.push_back(static_cast<uint8_t>(previous));
    previous = here;
  }
  // Offsets 15, 17, ... hold pointers at depth 1, 2, ... below the start.
  EXPECT_EQ(DnsResponseReader::ReadName(chain.data(), chain.size(), 15 + 2 * 14, 0), "a");
  EXPECT_EQ(DnsResponseReader::ReadName(chain.data(), chain.size(), 15 + 2 * 15, 0), std::nullopt);

  // A pointer whose second byte is missing.
  std::vector<uint8_t> cut(12, 0);
  cut.push_back(0xC0);
  EXPECT_FALSE(DnsResponseReader::ReadName(cut.data(), cut.size(), 12, 0));
}

}  // namespace
}  // namespace kelvaron

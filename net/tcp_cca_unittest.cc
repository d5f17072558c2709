#include "net/tcp_cca.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "rtc/logging.h"

namespace kelvaron {
namespace {

class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { text_ += message; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Socket {
 public:
  explicit Socket(int type) : fd_(socket(AF_INET, type, 0)) {}
  ~Socket() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string Algorithm(int fd) {
  char name[16] = {};
  socklen_t length = sizeof(name);
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return {};
  return std::string(name, strnlen(name, length));
}

std::string ReadWord(const char* path) {
  std::ifstream file(path);
  std::string word;
  file >> word;
  return word;
}

std::vector<std::string> AvailableAlgorithms() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::vector<std::string> names;
  for (std::string name; file >> name;) names.push_back(name);
  return names;
}

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));
}

TEST(TcpCcaTest, ParseAndName) {
  struct Case {
    const char* text;
    TcpCca value;
    bool valid;
  } cases[] = {{"auto", TCP_CCA_AUTO, true},     {"bbr", TCP_CCA_BBR, true},
               {"system", TCP_CCA_SYSTEM, true}, {"BBR", TCP_CCA_AUTO, false},
               {"", TCP_CCA_AUTO, false},        {"bbr ", TCP_CCA_AUTO, false}};
  for (const Case& c : cases) {
    auto [value, valid] = ParseTcpCca(c.text);
    EXPECT_EQ(valid, c.valid) << c.text;
    if (valid) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  EXPECT_EQ(TcpCcaName(0), "auto");
  EXPECT_EQ(TcpCcaName(1), "bbr");
  EXPECT_EQ(TcpCcaName(2), "system");
  EXPECT_EQ(TcpCcaName(7), "auto");
}

TEST(TcpCcaTest, AutoAndSystemLeaveANewSocketAlone) {
  Socket tcp(SOCK_STREAM);
  std::string before = Algorithm(tcp.fd());
  for (uint32_t value : {0u, 2u, 9u}) {
    TcpCcaResult result = ApplyTcpCca(tcp.fd(), false, value);
    EXPECT_EQ(result.status, TcpCcaResult::NOTHING_APPLIED);
    EXPECT_TRUE(result.name.empty());
  }
  EXPECT_EQ(Algorithm(tcp.fd()), before);
  EXPECT_EQ(ApplyTcpCca(-1, true, TCP_CCA_BBR).status, TcpCcaResult::NOTHING_APPLIED);
}

TEST(TcpCcaTest, BbrOnATcpSocket) {
  Socket tcp(SOCK_STREAM);
  TcpCcaResult result = ApplyTcpCca(tcp.fd(), false, TCP_CCA_BBR);
  EXPECT_EQ(result.name, "bbr");
  if (result.status == TcpCcaResult::APPLIED) {
    EXPECT_EQ(Algorithm(tcp.fd()), "bbr");
  } else {
    // A kernel without BBR: the failure carries the system's own error.
    EXPECT_EQ(result.status, TcpCcaResult::FAILED);
    EXPECT_NE(result.error, 0u);
  }
}

// Failures are reported with Linux's error number and text.
TEST(TcpCcaTest, FailureCarriesTheSystemError) {
  Socket udp(SOCK_DGRAM);
  for (bool live : {false, true}) {
    LogCapture log;
    TcpCcaResult result = ApplyTcpCca(udp.fd(), live, TCP_CCA_BBR);
    EXPECT_EQ(result.status, TcpCcaResult::FAILED);
    EXPECT_EQ(result.name, "bbr");
    ASSERT_NE(result.error, 0u);
    std::ostringstream expected;
    expected << "bbr congestion control algorithm is not available"
             << (live ? "" : ", continuing anyway") << " (err " << result.error << ", "
             << ErrorText(static_cast<int>(result.error)) << ")";
    EXPECT_NE(log.text().find(expected.str()), std::string::npos) << log.text();
  }
}

TEST(TcpCcaTest, LiveChangeReturnsToTheSystemDefault) {
  std::string system = ReadWord("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string other;
  for (const std::string& name : AvailableAlgorithms())
    if (name != system) other = name;
  if (system.empty() || other.empty()) GTEST_SKIP() << "one congestion control only";

  Socket tcp(SOCK_STREAM);
  ASSERT_EQ(setsockopt(tcp.fd(), IPPROTO_TCP, TCP_CONGESTION, other.data(), other.size()), 0);
  // A new socket is left as it is...
  EXPECT_EQ(ApplyTcpCca(tcp.fd(), false, TCP_CCA_SYSTEM).status, TcpCcaResult::NOTHING_APPLIED);
  EXPECT_EQ(Algorithm(tcp.fd()), other);
  // ... a live change puts it back on the system's algorithm, once.
  TcpCcaResult result = ApplyTcpCca(tcp.fd(), true, TCP_CCA_SYSTEM);
  EXPECT_EQ(result.status, TcpCcaResult::APPLIED);
  EXPECT_EQ(result.name, system);
  EXPECT_EQ(Algorithm(tcp.fd()), system);
  EXPECT_EQ(ApplyTcpCca(tcp.fd(), true, TCP_CCA_AUTO).status, TcpCcaResult::NOTHING_APPLIED);
}

// The one-time warning is process-wide, so every unknown value of this test
// program is in this one test.
TEST(TcpCcaTest, SettingValues) {
  Socket tcp(SOCK_STREAM);
  Json::Value settings(Json::objectValue);
  {
    LogCapture log;
    EXPECT_EQ(ApplyTcpCcaSetting(tcp.fd(), settings).status, TcpCcaResult::NOTHING_APPLIED);
    settings["connection_settings"]["tcp_cca"] = 1;  // not a string: "auto"
    EXPECT_EQ(ApplyTcpCcaSetting(tcp.fd(), settings).status, TcpCcaResult::NOTHING_APPLIED);
    EXPECT_EQ(log.text(), "");
  }
  {
    LogCapture log;
    settings["connection_settings"]["tcp_cca"] = "BBR";
    EXPECT_EQ(ApplyTcpCcaSetting(tcp.fd(), settings).status, TcpCcaResult::NOTHING_APPLIED);
    settings["connection_settings"]["tcp_cca"] = "cubic";
    EXPECT_EQ(ApplyTcpCcaSetting(tcp.fd(), settings).status, TcpCcaResult::NOTHING_APPLIED);
    EXPECT_NE(log.text().find("Unknown tcp_cca value \"BBR\" \xE2\x80\x94 treating as no-op "
                              "(further unknown values this process will be silently ignored)"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("cubic"), std::string::npos);
  }
  settings["connection_settings"]["tcp_cca"] = "bbr";
  TcpCcaResult result = ApplyTcpCcaSetting(tcp.fd(), settings);
  EXPECT_EQ(result.name, "bbr");
  EXPECT_NE(result.status, TcpCcaResult::NOTHING_APPLIED);
  EXPECT_EQ(ApplyTcpCcaSetting(-1, settings).status, TcpCcaResult::NOTHING_APPLIED);
}

}  // namespace
}  // namespace kelvaron

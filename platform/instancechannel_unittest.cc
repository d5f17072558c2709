#include "platform/instancechannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace platform {
namespace {

class InstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/instancechannel.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
};

TEST_F(InstanceChannelTest, LaterInstanceHandsItsTextsToTheFirst) {
  auto first = InstanceChannel::Create(folder_, "app");
  auto later = InstanceChannel::Create(folder_, "app");
  ASSERT_TRUE(first->first_instance());
  EXPECT_FALSE(later->first_instance());
  // The first is not listening yet: nobody takes the request.
  EXPECT_FALSE(later->Send({"activate 2"}));

  std::string error;
  ASSERT_TRUE(first->Listen(&error)) << error;
  const std::vector<std::string> texts = {"activate 4", "url kelvaron://a b/in-app/x?y=1", ""};
  ASSERT_TRUE(later->Send(texts));
  std::vector<std::string> received;
  ASSERT_TRUE(first->Receive(&received));
  EXPECT_EQ(received, texts);

  // Whoever else is the first, a later one never listens.
  EXPECT_FALSE(later->Listen(&error));
}

TEST_F(InstanceChannelTest, OversizedRequestIsRefused) {
  auto first = InstanceChannel::Create(folder_, "app");
  auto later = InstanceChannel::Create(folder_, "app");
  std::string error;
  ASSERT_TRUE(first->Listen(&error)) << error;
  EXPECT_FALSE(later->Send({std::string(InstanceChannel::kMaxRequestBytes + 1, 'x')}));
  // A sender that writes too much directly is cut off without a request.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder_ + "/app.sock";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string big(InstanceChannel::kMaxRequestBytes + 10, 'y');
  send(fd, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  std::vector<std::string> received;
  EXPECT_FALSE(first->Receive(&received));
  EXPECT_TRUE(received.empty());
  close(fd);
}

TEST_F(InstanceChannelTest, KilledFirstInstanceIsTakenOver) {
  // A first instance that dies by SIGKILL leaves its socket file behind.
  const std::string folder = folder_;
  ASSERT_TRUE(kelvaron::testing_support::SetUpThenKill([folder] {
    auto first = InstanceChannel::Create(folder, "app").release();
    std::string error;
    return first->first_instance() && first->Listen(&error);
  }));
  struct stat st;
  ASSERT_EQ(stat((folder_ + "/app.sock").c_str(), &st), 0);

  auto next = InstanceChannel::Create(folder_, "app");
  ASSERT_TRUE(next->first_instance());
  std::string error;
  ASSERT_TRUE(next->Listen(&error)) << error;
  auto later = InstanceChannel::Create(folder_, "app");
  ASSERT_TRUE(later->Send({"quit"}));
  std::vector<std::string> received;
  ASSERT_TRUE(next->Receive(&received));
  EXPECT_EQ(received, std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace platform

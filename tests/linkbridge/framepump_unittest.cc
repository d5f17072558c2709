#include "tests/linkbridge/framepump.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace kelvaron {
namespace linkbridge {
namespace {

using Bytes = std::vector<uint8_t>;

// A plain packet socket on an endpoint interface, as a host's stack would
// send and see frames there.
class Endpoint {
 public:
  explicit Endpoint(const std::string& interface)
      : fd_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))),
        ifindex_(static_cast<int>(if_nametoindex(interface.c_str()))) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex_;
    bound_ = fd_ >= 0 && ifindex_ > 0 &&
             bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const int ignore = 1;
    setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof(ignore));
  }
  ~Endpoint() { close(fd_); }

  bool ok() const { return bound_; }

  bool Send(const Bytes& frame) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(frame.size());
  }

  // The next frame, or empty after |wait_ms| without one.
  Bytes Receive(int wait_ms = 5000) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) != 1) return {};
    Bytes frame(65536);
    const ssize_t size = recv(fd_, frame.data(), frame.size(), 0);
    frame.resize(size > 0 ? size : 0);
    return frame;
  }

 private:
  const int fd_;
  const int ifindex_;
  bool bound_ = false;
};

Bytes EthernetFrame(const std::string& destination_mac, uint16_t type, size_t payload,
                    uint8_t fill) {
  Bytes frame(14 + payload, fill);
  unsigned mac[6];
  sscanf(destination_mac.c_str(), "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3],
         &mac[4], &mac[5]);
  for (int i = 0; i < 6; ++i) frame[i] = static_cast<uint8_t>(mac[i]);
  const uint8_t source[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  std::copy(source, source + 6, frame.begin() + 6);
  frame[12] = static_cast<uint8_t>(type >> 8);
  frame[13] = static_cast<uint8_t>(type);
  return frame;
}

// Two veth pairs in a namespace of the test's own, one pump per direction
// between their inner ends:  x [veth] ba <-pumps-> bb [veth] y
class FramePumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    netns_ = std::make_unique<testing::ScopedNetns>("pump");
    ASSERT_TRUE(netns_->ok());
    bool ok = false;
    // The namespace's own stack must not talk on the links under test.
    netns_->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1"},
                 &ok);
    ASSERT_TRUE(ok);
    for (const auto& [end, inner] : {std::pair{"x", "ba"}, std::pair{"y", "bb"}}) {
      netns_->Exec({"ip", "link", "add", "name", end, "type", "veth", "peer", "name", inner}, &ok);
      ASSERT_TRUE(ok);
      for (const char* dev : {end, inner}) {
        netns_->Exec({"ip", "link", "set", "dev", dev, "up"}, &ok);
        ASSERT_TRUE(ok);
      }
    }
    std::string error;
    a_ = PacketSocket::Open("ba", &error);
    b_ = PacketSocket::Open("bb", &error);
    ASSERT_TRUE(a_ && b_) << error;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
  }

  void TearDown() override {
    Stop();
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  void Start(const ImpairmentConfig& a_to_b, const ImpairmentConfig& b_to_a) {
    a_to_b_ = std::make_unique<FramePump>(*a_, *b_, a_to_b, 1, stop_fd_);
    b_to_a_ = std::make_unique<FramePump>(*b_, *a_, b_to_a, 2, stop_fd_);
    a_to_b_end_ = std::async(std::launch::async, [this] { return a_to_b_->Run(); });
    b_to_a_end_ = std::async(std::launch::async, [this] { return b_to_a_->Run(); });
  }

  void Stop() {
    if (!a_to_b_end_.valid()) return;
    const uint64_t one = 1;
    ASSERT_EQ(write(stop_fd_, &one, sizeof(one)), 8);
    a_to_b_result_ = a_to_b_end_.get();
    b_to_a_result_ = b_to_a_end_.get();
  }

  std::unique_ptr<testing::ScopedNetns> netns_;
  std::unique_ptr<PacketSocket> a_, b_;
  int stop_fd_ = -1;
  std::unique_ptr<FramePump> a_to_b_, b_to_a_;
  std::future<std::string> a_to_b_end_, b_to_a_end_;
  std::string a_to_b_result_, b_to_a_result_;
};

TEST_F(FramePumpTest, FramesCrossUnchangedAndOnlyOnce) {
  Endpoint x("x"), y("y");
  ASSERT_TRUE(x.ok() && y.ok());
  Start(ImpairmentConfig{}, ImpairmentConfig{});

  // Whoever they are addressed to: broadcast (ARP), a stranger, the largest
  // frame the link takes.
  const std::vector<Bytes> rightwards = {
      EthernetFrame("ff:ff:ff:ff:ff:ff", ETH_P_ARP, 28, 0x11),
      EthernetFrame("02:aa:bb:cc:dd:ee", 0x88b5, 100, 0x22),
      EthernetFrame("02:aa:bb:cc:dd:ee", 0x88b5, 1500, 0x33),
  };
  const Bytes leftwards = EthernetFrame("02:01:02:03:04:05", 0x88b5, 46, 0x44);
  for (const Bytes& frame : rightwards) ASSERT_TRUE(x.Send(frame));
  ASSERT_TRUE(y.Send(leftwards));

  for (const Bytes& frame : rightwards) EXPECT_EQ(y.Receive(), frame);
  EXPECT_EQ(x.Receive(), leftwards);

  // A frame the pumps sent out must not come back in as new traffic.
  Stop();
  EXPECT_EQ(a_to_b_result_, "");
  EXPECT_EQ(b_to_a_result_, "");
  EXPECT_EQ(a_to_b_->counters().received, 3u);
  EXPECT_EQ(a_to_b_->counters().forwarded, 3u);
  EXPECT_EQ(a_to_b_->counters().forwarded_bytes, 14u * 3 + 28 + 100 + 1500);
  EXPECT_EQ(b_to_a_->counters().received, 1u);
  EXPECT_EQ(b_to_a_->counters().forwarded, 1u);
}

TEST_F(FramePumpTest, EachDirectionHasItsOwnImpairment) {
  Endpoint x("x"), y("y");
  ASSERT_TRUE(x.ok() && y.ok());
  ImpairmentConfig lossy;
  lossy.loss = 1;
  Start(lossy, ImpairmentConfig{});

  const Bytes frame = EthernetFrame("02:aa:bb:cc:dd:ee", 0x88b5, 64, 0x55);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(x.Send(frame));
  ASSERT_TRUE(y.Send(frame));
  EXPECT_EQ(x.Receive(), frame);

  Stop();
  // Those it read it lost (it may not have read them all before it stopped).
  EXPECT_EQ(a_to_b_->counters().lost, a_to_b_->counters().received);
  EXPECT_LE(a_to_b_->counters().received, 5u);
  EXPECT_EQ(a_to_b_->counters().forwarded, 0u);
  EXPECT_EQ(b_to_a_->counters().forwarded, 1u);
}

TEST_F(FramePumpTest, AVanishingInterfaceStopsBothDirections) {
  Start(ImpairmentConfig{}, ImpairmentConfig{});
  bool ok = false;
  netns_->Exec({"ip", "link", "del", "dev", "x"}, &ok);  // takes its peer ba along
  ASSERT_TRUE(ok);
  // Both end by themselves; the bound only keeps a fault from hanging the run.
  ASSERT_EQ(a_to_b_end_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b_to_a_end_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string a_to_b = a_to_b_end_.get(), b_to_a = b_to_a_end_.get();
  EXPECT_EQ(a_to_b + b_to_a, "interface ba disappeared");
}

}  // namespace
}  // namespace linkbridge
}  // namespace kelvaron

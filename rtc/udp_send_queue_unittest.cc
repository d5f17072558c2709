#include "rtc/udp_send_queue.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtc/physical_socket.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/transport_test_util.h"
#include "tests/support/netns.h"

namespace rtc {
namespace {

// A plain kernel socket, the peer a batching socket talks to.
class PlainSocket {
 public:
  explicit PlainSocket(int type = SOCK_DGRAM) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    const int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  }
  ~PlainSocket() { ::close(fd_); }
  int fd() const { return fd_; }
  SocketAddress address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    SocketAddress address;
    address.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
    return address;
  }
  // Every datagram that waits now.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    std::vector<char> buffer(65536);
    ssize_t n;
    while ((n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0) out.emplace_back(buffer.data(), n);
    return out;
  }

 private:
  const int fd_;
};

class WriteEvents : public sigslot::has_slots<> {
 public:
  explicit WriteEvents(Socket* socket) { socket->SignalWriteEvent.connect(this, &WriteEvents::On); }
  void On(Socket*) { ++count; }
  int count = 0;
};

std::string Datagram(size_t size, int index) { return std::string(size, static_cast<char>('A' + index % 50)); }

std::unique_ptr<Socket> BatchingSocket() {
  std::unique_ptr<Socket> socket(CurrentSocketServer()->CreateSocket(AF_INET, SOCK_DGRAM));
  EXPECT_EQ(0, socket->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
  EXPECT_EQ(0, socket->SetOption(Socket::OPT_UDP_BATCHING, 1));
  return socket;
}

// A turn's burst leaves when the turn ends: runs of equal size (with shorter
// last ones), lone sizes and two addresses interleaved arrive as the
// datagrams they were sent as, in order.
TEST(UdpBatchingTest, BurstOfMixedSizesArrivesWholeAndInOrder) {
  AutoThread main_thread;
  PlainSocket first, second;
  auto socket = BatchingSocket();
  // The largest size reaches each address once on its own first.
  const std::string opener = Datagram(1400, 0);
  ASSERT_EQ(1400, socket->SendTo(opener.data(), opener.size(), first.address()));
  ASSERT_EQ(1400, socket->SendTo(opener.data(), opener.size(), second.address()));

  std::vector<std::string> to_first, to_second;
  const size_t sizes[] = {1400, 1400, 1400, 1400, 700, 1400, 1, 1400, 1400, 900, 900, 900, 1399, 300, 1400};
  int index = 1;
  for (int round = 0; round < 6; ++round) {  // beyond one segmented send's limit
    for (size_t size : sizes) {
      const std::string d = Datagram(size, index++);
      (index % 7 == 0 ? to_second : to_first).push_back(d);
      const SocketAddress to = index % 7 == 0 ? second.address() : first.address();
      ASSERT_EQ(static_cast<int>(size), socket->SendTo(d.data(), d.size(), to));
    }
  }
  // Only the opener left before the turn ended.
  std::vector<std::string> got_first = first.Drain(), got_second;
  EXPECT_EQ(std::vector<std::string>{opener}, got_first);
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& d : first.Drain()) got_first.push_back(d);
    for (auto& d : second.Drain()) got_second.push_back(d);
    return got_first.size() >= to_first.size() + 1 && got_second.size() >= to_second.size() + 1;
  }));
  to_first.insert(to_first.begin(), opener);
  to_second.insert(to_second.begin(), opener);
  EXPECT_EQ(to_first, got_first);
  EXPECT_EQ(to_second, got_second);
}

class UdpBatchingNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    netns_ = std::make_unique<kelvaron::testing::ScopedNetns>("udpbatch");
    ASSERT_TRUE(netns_->ok());
    bool ok = false;
    netns_->Exec({"ip", "link", "set", "lo", "up"}, &ok);
    ASSERT_TRUE(ok);
    thread_ = std::make_unique<AutoThread>();
  }
  void TearDown() override {
    thread_.reset();
    netns_.reset();
  }
  void Run(const std::vector<std::string>& command) {
    bool ok = false;
    const std::string output = netns_->Exec(command, &ok);
    ASSERT_TRUE(ok) << output;
  }

  std::unique_ptr<kelvaron::testing::ScopedNetns> netns_;
  std::unique_ptr<AutoThread> thread_;
};

// A send buffer that fills (the loopback device held back by a slow queue)
// refuses further sends with would-block; the datagrams accepted before all
// arrive, in order, once the write event let the queue go on.
TEST_F(UdpBatchingNetnsTest, WouldBlockTailLosesNothing) {
  // A turn's burst (~100 KB) is several times what the send buffer and the
  // shaper's bucket hold, and the shaper drains it slowly: the buffer fills
  // even when a busy machine leaves long gaps between turns.
  Run({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "4mbit", "burst", "20kb", "latency", "5s"});
  PlainSocket receiver;
  auto socket = BatchingSocket();
  ASSERT_EQ(0, socket->SetOption(Socket::OPT_SNDBUF, 8192));
  WriteEvents writes(socket.get());
  const int& write_events = writes.count;

  std::vector<std::string> accepted, received;
  int refusals = 0;
  for (int i = 0; accepted.size() < 300 || refusals == 0; ++i) {
    ASSERT_LT(i, 3000) << "the send buffer never filled";
    const std::string d = Datagram(i % 4 == 3 ? 500 : 1200, i);
    if (socket->SendTo(d.data(), d.size(), receiver.address()) == static_cast<int>(d.size())) {
      accepted.push_back(d);
      // Every so many sends the turn ends, as it does between bursts.
      if (i % 100 == 99) ProcessPending();
      continue;
    }
    ASSERT_EQ(kSocketErrorWouldBlock, socket->GetError());
    ++refusals;
    const int before = write_events;
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& r : receiver.Drain()) received.push_back(r);
      return write_events > before;
    }));
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& r : receiver.Drain()) received.push_back(r);
    return received.size() >= accepted.size();
  }));
  EXPECT_EQ(accepted, received);
}

// A path that shrinks under queued datagrams: those it refuses are lost, and
// the next datagram of that size is refused to its sender with "message too
// long" (so the connection lowers its MTU); smaller ones still go.
TEST_F(UdpBatchingNetnsTest, TooLongAfterThePathShrankIsReportedOnTheNextSend) {
  PlainSocket receiver;
  auto socket = BatchingSocket();
  ASSERT_EQ(0, socket->SetOption(Socket::OPT_DONTFRAGMENT, 1));
  const std::string large = Datagram(1400, 1), small = Datagram(1000, 2);
  ASSERT_EQ(1400, socket->SendTo(large.data(), large.size(), receiver.address()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1400, socket->SendTo(large.data(), large.size(), receiver.address()));
  Run({"ip", "link", "set", "lo", "mtu", "1280"});
  ProcessPending();

  EXPECT_EQ(-1, socket->SendTo(large.data(), large.size(), receiver.address()));
  EXPECT_EQ(kSocketErrorMessageTooLong, socket->GetError());
  EXPECT_EQ(1000, socket->SendTo(small.data(), small.size(), receiver.address()));
  std::vector<std::string> received;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& r : receiver.Drain()) received.push_back(r);
    return received.size() >= 2;
  }));
  EXPECT_EQ((std::vector<std::string>{large, small}), received);
}

}  // namespace
}  // namespace rtc

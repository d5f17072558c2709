#include "rtc/async_udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "rtc/thread.h"
#include "rtc/transport_test_util.h"

namespace rtc {
namespace {

class Received : public sigslot::has_slots<> {
 public:
  explicit Received(AsyncPacketSocket* socket) { socket->SignalReadPacket.connect(this, &Received::OnPacket); }
  void OnPacket(AsyncPacketSocket*, const char* data, size_t size, const SocketAddress& from, const int64_t&) {
    packets.emplace_back(data, size);
    senders.push_back(from);
  }
  std::vector<std::string> packets;
  std::vector<SocketAddress> senders;
};

std::string Filled(size_t size, int index) { return std::string(size, static_cast<char>('A' + index % 50)); }

// More datagrams than one batch holds arrive whole, in order and with their
// senders; the reads are spread over the loop's turns, none is lost.
TEST(AsyncUDPSocketTest, DeliversEveryWaitingDatagramInOrder) {
  AutoThread main_thread;
  SocketServer* ss = CurrentSocketServer();
  std::unique_ptr<AsyncUDPSocket> receiver(AsyncUDPSocket::Create(ss, SocketAddress(Ip("127.0.0.1"), 0)));
  std::unique_ptr<AsyncUDPSocket> sender(AsyncUDPSocket::Create(ss, SocketAddress(Ip("127.0.0.1"), 0)));
  ASSERT_TRUE(receiver && sender);
  Received received(receiver.get());

  constexpr int kCount = 3 * AsyncUDPSocket::kReadBatch + 5;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    // Sizes from empty to a full tunnel datagram.
    sent.push_back(std::string(static_cast<size_t>(i * 37 % 1500), static_cast<char>('a' + i % 26)));
    ASSERT_EQ(static_cast<int>(sent.back().size()),
              sender->SendTo(sent.back().data(), sent.back().size(), receiver->GetLocalAddress(), PacketOptions()));
  }
  ASSERT_TRUE(WaitUntil([&] { return received.packets.size() >= sent.size(); }));
  EXPECT_EQ(sent, received.packets);
  for (const SocketAddress& from : received.senders) EXPECT_EQ(sender->GetLocalAddress(), from);
}

// Datagrams the kernel joined on receipt (a segmented send to a socket that
// takes coalesced datagrams) come up one by one with their sender.
TEST(AsyncUDPSocketTest, CoalescedDatagramsAreSplitOnReceipt) {
  AutoThread main_thread;
  SocketServer* ss = CurrentSocketServer();
  std::unique_ptr<AsyncUDPSocket> receiver(
      AsyncUDPSocket::Create(ss, SocketAddress(Ip("127.0.0.1"), 0)));
  ASSERT_TRUE(receiver);
  Received sink(receiver.get());
  const std::vector<std::string>& received = sink.packets;

  std::unique_ptr<AsyncUDPSocket> sender(AsyncUDPSocket::Create(ss, SocketAddress(Ip("127.0.0.1"), 0)));
  ASSERT_TRUE(sender);
  sockaddr_storage to{};
  const socklen_t to_length = static_cast<socklen_t>(receiver->GetLocalAddress().ToSockAddrStorage(&to));
  const struct {
    uint16_t segment;
    int count;
    size_t last;  // size of a shorter last datagram, 0 for none
  } cases[] = {{1000, 5, 300}, {1400, 20, 0}, {64, 2, 1}};
  std::vector<std::string> expected;
  int index = 0;
  for (const auto& c : cases) {
    std::string joined;
    for (int i = 0; i < c.count; ++i) {
      expected.push_back(Filled(c.segment, index++));
      joined += expected.back();
    }
    if (c.last) {
      expected.push_back(Filled(c.last, index++));
      joined += expected.back();
    }
    iovec vector{joined.data(), joined.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = to_length;
    h.msg_iov = &vector;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(cm), &c.segment, sizeof(c.segment));
    ASSERT_EQ(static_cast<ssize_t>(joined.size()), ::sendmsg(sender->GetDescriptor(), &h, 0)) << std::strerror(errno);
  }
  ASSERT_TRUE(WaitUntil([&] { return received.size() >= expected.size(); }));
  EXPECT_EQ(expected, received);
  for (const SocketAddress& from : sink.senders) EXPECT_EQ(sender->GetLocalAddress(), from);
}

}  // namespace
}  // namespace rtc

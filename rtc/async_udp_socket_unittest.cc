#include "rtc/async_udp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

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

}  // namespace
}  // namespace rtc

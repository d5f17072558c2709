#include "rtc/async_tcp_socket.h"

#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/async_udp_socket.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/transport_test_util.h"

namespace rtc {
namespace {

// Collects what a packet socket delivers.
class Receiver : public sigslot::has_slots<> {
 public:
  explicit Receiver(AsyncPacketSocket* socket) {
    socket->SignalReadPacket.connect(this, &Receiver::OnPacket);
    socket->SignalReadyToSend.connect(this, &Receiver::OnReadyToSend);
    socket->SignalSentPacket.connect(this, &Receiver::OnSent);
    socket->SignalConnect.connect(this, &Receiver::OnConnect);
  }
  void OnPacket(AsyncPacketSocket*, const char* data, size_t size, const SocketAddress& from, const int64_t&) {
    packets.emplace_back(data, size);
    last_from = from;
  }
  void OnReadyToSend(AsyncPacketSocket*) { ++ready_to_send; }
  void OnSent(AsyncPacketSocket*, const SentPacket& sent) { sent_ids.push_back(sent.packet_id); }
  void OnConnect(AsyncPacketSocket*) { ++connects; }

  std::vector<std::string> packets;
  SocketAddress last_from;
  std::vector<int64_t> sent_ids;
  int ready_to_send = 0;
  int connects = 0;
};

std::string Frame(const std::string& payload) {
  std::string frame(2, '\0');
  frame[0] = static_cast<char>(payload.size() >> 8);
  frame[1] = static_cast<char>(payload.size() & 0xFF);
  return frame + payload;
}

// A framed packet socket (the one under test) and the raw socket at the
// other end of its connection.
class AsyncTcpSocketTest : public ::testing::Test {
 protected:
  void Connect(bool framed = true) {
    PhysicalSocketServer* ss = CurrentSocketServer();
    std::unique_ptr<Socket> listener(ss->CreateSocket(AF_INET, SOCK_STREAM));
    ASSERT_EQ(0, listener->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
    ASSERT_EQ(0, listener->Listen(1));
    socket_.reset(AsyncTCPSocket::Create(ss->CreateSocket(AF_INET, SOCK_STREAM), SocketAddress(),
                                         listener->GetLocalAddress(), framed));
    ASSERT_NE(nullptr, socket_);
    EXPECT_EQ(AsyncPacketSocket::STATE_CONNECTING, socket_->GetState());
    receiver_ = std::make_unique<Receiver>(socket_.get());
    ASSERT_TRUE(WaitUntil([&] { return (raw_ = std::unique_ptr<Socket>(listener->Accept(nullptr))) != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return receiver_->connects == 1; }));
    EXPECT_EQ(AsyncPacketSocket::STATE_CONNECTED, socket_->GetState());
  }

  // Writes |bytes| from the raw end and lets the packet socket read them.
  void RawWrite(const std::string& bytes) {
    ASSERT_EQ(static_cast<int>(bytes.size()), raw_->Send(bytes.data(), bytes.size()));
    // Reading happens in the next loop rounds; waiting for a packet would
    // hang for partial frames, so wait for the kernel to drain instead.
    ASSERT_TRUE(WaitUntil([&] {
      int pending = 0;
      ioctl(socket_->GetDescriptor(), FIONREAD, &pending);
      return pending == 0;
    }));
    ProcessPending();
  }

  // Reads everything the raw end received so far (or until |size| bytes).
  std::string RawRead(size_t size) {
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
      char buffer[65536];
      int n;
      while ((n = raw_->Recv(buffer, sizeof(buffer), nullptr)) > 0) got.append(buffer, n);
      return got.size() >= size;
    }));
    return got;
  }

  AutoThread main_thread_;
  std::unique_ptr<AsyncTCPSocket> socket_;
  std::unique_ptr<Socket> raw_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(AsyncTcpSocketTest, FramesSplitAcrossReadsAreDeliveredWhole) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string frame = Frame("split across three reads");
  RawWrite(frame.substr(0, 1));  // half of the length
  RawWrite(frame.substr(1, 6));
  EXPECT_TRUE(receiver_->packets.empty());
  RawWrite(frame.substr(7));
  ASSERT_EQ(1u, receiver_->packets.size());
  EXPECT_EQ("split across three reads", receiver_->packets[0]);
  EXPECT_EQ(raw_->GetLocalAddress(), receiver_->last_from);
}

TEST_F(AsyncTcpSocketTest, CoalescedFramesAreDeliveredOneByOne) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Three frames and the start of a fourth in one write; an empty frame
  // carries nothing and is skipped.
  RawWrite(Frame("one") + Frame("") + Frame("two") + Frame("three") + Frame("four").substr(0, 3));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), receiver_->packets);
  RawWrite(Frame("four").substr(3));
  EXPECT_EQ("four", receiver_->packets.back());
}

TEST_F(AsyncTcpSocketTest, FrameSizeLimit) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The largest packet a 2-byte length can carry goes out as one frame.
  const std::string largest(AsyncTCPSocket::kMaxPacketSize, 'L');
  PacketOptions options;
  options.packet_id = 7;
  ASSERT_EQ(65535, socket_->Send(largest.data(), largest.size(), options));
  EXPECT_EQ(std::vector<int64_t>{7}, receiver_->sent_ids);
  const std::string wire = RawRead(largest.size() + 2);
  EXPECT_EQ(Frame(largest), wire);

  // One byte more cannot be framed: refused whole, nothing written.
  const std::string too_big(AsyncTCPSocket::kMaxPacketSize + 1, 'X');
  EXPECT_EQ(-1, socket_->Send(too_big.data(), too_big.size(), options));
  EXPECT_EQ(kSocketErrorMessageTooLong, socket_->GetError());
  EXPECT_EQ(10040, socket_->GetError());
  ASSERT_EQ(5, socket_->Send("after", 5, options));
  EXPECT_EQ(Frame("after"), RawRead(7));

  // A largest frame arriving is delivered whole as well.
  RawWrite(Frame(largest));
  ASSERT_EQ(1u, receiver_->packets.size());
  EXPECT_EQ(largest, receiver_->packets[0]);
}

TEST_F(AsyncTcpSocketTest, UnframedBytesPassAsTheyAre) {
  ASSERT_NO_FATAL_FAILURE(Connect(/*framed=*/false));
  PacketOptions options;
  ASSERT_EQ(3, socket_->Send("\x05\x01\x02", 3, options));
  EXPECT_EQ("\x05\x01\x02", RawRead(3));
  RawWrite("\x05\x02");
  ASSERT_EQ(1u, receiver_->packets.size());
  EXPECT_EQ("\x05\x02", receiver_->packets[0]);
}

TEST_F(AsyncTcpSocketTest, BackpressureThenReadyToSend) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  socket_->SetOption(Socket::OPT_SNDBUF, 4096);
  const std::string packet(1200, 'p');
  PacketOptions options;
  size_t accepted = 0;
  while (socket_->Send(packet.data(), packet.size(), options) > 0) ++accepted;
  EXPECT_EQ(kSocketErrorWouldBlock, socket_->GetError());
  EXPECT_EQ(0, receiver_->ready_to_send);
  // Whatever was accepted arrives, in order, once the peer reads.
  const std::string wire = RawRead(accepted * (packet.size() + 2));
  EXPECT_EQ(accepted * (packet.size() + 2), wire.size());
  ASSERT_TRUE(WaitUntil([&] { return receiver_->ready_to_send > 0; }));
  EXPECT_GT(socket_->Send(packet.data(), packet.size(), options), 0);
}

// Bytes of data the kernel has put on the wire for |fd| so far.
uint64_t BytesSent(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length));
  return info.tcpi_bytes_sent;
}

// A packet whose bytes tell its place in a sequence: |size| bytes (at least
// 4), the first four its number.
std::string Numbered(uint32_t number, size_t size) {
  std::string packet(size, static_cast<char>('a' + number % 26));
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>(number >> (8 * (3 - i)));
  return packet;
}

TEST_F(AsyncTcpSocketTest, TurnsFramesLeaveTogetherWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Sizes from empty to the largest, more than the queue holds: the turn's
  // frames are written when the queue fills and the rest when it ends.
  const std::vector<size_t> sizes = {1, 1200, 0, 65535, 14800, 3, 65535, 65535, 1452, 2, 40000};
  std::string expected;
  PacketOptions options;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string packet(sizes[i], static_cast<char>('A' + i));
    options.packet_id = static_cast<int64_t>(i);
    ASSERT_EQ(static_cast<int>(packet.size()), socket_->Send(packet.data(), packet.size(), options)) << i;
    expected += Frame(packet);
    // The first frames wait for the turn's end rather than leaving one by one.
    if (i == 1) {
      EXPECT_EQ(0u, BytesSent(socket_->GetDescriptor()));
    }
  }
  EXPECT_EQ(sizes.size(), receiver_->sent_ids.size());
  EXPECT_EQ(expected, RawRead(expected.size()));

  // A socket destroyed or closed with frames waiting for the turn's end
  // leaves nothing behind for the loop to call.
  ASSERT_EQ(4, socket_->Send("gone", 4, options));
  socket_.reset();
  ProcessPending();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(6, socket_->Send("closed", 6, options));
  socket_->Close();
  ProcessPending();
  EXPECT_EQ(AsyncPacketSocket::STATE_CLOSED, socket_->GetState());
}

TEST_F(AsyncTcpSocketTest, SmallSendBufferLosesNothingAccepted) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  socket_->SetOption(Socket::OPT_SNDBUF, 4096);
  // Bursts of mixed sizes, each burst one turn; a refused packet is offered
  // again once the socket is ready, as a connection does.
  const std::vector<size_t> sizes = {1452, 60, 14800, 4, 1200, 9000};
  constexpr uint32_t kPackets = 300;
  std::string expected, wire;
  uint32_t next = 0;
  int blocks = 0;
  PacketOptions options;
  ASSERT_TRUE(WaitUntil([&] {
    for (int burst = 0; burst < 40 && next < kPackets; ++burst) {
      const std::string packet = Numbered(next, sizes[next % sizes.size()]);
      if (socket_->Send(packet.data(), packet.size(), options) < 0) {
        EXPECT_EQ(kSocketErrorWouldBlock, socket_->GetError());
        ++blocks;
        break;
      }
      expected += Frame(packet);
      ++next;
    }
    char buffer[16384];
    int n;
    // The peer reads a little each round, so the sender keeps meeting a
    // full buffer.
    if ((n = raw_->Recv(buffer, sizeof(buffer), nullptr)) > 0) wire.append(buffer, n);
    return next == kPackets && wire.size() >= expected.size();
  })) << next << " sent, " << wire.size() << " of " << expected.size() << " bytes arrived";
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(expected.size(), wire.size());
  EXPECT_TRUE(expected == wire) << "the stream differs from the accepted packets";
}

TEST_F(AsyncTcpSocketTest, CloseNotificationIsKeyedBySubscriber) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<std::string> calls;
  int a = 0, b = 0, c = 0;
  socket_->SubscribeCloseEvent(&a, [&](AsyncPacketSocket*, int error) {
    calls.push_back("a" + std::to_string(error));
    socket_->UnsubscribeCloseEvent(&b);  // a callback may drop another
  });
  socket_->SubscribeCloseEvent(&b, [&](AsyncPacketSocket*, int) { calls.push_back("b"); });
  socket_->SubscribeCloseEvent(&c, [&](AsyncPacketSocket*, int) { calls.push_back("c-old"); });
  socket_->SubscribeCloseEvent(&c, [&](AsyncPacketSocket*, int) {
    calls.push_back("c");
    socket_->Close();  // and may close the socket
  });
  raw_->Close();
  ASSERT_TRUE(WaitUntil([&] { return !calls.empty(); }));
  ProcessPending();
  EXPECT_EQ((std::vector<std::string>{"a0", "c"}), calls);
  EXPECT_EQ(AsyncPacketSocket::STATE_CLOSED, socket_->GetState());
}

TEST(AsyncUdpSocketTest, DatagramsWithSentPacketReports) {
  AutoThread main_thread;
  std::unique_ptr<AsyncUDPSocket> a(AsyncUDPSocket::Create(CurrentSocketServer(), SocketAddress(Ip("127.0.0.1"), 0)));
  std::unique_ptr<AsyncUDPSocket> b(AsyncUDPSocket::Create(CurrentSocketServer(), SocketAddress(Ip("127.0.0.1"), 0)));
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(AsyncPacketSocket::STATE_BOUND, a->GetState());
  Receiver at_a(a.get()), at_b(b.get());
  PacketOptions options;
  for (int id = 1; id <= 3; ++id) {
    options.packet_id = id;
    const std::string payload = "datagram " + std::to_string(id);
    ASSERT_EQ(static_cast<int>(payload.size()), a->SendTo(payload.data(), payload.size(), b->GetLocalAddress(), options));
  }
  ASSERT_TRUE(WaitUntil([&] { return at_b.packets.size() == 3; }));
  EXPECT_EQ("datagram 3", at_b.packets[2]);
  EXPECT_EQ(a->GetLocalAddress(), at_b.last_from);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), at_a.sent_ids);
  a->Close();
  EXPECT_EQ(AsyncPacketSocket::STATE_CLOSED, a->GetState());
  // Binding where something else is bound fails cleanly.
  EXPECT_EQ(nullptr, AsyncUDPSocket::Create(CurrentSocketServer(), b->GetLocalAddress()));
}

}  // namespace
}  // namespace rtc

#include "proxyproto/tcpproxysocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lwip/tcp.h"
#include "proxyproto/lwipstack.h"
#include "rtc/physical_socket_server.h"
#include "rtc/thread.h"

namespace proxyproto {
namespace {

// A TCP proxy socket whose outside socket is one end of a real stream with
// small buffers, so that most sends to it are partial.
class LoopbackTcpProxySocket : public TcpProxySocket {
 public:
  LoopbackTcpProxySocket() : TcpProxySocket(rtc::IPAddress(INADDR_LOOPBACK), 80, 40000, 0) {}
  void Adopt(rtc::Socket* socket) { socket_.reset(socket); }
};

class TcpProxySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->Start();
    thread_->BlockingCall([&] {
      LwipStack::Get().Start([](const uint8_t*, size_t) {}, nullptr);
      // A stream pair with small buffers: most sends to it are partial.
      int ends[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      int small = 16384;
      setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
      setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      const int sender = ends[0];
      peer_ = ends[1];
      auto* server = static_cast<rtc::PhysicalSocketServer*>(thread_->socketserver());
      socket_ = std::make_unique<LoopbackTcpProxySocket>();
      socket_->Adopt(server->WrapSocket(sender));
      pcb_ = tcp_new();
      socket_->SetPcb(pcb_);
    });
  }

  void TearDown() override {
    thread_->BlockingCall([&] {
      socket_->Close(true);
      socket_.reset();
      LwipStack::Get().Stop();
    });
    if (peer_ >= 0) close(peer_);
  }

  // What the destination has received so far; waits a little for some.
  void Drain(std::string* received, size_t at_most) {
    pollfd p{peer_, POLLIN, 0};
    poll(&p, 1, 5);
    char buffer[8192];
    while (at_most > 0) {
      const ssize_t n = recv(peer_, buffer, std::min(sizeof(buffer), at_most), MSG_DONTWAIT);
      if (n <= 0) return;
      received->append(buffer, static_cast<size_t>(n));
      at_most -= static_cast<size_t>(n);
    }
  }

  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<LoopbackTcpProxySocket> socket_;
  struct tcp_pcb* pcb_ = nullptr;
  int peer_ = -1;
};

// The stack hands blocks that must be taken whole or refused whole, and
// offers a refused block again. Whatever mix of partial sends, waiting
// bytes and refusals happens, the destination gets every byte once, in
// order. Blocks come in both ways, sent at once (Send) or left waiting
// for the end of a burst of adapter packets (Queue), interleaved.
TEST_F(TcpProxySocketTest, PartialSendsNeverRepeatOrLoseBytes) {
  std::string sent, received;
  int refusals = 0;
  thread_->BlockingCall([&] {
    ASSERT_TRUE(socket_->IsEstablished());
    uint32_t seed = 1;
    for (int i = 0; i < 80; ++i) {
      // Some blocks are larger than the waiting room itself.
      const size_t size = 500 + (i * 7919) % 90000;
      std::string block(size, '\0');
      for (char& c : block) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
      auto offer = [&] { return i % 2 ? socket_->Queue(bytes, block.size()) : socket_->Send(bytes, block.size()); };
      int result;
      while ((result = offer()) == -1) {
        ++refusals;
        // The application waits; the destination reads a little meanwhile.
        Drain(&received, 20000);
        socket_->TryFlush();
      }
      ASSERT_EQ(result, static_cast<int>(block.size()));
      sent += block;
      // A slow destination: it reads less than comes.
      Drain(&received, size / 3);
    }
    for (int i = 0; i < 2000 && received.size() < sent.size(); ++i) {
      socket_->TryFlush();
      Drain(&received, 1 << 20);
    }

  });
  EXPECT_GT(refusals, 0) << "the buffers never filled: the test shows nothing";
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(socket_->pending(), 0u);
}

TEST_F(TcpProxySocketTest, WaitingBytesAreBoundedForNewBlocks) {
  thread_->BlockingCall([&] {
    // The destination reads nothing: once its buffers are full, new blocks
    // wait here until the limit, and the next one is refused whole.
    std::vector<uint8_t> block(16384, 'z');
    int taken = 0;
    while (socket_->Send(block.data(), block.size()) == static_cast<int>(block.size()) && taken < 1000) ++taken;
    EXPECT_LT(taken, 1000);
    EXPECT_LE(socket_->pending(), TcpProxySocket::kPendingLimit + block.size());
    EXPECT_EQ(socket_->Send(block.data(), 0), 0);
  });
}

TEST(TcpProxySocketKeyTest, FlowKeyHoldsBothPorts) {
  EXPECT_EQ(MakeFlowKey(0x1234, 0x0050), 0x00501234u);
  EXPECT_EQ(MakeFlowKey(0x11234, 0x10050), 0x00501234u);
  TcpProxySocket socket(rtc::IPAddress(INADDR_LOOPBACK), 443, 50000, 0);
  EXPECT_EQ(socket.GetFlowKey(), MakeFlowKey(50000, 443));
  EXPECT_EQ(socket.Send(reinterpret_cast<const uint8_t*>("x"), 1), -2);
}

}  // namespace
}  // namespace proxyproto

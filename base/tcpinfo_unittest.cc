#include "base/tcpinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake_tcpstats.h"

namespace kelvaron {
namespace {

TEST(TcpInfoTest, LossAndRttWeightedBySentBytes) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  info.AddSocket(4, false);
  reader.Set(3, 40, 3000, 120);  // 4% retransmitted
  reader.Set(4, 80, 1000, 0);
  info.Update(10000, 0, false);
  EXPECT_TRUE(info.HasValidSample());
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.03f);
  EXPECT_EQ(info.GetRtt(), 50);  // 0.75 x 40 + 0.25 x 80
}

TEST(TcpInfoTest, LossWindowNeedsTenThousandBytes) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  reader.Set(3, 40, 1000, 100);
  info.Update(5000, 0, false);
  EXPECT_EQ(info.GetLossRate(), 0);
  reader.Set(3, 40, 2000, 200);
  info.Update(4999, 0, false);  // 9999 over the window
  EXPECT_EQ(info.GetLossRate(), 0);
  reader.Set(3, 40, 3000, 300);
  info.Update(1, 0, false);
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.1f);

  // The window holds five samples: the early ones leave it.
  for (int i = 4; i <= 8; ++i) {
    reader.Set(3, 40, 1000 * i, 300);
    info.Update(5000, 0, false);
  }
  EXPECT_EQ(info.GetLossRate(), 0);
}

// Sending nothing, or too little to judge, is no verdict: a link marked poor
// for its loss is given little to send, and must not look clean for that.
TEST(TcpInfoTest, WithoutASampleTheLastReadingStands) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  reader.Set(3, 40, 100000, 12000);
  info.Update(100000, 0, false);
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.12f);
  info.Update(0, 0, false);  // nothing sent
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.12f);
  for (int i = 1; i <= 5; ++i) {  // a trickle: the window's bytes fall below the floor
    reader.Set(3, 40, 100000 + 100 * i, 12000);
    info.Update(100, 0, false);
  }
  EXPECT_NEAR(info.GetLossRate(), 0.12, 0.001);
  reader.Set(3, 40, 120000, 12000);  // enough again, and nothing lost
  info.Update(20000, 0, false);
  EXPECT_EQ(info.GetLossRate(), 0);
}

TEST(TcpInfoTest, CounterThatWentBackGivesNoLoss) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  reader.Set(3, 40, 100000, 5000);
  info.Update(100000, 0, false);
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.05f);
  reader.Set(3, 40, 50000, 6000);  // the descriptor names a new connection
  info.Update(100000, 0, false);
  EXPECT_EQ(info.GetLossRate(), 0);
  EXPECT_TRUE(info.HasValidSample());
}

TEST(TcpInfoTest, OutlierCut) {
  struct Case {
    std::vector<uint32_t> rtts;
    int expected_rtt;  // equal sent bytes: the plain mean of what counts
  } cases[] = {
      // IQR 4 is under 10 ms: no limit, all eight count.
      {{20, 21, 22, 23, 24, 25, 26, 200}, 45},
      // Q1 30, Q3 70, limit 130: the 300 ms socket is left out.
      {{10, 20, 30, 40, 50, 60, 70, 300}, 40},
      // Fewer than 8: limit 1.5 x the smallest (30).
      {{20, 25, 40}, 23},
      // Smallest under 10 ms: no limit.
      {{5, 100}, 53},
  };
  for (const Case& c : cases) {
    platform::FakeTcpStatsReader reader;
    TcpInfo info(&reader);
    for (size_t i = 0; i < c.rtts.size(); ++i) {
      int socket = static_cast<int>(10 + i);
      info.AddSocket(socket, false);
      reader.Set(socket, c.rtts[i], 1000, 0);
    }
    info.Update(10000, 0, true);
    EXPECT_EQ(info.GetRtt(), c.expected_rtt) << c.rtts.back();
  }
}

TEST(TcpInfoTest, MathisCapBoundsLoss) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  reader.Set(3, 100, 10000, 400);  // 4% at 100 ms
  info.Update(10000, 146000, false);  // cap (1460 / 7300)^2 = 0.04
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.04f);
  reader.Set(3, 100, 20000, 800);
  info.Update(10000, 292000, false);  // cap 0.01
  EXPECT_FLOAT_EQ(info.GetLossRate(), 0.01f);
}

TEST(TcpInfoTest, SocketsThatAreGoneAreForgotten) {
  for (int error : {ENOTSOCK, EBADF}) {
    platform::FakeTcpStatsReader reader;
    TcpInfo info(&reader);
    info.AddSocket(3, false);
    reader.Set(3, 40, 20000, 200);
    info.Update(20000, 0, false);
    EXPECT_GT(info.GetLossRate(), 0);
    reader.SetError(3, error);
    info.Update(20000, 0, false);
    EXPECT_FALSE(info.HasValidSample());
    EXPECT_EQ(info.GetLossRate(), 0);
    reader.Set(3, 40, 40000, 400);  // the socket is no longer tracked
    info.Update(20000, 0, false);
    EXPECT_FALSE(info.HasValidSample());
  }
}

TEST(TcpInfoTest, OtherFailuresOnlySkipTheUpdate) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  reader.SetError(3, EOPNOTSUPP);
  info.Update(20000, 0, false);
  EXPECT_FALSE(info.HasValidSample());
  reader.Set(3, 40, 20000, 200);
  info.Update(20000, 0, false);
  EXPECT_TRUE(info.HasValidSample());
}

TEST(TcpInfoTest, FilterSetAndRemoval) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, true);
  info.AddSocket(4, false);
  info.AddSocket(-1, false);
  reader.Set(3, 40, 20000, 0);
  reader.Set(4, 400, 20000, 2000);
  info.Update(20000, 0, false);
  EXPECT_EQ(info.GetRtt(), 40);  // only the filter's socket counts
  EXPECT_EQ(info.GetLossRate(), 0);

  info.RemoveSocket(3);  // the filter is empty again: every socket counts
  reader.Set(4, 400, 40000, 4000);
  info.Update(20000, 0, false);
  EXPECT_EQ(info.GetRtt(), 400);

  info.RemoveSocket(4);
  info.RemoveSocket(-1);
  EXPECT_EQ(info.GetRtt(), 0);
  EXPECT_EQ(info.GetLossRate(), 0);
}

TEST(TcpInfoTest, UnsupportedSystemReportsNothing) {
  platform::FakeTcpStatsReader reader;
  reader.SetSupported(false);
  TcpInfo info(&reader);
  EXPECT_FALSE(info.IsSupported());
  info.AddSocket(3, false);
  reader.Set(3, 40, 20000, 2000);
  info.Update(20000, 0, false);
  EXPECT_FALSE(info.HasValidSample());
  EXPECT_EQ(info.GetLossRate(), 0);
  EXPECT_EQ(info.GetRtt(), 0);
}

// The totals add every counted socket up; the round trip is that of the
// socket carrying the link since the last update, not an idle one's old
// figure.
TEST(TcpInfoTest, TotalsTakeTheRoundTripOfTheBusiestSocket) {
  platform::FakeTcpStatsReader reader;
  TcpInfo info(&reader);
  info.AddSocket(3, false);
  info.AddSocket(4, false);
  reader.Set(3, 300, 50000, 0);
  reader.Set(4, 40, 10000, 0);
  info.Update(60000, 0, false);
  reader.Set(3, 300, 51000, 500);
  reader.Set(4, 125, 90000, 2000);
  TcpInfo::Totals totals;
  ASSERT_TRUE(info.ReadTotals(&totals));
  EXPECT_EQ(totals.sent, 141000u);
  EXPECT_EQ(totals.retransmitted, 2500u);
  EXPECT_EQ(totals.busiest_rtt_ms, 125);

  // Nothing sent since: no socket tells the link's round trip now.
  info.Update(0, 0, false);
  ASSERT_TRUE(info.ReadTotals(&totals));
  EXPECT_EQ(totals.busiest_rtt_ms, 0);

  reader.Forget(3);
  reader.Forget(4);
  EXPECT_FALSE(info.ReadTotals(&totals));
}

TEST(TcpInfoTest, MathisThroughput) {
  EXPECT_DOUBLE_EQ(EstimateMathisThroughput(100, 0.01), 292000);
  EXPECT_EQ(EstimateMathisThroughput(0, 0.01), 0);
  // No loss is evaluated at 0.00001.
  EXPECT_DOUBLE_EQ(EstimateMathisThroughput(100, 0), EstimateMathisThroughput(100, 0.00001));
}

// The system's own statistics of a loopback TCP connection.
TEST(TcpInfoTest, ReadsARealLoopbackConnection) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  TcpInfo info;
  ASSERT_TRUE(info.IsSupported());
  info.AddSocket(client, false);

  // Send and drain 256 KiB in pieces the socket buffers can hold.
  std::vector<char> buffer(16384, 'x');
  size_t total = 0;
  while (total < 262144) {
    ssize_t sent = send(client, buffer.data(), buffer.size(), 0);
    ASSERT_GT(sent, 0);
    total += sent;
    size_t received = 0;
    while (received < static_cast<size_t>(sent)) {
      ssize_t n = recv(server, buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0);
      received += n;
    }
  }
  platform::TcpSocketStats stats;
  ASSERT_EQ(platform::TcpStatsReader::Default().Read(client, &stats), 0);
  EXPECT_EQ(stats.bytes_out, total);
  // What the choice of a link's socket reads: its window, and whether it
  // went idle long enough for the system to restart that window.
  EXPECT_GE(stats.window_segments, 10u);
  EXPECT_GE(stats.timeout_us, 200000u);  // the system's least time-out
  EXPECT_LT(stats.idle_ms, stats.timeout_us / 1000);

  info.Update(static_cast<uint32_t>(total), 0, false);
  EXPECT_TRUE(info.HasValidSample());
  EXPECT_EQ(info.GetLossRate(), 0);  // loopback does not lose
  EXPECT_LT(info.GetRtt(), 1000);

  // A UDP socket has no TCP statistics.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(platform::TcpStatsReader::Default().Read(udp, &stats), 0);
  close(udp);

  close(client);  // the descriptor is gone: the next update forgets it
  info.Update(0, 0, false);
  EXPECT_FALSE(info.HasValidSample());
  info.AddSocket(server, false);
  info.Update(0, 0, false);
  EXPECT_TRUE(info.HasValidSample());
  close(server);
  close(listener);
}

}  // namespace
}  // namespace kelvaron

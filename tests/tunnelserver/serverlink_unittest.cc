#include "tests/tunnelserver/serverlink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/fake_clock.h"

namespace kelvaron {
namespace tunnelserver {
namespace {

// A DTLS 1.2 handshake record of EPOCH holding the start of a handshake
// message of TYPE.
std::string HandshakeRecord(uint16_t epoch, uint8_t type) {
  std::string record = {22, char(0xFE), char(0xFD), char(epoch >> 8), char(epoch & 0xFF), 0, 0, 0, 0, 0, 1, 0, 12};
  record += char(type);
  record.append(11, '\0');
  return record;
}

// A link whose transport takes every datagram.
std::unique_ptr<ServerLink> MakeLink(ServerLink::Transport transport, uint8_t id) {
  return std::make_unique<ServerLink>(transport, id, "test link", "key", [](const char*, size_t) { return true; });
}

// Notes a packet of the client's on |link| that took |ms| on its way.
// With |round_trip_ms|, it echoes one of our stamps sent that long ago.
void ReceiveWithTransit(ServerLink& link, uint16_t ms, uint16_t round_trip_ms = 0) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(100));
  ASSERT_TRUE(packet);
  packet->SetTimestamp(static_cast<uint16_t>(NowMillis16() - ms));
  if (round_trip_ms != 0) packet->SetLastRxTxTime(static_cast<uint16_t>(NowMillis16() - round_trip_ms));
  link.NoteReceived(*packet, rtc::TimeMillis());
}

// Only the client's ClientHello restarts a link's session; its last flight,
// retransmitted after the server has answered it, begins with an epoch-0
// handshake record too and must leave the session as it is.
TEST(ServerLinkTest, OnlyAClientHelloStartsANewSession) {
  struct Case {
    const char* name;
    std::string datagram;
    bool client_hello;
  } cases[] = {
      {"ClientHello", HandshakeRecord(0, 1), true},
      {"ClientKeyExchange of the last flight", HandshakeRecord(0, 16), false},
      {"Finished of a running session", HandshakeRecord(1, 20), false},
      {"record header alone", HandshakeRecord(0, 1).substr(0, 13), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(LooksLikeDtls(c.datagram.data(), c.datagram.size()));
    EXPECT_EQ(IsClientHello(c.datagram.data(), c.datagram.size()), c.client_hello);
  }
}

// The transit minimum ranks links by how soon the client's packets arrive:
// the lowest over the last spans, so one late packet does not demote a
// link, and a link that got slower is seen within two spans; the 16-bit
// clocks may wrap between stamp and receipt.
TEST(ServerLinkTest, MinTransitTracksTheQuickestRecentPacket) {
  rtc::ScopedFakeClock clock;
  ServerLink link(ServerLink::Transport::kUdp, 1, "udp test", "key", [](const char*, size_t) { return true; });
  uint16_t transit = 0;
  EXPECT_FALSE(link.GetMinTransit(&transit));
  // The client's clock is ours here.
  auto receive = [&](uint16_t ms) { ReceiveWithTransit(link, ms); };
  receive(60);
  receive(20);
  clock.AdvanceTime(500);
  receive(45);
  ASSERT_TRUE(link.GetMinTransit(&transit));
  EXPECT_EQ(transit, 20);
  // The path slows down: the old minimum still counts for one more span.
  clock.AdvanceTime(2000);
  receive(70);
  ASSERT_TRUE(link.GetMinTransit(&transit));
  EXPECT_EQ(transit, 20);
  clock.AdvanceTime(2000);
  receive(75);
  ASSERT_TRUE(link.GetMinTransit(&transit));
  EXPECT_EQ(transit, 70);

  // Serial order: a transit just past a wrap of the difference is still
  // the longer one.
  EXPECT_TRUE(ServerLink::ShorterTransit(65530, 10));
  EXPECT_FALSE(ServerLink::ShorterTransit(10, 65530));
  EXPECT_TRUE(ServerLink::ShorterTransit(20, 60));
}

// The client sends one link over several TCP sockets and sizes the link's
// estimate by the rate in our feedback: every socket of the link reports
// what the whole link delivered, not its own share, or the client would
// read a link several times slower than it is and cut its pace to that.
TEST(ServerLinkTest, SocketsOfOneLinkReportTheLinksReceiveRate) {
  rtc::ScopedFakeClock clock;
  clock.AdvanceTime(10000);
  std::unique_ptr<ServerLink> first = MakeLink(ServerLink::Transport::kTcp, 1),
                              second = MakeLink(ServerLink::Transport::kTcp, 2),
                              other = MakeLink(ServerLink::Transport::kTcp, 3);
  second->JoinSibling(*first);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(1000));
  ASSERT_TRUE(packet);
  packet->SetPayloadLength(1000);
  const uint64_t bytes = packet->GetLength();
  // A rate counts from its first reading.
  for (ServerLink* link : {first.get(), second.get(), other.get()}) link->receive_rate();
  for (int i = 0; i < 30; ++i) {
    first->NoteReceived(*packet, rtc::TimeMillis());
    second->NoteReceived(*packet, rtc::TimeMillis());
    second->NoteReceived(*packet, rtc::TimeMillis());
    other->NoteReceived(*packet, rtc::TimeMillis());
  }
  clock.AdvanceTime(1000);
  EXPECT_EQ(first->receive_rate(), 90 * bytes);
  EXPECT_EQ(second->receive_rate(), 90 * bytes);
  EXPECT_EQ(other->receive_rate(), 30 * bytes);
}

// The reordering waits 50 ms over links of one delay, and as much longer as
// the client's packets take longer on the slowest link than on the
// quickest (a packet that arrived on a 20 ms link may follow one still on
// a 60 ms link), and longer again by the quickest link's round trip, which
// a lost packet's request and repair take.
TEST(ServerLinkTest, ReorderWaitGrowsByTheSpreadOfTheLinksTransitsAndTheQuickestRoundTrip) {
  rtc::ScopedFakeClock clock;
  std::unique_ptr<ServerLink> fast = MakeLink(ServerLink::Transport::kUdp, 1),
                              slow = MakeLink(ServerLink::Transport::kUdp, 2),
                              silent = MakeLink(ServerLink::Transport::kUdp, 3);
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow.get()}), 50u);  // nothing heard yet
  ReceiveWithTransit(*fast, 20);
  ReceiveWithTransit(*slow, 60);
  ReceiveWithTransit(*slow, 75);  // a queue on the way: the minimum counts
  EXPECT_EQ(ReorderWaitFor({fast.get()}), 50u);
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow.get(), silent.get()}), 90u);
  EXPECT_EQ(ReorderWaitFor({slow.get(), fast.get()}), 90u);
  // Round trips measured from the client's echoes: the quickest link's
  // counts, its shortest one.
  ReceiveWithTransit(*slow, 60, 120);
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow.get()}), 90u);
  ReceiveWithTransit(*fast, 20, 55);
  ReceiveWithTransit(*fast, 20, 40);
  ReceiveWithTransit(*fast, 20, 48);
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow.get()}), 130u);
  EXPECT_EQ(ReorderWaitFor({slow.get()}), 170u);
  ReceiveWithTransit(*silent, 1500);
  EXPECT_EQ(ReorderWaitFor({fast.get(), silent.get()}), 1090u);  // the spread capped
}

// Over TCP links a gap is a packet the link's own TCP resends, which comes
// a round trip of that link later: the wait covers the longest such round
// trip, not only the quickest link's.
TEST(ServerLinkTest, ReorderWaitCoversTheLongestRoundTripOfATcpLink) {
  rtc::ScopedFakeClock clock;
  std::unique_ptr<ServerLink> fast = MakeLink(ServerLink::Transport::kTcp, 1),
                              slow = MakeLink(ServerLink::Transport::kTcp, 2),
                              slow_udp = MakeLink(ServerLink::Transport::kUdp, 3);
  ReceiveWithTransit(*fast, 20, 40);
  ReceiveWithTransit(*slow, 60);
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow.get()}), 130u);  // no round trip of the slow link yet
  ReceiveWithTransit(*slow, 60, 120);
  ReceiveWithTransit(*slow_udp, 60, 120);
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow.get()}), 210u);
  EXPECT_EQ(ReorderWaitFor({slow.get(), fast.get()}), 210u);
  // A UDP link's lost packet is repaired over the quickest link.
  EXPECT_EQ(ReorderWaitFor({fast.get(), slow_udp.get()}), 130u);
}

// Repairs and the flows' acknowledgements go on the quickest link first:
// by the client's shortest transit, a link with none yet last.
TEST(ServerLinkTest, QuickestFirstOrdersByShortestTransit) {
  rtc::ScopedFakeClock clock;
  std::unique_ptr<ServerLink> fast = MakeLink(ServerLink::Transport::kUdp, 1),
                              slow = MakeLink(ServerLink::Transport::kUdp, 2),
                              unheard = MakeLink(ServerLink::Transport::kUdp, 3);
  ReceiveWithTransit(*slow, 60);
  ReceiveWithTransit(*fast, 80);  // queued once; its quickest packet decides
  ReceiveWithTransit(*fast, 20);
  using Links = std::vector<ServerLink*>;
  EXPECT_EQ(QuickestFirst({unheard.get(), slow.get(), fast.get()}), (Links{fast.get(), slow.get(), unheard.get()}));
  EXPECT_EQ(QuickestFirst({slow.get(), unheard.get()}), (Links{slow.get(), unheard.get()}));
  EXPECT_TRUE(QuickestFirst({}).empty());
}

// Data for the client goes on the links it was heard on lately. A link it
// went quiet on while its packets still arrive on another is left out
// after a tenth of a second (a cut link loses all it is given); every link
// ages out after a second, and after a quiet spell of the whole client the
// link heard last still carries.
TEST(ServerLinkTest, ALinkQuietWhileAnotherIsHeardIsNotAlive) {
  rtc::ScopedFakeClock clock;
  clock.AdvanceTime(10000);
  std::unique_ptr<ServerLink> first = MakeLink(ServerLink::Transport::kUdp, 1),
                              second = MakeLink(ServerLink::Transport::kUdp, 2);
  const std::vector<ServerLink*> both = {first.get(), second.get()};
  PacketRef packet(PacketPoolManager::Instance().GetPacket(100));
  ASSERT_TRUE(packet);
  auto hear = [&](ServerLink& link) { link.NoteReceived(*packet, rtc::TimeMillis()); };
  auto alive = [&] { return AliveLinks(both, rtc::TimeMillis()); };
  using Links = std::vector<ServerLink*>;

  EXPECT_EQ(AliveLinks({}, rtc::TimeMillis()), Links{});
  hear(*first);
  hear(*second);
  EXPECT_EQ(alive().size(), 2u);
  // The first goes quiet; the second is heard every 10 ms.
  for (int ms = 10; ms <= kLinkQuietMs; ms += 10) {
    clock.AdvanceTime(10);
    hear(*second);
  }
  EXPECT_EQ(alive(), (Links{second.get(), first.get()}));
  clock.AdvanceTime(10);
  hear(*second);
  EXPECT_EQ(alive(), Links{second.get()});
  // Heard again: alive again, the most recently heard first.
  clock.AdvanceTime(1);
  hear(*first);
  EXPECT_EQ(alive(), (Links{first.get(), second.get()}));
  // The whole client quiet: both age out together, and the one heard last
  // is kept.
  clock.AdvanceTime(kLinkAliveMs + 1);
  EXPECT_EQ(alive(), Links{first.get()});
}

}  // namespace
}  // namespace tunnelserver
}  // namespace kelvaron

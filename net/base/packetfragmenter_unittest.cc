/*
 * Checks splitting, collecting, joining and shedding with packets from the process-wide
 * PacketPoolManager. In these tests one PacketFragmenter plays both sender and receiver, so its
 * counters cover both directions. MakeWhole builds the input, MakeFragments splits it, AddFragment
 * takes the parts in an order chosen by the test, and a joined result usually goes into a
 * JumboTarget for comparison. A reference count of 1 shows that a set has let a packet go, since
 * the test itself holds the one reference left. Tests that depend on age run on a fake clock,
 * which they advance by hand.
 */
#include "net/base/packetfragmenter.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/packetpoolmanager.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

// Collects what is logged at LS_INFO or above for as long as it lives, so it must be created
// before the code whose output is checked. Messages are appended to one string, and Has searches
// all of it. The logger is given a pointer to this object, which is why the destructor has to
// unregister it.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { text_ += message; }
  bool Has(const std::string& text) const { return text_.find(text) != std::string::npos; }

 private:
  std::string text_;
};

constexpr size_t kMaxLength = 121;  // 100 data bytes per fragment
// 121 - 21 = 100. The fragment counts written out in the tests, such as 10 for 1000 bytes or 3 for
// 250, depend on it.
constexpr size_t kData = kMaxLength - PacketFragmenter::kFragmentOverhead;

// The length seeds the generator, so a failure repeats with the same data. Two packets of equal
// length therefore get equal bodies, and a test that must tell them apart has to overwrite the
// bytes or use different lengths.
PacketRef MakeWhole(size_t payload, uint16_t flow = 7, uint16_t seq = 9) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(std::max<size_t>(payload, 1)));
  packet->SetTimestamp(1234);
  packet->SetFlow(flow);
  packet->SetSeqNum(seq);
  packet->SetConnSeqNum(55);
  // The flags are there to be found again in the fragments' headers; no sequence list is built.
  // MakeFragments asks for a list's length only on message packets, so it is not read here.
  packet->SetFlag(Packet::SEQUENCE_LIST_PACKET | Packet::COMPRESSED_PACKET, true);
  std::mt19937 random(static_cast<uint32_t>(payload));
  for (size_t i = 0; i < payload; ++i) packet->GetPayload()[i] = static_cast<uint8_t>(random());
  packet->SetPayloadLength(payload);
  packet->SetDscp(46);
  packet->SetUserBytes(payload + 40);
  return packet;
}

PacketRef JumboTarget() {
  return PacketRef(PacketPoolManager::Instance().GetPacket(PacketPoolManager::GetMaxJumboPayload()));
}

void ExpectSamePacket(const Packet& whole, const Packet& assembled) {
  // ASSERT_EQ leaves only this helper, not the calling test; it keeps the memcmp below from
  // running over a joined packet of another length. The compared bytes include the header.
  ASSERT_EQ(assembled.GetPayloadLength(), whole.GetPayloadLength());
  EXPECT_EQ(std::memcmp(assembled.GetBuffer(), whole.GetBuffer(), whole.GetLength()), 0);
  EXPECT_FALSE(assembled.HasFlag(Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT));
}

TEST(PacketFragmenterTest, SplitSizesAtTheLimits) {
  // With 100 data bytes per fragment, 101 bytes need 2 fragments, 25500 fill exactly 255, and
  // 25501 would need 256, so nothing is made and no counter moves.
  struct Case {
    size_t payload;
    size_t fragments;
  } cases[] = {{0, 0},         {1, 1},   {kData, 1},           {kData + 1, 2},
               {2 * kData, 2}, {255 * kData, 255}, {255 * kData + 1, 0}};
  for (const Case& c : cases) {
    LogCapture log;
    PacketFragmenter fragmenter;
    PacketRef whole = MakeWhole(c.payload);
    std::vector<PacketRef> out;
    fragmenter.MakeFragments(*whole, &out, kMaxLength);
    ASSERT_EQ(out.size(), c.fragments) << c.payload;
    EXPECT_EQ(fragmenter.packets_fragmented(), c.fragments ? 1u : 0u);
    EXPECT_EQ(fragmenter.fragments_sent(), c.fragments);
    if (c.payload == 255 * kData + 1) {
      EXPECT_TRUE(log.Has("Not able to make 256 fragments"));
    }
    size_t carried = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const Packet& fragment = *out[i];
      const bool last = i + 1 == out.size();
      EXPECT_LE(fragment.GetLength(), kMaxLength);
      EXPECT_EQ(fragment.GetPayloadLength(), 1 + (last ? c.payload - carried : kData));
      EXPECT_EQ(fragment.GetPayload()[0], i);
      EXPECT_TRUE(fragment.HasFlag(Packet::FRAGMENT_PACKET));
      EXPECT_EQ(fragment.HasFlag(Packet::LAST_FRAGMENT), last);
      // The whole packet's header travels in every fragment.
      EXPECT_EQ(fragment.GetFlags() & ~(Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT),
                whole->GetFlags());
      EXPECT_EQ(std::memcmp(fragment.GetBuffer(), whole->GetBuffer(), 12), 0);
      EXPECT_EQ(fragment.GetDscp(), 46);
      EXPECT_EQ(fragment.GetUserBytes(), i == 0 ? whole->GetUserBytes() : 0u);
      carried += fragment.GetPayloadLength() - 1;
    }
    EXPECT_EQ(carried, c.fragments ? c.payload : 0u);
  }
}

TEST(PacketFragmenterTest, RefusesLimitsWithoutRoomForData) {
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(50);
  std::vector<PacketRef> out;
  // A limit of 21 is used up by the header and the index byte; 22 is the smallest that carries
  // data.
  fragmenter.MakeFragments(*whole, &out, PacketFragmenter::kFragmentOverhead);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fragmenter.packets_fragmented(), 0u);
}

TEST(PacketFragmenterTest, ReassemblesInAnyOrder) {
  rtc::ScopedFakeClock clock;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(1000);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  ASSERT_EQ(fragments.size(), 10u);
  // The last fragment arrives first; the set completes with the last missing one.
  std::vector<size_t> order = {9, 3, 0, 8, 1, 7, 2, 6, 4, 5};
  // Index 9 comes first and fixes the expected count at 10, so each later call runs the full check
  // and only the tenth, with index 5, returns true.
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(fragmenter.AddFragment(fragments[order[i]].get()), i + 1 == order.size());

  PacketRef assembled = JumboTarget();
  fragmenter.AssembleInto(7, 9, assembled.get());
  ExpectSamePacket(*whole, *assembled);
  EXPECT_EQ(fragmenter.packets_assembled(), 1u);
  EXPECT_EQ(fragmenter.fragments_received(), 10u);
  EXPECT_EQ(fragmenter.set_count(), 0u);
  // Nothing else holds the fragments now.
  for (const PacketRef& fragment : fragments) EXPECT_EQ(fragment->RefCount(), 1);
}

TEST(PacketFragmenterTest, LargestPacketItCanCarry) {
  // 255 fragments of 235 data bytes: 59925 bytes, within a jumbo packet.
  const size_t max_length = 256;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(255 * (max_length - PacketFragmenter::kFragmentOverhead));
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, max_length);
  ASSERT_EQ(fragments.size(), 255u);
  // Reversed, index 254 arrives first and index 0 last; |complete| keeps just the result of the
  // final call.
  std::reverse(fragments.begin(), fragments.end());
  bool complete = false;
  for (const PacketRef& fragment : fragments) complete = fragmenter.AddFragment(fragment.get());
  EXPECT_TRUE(complete);
  PacketRef assembled = JumboTarget();
  fragmenter.AssembleInto(7, 9, assembled.get());
  ExpectSamePacket(*whole, *assembled);
}

TEST(PacketFragmenterTest, TooSmallTargetIsEmptied) {
  LogCapture log;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(1000);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  for (const PacketRef& fragment : fragments) fragmenter.AddFragment(fragment.get());
  PacketRef small(PacketPoolManager::Instance().GetPacket(500));
  // The set is taken out before the size is tested, so a failed join cannot be repeated with a
  // larger packet unless the caller still holds the fragments.
  fragmenter.AssembleInto(7, 9, small.get());
  EXPECT_EQ(small->GetLength(), 0u);
  EXPECT_EQ(fragmenter.packets_assembled(), 0u);
  EXPECT_EQ(fragmenter.set_count(), 0u);  // consumed all the same
  EXPECT_TRUE(log.Has("Fragment total length "));
  EXPECT_TRUE(log.Has(" exceeded target max length of "));
}

TEST(PacketFragmenterTest, DuplicateFragmentReplacesTheHeldCopy) {
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(250);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_FALSE(fragmenter.AddFragment(fragments[1].get()));
  PacketRef copy(PacketPoolManager::Instance().ClonePacket(*fragments[1]));
  EXPECT_FALSE(fragmenter.AddFragment(copy.get()));
  EXPECT_EQ(fragmenter.fragments_received(), 2u);
  EXPECT_EQ(fragmenter.held_fragment_count(), 1u);
  EXPECT_EQ(fragments[1]->RefCount(), 1);  // the earlier copy was let go
  EXPECT_FALSE(fragmenter.AddFragment(fragments[0].get()));
  EXPECT_TRUE(fragmenter.AddFragment(fragments[2].get()));
  // A completed set completes again with a repeat.
  EXPECT_TRUE(fragmenter.AddFragment(fragments[2].get()));
}

// Every index up to the last must be there: a stray index above the last one
// must not make a set with a gap look complete, and is not joined in.
TEST(PacketFragmenterTest, MissingIndexKeepsTheSetIncomplete) {
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(300);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  ASSERT_EQ(fragments.size(), 3u);
  PacketRef stray(PacketPoolManager::Instance().ClonePacket(*fragments[1]));
  stray->GetPayload()[0] = 5;

  EXPECT_FALSE(fragmenter.AddFragment(fragments[0].get()));
  EXPECT_FALSE(fragmenter.AddFragment(stray.get()));
  EXPECT_FALSE(fragmenter.AddFragment(fragments[2].get()));  // 3 indexes, one missing
  EXPECT_TRUE(fragmenter.AddFragment(fragments[1].get()));

  PacketRef assembled = JumboTarget();
  // Taking stops at the first index above 2, so the joined packet is made of 0, 1 and 2; erasing
  // the set then releases the stray.
  fragmenter.AssembleInto(7, 9, assembled.get());
  ExpectSamePacket(*whole, *assembled);
  EXPECT_EQ(stray->RefCount(), 1);
}

TEST(PacketFragmenterTest, SetsOfOtherPacketsStayApart) {
  PacketFragmenter fragmenter;
  PacketRef a = MakeWhole(150, 7, 9);
  // Same flow, next sequence number: the keys differ in the bits from 32 up, 9 against 10, so two
  // sets exist side by side.
  PacketRef b = MakeWhole(160, 7, 10);
  std::vector<PacketRef> fa, fb;
  fragmenter.MakeFragments(*a, &fa, kMaxLength);
  fragmenter.MakeFragments(*b, &fb, kMaxLength);
  EXPECT_FALSE(fragmenter.AddFragment(fa[0].get()));
  EXPECT_FALSE(fragmenter.AddFragment(fb[1].get()));
  EXPECT_TRUE(fragmenter.AddFragment(fb[0].get()));  // b is complete, a is not
  EXPECT_EQ(fragmenter.set_count(), 2u);
  EXPECT_TRUE(fragmenter.AddFragment(fa[1].get()));
  PacketRef assembled = JumboTarget();
  fragmenter.AssembleInto(7, 9, assembled.get());
  ExpectSamePacket(*a, *assembled);
  PacketRef second = JumboTarget();
  fragmenter.AssembleInto(7, 10, second.get());
  ExpectSamePacket(*b, *second);
}

// An in-band message names its type in Seq Num: two messages of one type
// fragmented at once must not be joined into one, while the copies of one
// message (whatever acknowledgements ride on them) still join.
TEST(PacketFragmenterTest, TwoMessagesOfOneTypeStayApart) {
  PacketFragmenter fragmenter;
  auto message = [](size_t length, uint8_t fill) {
    PacketRef packet = MakeWhole(length, 0, 46);
    // With this flag set, MessageTag would subtract the length of a sequence list, and these
    // bodies have none.
    packet->SetFlag(Packet::SEQUENCE_LIST_PACKET | Packet::COMPRESSED_PACKET, false);
    packet->SetFlag(Packet::MESSAGE_PACKET, true);
    std::memset(packet->GetPayload(), fill, length);
    return packet;
  };
  auto body = [](const Packet& packet) {
    return std::string(reinterpret_cast<const char*>(packet.GetPayload()), packet.GetPayloadLength());
  };
  PacketRef a = message(250, 'a');
  PacketRef b = message(250, 'b');
  std::vector<PacketRef> fa, fb, fa_copy;
  fragmenter.MakeFragments(*a, &fa, kMaxLength);
  fragmenter.MakeFragments(*b, &fb, kMaxLength);
  ASSERT_EQ(fa.size(), 3u);
  ASSERT_EQ(fb.size(), 3u);
  EXPECT_FALSE(fragmenter.AddFragment(fa[0].get()));
  EXPECT_FALSE(fragmenter.AddFragment(fb[0].get()));
  EXPECT_FALSE(fragmenter.AddFragment(fb[1].get()));
  EXPECT_FALSE(fragmenter.AddFragment(fa[2].get()));
  EXPECT_TRUE(fragmenter.AddFragment(fb[2].get()));
  PacketRef assembled = JumboTarget();
  // The tag is part of the key, so the set is looked up through one of its fragments; flow 0 and
  // Seq Num 46 alone would name the set with tag 0.
  fragmenter.AssembleInto(*fb[2], assembled.get());
  EXPECT_EQ(body(*assembled), body(*b));

  // The rest of a comes from another copy of it.
  a->AddFlowSequenceList({{3, 4}}, a->GetMaxPayloadLength());
  // The list sits behind the 250 body bytes and is left out of the tag, so the new fragments have
  // the key of the old ones. Index 1 holds bytes 100 to 199 in both copies and fills the gap
  // between fa[0] and fa[2].
  fragmenter.MakeFragments(*a, &fa_copy, kMaxLength);
  EXPECT_TRUE(fragmenter.AddFragment(fa_copy[1].get()));
  assembled = JumboTarget();
  fragmenter.AssembleInto(*fa_copy[1], assembled.get());
  EXPECT_EQ(body(*assembled).substr(0, 250), body(*a).substr(0, 250));
  EXPECT_EQ(fragmenter.set_count(), 0u);
}

TEST(PacketFragmenterTest, PacketWithoutFragmentFlagIsRefused) {
  LogCapture log;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(80);
  // 80 payload bytes plus the 20-byte header give the length of 100 in the log. The flag is tested
  // before the set is looked up, so no empty set is left behind.
  EXPECT_FALSE(fragmenter.AddFragment(whole.get()));
  EXPECT_EQ(fragmenter.set_count(), 0u);
  EXPECT_EQ(fragmenter.fragments_received(), 0u);
  EXPECT_TRUE(log.Has("Got a fragment without fragment flag, length = 100"));
}

TEST(PacketFragmenterTest, ExpiryAfter3000Ms) {
  rtc::ScopedFakeClock clock;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(300);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  fragmenter.AddFragment(fragments[0].get());
  clock.AdvanceTime(1000);
  fragmenter.AddFragment(fragments[1].get());  // the set's age restarts
  clock.AdvanceTime(3000);
  // The clock has moved 4000 ms, but only 3000 since the second fragment, which is not yet more
  // than the limit. One more millisecond makes it 3001 and the set goes.
  fragmenter.ExpireSets();
  EXPECT_EQ(fragmenter.set_count(), 1u);
  clock.AdvanceTime(1);
  fragmenter.ExpireSets();
  EXPECT_EQ(fragmenter.set_count(), 0u);
  EXPECT_EQ(fragmenter.packets_dropped(), 1u);
  EXPECT_EQ(fragmenter.fragments_dropped(), 2u);
  EXPECT_EQ(fragments[0]->RefCount(), 1);

  // A late fragment starts a new set, which expires in its turn.
  EXPECT_FALSE(fragmenter.AddFragment(fragments[2].get()));
  EXPECT_EQ(fragmenter.set_count(), 1u);
  clock.AdvanceTime(3001);
  fragmenter.ExpireSets();
  EXPECT_EQ(fragmenter.set_count(), 0u);
  EXPECT_EQ(fragmenter.packets_dropped(), 2u);
}

// A 16-bit millisecond age would wrap after 65.5 s and make a set from
// before a long stall look fresh.
TEST(PacketFragmenterTest, StallLongerThanTheSixteenBitClockStillExpires) {
  rtc::ScopedFakeClock clock;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(300);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  fragmenter.AddFragment(fragments[0].get());
  // 66536 ms would read as 66536 - 65536 = 1000 in 16 bits, well under the 3000 ms limit.
  clock.AdvanceTime(65536 + 1000);
  fragmenter.ExpireSets();
  EXPECT_EQ(fragmenter.set_count(), 0u);
}

TEST(PacketFragmenterTest, ShedsOldestSetsWhilePoolsAreLow) {
  rtc::ScopedFakeClock clock;
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeSmall);  // at most 750 medium packets
  {
    PacketFragmenter fragmenter;
    // Three partial sets, oldest first, each holding one medium-pool
    // fragment; a fourth packet's fragment arrives while the pools are low.
    std::vector<PacketRef> wholes;
    std::vector<std::vector<PacketRef>> fragments(4);
    for (uint16_t i = 0; i < 4; ++i) {
      wholes.push_back(MakeWhole(1000, 1, i));
      // 521 - 21 = 500 data bytes, so 1000 bytes make 2 fragments; only the first is stored, which
      // leaves the set incomplete.
      fragmenter.MakeFragments(*wholes.back(), &fragments[i], 521);
      ASSERT_EQ(fragments[i].size(), 2u);
    }
    for (int i = 0; i < 3; ++i) {
      fragmenter.AddFragment(fragments[i][0].get());
      fragments[i].clear();  // only the set holds its fragment now
      // Spaced arrivals give the sets ages of 30, 20 and 10 ms when the fourth fragment comes, so
      // the order of dropping is fixed: Seq Num 0, then 1.
      clock.AdvanceTime(10);
    }

    // Drains the pool until it gives nothing more, keeping each packet owned; shrinking the vector
    // then hands exactly 14 back.
    std::vector<PacketRef> hoard;
    while (Packet* packet = pools.GetPacket(1000)) hoard.emplace_back(packet);
    hoard.resize(hoard.size() - 14);  // 14 free: still low
    ASSERT_TRUE(pools.IsAnyPoolLow());

    // Each dropped set frees one packet: after two the pool has 16 free and
    // is no longer low, so the third set stays.
    fragmenter.AddFragment(fragments[3][0].get());
    EXPECT_FALSE(pools.IsAnyPoolLow());
    EXPECT_EQ(fragmenter.packets_dropped(), 2u);
    EXPECT_EQ(fragmenter.fragments_dropped(), 2u);
    EXPECT_EQ(fragmenter.set_count(), 2u);

    // The new set is 0 ms old: it is never the one picked.
    fragmenter.DropSet(PacketFragmenter::MakeKey(1, 2));
    EXPECT_FALSE(fragmenter.DropOldestSet());
    EXPECT_EQ(fragmenter.set_count(), 1u);
  }
  // The pools are shared by the whole process, so the default size is put back for later tests.
  // The block above has ended by now, and with it the fragmenter and the vectors that held packets
  // of the small pools.
  pools.Initialize(false, kPacketPoolSizeDefault);
}

TEST(PacketFragmenterTest, StatsLines) {
  LogCapture log;
  PacketFragmenter fragmenter;
  PacketRef whole = MakeWhole(250);
  std::vector<PacketRef> fragments;
  fragmenter.MakeFragments(*whole, &fragments, kMaxLength);
  fragmenter.AddFragment(fragments[0].get());
  // The repeat counts as received but replaces the held copy: hence Recv 2 and Current Fragments
  // 1.
  fragmenter.AddFragment(fragments[0].get());
  fragmenter.LogStats();
  EXPECT_TRUE(log.Has("Fragmented: 1, Assembled: 0"));
  EXPECT_TRUE(log.Has("Fragments Sent: 3, Recv: 2"));
  EXPECT_TRUE(log.Has("Dropped Packets: 0, Fragments: 0"));
  EXPECT_TRUE(log.Has("Current Fragments: 1, Packets: 1"));
  fragmenter.Clear();
  EXPECT_EQ(fragmenter.set_count(), 0u);
  EXPECT_EQ(fragmenter.fragments_received(), 2u);
  EXPECT_EQ(fragments[0]->RefCount(), 1);
}

}  // namespace
}  // namespace kelvaron

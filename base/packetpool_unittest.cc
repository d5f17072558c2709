/*
 * Tests PacketPool directly for its limits, trimming, warning and reuse order, and then
 * PacketPoolManager, which picks a pool by payload size. The manager is one object for the whole
 * process, so its tests first bring it to a known state, mostly through FreshManager, and must
 * give all packets back. PacketRef returns a packet when the last reference goes. The threaded
 * tests at the end compare available with count after all threads have ended: equal numbers mean
 * no packet was lost or counted twice.
 */
#include "base/packetpool.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "rtc/logging.h"
#include "rtc/sigslot.h"

namespace kelvaron {
namespace {

// Counts how often the manager signals. The counter is atomic, so the slot may run on whichever
// thread gives a packet back.
class PoolCounter : public sigslot::has_slots<> {
 public:
  void OnPacketsAvailable() { ++count; }
  std::atomic<int> count{0};
};

// Collects log lines while it lives. The logger holds a pointer to it, so it is removed again in
// the destructor. |lines| has no lock of its own; the tests that use it log from one thread.
class LogCollector : public rtc::LogSink {
 public:
  LogCollector() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCollector() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
  int Count(const std::string& text) const {
    int count = 0;
    // Adds one for each line that contains |text|, however often the text occurs in it.
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }
  std::vector<std::string> lines;
};

// Brings the process-wide manager to a fresh state for one test.
PacketPoolManager& FreshManager(int size = kPacketPoolSizeDefault) {
  PacketPoolManager& manager = PacketPoolManager::Instance();
  manager.Initialize(true, size);
  // Initialize leaves the pool's peak (high_water_) as it was. The first Trim may still keep that
  // many packets but resets the peak to 0; the second then goes down to the stable count.
  manager.Trim();
  manager.Trim();
  return manager;
}

TEST(PacketPoolTest, RefusesAtMaxAndIsLowJustBefore) {
  PacketPool pool;
  // The warning level equals the maximum, so the warning never shows up: at 2000 packets Get
  // refuses before it reaches that check.
  pool.Initialize(300, 0, 10, 2000, 2000);
  std::vector<Packet*> held;
  for (int i = 1; i <= 2000; ++i) {
    held.push_back(pool.Get());
    ASSERT_NE(held.back(), nullptr);
    // Low from 1985 packets on (count >= max - 15 with fewer than 16 free).
    EXPECT_EQ(pool.IsLow(), i >= 1985) << i;
  }
  EXPECT_EQ(pool.Get(), nullptr);
  EXPECT_EQ(pool.GetStats().fails, 1u);
  // With 15 packets free the pool is still low (15 < 16); the 16th ends it, although the count
  // stays at 2000.
  for (int i = 0; i < 16; ++i) {
    pool.Put(held.back());
    held.pop_back();
  }
  EXPECT_FALSE(pool.IsLow());
  // The pool's destructor deletes only packets in its free list, so those still held have to go
  // back first.
  for (Packet* packet : held) pool.Put(packet);
  EXPECT_EQ(pool.GetStats().available, 2000u);
}

TEST(PacketPoolTest, TrimKeepsThePeakOfTheLastPeriod) {
  PacketPool pool;
  // A maximum of 0 means no limit. Trim keeps the larger of the stable count and the peak: max(10,
  // 50) = 50 the first time, max(10, 0) = 10 the second, which leaves 10 * 300 = 3000 bytes.
  pool.Initialize(300, 0, 10, 0, 100000);
  std::vector<Packet*> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(pool.Get());
  for (Packet* packet : burst) pool.Put(packet);
  pool.Trim();  // the period's peak was 50 in use
  EXPECT_EQ(pool.GetStats().available, 50u);
  pool.Trim();  // a quiet period: down to the stable count
  EXPECT_EQ(pool.GetStats().available, 10u);
  EXPECT_EQ(pool.GetStats().count, 10u);
  EXPECT_EQ(pool.GetStats().bytes, 3000u);
}

TEST(PacketPoolTest, WarnsOnceUntilTrimmedBackToStable) {
  LogCollector log;
  PacketPool pool;
  pool.Initialize(300, 0, 2, 0, 5);
  const std::string warning = "Exceeding packet pool warning level of 5 with a max of 0";
  std::vector<Packet*> held;
  // The sixth Get finds the count at 5 and logs the warning; the later ones find warned_ set.
  for (int i = 0; i < 8; ++i) held.push_back(pool.Get());
  EXPECT_EQ(log.Count(warning), 1);
  for (Packet* packet : held) pool.Put(packet);
  held.clear();
  pool.Trim();
  // The first Trim keeps the peak of 8. Only this one gets down to the stable 2, which is where
  // warned_ is cleared.
  pool.Trim();
  ASSERT_EQ(pool.GetStats().count, 2u);
  for (int i = 0; i < 8; ++i) held.push_back(pool.Get());
  EXPECT_EQ(log.Count(warning), 2);
  for (Packet* packet : held) pool.Put(packet);
}

TEST(PacketPoolTest, ReusesLastReturnedFirstAndResetsIt) {
  PacketPool pool;
  // Two packets are made up front, so both Gets take existing ones and the order of reuse can be
  // seen.
  pool.Initialize(300, 2, 10, 0, 100000);
  Packet* a = pool.Get();
  Packet* b = pool.Get();
  b->SetFlow(9);
  b->SetPayloadLength(100);
  pool.Put(a);
  // |b| goes back last and lies at the end of the free list, where Get takes from. |a| stays in
  // the pool and is freed with it.
  pool.Put(b);
  Packet* again = pool.Get();
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->GetFlow(), 0);
  EXPECT_EQ(again->GetLength(), 20u);
  pool.Put(again);
}

TEST(PacketPoolManagerTest, ChoosesThePoolByPayloadPlus100) {
  PacketPoolManager& manager = FreshManager();
  struct Case {
    size_t payload;
    // The cases sit on both sides of each limit: 200 + 100 = 300 still fits the small pool, 201
    // needs 301 and moves to 1600. 59901 needs 60001, more than the largest pool has, and gets a
    // buffer of just that size.
    size_t max_length;
  } cases[] = {{200, 300}, {201, 1600}, {1500, 1600}, {1501, 60000}, {9000, 60000}, {59900, 60000},
               {59901, 60001}};
  for (const Case& c : cases) {
    PacketRef packet(manager.GetPacket(c.payload));
    ASSERT_TRUE(packet) << c.payload;
    EXPECT_EQ(packet->GetMaxLength(), c.max_length) << c.payload;
    // PacketPool::Get hands out a count of 0; through the manager and PacketRef it must be exactly
    // one, or the packet would never return.
    EXPECT_EQ(packet->RefCount(), 1);
  }
}

TEST(PacketPoolManagerTest, HeapPacketsWhileDisabled) {
  PacketPoolManager& manager = PacketPoolManager::Instance();
  manager.Initialize(false, kPacketPoolSizeDefault);
  // 65535 is the largest payload served without pools, in a buffer of 65535 + 100 bytes.
  EXPECT_EQ(manager.GetPacket(65536), nullptr);
  PacketRef packet(manager.GetPacket(65535));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->GetMaxLength(), 65635u);
  EXPECT_FALSE(manager.IsAnyPoolLow());
  // Switches the pools on again for the tests that follow, which share this manager.
  manager.Initialize(true, kPacketPoolSizeDefault);
}

TEST(PacketPoolManagerTest, FreshJsonAfterInitialize) {
  PacketPoolManager& manager = FreshManager();
  // Created after FreshManager, so what Initialize logs is not among the collected lines.
  LogCollector log;
  manager.LogStats();
  EXPECT_EQ(log.Count("Small: Count = 10, Available = 10, Initial = 10, Stable = 10, Max = 10000, Bytes= 3000, "
                      "Fails = 0, Empty = 0"),
            1);
  EXPECT_EQ(log.Count("Jumbo: Count = 0, Available = 0, Initial = 0, Stable = 10, Max = 2000"), 1);
  EXPECT_EQ(log.Count("Total allocated = 3000 bytes"), 1);
  Json::Value document;
  manager.ToJson(&document);
  const Json::Value& small = document["packet_pool"]["small"];
  EXPECT_EQ(small["count"].asUInt64(), 10u);
  EXPECT_EQ(small["available"].asUInt64(), 10u);
  EXPECT_EQ(small["initial"].asUInt64(), 10u);
  EXPECT_EQ(small["stable"].asUInt64(), 10u);
  EXPECT_EQ(small["max"].asUInt64(), 10000u);
  EXPECT_EQ(small["fails"].asUInt64(), 0u);
  EXPECT_EQ(small["bytes"].asUInt64(), 3000u);
  EXPECT_FALSE(small["empty"].asBool());
  EXPECT_EQ(document["packet_pool"]["medium"]["count"].asUInt64(), 0u);
  EXPECT_EQ(document["packet_pool"]["jumbo"]["count"].asUInt64(), 0u);
  EXPECT_EQ(document["packet_pool"]["jumbo"]["max"].asUInt64(), 2000u);
  // The limit counts buffers, not payload: 2000 packets of 60000 bytes. The largest jumbo payload
  // is 100 less than a buffer.
  EXPECT_EQ(manager.GetJumboPoolMaxBytes(), 2000u * 60000u);
  EXPECT_EQ(PacketPoolManager::GetMaxJumboPayload(), 59900u);
}

TEST(PacketPoolManagerTest, SignalsWhenTheLastLowPoolRecovers) {
  PacketPoolManager& manager = FreshManager(kPacketPoolSizeSmall);  // small pool max 1000
  PoolCounter counter;
  manager.SignalPacketsAvailable.connect(&counter, &PoolCounter::OnPacketsAvailable);
  std::vector<PacketRef> held;
  while (!manager.IsAnyPoolLow()) held.emplace_back(manager.GetPacket(10));
  EXPECT_TRUE(manager.IsPoolLowForSize(300));
  EXPECT_FALSE(manager.IsPoolLowForSize(1600));
  // Low means fewer than 16 free: the 16th free packet clears it.
  int returned = 0;
  // Ends at the first signal. Should none come, the assertion stops the loop before pop_back meets
  // an empty vector. Near the maximum each returned packet goes to the shared list, so the 16th
  // shows at once.
  while (counter.count == 0) {
    ASSERT_FALSE(held.empty());
    held.pop_back();
    ++returned;
  }
  EXPECT_EQ(returned, 16);
  EXPECT_FALSE(manager.IsAnyPoolLow());
  held.clear();
  // Returning the rest raises no second signal: it marks the change from low to not low, not each
  // return.
  EXPECT_EQ(counter.count, 1);
  manager.SignalPacketsAvailable.disconnect(&counter);
}

TEST(PacketPoolManagerTest, HeapPacketsNeverJoinAPool) {
  PacketPoolManager& manager = PacketPoolManager::Instance();
  manager.Initialize(false, kPacketPoolSizeDefault);
  // Made before the pools are on, exactly the small pool's size.
  PacketRef early(manager.GetPacket(200));
  ASSERT_EQ(early->GetMaxLength(), 300u);
  FreshManager();
  // Put adds to the free list without raising the count. If this packet were sorted by its size,
  // the small pool would show 11 available out of 10.
  early.reset();
  Json::Value document;
  manager.ToJson(&document);
  const Json::Value& small = document["packet_pool"]["small"];
  EXPECT_EQ(small["available"].asUInt64(), small["count"].asUInt64());
  // With such a stranger in the list, Trim would delete one packet and lower the count to 9.
  manager.Trim();
  manager.ToJson(&document);
  EXPECT_EQ(document["packet_pool"]["small"]["count"].asUInt64(), 10u);
}

TEST(PacketPoolManagerTest, ClonesCopyBytesAndState) {
  PacketPoolManager& manager = FreshManager();
  PacketRef source(manager.GetPacket(100));
  source->SetFlow(12);
  source->SetPayloadLength(100);
  // The last of the 100 payload bytes, so a copy that stops early is noticed.
  source->GetPayload()[99] = 0x5A;
  // Differs from the payload length, so the clone has to copy this value and cannot have worked it
  // out from the payload.
  source->SetUserBytes(120);
  PacketRef clone(manager.ClonePacket(*source));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetMaxLength(), 300u);
  EXPECT_EQ(clone->GetFlow(), 12);
  EXPECT_EQ(clone->GetPayloadLength(), 100u);
  EXPECT_EQ(clone->GetPayload()[99], 0x5A);
  EXPECT_EQ(clone->GetUserBytes(), 120u);
  PacketRef wide(manager.ClonePacketWithCapacity(*source, PacketPoolManager::GetMaxJumboPayload()));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->GetMaxLength(), kJumboPacketLength);
  EXPECT_EQ(wide->GetPayload()[99], 0x5A);
}

// Packets taken on some threads and released on others, with trims between,
// as the adapter reader, the main thread and the writer do. Run under
// ThreadSanitizer too.
TEST(PacketPoolManagerTest, ManyThreadsKeepTheAccountsStraight) {
  PacketPoolManager& manager = FreshManager();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<bool> stop_trim{false};
  std::thread trimmer([&] {
    while (!stop_trim) {
      manager.Trim();
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PacketRef> held;
      for (int i = 0; i < kRounds; ++i) {
        // Sizes rotate through the small, medium and jumbo pools. Adding |t| shifts the threads
        // against each other, so in one round they use different pools.
        size_t payload = (i + t) % 3 == 0 ? 100 : ((i + t) % 3 == 1 ? 1400 : 5000);
        PacketRef packet(manager.GetPacket(payload));
        ASSERT_TRUE(packet);
        packet->SetPayloadLength(payload);
        held.push_back(packet);
        // At 21 packets the oldest 10 are dropped and 11 stay. Four threads thus hold at most 84,
        // far below any maximum, which is why no request may fail.
        if (held.size() > 20) held.erase(held.begin(), held.begin() + 10);
        // The result does not matter; the call reads the low flags while other threads change
        // them.
        manager.IsAnyPoolLow();
      }
    });
  }
  // The trimmer runs until the workers are done, and the numbers are read after it has stopped. By
  // then each worker's packets and its cache have gone back.
  for (std::thread& thread : threads) thread.join();
  stop_trim = true;
  trimmer.join();
  Json::Value document;
  manager.ToJson(&document);
  for (const char* name : {"small", "medium", "jumbo"}) {
    const Json::Value& pool = document["packet_pool"][name];
    EXPECT_EQ(pool["available"].asUInt64(), pool["count"].asUInt64()) << name;
    EXPECT_EQ(pool["fails"].asUInt64(), 0u) << name;
  }
}

// The adapter reader takes packets and the main thread returns them: what
// the one gives back (each thread keeps a few for itself) reaches the other,
// so the pool grows to what is in flight, not with the traffic.
TEST(PacketPoolManagerTest, PacketsReturnedOnOneThreadServeAnother) {
  PacketPoolManager& manager = FreshManager();
  constexpr int kPackets = 20000;
  constexpr size_t kInFlight = 100;
  std::mutex lock;
  std::deque<PacketRef> queue;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    for (int i = 0; i < kPackets; ++i) {
      PacketRef packet(manager.GetPacket(1400));
      ASSERT_TRUE(packet);
      while (true) {
        // The guard lasts for one pass, so a taker waiting for room lets go of the lock and the
        // returner can empty the queue.
        std::lock_guard<std::mutex> hold(lock);
        if (queue.size() < kInFlight) {
          queue.push_back(std::move(packet));
          break;
        }
      }
    }
    done = true;
  });
  std::thread returner([&] {
    while (true) {
      // Declared outside the locked block, so the packet is released after the queue's lock has
      // been dropped.
      PacketRef packet;
      {
        std::lock_guard<std::mutex> hold(lock);
        // |done| is set after the last push, so an empty queue together with |done| means that
        // nothing more will come.
        if (queue.empty() && done) return;
        if (!queue.empty()) {
          packet = std::move(queue.front());
          queue.pop_front();
        }
      }
    }
  });
  taker.join();
  returner.join();
  Json::Value document;
  manager.ToJson(&document);
  const Json::Value& medium = document["packet_pool"]["medium"];
  // 100 in the queue, up to 64 kept by each of two threads and one in each thread's hands make
  // 230, against 20000 packets passed through.
  EXPECT_LE(medium["count"].asUInt64(), kInFlight + 2 * PacketPool::kThreadCacheSize + 2);
  EXPECT_EQ(medium["available"].asUInt64(), medium["count"].asUInt64());
}

}  // namespace
}  // namespace kelvaron

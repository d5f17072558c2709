#include "rtc/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include "rtc/event.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/sigslot.h"
#include "rtc/test_message_data.h"
#include "rtc/thread_name.h"
#include "rtc/time_utils.h"

namespace rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Records which tag ran at which (fake) time.
class TimedRecorder : public MessageHandler {
 public:
  void OnMessage(Message* msg) override { Record(static_cast<int>(msg->message_id)); }
  void Record(int tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back({tag, TimeMillis()});
  }
  std::vector<std::pair<int, int64_t>> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, int64_t>> runs_;
};

struct OrderCase {
  const char* name;
  std::vector<int> delays;  // per post: -1 posts for immediate delivery
  std::vector<int> expected_order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DeliveryOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Messages (even posts) and closures (odd posts) share one order: immediate
// ones as posted, delayed ones by due time, equal due times as posted; and
// nothing runs before its delay is over.
TEST_P(DeliveryOrderTest, RunsInDueOrderAndNeverEarly) {
  const OrderCase& c = GetParam();
  ScopedFakeClock clock;
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  TimedRecorder recorder;
  const int64_t posted_at = TimeMillis();
  for (int i = 0; i < static_cast<int>(c.delays.size()); ++i) {
    const int delay = c.delays[i];
    if (i % 2 == 0) {
      if (delay < 0) {
        thread->Post(RTC_FROM_HERE, &recorder, i);
      } else {
        thread->PostDelayed(RTC_FROM_HERE, delay, &recorder, i);
      }
    } else {
      auto task = [&recorder, i] { recorder.Record(i); };
      if (delay < 0) {
        thread->PostTask(task, RTC_FROM_HERE);
      } else {
        thread->PostDelayedTask(task, delay, RTC_FROM_HERE);
      }
    }
  }
  const int max_delay = *std::max_element(c.delays.begin(), c.delays.end());
  for (int ms = 0; ms <= max_delay; ++ms) {
    if (ms > 0) clock.AdvanceTime(1);
    for (const auto& [tag, ran_at] : recorder.runs()) EXPECT_GE(ran_at - posted_at, c.delays[tag]) << "tag " << tag;
  }
  thread->Stop();

  std::vector<int> order;
  for (const auto& run : recorder.runs()) order.push_back(run.first);
  EXPECT_THAT(order, ElementsAreArray(c.expected_order));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryOrderTest,
    ::testing::Values(OrderCase{"EqualDueTimesKeepPostingOrder", {10, 10, 10, 10}, {0, 1, 2, 3}},
                      OrderCase{"EarlierDueFirst", {30, 10, 20}, {1, 2, 0}},
                      OrderCase{"ImmediateFirstZeroDelayNext", {-1, 5, -1, 0, 5}, {0, 2, 3, 1, 4}},
                      OrderCase{"MixedTies", {20, 10, 20, 10, -1, 1}, {4, 5, 1, 3, 0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Posts from several plain std::threads arrive complete and, per producer,
// in order.
TEST(ThreadTest, PostsFromPlainThreadsKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1000;
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  DestructionLog log;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        thread->Post(RTC_FROM_HERE, &handler, p, new TrackedData(&log, p * kPerProducer + i));
      }
    });
  }
  for (auto& producer : producers) producer.join();
  thread->BlockingCall([] {});  // Everything posted before has run.

  std::vector<int> last(kProducers, -1);
  int count = 0;
  for (const auto& d : handler.deliveries()) {
    EXPECT_EQ(d.thread, thread.get());
    EXPECT_GT(d.tag, last[d.id]) << "producer " << d.id;
    last[d.id] = d.tag;
    ++count;
  }
  EXPECT_EQ(count, kProducers * kPerProducer);
  EXPECT_EQ(log.Total(), kProducers * kPerProducer);
  thread->Stop();
}

// A handler may post from inside its OnMessage, to its own thread and to
// another; each message runs on its target thread.
TEST(ThreadTest, PostsFromInsideAHandler) {
  auto a = Thread::Create();
  auto b = Thread::Create();
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(b->Start());
  RecordingHandler sink;
  class Forwarder : public MessageHandler {
   public:
    Forwarder(Thread* self, Thread* other, MessageHandler* sink) : self_(self), other_(other), sink_(sink) {}
    void OnMessage(Message* msg) override {
      self_->Post(RTC_FROM_HERE, sink_, 1);
      other_->Post(RTC_FROM_HERE, sink_, 2);
    }
    Thread* self_;
    Thread* other_;
    MessageHandler* sink_;
  } forwarder(a.get(), b.get(), &sink);

  a->Post(RTC_FROM_HERE, &forwarder);
  a->BlockingCall([] {});  // The forwarder has run: both its posts are queued.
  a->Stop();               // Stopping runs what is queued.
  b->Stop();
  auto deliveries = sink.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& d : deliveries) EXPECT_EQ(d.thread, d.id == 1 ? a.get() : b.get());
}

// A slot called on a foreign thread only posts: the work lands on the
// receiver's thread, in emission order.
TEST(ThreadTest, PostsFromASlotOnAnotherThread) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  DestructionLog log;
  class Receiver : public sigslot::has_slots<> {
   public:
    Receiver(Thread* thread, MessageHandler* handler, DestructionLog* log)
        : thread_(thread), handler_(handler), log_(log) {}
    ~Receiver() { disconnect_all(); }
    void OnValue(int value) { thread_->Post(RTC_FROM_HERE, handler_, 1, new TrackedData(log_, value)); }
    Thread* thread_;
    MessageHandler* handler_;
    DestructionLog* log_;
  } receiver(thread.get(), &handler, &log);
  sigslot::signal<int> signal;
  signal.connect(&receiver, &Receiver::OnValue);

  std::thread([&] {
    for (int value = 0; value < 3; ++value) signal(value);
  }).join();
  thread->Stop();
  EXPECT_THAT(handler.tags(), ElementsAre(0, 1, 2));
  for (const auto& d : handler.deliveries()) EXPECT_EQ(d.thread, thread.get());
  EXPECT_EQ(log.Total(), 3);
}

struct ClearCase {
  const char* name;
  int handler;  // 0, 1 or -1 for any handler
  uint32_t id;
  std::vector<int> removed_tags;
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearTest : public ::testing::TestWithParam<ClearCase> {};

// Tags 0-3 are immediate, 4-7 delayed; tag t goes to handler (t / 2) % 2
// with id 1 + t % 2.
TEST_P(ClearTest, RemovesMatchingMessagesAndDeletesEachDataOnce) {
  const ClearCase& c = GetParam();
  ScopedFakeClock clock;
  AutoThread current;
  Thread* thread = current.thread();
  RecordingHandler handlers[2];
  DestructionLog log;
  auto handler_of = [&](int tag) { return &handlers[(tag / 2) % 2]; };
  auto id_of = [](int tag) { return static_cast<uint32_t>(1 + tag % 2); };
  for (int tag = 0; tag < 8; ++tag) {
    if (tag < 4) {
      thread->Post(RTC_FROM_HERE, handler_of(tag), id_of(tag), new TrackedData(&log, tag));
    } else {
      thread->PostDelayed(RTC_FROM_HERE, 10, handler_of(tag), id_of(tag), new TrackedData(&log, tag));
    }
  }
  bool closure_ran = false;
  thread->PostTask([&] { closure_ran = true; }, RTC_FROM_HERE);

  thread->Clear(c.handler < 0 ? nullptr : &handlers[c.handler], c.id);

  auto removed = [&](int tag) { return std::count(c.removed_tags.begin(), c.removed_tags.end(), tag) > 0; };
  for (int tag = 0; tag < 8; ++tag) EXPECT_EQ(log.Times(tag), removed(tag) ? 1 : 0) << "tag " << tag;
  for (int h = 0; h < 2; ++h) {
    for (uint32_t id : {1u, 2u}) {
      bool left = false;
      for (int tag = 0; tag < 8; ++tag) left |= !removed(tag) && handler_of(tag) == &handlers[h] && id_of(tag) == id;
      EXPECT_EQ(thread->HasPendingMessage(&handlers[h], id), left) << "handler " << h << " id " << id;
    }
  }

  clock.AdvanceTime(10);
  EXPECT_TRUE(closure_ran);
  for (int tag = 0; tag < 8; ++tag) {
    EXPECT_EQ(log.Times(tag), 1) << "tag " << tag;
    const auto tags = handler_of(tag)->tags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), removed(tag) ? 0 : 1) << "tag " << tag;
  }
  EXPECT_FALSE(thread->HasPendingMessage(nullptr, MQID_ANY));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClearTest,
                         ::testing::Values(ClearCase{"HandlerAnyId", 0, MQID_ANY, {0, 1, 4, 5}},
                                           ClearCase{"HandlerAndId", 0, 1, {0, 4}},
                                           ClearCase{"AnyHandlerOneId", -1, 2, {1, 3, 5, 7}},
                                           ClearCase{"Everything", -1, MQID_ANY, {0, 1, 2, 3, 4, 5, 6, 7}},
                                           ClearCase{"NoMatch", 1, 3, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The coalescing idiom on a long delayed queue: clearing one timer among
// many keeps the others in due order.
TEST(ThreadTest, ClearingOneOfManyTimersKeepsTheRestInOrder) {
  ScopedFakeClock clock;
  AutoThread current;
  Thread* thread = current.thread();
  TimedRecorder recorder;
  constexpr int kTimers = 100;
  for (int i = 0; i < kTimers; ++i) thread->PostDelayed(RTC_FROM_HERE, (i * 37) % kTimers + 1, &recorder, i);
  for (int i = 0; i < kTimers; i += 3) thread->Clear(&recorder, i);
  clock.AdvanceTime(kTimers);

  std::vector<int> expected;
  for (int delay = 1; delay <= kTimers; ++delay) {
    for (int i = 0; i < kTimers; ++i) {
      if (i % 3 != 0 && (i * 37) % kTimers + 1 == delay) expected.push_back(i);
    }
  }
  std::vector<int> order;
  for (const auto& run : recorder.runs()) order.push_back(run.first);
  EXPECT_THAT(order, ElementsAreArray(expected));
}

enum class PostKind { kPost, kPostDelayed, kPostTask, kPostDelayedTask };

void PrintTo(PostKind kind, std::ostream* os) {
  const char* names[] = {"Post", "PostDelayed", "PostTask", "PostDelayedTask"};
  *os << names[static_cast<int>(kind)];
}

class QuittingThreadTest : public ::testing::TestWithParam<PostKind> {};

// A post to a quitting thread is not queued: its data (or closure) is
// destroyed before the post returns.
TEST_P(QuittingThreadTest, DestroysDataAtOnce) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  thread->Quit();
  RecordingHandler handler;
  DestructionLog log;
  auto capture = std::make_shared<int>(0);
  switch (GetParam()) {
    case PostKind::kPost:
      thread->Post(RTC_FROM_HERE, &handler, 1, new TrackedData(&log, 0));
      break;
    case PostKind::kPostDelayed:
      thread->PostDelayed(RTC_FROM_HERE, 5, &handler, 1, new TrackedData(&log, 0));
      break;
    case PostKind::kPostTask:
      thread->PostTask([capture] {}, RTC_FROM_HERE);
      break;
    case PostKind::kPostDelayedTask:
      thread->PostDelayedTask([capture] {}, 5, RTC_FROM_HERE);
      break;
  }
  const bool message = GetParam() == PostKind::kPost || GetParam() == PostKind::kPostDelayed;
  if (message) {
    EXPECT_EQ(log.Times(0), 1);
  } else {
    EXPECT_EQ(capture.use_count(), 1);
  }
  EXPECT_TRUE(thread->IsQuitting());
  thread->Stop();
  EXPECT_THAT(handler.deliveries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuittingThreadTest,
                         ::testing::Values(PostKind::kPost, PostKind::kPostDelayed, PostKind::kPostTask,
                                           PostKind::kPostDelayedTask),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Stop: what was queued before the quit still runs, in order, on the thread;
// delayed messages are dropped with their data; posts after the quit are
// refused. The thread can then be started again.
TEST(ThreadTest, StopRunsQueuedMessagesDropsDelayedAndRestarts) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  EXPECT_FALSE(thread->Start());  // Still running.
  RecordingHandler handler;
  DestructionLog log;
  Event release;
  thread->PostTask([&] { release.Wait(Event::kForever); }, RTC_FROM_HERE);
  for (int tag = 0; tag < 3; ++tag) thread->Post(RTC_FROM_HERE, &handler, 1, new TrackedData(&log, tag));
  thread->PostDelayed(RTC_FROM_HERE, 1, &handler, 2, new TrackedData(&log, 10));
  thread->PostDelayed(RTC_FROM_HERE, 3600000, &handler, 2, new TrackedData(&log, 11));

  thread->Quit();
  thread->Post(RTC_FROM_HERE, &handler, 1, new TrackedData(&log, 3));
  EXPECT_EQ(log.Times(3), 1);
  release.Set();
  thread->Stop();

  EXPECT_THAT(handler.tags(), ElementsAre(0, 1, 2));
  for (const auto& d : handler.deliveries()) EXPECT_EQ(d.thread, thread.get());
  for (int tag : {0, 1, 2, 3, 10, 11}) EXPECT_EQ(log.Times(tag), 1) << "tag " << tag;
  EXPECT_FALSE(thread->HasPendingMessage(nullptr, MQID_ANY));

  ASSERT_TRUE(thread->Start());
  EXPECT_FALSE(thread->IsQuitting());
  thread->Post(RTC_FROM_HERE, &handler, 1, new TrackedData(&log, 4));
  thread->Stop();
  EXPECT_THAT(handler.tags(), ElementsAre(0, 1, 2, 4));
}

// A thread whose loop quit by itself can be started again without a Stop.
TEST(ThreadTest, StartsAgainAfterItsLoopQuitItself) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  Thread* raw = thread.get();
  thread->BlockingCall([raw] { raw->Quit(); });
  while (!thread->Start()) std::this_thread::yield();  // Until the old loop has returned.
  EXPECT_EQ(thread->BlockingCall([] { return 7; }), 7);
  thread->Stop();
}

// A thread that never ran drops its queue, with the data, when stopped.
TEST(ThreadTest, StopWithoutStartDestroysQueuedData) {
  auto thread = Thread::Create();
  RecordingHandler handler;
  DestructionLog log;
  thread->Post(RTC_FROM_HERE, &handler, 1, new TrackedData(&log, 0));
  thread->PostDelayed(RTC_FROM_HERE, 10, &handler, 1, new TrackedData(&log, 1));
  thread->Stop();
  EXPECT_EQ(log.Times(0), 1);
  EXPECT_EQ(log.Times(1), 1);
  EXPECT_THAT(handler.deliveries(), IsEmpty());
}

TEST(ThreadTest, BlockingCall) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  Thread* target = thread.get();

  // From a thread without a loop: runs on the target and returns the result.
  EXPECT_EQ(thread->BlockingCall([target] { return target->IsCurrent() ? 42 : -1; }), 42);
  // From the target itself: runs inline instead of waiting for itself.
  EXPECT_EQ(thread->BlockingCall([target] { return target->BlockingCall([] { return 5; }) + 1; }), 6);
  // From a plain std::thread, with a side effect and no result.
  int value = 0;
  std::thread([&] { target->BlockingCall([&] { value = 9; }); }).join();
  EXPECT_EQ(value, 9);

  thread->Stop();
  // A stopped or never started thread drops the call: the caller gets a
  // default result instead of waiting for ever.
  auto never_started = Thread::Create();
  for (Thread* idle : {thread.get(), never_started.get()}) {
    bool ran = false;
    EXPECT_EQ(idle->BlockingCall([&] {
      ran = true;
      return 3;
    }),
              0);
    EXPECT_FALSE(ran);
  }
}

struct ChainCase {
  const char* name;
  bool own_thread;  // a started thread, or the test's own wrapped thread
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class FakeClockChainTest : public ::testing::TestWithParam<ChainCase> {};

// A timer that re-posts itself: each step of the fake clock runs exactly the
// messages that fall due, and nothing before.
TEST_P(FakeClockChainTest, DrivesDelayedRepostsStepByStep) {
  constexpr int kDelayMs = 1000;
  constexpr int kSteps = 5;
  ScopedFakeClock clock;
  AutoThread current;
  std::unique_ptr<Thread> own = GetParam().own_thread ? Thread::Create() : nullptr;
  Thread* thread = own ? own.get() : current.thread();
  if (own) {
    ASSERT_TRUE(own->Start());
  }

  class Repeater : public MessageHandler {
   public:
    explicit Repeater(Thread* thread) : thread_(thread) {}
    void OnMessage(Message* msg) override {
      if (++count < kSteps) thread_->PostDelayed(RTC_FROM_HERE, kDelayMs, this, 1);
    }
    std::atomic<int> count{0};
    Thread* const thread_;
  } repeater(thread);

  thread->PostDelayed(RTC_FROM_HERE, kDelayMs, &repeater, 1);
  for (int step = 1; step <= kSteps; ++step) {
    clock.AdvanceTime(kDelayMs - 1);
    EXPECT_EQ(repeater.count, step - 1);
    clock.AdvanceTime(std::chrono::milliseconds(1));
    EXPECT_EQ(repeater.count, step);
  }
  EXPECT_FALSE(thread->HasPendingMessage(&repeater, 1));
  if (own) own->Stop();
}

INSTANTIATE_TEST_SUITE_P(Threads, FakeClockChainTest,
                         ::testing::Values(ChainCase{"StartedThread", true}, ChainCase{"WrappedThread", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that quits itself will run nothing more, not even what fell due
// before the quit: moving the clock must not wait for it to go idle. Here
// the thread is inside a task when the clock moves, and quits only after the
// clock's idle check has been queued for it.
TEST(FakeClockTest, MovingTheClockDoesNotWaitForAThreadThatQuitsItself) {
  ScopedFakeClock clock;
  AutoThread current;
  std::unique_ptr<Thread> thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  Thread* raw = thread.get();
  const int64_t start = TimeMillis();
  Event running;
  raw->PostTask(
      [raw, start, &running] {
        running.Set();
        while (TimeMillis() == start) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        raw->Quit();
      },
      RTC_FROM_HERE);
  ASSERT_TRUE(running.Wait(10000));
  clock.AdvanceTime(1);
  thread->Stop();
}

// Wrapping makes the calling OS thread current under the name it is given.
TEST(ThreadTest, WrapNameAndUnwrap) {
  std::thread([] {
    ThreadManager* manager = ThreadManager::Instance();
    EXPECT_EQ(Thread::Current(), nullptr);
    Thread* wrapped = manager->WrapCurrentThread();
    EXPECT_EQ(manager->WrapCurrentThread(), wrapped);
    EXPECT_EQ(Thread::Current(), wrapped);
    EXPECT_TRUE(wrapped->IsCurrent());
    EXPECT_FALSE(wrapped->Start());  // Its loop belongs to this OS thread.
    EXPECT_TRUE(wrapped->SetName("main"));
    EXPECT_EQ(CurrentThreadName(), "main");
    manager->UnwrapCurrentThread();
    EXPECT_EQ(Thread::Current(), nullptr);
  }).join();

  auto thread = Thread::Create();
  ASSERT_TRUE(thread->SetName("worker"));
  ASSERT_TRUE(thread->Start());
  EXPECT_FALSE(thread->SetName("other"));  // Not while it runs.
  EXPECT_EQ(thread->BlockingCall([] { return CurrentThreadName(); }), "worker");
  thread->Stop();
}

TEST(ThreadTest, ProcessMessagesReturnsFalseOnceQuitting) {
  AutoThread current;
  Thread* thread = current.thread();
  int runs = 0;
  thread->PostTask([&] { ++runs; }, RTC_FROM_HERE);
  EXPECT_TRUE(thread->ProcessMessages(0));
  EXPECT_EQ(runs, 1);
  thread->PostTask([&] { ++runs; }, RTC_FROM_HERE);
  thread->PostTask([thread] { thread->Quit(); }, RTC_FROM_HERE);
  // Runs until told to quit, then returns.
  EXPECT_FALSE(thread->ProcessMessages(kForever));
  EXPECT_EQ(runs, 2);
}

// ---------------------------------------------------------------------------
// Task statistics

TEST(ThreadStatisticsTest, OffByDefaultButCounting) {
  ScopedFakeClock clock;
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  Thread* raw = thread.get();
  bool in_task = true;
  thread->BlockingCall([&] {
    clock.AdvanceTime(100);
    in_task = raw->GetCurrentTask(nullptr, nullptr);
  });
  thread->Stop();
  EXPECT_FALSE(in_task);
  EXPECT_EQ(thread->TaskCount(), 1);
  EXPECT_EQ(thread->TotalTaskMillis(), 100);
  EXPECT_THAT(thread->GetSlowTasks(false), IsEmpty());
}

// With a threshold of 50 ms: tasks of 50 ms and more are recorded, at most
// three, the shortest (first of equals) giving way to a longer one.
TEST(ThreadStatisticsTest, KeepsTheThreeSlowestTasks) {
  ScopedFakeClock clock;
  class Warnings : public LogSink {
   public:
    void OnLogMessage(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
  } warnings;
  LogMessage::AddLogToStream(&warnings, LS_WARNING);
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->SetName("worker"));
  ASSERT_TRUE(thread->Start());
  Thread* raw = thread.get();
  thread->SetSlowTaskThresholdMs(50);  // Posted: the test runs on another thread.

  const std::vector<int> durations = {60, 70, 55, 80, 50, 40, 70};
  std::vector<int64_t> end_times;
  int64_t total = 0;
  for (int i = 0; i < static_cast<int>(durations.size()); ++i) {
    const Location where("Task", "slow.cc", i);
    std::string name;
    int64_t start = -1;
    const int64_t before = TimeMillis();
    thread->BlockingCall(
        [&] {
          EXPECT_TRUE(raw->GetCurrentTask(&name, &start));
          clock.AdvanceTime(durations[i]);
        },
        where);
    EXPECT_EQ(name, "slow.cc:" + std::to_string(i));
    EXPECT_EQ(start, before);
    end_times.push_back(TimeMillis());
    total += durations[i];
  }
  EXPECT_FALSE(thread->GetCurrentTask(nullptr, nullptr));
  EXPECT_EQ(thread->TaskCount(), static_cast<int64_t>(durations.size()) + 1);  // and the threshold's task
  EXPECT_EQ(thread->TotalTaskMillis(), total);

  const auto slow = thread->GetSlowTasks(true);
  ASSERT_EQ(slow.size(), 3u);
  const int expected_index[] = {3, 6, 1};  // 80, then the two 70s in list order
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(slow[k].duration_ms, durations[expected_index[k]]);
    EXPECT_EQ(slow[k].name, "slow.cc:" + std::to_string(expected_index[k]));
    EXPECT_EQ(slow[k].end_time_ms, end_times[expected_index[k]]);
  }
  EXPECT_THAT(thread->GetSlowTasks(false), IsEmpty());
  thread->Stop();
  LogMessage::RemoveLogToStream(&warnings);

  std::vector<std::string> expected_lines;
  for (int i = 0; i < static_cast<int>(durations.size()); ++i) {
    if (durations[i] < 50) continue;
    expected_lines.push_back("Message slow.cc:" + std::to_string(i) + " to worker took " +
                             std::to_string(durations[i]) + "ms\n");
  }
  ASSERT_EQ(warnings.lines.size(), expected_lines.size());
  for (size_t k = 0; k < expected_lines.size(); ++k) EXPECT_THAT(warnings.lines[k], EndsWith(expected_lines[k]));
}

}  // namespace
}  // namespace rtc

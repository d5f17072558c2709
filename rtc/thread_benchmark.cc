#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "rtc/message_handler.h"
#include "rtc/thread.h"

namespace rtc {
namespace {

class CountingHandler : public MessageHandler {
 public:
  void OnMessage(Message* msg) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> count{0};
};

constexpr int kBatch = 1000;

// A thread posting messages to itself and running them: the cost of one
// post plus one dispatch.
void BM_SameThreadPostAndDispatch(benchmark::State& state) {
  AutoThread current;
  Thread* thread = current.thread();
  CountingHandler handler;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) thread->Post(RTC_FROM_HERE, &handler, 1);
    thread->ProcessMessages(0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SameThreadPostAndDispatch);

void BM_SameThreadPostTaskAndDispatch(benchmark::State& state) {
  AutoThread current;
  Thread* thread = current.thread();
  int64_t count = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) thread->PostTask([&count] { ++count; }, RTC_FROM_HERE);
    thread->ProcessMessages(0);
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SameThreadPostTaskAndDispatch);

// One producer posting to a running thread as fast as it can; each batch
// ends when the consumer has run all of it (large batches, so the consumer's
// wake-up does not count). Arg: 1 to carry a data object.
void BM_CrossThreadPost(benchmark::State& state) {
  constexpr int kCrossBatch = 20000;
  const bool with_data = state.range(0) != 0;
  auto consumer = Thread::Create();
  consumer->Start();
  CountingHandler handler;
  for (auto _ : state) {
    for (int i = 0; i < kCrossBatch; ++i) {
      consumer->Post(RTC_FROM_HERE, &handler, 1, with_data ? new TypedMessageData<int>(i) : nullptr);
    }
    consumer->BlockingCall([] {});
  }
  consumer->Stop();
  state.SetItemsProcessed(state.iterations() * kCrossBatch);
}
BENCHMARK(BM_CrossThreadPost)->Arg(0)->Arg(1)->UseRealTime();

// The timer idiom "clear the pending one, post it again" with 10,000 other
// timers pending on the thread.
void BM_DelayedClearAndRepostAmongPending(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  auto thread = Thread::Create();  // Not started: the timers stay pending.
  CountingHandler others;
  CountingHandler timer;
  for (int i = 0; i < pending; ++i) thread->PostDelayed(RTC_FROM_HERE, 1000 + (i * 7919) % 3600000, &others, i);
  int delay = 0;
  for (auto _ : state) {
    thread->Clear(&timer, 1);
    thread->PostDelayed(RTC_FROM_HERE, 1000 + (delay++ * 7919) % 3600000, &timer, 1);
  }
  thread->Stop();
}
BENCHMARK(BM_DelayedClearAndRepostAmongPending)->Arg(10000);

// Inserting one delayed message into 10,000 pending ones and taking the
// earliest out again (what the loop does when it falls due).
void BM_DelayedInsertAndRunAmongPending(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  AutoThread current;
  Thread* thread = current.thread();
  CountingHandler handler;
  for (int i = 0; i < pending; ++i) thread->PostDelayed(RTC_FROM_HERE, 1000000 + i, &handler, 2);
  for (auto _ : state) {
    thread->PostDelayed(RTC_FROM_HERE, 0, &handler, 1);
    thread->ProcessMessages(0);
  }
  thread->Clear(&handler);
}
BENCHMARK(BM_DelayedInsertAndRunAmongPending)->Arg(10000);

}  // namespace
}  // namespace rtc

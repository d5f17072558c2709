/*
 * Times signal emission under each thread policy, and a connect and disconnect pair under the
 * per-object lock. Receivers are built before the timed loops, so their allocation is not
 * measured.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "rtc/sigslot.h"

namespace {

template <class mt>
class Receiver : public sigslot::has_slots<mt> {
 public:
  void OnValue(int value) { sum_ += value; }
  int64_t sum() const { return sum_; }

 private:
  int64_t sum_ = 0;
};

// One emission to range(0) slots, each on its own receiver.
template <class mt>
void BM_Emit(benchmark::State& state) {
  sigslot::signal_with_thread_policy<mt, int> signal;
  std::vector<std::unique_ptr<Receiver<mt>>> receivers;
  for (int i = 0; i < state.range(0); ++i) {
    receivers.push_back(std::make_unique<Receiver<mt>>());
    signal.connect(receivers.back().get(), &Receiver<mt>::OnValue);
  }
  for (auto _ : state) signal(1);
  // Reading the sum keeps the slot's additions observable; front() needs a range argument of at
  // least 1.
  benchmark::DoNotOptimize(receivers.front()->sum());
  // Items are slot calls: 1000 iterations with 10 receivers count as 10000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_TEMPLATE(BM_Emit, sigslot::single_threaded)->Arg(1)->Arg(10);
BENCHMARK_TEMPLATE(BM_Emit, sigslot::multi_threaded_local)->Arg(1)->Arg(10);
BENCHMARK_TEMPLATE(BM_Emit, sigslot::multi_threaded_global)->Arg(1)->Arg(10);

// Connecting and disconnecting one receiver on a signal with ten others.
void BM_ConnectDisconnect(benchmark::State& state) {
  using mt = sigslot::multi_threaded_local;
  sigslot::signal_with_thread_policy<mt, int> signal;
  std::vector<std::unique_ptr<Receiver<mt>>> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(std::make_unique<Receiver<mt>>());
    signal.connect(others.back().get(), &Receiver<mt>::OnValue);
  }
  Receiver<mt> receiver;
  for (auto _ : state) {
    signal.connect(&receiver, &Receiver<mt>::OnValue);
    // Removal walks the whole list, here eleven connections, because a receiver may be connected
    // more than once. It also brings the list back to ten for the next iteration.
    signal.disconnect(&receiver);
  }
}
BENCHMARK(BM_ConnectDisconnect);

}  // namespace

#include "rtc/sigslot.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using sigslot::has_slots;
using sigslot::signal_with_thread_policy;

// Writes its name into a shared log on every call and runs a one-shot
// action on its first call, which may disconnect or destroy anything.
template <class mt>
class Recorder : public has_slots<mt> {
 public:
  Recorder(char name, std::string* log) : name_(name), log_(log) {}

  void OnSignal() {
    std::function<void()> action = std::move(once_);
    once_ = nullptr;
    *log_ += name_;
    // |action| may destroy this object: touch no member after it.
    if (action) action();
  }

  std::function<void()> once_;

 private:
  const char name_;
  std::string* const log_;
};

template <class mt>
class SigslotTest : public testing::Test {};

using Policies =
    testing::Types<sigslot::single_threaded, sigslot::multi_threaded_local, sigslot::multi_threaded_global>;
TYPED_TEST_SUITE(SigslotTest, Policies);

struct Args6Base {
  void OnBase(int a, int b, int c, int d, int e, int f) { sum += a + b + c + d + e + f; }
  int sum = 0;
};

template <class mt>
class ArgumentReceiver : public Args6Base, public has_slots<mt> {
 public:
  void OnText(const std::string& text, std::shared_ptr<int>& out) const {
    texts.push_back(text);
    out = std::make_shared<int>(int(text.size()));
  }
  void OnNothing() { ++nothing; }

  mutable std::vector<std::string> texts;
  int nothing = 0;
};

TYPED_TEST(SigslotTest, PassesArgumentsToConstAndBaseClassMembers) {
  using mt = TypeParam;
  ArgumentReceiver<mt> receiver;
  sigslot::signal6<int, int, int, int, int, int, mt> six;
  sigslot::signal2<const std::string&, std::shared_ptr<int>&, mt> two;
  sigslot::signal0<mt> zero;
  six.connect(&receiver, &Args6Base::OnBase);
  two.connect(&receiver, &ArgumentReceiver<mt>::OnText);
  zero.connect(&receiver, &ArgumentReceiver<mt>::OnNothing);

  six(1, 2, 3, 4, 5, 6);
  std::shared_ptr<int> result;
  two.emit("four", result);  // the slot writes through the reference
  zero();
  zero();

  EXPECT_EQ(receiver.sum, 21);
  EXPECT_EQ(receiver.texts, std::vector<std::string>{"four"});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 4);
  EXPECT_EQ(receiver.nothing, 2);
}

TYPED_TEST(SigslotTest, ConnectDisconnectAndLifetimes) {
  using mt = TypeParam;
  std::string log;
  auto a = std::make_unique<Recorder<mt>>('a', &log);
  Recorder<mt> b('b', &log);
  auto signal = std::make_unique<signal_with_thread_policy<mt>>();
  signal_with_thread_policy<mt> other;
  EXPECT_TRUE(signal->is_empty());

  signal->connect(a.get(), &Recorder<mt>::OnSignal);
  signal->connect(&b, &Recorder<mt>::OnSignal);
  signal->connect(a.get(), &Recorder<mt>::OnSignal);
  other.connect(a.get(), &Recorder<mt>::OnSignal);
  other.connect(&b, &Recorder<mt>::OnSignal);
  signal->emit();
  EXPECT_EQ(log, "aba");  // connection order, one call per connection

  signal->disconnect(a.get());  // both of a's connections go
  log.clear();
  signal->emit();
  other.emit();
  EXPECT_EQ(log, "bab");

  a.reset();  // a dying leaves |other| with b only
  log.clear();
  other.emit();
  EXPECT_EQ(log, "b");

  b.disconnect_all();  // b leaves every signal
  log.clear();
  signal->emit();
  other.emit();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(signal->is_empty());
  EXPECT_TRUE(other.is_empty());

  // A signal dying first leaves the receiver able to connect elsewhere and
  // to die later without touching the dead signal (AddressSanitizer checks).
  signal->connect(&b, &Recorder<mt>::OnSignal);
  signal.reset();
  other.connect(&b, &Recorder<mt>::OnSignal);
  other.emit();
  EXPECT_EQ(log, "b");

  other.disconnect_all();
  log.clear();
  other.emit();
  EXPECT_EQ(log, "");
}

// Three receivers a, b, c connected in that order; |arm| gives one of them a
// one-shot action; the log shows the calls of two emissions.
template <class mt>
struct Scene {
  using Signal = signal_with_thread_policy<mt>;
  std::string log;
  Signal signal;
  std::array<std::unique_ptr<Recorder<mt>>, 4> r;

  Scene() {
    for (int i = 0; i < 3; ++i) {
      r[i] = std::make_unique<Recorder<mt>>(char('a' + i), &log);
      signal.connect(r[i].get(), &Recorder<mt>::OnSignal);
    }
  }
  void Connect(int i) {
    r[i] = std::make_unique<Recorder<mt>>(char('a' + i), &log);
    signal.connect(r[i].get(), &Recorder<mt>::OnSignal);
  }
};

TYPED_TEST(SigslotTest, EmissionSurvivesChangesMadeBySlots) {
  using mt = TypeParam;
  using S = Scene<mt>;
  struct Case {
    const char* what;
    std::function<void(S&)> arm;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"a disconnects itself", [](S& s) { s.r[0]->once_ = [&s] { s.signal.disconnect(s.r[0].get()); }; },
       "abc", "bc"},
      {"c (last) disconnects itself", [](S& s) { s.r[2]->once_ = [&s] { s.signal.disconnect(s.r[2].get()); }; },
       "abc", "ab"},
      {"a disconnects the next, b", [](S& s) { s.r[0]->once_ = [&s] { s.signal.disconnect(s.r[1].get()); }; },
       "ac", "ac"},
      {"a disconnects the last, c", [](S& s) { s.r[0]->once_ = [&s] { s.signal.disconnect(s.r[2].get()); }; },
       "ab", "ab"},
      {"b disconnects an earlier one, a", [](S& s) { s.r[1]->once_ = [&s] { s.signal.disconnect(s.r[0].get()); }; },
       "abc", "bc"},
      {"a destroys b", [](S& s) { s.r[0]->once_ = [&s] { s.r[1].reset(); }; }, "ac", "ac"},
      {"b destroys itself", [](S& s) { s.r[1]->once_ = [&s] { s.r[1].reset(); }; }, "abc", "ac"},
      {"b destroys c and a", [](S& s) { s.r[1]->once_ = [&s] { s.r[2].reset(); s.r[0].reset(); }; }, "ab", "b"},
      {"a leaves every signal", [](S& s) { s.r[0]->once_ = [&s] { s.r[0]->disconnect_all(); }; }, "abc", "bc"},
      {"a disconnects everyone", [](S& s) { s.r[0]->once_ = [&s] { s.signal.disconnect_all(); }; }, "a", ""},
      {"a connects d: called from the next emission on", [](S& s) { s.r[0]->once_ = [&s] { s.Connect(3); }; },
       "abc", "abcd"},
      {"c connects d, then d is last", [](S& s) { s.r[2]->once_ = [&s] { s.Connect(3); }; }, "abc", "abcd"},
      {"a connects d and disconnects c: the emission still ends before d",
       [](S& s) { s.r[0]->once_ = [&s] { s.Connect(3); s.signal.disconnect(s.r[2].get()); }; }, "ab", "abd"},
      // a emits again; in the inner emission b destroys c, so neither the
      // inner nor the outer emission reaches c.
      {"nested emission destroys a later receiver",
       [](S& s) {
         s.r[0]->once_ = [&s] {
           s.r[1]->once_ = [&s] { s.r[2].reset(); };
           s.signal.emit();
         };
       },
       "aabb", "ab"},
      // The inner emission ends at the end of the list while the outer one
      // still has b and c to call.
      {"nested emission disconnects the outer one's next",
       [](S& s) {
         s.r[0]->once_ = [&s] {
           s.r[2]->once_ = [&s] { s.signal.disconnect(s.r[1].get()); };
           s.signal.emit();
         };
       },
       "aabcc", "ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S scene;
    c.arm(scene);
    scene.signal.emit();
    EXPECT_EQ(scene.log, c.first);
    scene.log.clear();
    scene.signal.emit();
    EXPECT_EQ(scene.log, c.second);
  }
}

// A receiver that may be called from other threads disconnects in its own
// destructor, before its members go.
template <class mt>
class Counter : public has_slots<mt> {
 public:
  ~Counter() override {
    this->disconnect_all();
    gone_ = true;
  }
  void OnSignal(int value) {
    if (gone_) called_after_disconnect.fetch_add(1);
    sum.fetch_add(value, std::memory_order_relaxed);
  }

  static inline std::atomic<int> called_after_disconnect{0};
  std::atomic<long> sum{0};

 private:
  std::atomic<bool> gone_{false};
};

template <class mt>
class SigslotThreadTest : public testing::Test {};

using LockingPolicies = testing::Types<sigslot::multi_threaded_local, sigslot::multi_threaded_global>;
TYPED_TEST_SUITE(SigslotThreadTest, LockingPolicies);

// Several threads emit while this one keeps connecting, disconnecting and
// destroying receivers. Every emission reaches the steady receiver exactly
// once, and no slot runs on a receiver after its disconnection returned.
TYPED_TEST(SigslotThreadTest, EmitsFromManyThreadsWhileReceiversComeAndGo) {
  using mt = TypeParam;
  constexpr int kThreads = 4;
  constexpr int kEmissions = 2000;
  signal_with_thread_policy<mt, int> signal;
  Counter<mt> steady;
  signal.connect(&steady, &Counter<mt>::OnSignal);

  std::atomic<int> running{kThreads};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&] {
      for (int i = 0; i < kEmissions; ++i) signal(1);
      running.fetch_sub(1);
    });
  }
  int churned = 0;
  while (running.load() > 0 || churned < 100) {
    auto passing = std::make_unique<Counter<mt>>();
    signal.connect(passing.get(), &Counter<mt>::OnSignal);
    if (churned % 2) signal.disconnect(passing.get());
    passing.reset();
    ++churned;
  }
  for (auto& t : emitters) t.join();

  EXPECT_EQ(steady.sum.load(), long{kThreads} * kEmissions);
  EXPECT_EQ(Counter<mt>::called_after_disconnect.load(), 0);
}

}  // namespace

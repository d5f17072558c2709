#include "rtc/physical_socket_server.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rtc/event.h"
#include "rtc/event_dispatcher.h"
#include "rtc/null_socket_server.h"
#include "rtc/thread.h"

namespace rtc {
namespace {

// A dispatcher over a descriptor it does not own, recording its events.
class TestDispatcher : public Dispatcher {
 public:
  TestDispatcher(int fd, uint32_t requested) : fd_(fd), requested_(requested) {}
  uint32_t GetRequestedEvents() override { return requested_; }
  void OnEvent(uint32_t ff, int err) override {
    events.push_back(ff);
    if (on_event) on_event(ff);
  }
  int GetDescriptor() override { return fd_; }

  int fd_;
  uint32_t requested_;
  std::vector<uint32_t> events;
  std::function<void(uint32_t)> on_event;
};

struct ServerCase {
  const char* name;
  std::function<std::unique_ptr<SocketServer>()> make;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class WakeUpTest : public ::testing::TestWithParam<ServerCase> {};

// A wake-up from another thread ends a wait without a limit, whether it
// comes before or during the wait.
TEST_P(WakeUpTest, EndsAWaitWithoutLimit) {
  auto ss = GetParam().make();
  for (bool process_io : {true, false}) {
    ss->WakeUp();
    EXPECT_TRUE(ss->Wait(kForever, process_io));
    std::thread waker([&] { ss->WakeUp(); });
    EXPECT_TRUE(ss->Wait(kForever, process_io));
    waker.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WakeUpTest,
                         ::testing::Values(ServerCase{"Null", [] { return std::make_unique<NullSocketServer>(); }},
                                           ServerCase{"Physical",
                                                      [] { return std::make_unique<PhysicalSocketServer>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Readiness reaches a socket dispatcher as the events it asked for, follows
// Update, and a hang-up always comes as DE_CLOSE.
TEST(PhysicalSocketServerTest, DeliversRequestedEventsOfASocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  PhysicalSocketServer ss;
  TestDispatcher d(fds[0], DE_READ);
  d.on_event = [&](uint32_t ff) {
    char c;
    if (ff & DE_READ) (void)read(fds[0], &c, 1);
  };
  ASSERT_TRUE(ss.Add(&d));

  ss.Wait(0, true);
  EXPECT_TRUE(d.events.empty());  // Nothing to read yet.

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ss.Wait(0, true);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0], DE_READ);

  d.requested_ = 0;
  ss.Update(&d);
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  ss.Wait(0, true);
  EXPECT_EQ(d.events.size(), 1u);  // Read events are off.

  d.requested_ = DE_WRITE | DE_CONNECT;
  ss.Update(&d);
  ss.Wait(0, true);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1], DE_WRITE | DE_CONNECT);

  d.requested_ = 0;
  ss.Update(&d);
  close(fds[1]);
  ss.Wait(0, true);
  ASSERT_EQ(d.events.size(), 3u);
  EXPECT_EQ(d.events[2], DE_CLOSE);

  ss.Remove(&d);
  close(fds[0]);
}

// Two dispatchers ready in the same round: whichever runs first removes and
// destroys the other, which must then not be called.
TEST(PhysicalSocketServerTest, RemoveDuringDispatchSkipsTheRemoved) {
  PhysicalSocketServer ss;
  const int fds[2] = {eventfd(1, EFD_CLOEXEC), eventfd(1, EFD_CLOEXEC)};  // both readable
  std::unique_ptr<TestDispatcher> d[2];
  int calls = 0;
  for (int i = 0; i < 2; ++i) {
    d[i] = std::make_unique<TestDispatcher>(fds[i], DE_READ);
    d[i]->on_event = [&, other = 1 - i](uint32_t) {
      ++calls;
      ss.Remove(d[other].get());
      d[other].reset();
    };
    ASSERT_TRUE(ss.Add(d[i].get()));
  }
  ss.Wait(0, true);
  EXPECT_EQ(calls, 1);
  for (auto& survivor : d) {
    if (survivor) ss.Remove(survivor.get());
  }
  close(fds[0]);
  close(fds[1]);
}

// An event object set from other threads runs its callback on the thread
// that serves it; sets made before it gets there fold into one call.
TEST(EventDispatcherTest, SetFromAnyThreadRunsOnTheOwnerThread) {
  auto thread = Thread::CreateWithSocketServer();
  ASSERT_TRUE(thread->Start());
  auto* ss = static_cast<PhysicalSocketServer*>(thread->socketserver());
  std::atomic<int> calls{0};
  std::atomic<bool> on_owner{true};
  Event fired;
  Thread* owner = thread.get();
  auto event = thread->BlockingCall([&] {
    return std::make_unique<EventDispatcher>(ss, [&] {
      on_owner = on_owner && owner->IsCurrent();
      ++calls;
      fired.Set();
    });
  });

  Event release;
  thread->PostTask([&] { release.Wait(Event::kForever); }, RTC_FROM_HERE);
  std::thread setter([&] {
    for (int i = 0; i < 3; ++i) event->Set();
  });
  setter.join();
  release.Set();
  fired.Wait(Event::kForever);
  thread->BlockingCall([] {});
  EXPECT_EQ(calls, 1);

  std::thread([&] { event->Set(); }).join();
  fired.Wait(Event::kForever);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(on_owner);

  thread->BlockingCall([&] { event.reset(); });
  thread->Stop();
}

// The wake flag: Sets before a turn fold into one call, a Set made inside
// the callback (the flag just cleared) still brings the next call, and a
// turn with no Set calls nothing.
TEST(EventDispatcherTest, SetDuringTheCallbackIsNotLost) {
  PhysicalSocketServer ss;
  int calls = 0;
  std::unique_ptr<EventDispatcher> event;
  event = std::make_unique<EventDispatcher>(&ss, [&] {
    if (++calls < 3) event->Set();
  });
  for (int i = 0; i < 5; ++i) event->Set();
  for (int turn = 1; turn <= 3; ++turn) {
    ASSERT_TRUE(ss.Wait(1000, true));
    EXPECT_EQ(calls, turn);
  }
  ASSERT_TRUE(ss.Wait(0, true));
  EXPECT_EQ(calls, 3);
  event->Set();
  ASSERT_TRUE(ss.Wait(1000, true));
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace rtc

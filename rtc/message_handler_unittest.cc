#include "rtc/message_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "rtc/event.h"
#include "rtc/fake_clock.h"
#include "rtc/test_message_data.h"
#include "rtc/thread.h"

namespace rtc {
namespace {


// Posters on different threads share one flag per target thread.
TEST(MessageHandlerTest, OneFlagPerTargetThread) {
  auto a = Thread::Create();
  auto b = Thread::Create();
  RecordingHandler handler;
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> from_other;
  std::thread([&] { from_other = handler.GetSafetyFlag(a.get()); }).join();
  EXPECT_EQ(handler.GetSafetyFlag(a.get()), from_other);
  EXPECT_NE(handler.GetSafetyFlag(b.get()), from_other);
  EXPECT_TRUE(from_other->alive());
}

// A handler destroyed while its messages wait on several threads, immediate
// and delayed: none is delivered, every data object is destroyed once, and
// the queues no longer report them.
TEST(MessageHandlerTest, DestroyedHandlerMessagesAreDroppedOnEveryThread) {
  ScopedFakeClock clock;
  AutoThread current;
  auto worker = Thread::Create();
  ASSERT_TRUE(worker->Start());
  Event release;
  worker->PostTask([&] { release.Wait(Event::kForever); }, RTC_FROM_HERE);  // holds the worker's queue

  DestructionLog log;
  auto handler = std::make_unique<RecordingHandler>();
  int tag = 0;
  for (Thread* thread : {current.thread(), worker.get()}) {
    thread->Post(RTC_FROM_HERE, handler.get(), 1, new TrackedData(&log, tag++));
    thread->PostDelayed(RTC_FROM_HERE, 10, handler.get(), 2, new TrackedData(&log, tag++));
  }
  EXPECT_TRUE(worker->HasPendingMessage(nullptr, MQID_ANY));
  RecordingHandler* raw = handler.get();
  handler.reset();
  EXPECT_FALSE(worker->HasPendingMessage(nullptr, MQID_ANY));
  EXPECT_FALSE(current.thread()->HasPendingMessage(raw, MQID_ANY));

  release.Set();
  clock.AdvanceTime(10);
  worker->Stop();
  EXPECT_EQ(log.Total(), tag);
  for (int t = 0; t < tag; ++t) EXPECT_EQ(log.Times(t), 1) << "tag " << t;
}

// A handler that keeps the data takes it out of the message; the thread
// then leaves it alone.
TEST(MessageHandlerTest, HandlerMayTakeTheData) {
  AutoThread current;
  DestructionLog log;
  class Keeper : public MessageHandler {
   public:
    void OnMessage(Message* msg) override {
      kept.reset(msg->pdata);
      msg->pdata = nullptr;
    }
    std::unique_ptr<MessageData> kept;
  } keeper;
  current.thread()->Post(RTC_FROM_HERE, &keeper, 1, new TrackedData(&log, 0));
  current.thread()->ProcessMessages(0);
  EXPECT_EQ(log.Times(0), 0);
  keeper.kept.reset();
  EXPECT_EQ(log.Times(0), 1);
}

}  // namespace
}  // namespace rtc

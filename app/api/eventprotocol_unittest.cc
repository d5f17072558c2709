#include "app/api/eventprotocol.h"

#include <gtest/gtest.h>

#include "app/api/admission.h"

namespace kelvaron {
namespace {

TEST(LocalAdmissionTest, OnlyExactLoopbackHostsAndKnownOriginsPass) {
  const LocalAdmission admission("127.0.0.1", 9330);
  struct Row {
    const char* host;
    bool allowed;
  } hosts[] = {
      {"127.0.0.1:9330", true},  {"localhost:9330", true},         {"127.0.0.1", false},
      {"localhost", false},      {"127.evil.example:9330", false}, {"127.0.0.1:9331", false},
      {"localhost:93300", false}, {"[::1]:9330", false},           {"", false},
  };
  for (const Row& row : hosts) EXPECT_EQ(admission.IsAllowedHost(row.host), row.allowed) << row.host;

  struct OriginRow {
    const char* origin;
    bool allowed;
  } origins[] = {
      {"easywsclient://", true},
      {"wssharp://", true},
      {"http://127.0.0.1:9330", true},   // a page this server serves
      {"http://localhost:9330", true},
      {"http://127.0.0.1:9550", true},   // the desktop UI's page
      {"http://localhost:9550", true},
      {"null", false},                   // any sandboxed frame or data: page
      {"file://", false},                // any local HTML file
      {"file:///home/user/x.html", false},
      {"chrome-extension://abcdef", false},
      {"http://127.evil.example:9330", false},
      {"http://127.0.0.1:8080", false},  // another program's page
      {"http://localhost", false},
      {"https://other.example", false},
      {"easywsclient://x", false},
  };
  for (const OriginRow& row : origins) EXPECT_EQ(admission.IsAllowedOrigin(row.origin), row.allowed) << row.origin;
}

TEST(EventClientQueuesTest, IdsRunFrom1To255AndStopAtTheMaximum) {
  EventClientQueues queues(3, 64);
  EXPECT_EQ(queues.AddClient(), 1);
  EXPECT_EQ(queues.AddClient(), 2);
  EXPECT_EQ(queues.AddClient(), 3);
  EXPECT_EQ(queues.AddClient(), 0);  // full: served for requests, no reports
  queues.RemoveClient(2);
  EXPECT_EQ(queues.AddClient(), 4);  // ids are reused only after wrapping

  EventClientQueues wrapping(254, 64);
  for (int i = 1; i <= 254; ++i) ASSERT_EQ(wrapping.AddClient(), i);
  wrapping.RemoveClient(7);
  EXPECT_EQ(wrapping.AddClient(), 255);
  wrapping.RemoveClient(3);
  EXPECT_EQ(wrapping.AddClient(), 3);  // wrapped past 0, skipping the ids in use
  EXPECT_EQ(wrapping.AddClient(), 0);
}

TEST(EventClientQueuesTest, CountAndAgeLimitsDropTheOldestButNeverTheOneBeingSent) {
  EventClientQueues queues(32, 64);
  const uint8_t id = queues.AddClient();
  for (int i = 0; i < 70; ++i) queues.Broadcast("r" + std::to_string(i), 1000);
  EXPECT_EQ(queues.QueuedCount(id), 64u);
  EXPECT_EQ(queues.PeekOldest(id, 1000)->text, "r6");

  // Part of the oldest is written: it stays, the count rule drops the next.
  queues.MarkOldestSending(id, 1500);
  queues.Broadcast("r70", 1500);
  EXPECT_EQ(queues.QueuedCount(id), 64u);
  EXPECT_EQ(queues.PeekOldest(id, 1500)->text, "r6");

  // Age: everything older than 3000 ms goes, except the message being sent;
  // a client stalled in the middle of it is reported for closing.
  EXPECT_FALSE(queues.IsStalledMidMessage(id, 4500));
  EXPECT_TRUE(queues.IsStalledMidMessage(id, 4501));
  EXPECT_EQ(queues.PeekOldest(id, 4500)->text, "r6");
  EXPECT_EQ(queues.QueuedCount(id), 2u);  // r6 (sending), r70 (from 1500)
  queues.PopOldest(id);
  EXPECT_EQ(queues.PeekOldest(id, 4501), nullptr);
  EXPECT_TRUE(queues.IsQueueEmpty(id));

  // Unknown ids and id 0 behave as empty queues.
  EXPECT_EQ(queues.PeekOldest(0, 0), nullptr);
  EXPECT_EQ(queues.QueuedCount(99), 0u);
}

TEST(EventClientQueuesTest, OneReportIsSharedByAllQueues) {
  EventClientQueues queues(32, 64);
  const uint8_t a = queues.AddClient();
  const uint8_t b = queues.AddClient();
  queues.Broadcast("shared", 0);
  EXPECT_EQ(queues.PeekOldest(a, 0).get(), queues.PeekOldest(b, 0).get());

  EventClientQueues none(32, 64);
  none.Broadcast("dropped", 0);  // no client: nothing kept
  EXPECT_EQ(none.client_count(), 0u);
}

}  // namespace
}  // namespace kelvaron

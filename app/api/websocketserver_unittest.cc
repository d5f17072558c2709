/*
 * Runs a real WebsocketServer on a loopback port and checks it from outside, mostly through raw
 * websocket clients and plain sockets. Inbound messages travel from a client over the "ws-srv"
 * thread to handlers that append to a mutex-guarded list, which the test thread polls; reports go
 * the other way, from QueueEvent to the clients' reads. Since the server works on its own thread,
 * tests poll with a bound or sleep briefly before they judge a result. Handlers are registered
 * before the server starts, and the end of its service loop clears them, so one test's handlers do
 * not reach the next.
 */
#include "app/api/websocketserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/requestlimits.h"
#include "rtc/event.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"

namespace kelvaron {
namespace {

using testing::FreeLoopbackPort;
using testing::RawApiClient;

// What the handlers saw; handlers are plain functions.
std::mutex g_seen_mutex;
// Written on the server's thread and read on the test's, so it is touched only under g_seen_mutex.
std::vector<std::string> g_seen;

// Stores tag, message name and element count, so one string shows which handler ran and on what.
// For example, ["twice",{},"kelvaron_sdk"] handled by TwiceFirst becomes "first:twice:3".
void Record(const std::string& tag, const Json::Value& message) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back(tag + ":" + message[0].asString() + ":" + std::to_string(message.size()));
}
void PingHandler(Json::Value message) { Record("ping", message); }
void TwiceFirst(Json::Value message) { Record("first", message); }
void TwiceSecond(Json::Value message) { Record("second", message); }
void AnyHandler(Json::Value message) { Record("any", message); }
// Puts the length of the received data into the tag, so a message that was joined short or with
// extra bytes shows up in the comparison: 5000 characters give "big5000:big:2".
void BigHandler(Json::Value message) { Record("big" + std::to_string(message[1]["data"].asString().size()), message); }

// Returns a copy made under the lock, so callers can compare or iterate while handlers go on
// recording.
std::vector<std::string> Seen() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

class WebsocketServerTest : public ::testing::Test {
 protected:
  // The list is global and outlives a test, so entries left by an earlier one must go before the
  // new server can add its own.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    port_ = FreeLoopbackPort();
  }

  // Handlers a test needs should be registered before this call, because clients may send as soon
  // as it returns. The exit callback runs on the server's thread and only sets an event.
  void StartServer() {
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", [this] { exited_.Set(); });
    server_->Start();
    WaitUntilServing();
  }

  // Start only posts the service loop to its thread, so the port may not be listening yet when it
  // returns. This tries up to 300 handshakes with 10 ms between them, and ends at the first one
  // that is upgraded with status 101.
  void WaitUntilServing() {
    for (int i = 0; i < 300; ++i) {
      RawApiClient probe;
      if (probe.Connect(port_, {}) == 101) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "server never served";
  }

  // Queues |text| once the server has given |clients| clients their queues
  // (their handshakes end before the protocol's established step runs).
  static void QueueSoon(const std::string& text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(QueueEvent(text), 0);
  }

  testing_support::LogCapture log_;
  int port_ = 0;
  rtc::Event exited_;
  // Declared last so that it is destroyed first: its destructor ends the service loop, whose exit
  // callback still uses exited_.
  std::unique_ptr<WebsocketServer> server_;
};

TEST_F(WebsocketServerTest, AdmitsOnlyLocalHostsAndKnownOrigins) {
  StartServer();
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  // One handshake and its expected outcome with the checks on and with them off. Connections
  // refused in both columns fail for a reason other than the Host and Origin checks.
  struct Row {
    std::optional<std::string> host;
    bool omit_host;
    std::optional<std::string> origin;
    std::optional<std::string> protocol;
    bool admitted_protected;
    bool admitted_unprotected;
  };
  const std::string event = "event-protocol";
  const std::vector<Row> rows = {
      {own, false, "easywsclient://", event, true, true},
      {"localhost:" + std::to_string(port_), false, "http://127.0.0.1:" + std::to_string(port_), event, true, true},
      {own, false, "http://127.0.0.1:9550", event, true, true},
      {own, false, "null", event, false, true},
      {own, false, "file://", event, false, true},
      {own, false, "http://127.evil.example:8080", event, false, true},
      {own, false, "http://localhost", event, false, true},
      {own, false, "https://other.example", event, false, true},
      {own, false, std::nullopt, event, false, true},
      {"127.evil.example:" + std::to_string(port_), false, "easywsclient://", event, false, true},
      {"localhost", false, "easywsclient://", event, false, true},
      // Checked whole: the part before a NUL is no pass.
      {own + std::string(1, '\0') + ".evil.example", false, "easywsclient://", event, false, true},
      {own, false, "easywsclient://" + std::string(1, '\0') + "evil", event, false, true},
      {std::nullopt, true, "easywsclient://", event, false, false},  // the library wants a Host too
      // No protocol asked: it would land on the file protocol, which serves
      // no websocket, whatever the switch.
      {own, false, "easywsclient://", std::nullopt, false, false},
  };
  // The server starts protected, so the first SetApiProtection(true) returns early and changes
  // nothing. The second pass switches the checks off on the running server, which shows that the
  // switch applies to new connections without a restart.
  for (bool protection : {true, false}) {
    server_->SetApiProtection(protection);
    for (const Row& row : rows) {
      RawApiClient client;
      RawApiClient::Handshake handshake;
      handshake.host = row.host;
      handshake.omit_host = row.omit_host;
      handshake.origin = row.origin;
      handshake.protocol = row.protocol;
      const bool expected = protection ? row.admitted_protected : row.admitted_unprotected;
      EXPECT_EQ(client.Connect(port_, handshake) == 101, expected)
          << "protection " << protection << " host " << row.host.value_or("-") << " origin "
          << row.origin.value_or("-") << " protocol " << row.protocol.value_or("-");
    }
  }
  EXPECT_TRUE(log_.Has("Setting API protection to disabled"));
  // Refusals name their reason: this line comes from the row with origin "null", the next from the
  // row without an origin.
  EXPECT_TRUE(log_.Has("rejecting origin null"));
  EXPECT_TRUE(log_.Has("rejecting missing origin"));
}

TEST_F(WebsocketServerTest, InboundMessagesReachTheirHandlersAndBadOnesAreDroppedUnlogged) {
  // Handlers run in the order they are registered here, including the catch-all "*". It follows
  // "ping" and "twice" but precedes "big", which is why the expected list has "any:big:2" before
  // the entry of BigHandler. Moving a registration changes that list.
  RegisterEventHandler("ping", PingHandler);
  RegisterEventHandler("twice", TwiceFirst);
  RegisterEventHandler("twice", TwiceSecond);
  RegisterEventHandler("*", AnyHandler);
  RegisterEventHandler("big", BigHandler);
  StartServer();

  RawApiClient client;
  ASSERT_EQ(client.Connect(port_, {}), 101);
  client.SendText("[]");
  client.SendText(R"({"login":{"password":"hunter2-object"}})");
  client.SendText(R"([1,{"password":"hunter2-number"}])");
  client.SendText(R"(["login",{"password":"hunter2-broken")");
  client.SendText(R"(["ping"])");
  client.SendText(R"(["twice",{},"kelvaron_sdk"])");
  // No handler has this name, so only the catch-all records it.
  client.SendText(R"(["nobody",{}])");
  // 3000 bytes sent in three frames, and 5000 bytes in one frame (the server
  // receives it in 1024-byte pieces): both joined whole.
  const std::string big3000 = R"(["big",{"data":")" + std::string(3000 - 22, 'x') + R"("}])";
  client.SendText(big3000, 1000);
  const std::string big5000 = R"(["big",{"data":")" + std::string(5000, 'y') + R"("}])";
  client.SendText(big5000);
  client.SendText(R"(["ping",{}])");

  for (int i = 0; i < 300 && Seen().size() < 11; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> expected = {
      "ping:ping:1",   "any:ping:1",                                      //
      "first:twice:3", "second:twice:3", "any:twice:3",                   //
      "any:nobody:2",                                                     //
      "any:big:2", "big" + std::to_string(3000 - 22) + ":big:2",          //
      "any:big:2", "big5000:big:2",                                       //
      "ping:ping:2",   "any:ping:2",
  };
  EXPECT_EQ(Seen(), expected);
  // The four bad messages leave three lines: the one with its brackets left open fails to parse,
  // and two of the three that do parse are reported as wrongly formed. None of them reaches a
  // handler, not even the catch-all.
  EXPECT_EQ(log_.Count("Incorrect message format"), 2);
  EXPECT_EQ(log_.Count("Failed to parse JSON"), 1);
  // Three of the bad messages carry this marker as a password, so finding it in the log would mean
  // that message content had been written there.
  EXPECT_FALSE(log_.Has("hunter2"));

  // A message past the inbound limit closes that connection, nothing else.
  RawApiClient flood;
  ASSERT_EQ(flood.Connect(port_, {}), 101);
  flood.SendText(std::string(kMaxInboundEventBytes + 10, 'z'), 64 * 1024);
  EXPECT_TRUE(flood.WaitClosed(5000));
  client.SendText(R"(["ping"])");
  for (int i = 0; i < 300 && Seen().size() < 14; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Twelve entries from the first part, plus two for the last ["ping"], one from PingHandler and
  // one from the catch-all. The oversized message adds none.
  EXPECT_EQ(Seen().size(), 14u);
}

TEST_F(WebsocketServerTest, ReportsGoOutIn1024ByteFragmentsToEveryClient) {
  StartServer();
  RawApiClient a, b;
  ASSERT_EQ(a.Connect(port_, {}), 101);
  ASSERT_EQ(b.Connect(port_, {}), 101);
  // QueueEvent is called directly below, so both clients need time to get their queues first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The sizes sit on and just past a fragment boundary, with a longer one after them.
  for (size_t size : {size_t{1024}, size_t{1025}, size_t{3000}}) {
    // The newline counts towards the size, so the text is exactly |size| bytes long.
    const std::string text = std::string(size - 1, 'r') + "\n";
    ASSERT_EQ(QueueEvent(text), 0);
    for (RawApiClient* client : {&a, &b}) {
      auto message = client->Read(3000);
      ASSERT_TRUE(message && !message->closed) << size;
      EXPECT_EQ(message->text, text);
      EXPECT_TRUE(message->first_is_text);
      // Rounds up to whole 1024-byte fragments: 1024 gives 2047 / 1024 = 1, 1025 gives 2048 / 1024
      // = 2 and 3000 gives 4023 / 1024 = 3. An exact multiple must not be followed by an empty
      // extra frame.
      EXPECT_EQ(message->frames, static_cast<int>((size + 1023) / 1024)) << size;
    }
  }
}

TEST_F(WebsocketServerTest, The33rdClientIsServedButGetsNoReports) {
  RegisterEventHandler("ping", PingHandler);
  StartServer();
  std::vector<std::unique_ptr<RawApiClient>> clients;
  for (int i = 0; i < 33; ++i) {
    clients.push_back(std::make_unique<RawApiClient>());
    ASSERT_EQ(clients.back()->Connect(port_, {}), 101) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // keep the order of their queues
  }
  QueueSoon("[\"report_one\",{}]\n");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(clients[i]->ReadReport("report_one", 3000)) << i;
  // Nothing may arrive within 300 ms. The reads above have already shown that the report went out
  // to the other 32.
  EXPECT_FALSE(clients[32]->Read(300));
  clients[32]->SendText(R"(["ping"])");  // its requests are still handled
  for (int i = 0; i < 300 && Seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Seen(), std::vector<std::string>{"ping:ping:1"});

  // One of the first 32 leaves: the next client gets a queue again.
  clients[0]->Close();
  // Gives the server time to notice the close and release the queue before the next client
  // connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawApiClient late;
  ASSERT_EQ(late.Connect(port_, {}), 101);
  QueueSoon("[\"report_two\",{}]\n");
  EXPECT_TRUE(late.ReadReport("report_two", 3000));
}

TEST_F(WebsocketServerTest, AClientThatStopsReadingLosesOldReportsNotTheService) {
  StartServer();
  RawApiClient stalled, reader;
  ASSERT_EQ(stalled.Connect(port_, {}), 101);
  ASSERT_EQ(reader.Connect(port_, {}), 101);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Far more than the socket buffers hold: the stalled client's queue stays
  // bounded while the other client gets every report.
  const std::string filler(60000, 'f');
  // About 12 MB in total. The reader takes each report before the next one is queued, so its own
  // backlog stays at one while the stalled client's grows.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(QueueEvent("[\"report_bulk\",{\"i\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}]\n"), 0);
    auto message = reader.Read(3000);
    ASSERT_TRUE(message && !message->closed) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int received = 0;
  // Drains what is left for the stalled client until 500 ms pass without a message or the
  // connection closes.
  while (auto message = stalled.Read(500)) {
    if (message->closed) break;
    ++received;
  }
  // Fewer than 200 shows that reports were dropped rather than kept without limit; more than none
  // shows that the client still received some.
  EXPECT_LT(received, 200);
  EXPECT_GT(received, 0);
}

TEST_F(WebsocketServerTest, APortInUseIsRetriedThenTheLoopEnds) {
  // Holds the port with a listening socket, so the server's trial bind in PortFree fails and no
  // library context is created.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", [this] { exited_.Set(); });
  // Ten attempts have nine waits between them, about 180 ms at this delay instead of 4.5 s at the
  // default.
  server_->SetRetryDelayForTesting(20);
  server_->Start();
  ASSERT_TRUE(exited_.Wait(10000));
  EXPECT_EQ(log_.Count("Creating websocket context on port"), WebsocketServer::kMaxContextFailures);
  EXPECT_TRUE(log_.Has("Failed to create context, could not obtain socket on port " + std::to_string(port_) +
                       ", exiting..."));
  // Destroyed before the next server is built. Assigning over server_ would construct the new one
  // first, and the old destructor would then call StopFileMapThread after the new constructor's
  // StartFileMapThread.
  server_.reset();

  // Freed before the tenth attempt, the port is taken and served.
  log_.Clear();
  // A separate event, so the end of the first server's loop cannot be taken for the end of the
  // second's.
  rtc::Event exited;
  server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", [&] { exited.Set(); });
  server_->SetRetryDelayForTesting(100);
  server_->Start();
  // With 100 ms between attempts, roughly three fail before the port is released, well short of
  // the ten that would end the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  close(holder);
  WaitUntilServing();
  EXPECT_FALSE(exited.Wait(0));
  // The exit callback refers to the local event, so the server must be gone before this function
  // returns. The destructor waits for the thread, so the event is already set when the next line
  // polls it without waiting.
  server_.reset();
  EXPECT_TRUE(exited.Wait(0));
  EXPECT_TRUE(log_.Has("Websocket server exited cleanly"));
}

// A client that sends a thousand messages at once gets what its rate
// allows handled, the rest dropped with a line a second, not a line each;
// another client is served all along.
TEST_F(WebsocketServerTest, AFloodingClientIsHeldToItsRate) {
  RegisterEventHandler("ping", PingHandler);
  StartServer();
  RawApiClient flooder, other;
  ASSERT_EQ(flooder.Connect(port_, {}), 101);
  ASSERT_EQ(other.Connect(port_, {}), 101);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(flooder.SendText(R"(["ping"])"));
  // The extra element makes this client's request show up as "ping:ping:2", apart from the
  // flooder's "ping:ping:1".
  other.SendText(R"(["ping",{}])");
  const auto seen_other = [] {
    for (const std::string& seen : Seen()) {
      if (seen == "ping:ping:2") return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !seen_other(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen_other());
  // The flood may still be on its way through the server (a loaded
  // machine): wait for its burst and its first refusal, not a fixed time.
  for (int i = 0; i < 2000 && (Seen().size() - 1 < static_cast<size_t>(kRequestBurstPerClient) ||
                               log_.Count("dropping requests over") == 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves out the one entry that belongs to the other client.
  const size_t handled = Seen().size() - 1;
  // Measured after the count is taken, and from before the first send, so the interval covers the
  // whole time in which requests could have been handled. The upper bound below relies on that.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(handled, static_cast<size_t>(kRequestBurstPerClient));
  // The burst, plus what the rate adds over the measured time, plus one for rounding.
  EXPECT_LE(handled, static_cast<size_t>(kRequestBurstPerClient + kRequestsPerSecondPerClient * seconds + 1));
  EXPECT_GE(log_.Count("dropping requests over"), 1u);
  // One line a second at most: 2.4 seconds allow up to 3 lines.
  EXPECT_LE(log_.Count("dropping requests over"), static_cast<size_t>(seconds) + 1);
}

// Connections that send their headers a byte at a time hold a header slot
// only briefly and never all of them: a well-formed request is served at
// once, and the slow ones are closed within seconds however they trickle.
TEST_F(WebsocketServerTest, SlowHeadersNeitherLockOutOthersNorStay) {
  StartServer();
  // Has no blank line to end the headers, so the request stays incomplete however much of it is
  // sent.
  const std::string trickle =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: " + std::string(200, 'a');
  // One trickling connection. |closed_after| is in seconds from |start| and means something only
  // once |closed| is true.
  struct Slow {
    int fd = -1;
    bool closed = false;
    double closed_after = 0;
  };
  std::vector<Slow> slow(6);
  for (Slow& s : slow) {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The first byte is what makes a connection take a header slot.
    ASSERT_EQ(send(s.fd, trickle.data(), 1, MSG_NOSIGNAL), 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  RawApiClient client;
  // The 1500 ms limit is half of kHeaderTimeoutSecs, so this handshake has to succeed while the
  // slow connections still hold their slots, not because they have been dropped.
  EXPECT_EQ(client.Connect(port_, {}, 1500), 101);
  // The resource path does not exist, so the test asks only for some HTTP answer, not for a
  // particular status.
  EXPECT_NE(testing::HttpRequest(port_, "GET", "/", "127.0.0.1:" + std::to_string(port_), {}, "", 1500).status, -1);

  // A byte every 250 ms from each, for at most 8 s.
  size_t sent = 1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    bool all_closed = true;
    for (Slow& s : slow) {
      if (s.closed) continue;
      char byte;
      // Reads before writing, because the first send after the peer has closed can still succeed.
      // MSG_DONTWAIT keeps a connection that is still open from blocking the loop, and "would
      // block" therefore counts as alive.
      const ssize_t got = recv(s.fd, &byte, 1, MSG_DONTWAIT);
      const bool gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                        send(s.fd, trickle.data() + sent % trickle.size(), 1, MSG_NOSIGNAL) != 1;
      if (gone) {
        s.closed = true;
        s.closed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      all_closed = all_closed && s.closed;
    }
    if (all_closed) break;
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (Slow& s : slow) {
    EXPECT_TRUE(s.closed);
    // Leaves room above the 3 s header timeout but stays below the 8 s of trickling. A timeout
    // that each new byte renewed would keep the connections open past this bound.
    EXPECT_LT(s.closed_after, 6.0);
    close(s.fd);
  }
}

// Connects to |address| (IPv4 or IPv6 text) and |port| from the calling
// thread's namespace: 0 when the connection was made, else the errno.
int ConnectError(const std::string& address, int port) {
  // Large enough for either family; the two pointers below view the same zeroed storage, and the
  // text that parses decides which view is filled in.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*v6);
  } else {
    return EINVAL;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  timeval timeout{3, 0};
  // On Linux the send timeout also bounds connect, so packets that vanish give an error after 3 s
  // that differs from ECONNREFUSED.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  // The errno is saved here because close may overwrite it.
  const int error = connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// A listener on every address of the calling thread's namespace: the lab's
// proof that the other namespace can reach this one at all.
int ListenEverywhere(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  // With IPV6_V6ONLY off, this one IPv6 socket accepts IPv4 connections as well, so a single
  // control port serves both probes.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  // The zeroed address is the IPv6 wildcard, which makes the socket listen on every address.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The server in one namespace, a neighbour on a link to it in another: the
// neighbour reaches an ordinary listener of the server's namespace but is
// refused at the TCP level on the API's port, over IPv4 and IPv6 alike.
TEST_F(WebsocketServerTest, OnlyItsOwnAddressListens) {
  KELVARON_SKIP_WITHOUT_NETNS();
  testing::ScopedNetns server_side("apisrv");  // this thread, and the server's thread, live in it
  testing::ScopedNetns neighbour("apinbr", false);
  ASSERT_TRUE(server_side.ok() && neighbour.ok());
  auto run = [](const std::vector<std::string>& argv) {
    EXPECT_EQ(platform::RunProcess(argv).exit_code, 0) << argv[0] << " " << argv[1] << " " << argv[2];
  };
  run({"ip", "link", "set", "lo", "up"});
  run({"ip", "link", "add", "kvapi0", "type", "veth", "peer", "name", "kvapi1"});
  // The peer end has to be moved first; the commands below configure it from inside the
  // neighbour's namespace.
  run({"ip", "link", "set", "kvapi1", "netns", neighbour.name()});
  run({"ip", "addr", "add", "198.51.100.1/24", "dev", "kvapi0"});
  // With "nodad" the address is usable at once instead of staying tentative during duplicate
  // address detection.
  run({"ip", "-6", "addr", "add", "2001:db8:51::1/64", "dev", "kvapi0", "nodad"});
  run({"ip", "link", "set", "kvapi0", "up"});
  bool ok = false;
  neighbour.Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "kvapi1"}, &ok);
  EXPECT_TRUE(ok);
  neighbour.Exec({"ip", "-6", "addr", "add", "2001:db8:51::2/64", "dev", "kvapi1", "nodad"}, &ok);
  EXPECT_TRUE(ok);
  neighbour.Exec({"ip", "link", "set", "kvapi1", "up"}, &ok);
  EXPECT_TRUE(ok);

  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  const int control = ListenEverywhere(0);
  ASSERT_GE(control, 0);
  sockaddr_in6 bound{};
  socklen_t bound_length = sizeof(bound);
  getsockname(control, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  const int control_port = ntohs(bound.sin6_port);

  // Starts at -1, which is neither success nor an errno, so a probe that never ran cannot pass.
  int to_control4 = -1, to_control6 = -1;
  neighbour.Within([&] {
    to_control4 = ConnectError("198.51.100.1", control_port);
    to_control6 = ConnectError("2001:db8:51::1", control_port);
  });
  close(control);
  EXPECT_EQ(to_control4, 0) << std::strerror(to_control4);
  EXPECT_EQ(to_control6, 0) << std::strerror(to_control6);

  // The two addresses take different branches in ListenOptionsFor: the first turns the library's
  // IPv6 support off, the second makes its listener IPv6-only.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    port_ = FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>(address, port_, "/nonexistent", "", nullptr);
    server_->Start();
    int local = -1;
    // Waits until the server answers locally. Before that, the neighbour would be refused simply
    // because nothing was listening yet.
    for (int i = 0; i < 300 && local != 0; ++i) {
      local = ConnectError(address, port_);
      if (local != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(local, 0) << "never served on " << address;
    int to_api4 = -1, to_api6 = -1;
    neighbour.Within([&] {
      to_api4 = ConnectError("198.51.100.1", port_);
      to_api6 = ConnectError("2001:db8:51::1", port_);
    });
    // Refusal has to come from TCP itself. A listener on every address that turned strangers away
    // later, at the handshake, would let connect succeed and give 0 here.
    EXPECT_EQ(to_api4, ECONNREFUSED) << std::strerror(to_api4);
    EXPECT_EQ(to_api6, ECONNREFUSED) << std::strerror(to_api6);
    server_.reset();
  }
}

}  // namespace
}  // namespace kelvaron

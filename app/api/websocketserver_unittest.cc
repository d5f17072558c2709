#include "app/api/websocketserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/api/eventprotocol.h"
#include "rtc/event.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

using testing::FreeLoopbackPort;
using testing::RawApiClient;

// What the handlers saw; handlers are plain functions.
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;

void Record(const std::string& tag, const Json::Value& message) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back(tag + ":" + message[0].asString() + ":" + std::to_string(message.size()));
}
void PingHandler(Json::Value message) { Record("ping", message); }
void TwiceFirst(Json::Value message) { Record("first", message); }
void TwiceSecond(Json::Value message) { Record("second", message); }
void AnyHandler(Json::Value message) { Record("any", message); }
void BigHandler(Json::Value message) { Record("big" + std::to_string(message[1]["data"].asString().size()), message); }

std::vector<std::string> Seen() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

class WebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    port_ = FreeLoopbackPort();
  }

  void StartServer() {
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", [this] { exited_.Set(); });
    server_->Start();
    WaitUntilServing();
  }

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
  std::unique_ptr<WebsocketServer> server_;
};

TEST_F(WebsocketServerTest, AdmitsOnlyLocalHostsAndKnownOrigins) {
  StartServer();
  const std::string own = "127.0.0.1:" + std::to_string(port_);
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
      {std::nullopt, true, "easywsclient://", event, false, false},  // the library wants a Host too
      // No protocol asked: it would land on the file protocol, which serves
      // no websocket, whatever the switch.
      {own, false, "easywsclient://", std::nullopt, false, false},
  };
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
  EXPECT_TRUE(log_.Has("rejecting origin null"));
  EXPECT_TRUE(log_.Has("rejecting missing origin"));
}

TEST_F(WebsocketServerTest, InboundMessagesReachTheirHandlersAndBadOnesAreDroppedUnlogged) {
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
  EXPECT_EQ(log_.Count("Incorrect message format"), 2);
  EXPECT_EQ(log_.Count("Failed to parse JSON"), 1);
  EXPECT_FALSE(log_.Has("hunter2"));

  // A message past the inbound limit closes that connection, nothing else.
  RawApiClient flood;
  ASSERT_EQ(flood.Connect(port_, {}), 101);
  flood.SendText(std::string(kMaxInboundEventBytes + 10, 'z'), 64 * 1024);
  EXPECT_TRUE(flood.WaitClosed(5000));
  client.SendText(R"(["ping"])");
  for (int i = 0; i < 300 && Seen().size() < 14; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Seen().size(), 14u);
}

TEST_F(WebsocketServerTest, ReportsGoOutIn1024ByteFragmentsToEveryClient) {
  StartServer();
  RawApiClient a, b;
  ASSERT_EQ(a.Connect(port_, {}), 101);
  ASSERT_EQ(b.Connect(port_, {}), 101);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (size_t size : {size_t{1024}, size_t{1025}, size_t{3000}}) {
    const std::string text = std::string(size - 1, 'r') + "\n";
    ASSERT_EQ(QueueEvent(text), 0);
    for (RawApiClient* client : {&a, &b}) {
      auto message = client->Read(3000);
      ASSERT_TRUE(message && !message->closed) << size;
      EXPECT_EQ(message->text, text);
      EXPECT_TRUE(message->first_is_text);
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
  EXPECT_FALSE(clients[32]->Read(300));
  clients[32]->SendText(R"(["ping"])");  // its requests are still handled
  for (int i = 0; i < 300 && Seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Seen(), std::vector<std::string>{"ping:ping:1"});

  // One of the first 32 leaves: the next client gets a queue again.
  clients[0]->Close();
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
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(QueueEvent("[\"report_bulk\",{\"i\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}]\n"), 0);
    auto message = reader.Read(3000);
    ASSERT_TRUE(message && !message->closed) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int received = 0;
  while (auto message = stalled.Read(500)) {
    if (message->closed) break;
    ++received;
  }
  EXPECT_LT(received, 200);
  EXPECT_GT(received, 0);
}

TEST_F(WebsocketServerTest, APortInUseIsRetriedThenTheLoopEnds) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", [this] { exited_.Set(); });
  server_->SetRetryDelayForTesting(20);
  server_->Start();
  ASSERT_TRUE(exited_.Wait(10000));
  EXPECT_EQ(log_.Count("Creating websocket context on port"), WebsocketServer::kMaxContextFailures);
  EXPECT_TRUE(log_.Has("Failed to create context, could not obtain socket on port " + std::to_string(port_) +
                       ", exiting..."));
  server_.reset();

  // Freed before the tenth attempt, the port is taken and served.
  log_.Clear();
  rtc::Event exited;
  server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", [&] { exited.Set(); });
  server_->SetRetryDelayForTesting(100);
  server_->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  close(holder);
  WaitUntilServing();
  EXPECT_FALSE(exited.Wait(0));
  server_.reset();
  EXPECT_TRUE(exited.Wait(0));
  EXPECT_TRUE(log_.Has("Websocket server exited cleanly"));
}

}  // namespace
}  // namespace kelvaron

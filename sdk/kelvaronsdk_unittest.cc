// The SDK against the real local API server and the real controller (the
// controller harness on a fake clock that also drives the SDK's time-outs).
// SDK calls wait on threads of their own while the test's thread runs the
// controller.
#include "sdk/kelvaronsdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/kelvaron_api_handlers.h"
#include "app/api/kelvaronapi.h"
#include "app/api/websocketserver.h"
#include "app/controller/kelvaron.h"
#include "base/messagecatalogue.h"
#include "rtc/location.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/controller/controllerharness.h"

namespace kelvaronsdk {
namespace {

using kelvaron::testing_harness::ControllerHarness;

constexpr uint32_t kServerAutoConnectId = 348;
constexpr uint32_t kActivationCodeId = 539;
constexpr uint32_t kStatSubscribeId = 342;
constexpr uint32_t kSetAppNameId = 498;

// Message ids the request handlers posted, as they post them (on the
// server's thread).
class PostLog {
 public:
  void Add(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  // Waits (in real time) until |count| posts have come.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.size() >= count; });
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> ids_;
};

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvaron::RegisterBuiltinMessages();
    auto api = std::make_unique<kelvaron::KelvaronApi>();
    api_ = api.get();
    harness_.UseApiWriter(std::move(api));
    harness_.Start();
    kelvaron::SetApiRequestPostObserverForTesting(
        [log = posts_](const rtc::Location&, uint32_t id, const rtc::MessageData*) { log->Add(id); });
    kelvaron::ClearEventHandlers();
    kelvaron::RegisterApiRequestHandlers();
    port_ = kelvaron::testing::FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", nullptr);
    server_->Start();
    sdk_ = std::make_unique<KelvaronSDK>(Options(port_));
  }

  void TearDown() override {
    sdk_.reset();
    server_->Stop();
    server_.reset();
    kelvaron::SetApiRequestPostObserverForTesting(nullptr);
  }

  static KelvaronSDK_Options Options(int port) {
    KelvaronSDK_Options options;
    KelvaronSDK_initOptions(&options);
    options.port = static_cast<uint16_t>(port);
    return options;
  }

  // Runs |call| on a thread of its own and the controller here until it
  // returns.
  template <typename F>
  auto Pump(F call) {
    auto result = std::async(std::launch::async, std::move(call));
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) harness_.RunPending();
    return result.get();
  }

  // Starts |call| on a thread of its own, waits until its request reached
  // the controller as message |id| and takes that message away, so that
  // only what the test sends answers the call.
  template <typename F>
  auto StartUnanswered(F call, uint32_t id) {
    const size_t before = posts_->Ids().size();
    auto result = std::async(std::launch::async, std::move(call));
    for (;;) {
      EXPECT_TRUE(posts_->WaitForCount(before + 1));
      const std::vector<uint32_t> ids = posts_->Ids();
      bool seen = false;
      for (size_t i = before; i < ids.size(); ++i) seen = seen || ids[i] == id;
      if (seen || ids.size() > before + 20) break;
    }
    // The handler tells the observer just before it posts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kelvaron::Kelvaron::ClearMessages(nullptr, id);
    return result;
  }

  // Moves the clock for the SDK's time-outs without running the
  // controller.
  void AdvanceClock(int64_t ms) { harness_.clock().AdvanceTime(ms); }

  // Every report sent before this has reached the SDK: the service answers
  // one client in order.
  void Sync() { Pump([&] { return sdk_->getState(nullptr, nullptr); }); }

  // Sends a report to every client of the real server.
  void Report(const std::string& name, const Json::Value& payload) { api_->QueueEvent(name, payload); }

  ControllerHarness harness_;
  kelvaron::KelvaronApi* api_ = nullptr;
  std::shared_ptr<PostLog> posts_ = std::make_shared<PostLog>();
  int port_ = 0;
  std::unique_ptr<WebsocketServer> server_;
  std::unique_ptr<KelvaronSDK> sdk_;
};

template <typename T>
struct Delivered {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<T> records;
  std::vector<KelvaronSDK_Result> inner;  // what a call made inside the callback returned
  KelvaronSDK* sdk = nullptr;
  int keep_for = 0;  // a subscription callback returns true this many times

  static bool Callback(T record, void* context) {
    auto* self = static_cast<Delivered*>(context);
    KelvaronSDK_Result inner{};
    if (self->sdk) inner = self->sdk->getState(nullptr, nullptr).result;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->records.push_back(record);
    if (self->sdk) self->inner.push_back(inner);
    self->changed.notify_all();
    return static_cast<int>(self->records.size()) <= self->keep_for;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }
};

// The completion table: what the head of each kind of outcome holds.
TEST_F(SdkTest, CompletionTable) {
  // Synchronous, answered.
  const KelvaronSDK_StateResult ok = Pump([&] { return sdk_->getState(nullptr, nullptr); });
  EXPECT_FALSE(ok.result.error);
  EXPECT_EQ(ok.result.errorCode, 0);
  EXPECT_EQ(ok.state, KelvaronSDK_LOGGED_OUT);
  EXPECT_NE(ok.result.listenerId, 0u);

  // Asynchronous: 3584 at once; the callback's copy still carries 3584
  // with the error flag clear. A synchronous call inside that callback is
  // refused with 3846 and sends nothing.
  Delivered<KelvaronSDK_VersionResult> version;
  version.sdk = sdk_.get();
  const KelvaronSDK_VersionResult started = sdk_->getVersion(&Delivered<KelvaronSDK_VersionResult>::Callback, &version);
  EXPECT_FALSE(started.result.error);
  EXPECT_EQ(started.result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  EXPECT_STREQ(started.result.errorMessage, "Result is an async call SDK");
  EXPECT_NE(started.result.listenerId, 0u);
  EXPECT_NE(started.result.listenerId, ok.result.listenerId);
  Pump([&] {
    std::unique_lock<std::mutex> lock(version.mutex);
    return version.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !version.records.empty(); });
  });
  ASSERT_EQ(version.Count(), 1u);
  EXPECT_FALSE(version.records[0].result.error);
  EXPECT_EQ(version.records[0].result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  EXPECT_EQ(version.records[0].result.listenerId, started.result.listenerId);
  EXPECT_TRUE(version.inner[0].error);
  EXPECT_EQ(version.inner[0].errorCode, KELVARON_SDK_SYNC_IN_CALLBACK);

  // Synchronous, no answer while connected: 3841 "Timeout" once the call's
  // time-out has passed on the clock.
  auto silent = StartUnanswered([&] { return sdk_->getActivationCode(nullptr, nullptr); }, kActivationCodeId);
  AdvanceClock(KelvaronSDK::kActivationCodeTimeoutMs - 1000);
  EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  AdvanceClock(2000);
  const KelvaronSDK_ActivationCodeResult timed_out = silent.get();
  EXPECT_TRUE(timed_out.result.error);
  EXPECT_EQ(timed_out.result.errorCode, KELVARON_SDK_TIMEOUT);
  EXPECT_STREQ(timed_out.result.errorMessage, "Timeout");

  // A settings error for another setting leaves a connect waiting; one for
  // its own setting ends it with the service's code and text.
  auto connect = StartUnanswered([&] { return sdk_->connectToCountry("us", nullptr, nullptr); }, kServerAutoConnectId);
  Json::Value other(Json::objectValue);
  other["setting"] = "set_tcp_cca";
  other["type"] = 13;
  other["msg"] = "other";
  Report("report_settings_error", other);
  Json::Value without_msg(Json::objectValue);
  without_msg["setting"] = "server_auto_connect";
  without_msg["type"] = 12;
  Report("report_settings_error", without_msg);
  EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Json::Value own(Json::objectValue);
  own["setting"] = "server_auto_connect";
  own["type"] = 11;
  own["msg"] = "Setting locked by server configuration";
  Report("report_settings_error", own);
  const KelvaronSDK_ConnectResult refused_setting = connect.get();
  EXPECT_TRUE(refused_setting.result.error);
  EXPECT_EQ(refused_setting.result.errorCode, 11);
  EXPECT_STREQ(refused_setting.result.errorMessage, "Setting locked by server configuration");
}

// Nothing listening: the call ends after its time-out with 3845.
TEST_F(SdkTest, UnreachableServiceAnswersUnableToConnect) {
  const int dead_port = kelvaron::testing::FreeLoopbackPort();
  KelvaronSDK lonely(Options(dead_port));
  auto call = std::async(std::launch::async, [&] { return lonely.getState(nullptr, nullptr); });
  // The listener is registered at once; the clock then passes its time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  AdvanceClock(EventDescription::kDefaultTimeoutMs + 1);
  const KelvaronSDK_StateResult r = call.get();
  EXPECT_TRUE(r.result.error);
  EXPECT_EQ(r.result.errorCode, KELVARON_SDK_UNABLE_TO_CONNECT);
  EXPECT_STREQ(r.result.errorMessage, "Unable to connect");
}

// A report the call declines disarms the listener's own time-out (the
// connect waits on after the server report), yet a synchronous caller is
// still let go at the call's time-out.
TEST_F(SdkTest, SyncCallEndsByItsDeadlineWhileDeclinedReportsArrive) {
  auto connect = StartUnanswered([&] { return sdk_->connectToCity("us", "nyc", nullptr, nullptr); },
                                 kServerAutoConnectId);
  Json::Value server(Json::objectValue);
  server["country"] = "us";
  Report("report_connected_server", server);
  Json::Value connecting(Json::objectValue);
  connecting["state"] = KelvaronSDK_CONNECTING;
  for (int i = 0; i < 3; ++i) {
    Report("report_current_state", connecting);
    Sync();
    AdvanceClock(KelvaronSDK::kConnectTimeoutMs / 3);
  }
  EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  AdvanceClock(10);
  const KelvaronSDK_ConnectResult r = connect.get();
  EXPECT_TRUE(r.result.error);
  EXPECT_EQ(r.result.errorCode, KELVARON_SDK_TIMEOUT);
  EXPECT_STREQ(r.server.country, "us");  // gathered before the deadline
}

// A subscription gets every accepted report until its callback says no;
// removing a listener stops an asynchronous call; listener 0 names none.
TEST_F(SdkTest, SubscriptionsAndListenerRemoval) {
  Delivered<KelvaronSDK_StateResult> states;
  states.keep_for = 2;  // true twice, false on the third
  const KelvaronSDK_StateResult sub = sdk_->getState(&Delivered<KelvaronSDK_StateResult>::Callback, &states);
  EXPECT_EQ(sub.result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  Pump([&] {
    std::unique_lock<std::mutex> lock(states.mutex);
    return states.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !states.records.empty(); });
  });
  Json::Value state(Json::objectValue);
  for (int s : {int{KelvaronSDK_LOGGING_IN}, 9, int{KelvaronSDK_LOGGED_IN}, int{KelvaronSDK_CONNECTED}}) {
    state["state"] = s;
    Report("report_current_state", state);
  }
  // A later synchronous state call sees all four reports before its own.
  Pump([&] { return sdk_->getState(nullptr, nullptr); });
  ASSERT_EQ(states.Count(), 3u);
  EXPECT_EQ(states.records[1].state, KelvaronSDK_LOGGING_IN);
  EXPECT_EQ(states.records[2].state, KelvaronSDK_UNKNOWN_STATE);

  Delivered<KelvaronSDK_ActivationCodeResult> cancelled;
  auto pending = StartUnanswered(
      [&] { return sdk_->getActivationCode(&Delivered<KelvaronSDK_ActivationCodeResult>::Callback, &cancelled); },
      kActivationCodeId);
  const KelvaronSDK_ActivationCodeResult started = pending.get();
  sdk_->removeListener(0);  // names nothing
  sdk_->removeListener(started.result.listenerId);
  Json::Value code(Json::objectValue);
  code["type"] = 0;
  code["activation_code"] = "ABCDEF";
  Report("report_activation_code", code);
  Sync();
  AdvanceClock(KelvaronSDK::kActivationCodeTimeoutMs + 1);
  Sync();
  EXPECT_EQ(cancelled.Count(), 0u);
}

// Many application threads calling at once: every call gets its own
// answer and its own listener id.
TEST_F(SdkTest, CallsFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 15;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::mutex ids_mutex;
  std::set<uint64_t> ids;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        KelvaronSDK_Result head;
        if ((t + i) % 2) {
          const KelvaronSDK_VersionResult v = sdk_->getVersion(nullptr, nullptr);
          head = v.result;
        } else {
          const KelvaronSDK_StateResult s = sdk_->getState(nullptr, nullptr);
          head = s.result;
          if (s.state != KelvaronSDK_LOGGED_OUT) ++failures;
        }
        if (head.error) ++failures;
        std::lock_guard<std::mutex> lock(ids_mutex);
        ids.insert(head.listenerId);
      }
    });
  }
  std::thread joiner([&] {
    for (std::thread& t : threads) t.join();
    done = true;
  });
  while (!done) {
    harness_.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  joiner.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kCallsEach));
  EXPECT_EQ(ids.count(0), 0u);
}

// While statistics are subscribed the subscription is renewed once per
// 45-second period, counted from the period's start; after it is turned
// off nothing more is sent.
TEST_F(SdkTest, KeepAliveRenewsTheStatisticsSubscription) {
  auto renewals = [&] {
    size_t n = 0;
    for (uint32_t id : posts_->Ids()) n += id == kStatSubscribeId;
    return n;
  };
  Sync();
  sdk_->subscribeStats(true);
  Sync();
  ASSERT_EQ(renewals(), 1u);
  AdvanceClock(10000);
  sdk_->subscribeStats(true);  // does not move the period
  Sync();
  ASSERT_EQ(renewals(), 2u);
  AdvanceClock(KelvaronSDK::kKeepAlivePeriodMs - 10000 + 1);
  for (int i = 0; i < 200 && renewals() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(renewals(), 3u);
  sdk_->subscribeStats(false);
  Sync();
  AdvanceClock(2 * KelvaronSDK::kKeepAlivePeriodMs + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Sync();
  EXPECT_EQ(renewals(), 4u);  // the switch-off itself, no renewal
}

// A named application announces itself once, before anything it asks.
TEST_F(SdkTest, AppNameIsTheFirstMessage) {
  KelvaronSDK_Options options = Options(port_);
  std::strcpy(options.appName, "Probe");
  const size_t before = posts_->Ids().size();
  KelvaronSDK named(options);
  Pump([&] { return named.getVersion(nullptr, nullptr); });
  const std::vector<uint32_t> ids = posts_->Ids();
  ASSERT_GE(ids.size(), before + 2);
  EXPECT_EQ(ids[before], kSetAppNameId);
  EXPECT_EQ(std::count(ids.begin() + before, ids.end(), kSetAppNameId), 1);
  EXPECT_EQ(productName(), "Probe");
}

// The connect texts and the refusals made before anything is sent.
TEST_F(SdkTest, ConnectTextsAndLocalRefusals) {
  const KelvaronSDK_ConnectResult country = sdk_->connectWithMethod(KelvaronSDK_ConnectMethod_country, nullptr, nullptr);
  EXPECT_EQ(country.result.errorCode, KELVARON_SDK_ERROR);
  EXPECT_STREQ(country.result.errorMessage, "An error in the SDK");
  EXPECT_EQ(country.result.listenerId, 0u);
  EXPECT_EQ(sdk_->connectToCity(nullptr, "nyc", nullptr, nullptr).result.errorCode, KELVARON_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(sdk_->login("u", nullptr, nullptr, nullptr).result.errorCode, KELVARON_SDK_INVALID_ARGUMENT);
  const KelvaronSDK_Result fire = sdk_->setAppName("Probe");
  EXPECT_FALSE(fire.error);
  EXPECT_EQ(fire.errorCode, 0);
  EXPECT_EQ(fire.listenerId, 0u);
  EXPECT_EQ(productName(), "Probe");

  EXPECT_EQ(makeMessage("request_current_state", Json::Value()),
            "[\"request_current_state\",null,\"kelvaron_sdk\"]\n");
  Json::Value payload(Json::objectValue);
  payload["server"] = "#us|nyc|3";
  EXPECT_EQ(makeMessage("server_auto_connect", payload),
            "[\"server_auto_connect\",{\"server\":\"#us|nyc|3\"},\"kelvaron_sdk\"]\n");
}

}  // namespace
}  // namespace kelvaronsdk

// The statistics calls of the SDK object: what the subscription asks of the
// real local API server, and how the subscriptions and the history reach
// their callbacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/kelvaron_api_handlers.h"
#include "app/api/kelvaronapi.h"
#include "app/api/websocketserver.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "base/messagecatalogue.h"
#include "rtc/location.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/jsonconvert.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/controller/controllerharness.h"

namespace kelvaronsdk {
namespace {

constexpr uint32_t kStatSubscribeId = 342;
constexpr uint32_t kShareConnectCodeId = 511;
constexpr uint32_t kLogReportId = 552;

KelvaronSDK_Options OptionsFor(int port) {
  KelvaronSDK_Options options;
  KelvaronSDK_initOptions(&options);
  options.port = static_cast<uint16_t>(port);
  return options;
}

// What the service was asked, as its request handlers read it.
class Requests {
 public:
  void Add(uint32_t id, const rtc::MessageData* data) {
    std::string seen;
    if (id == kStatSubscribeId) {
      const auto* s = static_cast<const kelvaron::StatSubscribeMessageData*>(data);
      seen = std::string(s->enable ? "on" : "off") + (s->periods.isNull() ? "" : " " + WriteJsonText(s->periods));
    } else if (id == kLogReportId) {
      const auto* r = static_cast<const kelvaron::LogReportMessageData*>(data);
      seen = "log " + r->first + "|" + r->second + "|" + r->third;
    } else if (id == kShareConnectCodeId) {
      seen = "code " + static_cast<const kelvaron::StringPairMessageData*>(data)->first;
    } else {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(seen);
    changed_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// The SDK against the real local API server; requests stop at the
// controller's door, where the test reads them.
class SdkRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.Start();
    kelvaron::RegisterBuiltinMessages();
    kelvaron::SetApiRequestPostObserverForTesting(
        [requests = requests_](const rtc::Location&, uint32_t id, const rtc::MessageData* data) {
          requests->Add(id, data);
        });
    kelvaron::ClearEventHandlers();
    kelvaron::RegisterApiRequestHandlers();
    const int port = kelvaron::testing::FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port, "/nonexistent", "", nullptr);
    server_->Start();
    sdk_ = std::make_unique<KelvaronSDK>(OptionsFor(port));
  }
  void TearDown() override {
    sdk_.reset();
    server_->Stop();
    kelvaron::SetApiRequestPostObserverForTesting(nullptr);
  }

  kelvaron::testing_harness::ControllerHarness harness_;
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
  std::unique_ptr<WebsocketServer> server_;
  std::unique_ptr<KelvaronSDK> sdk_;
};

TEST_F(SdkRequestsTest, SubscriptionPeriods) {
  const uint32_t seven[] = {0, 24, 168, 720, 4294967295u, 1, 2};
  const KelvaronSDK_Result head = sdk_->subscribeStats(true, 7, seven);
  EXPECT_FALSE(head.error);
  EXPECT_EQ(head.errorCode, 0);
  EXPECT_EQ(head.listenerId, 0u);
  sdk_->subscribeStats(true, 0, seven);
  sdk_->subscribeStats(false, 3, seven);
  EXPECT_EQ(requests_->WaitFor(3), (std::vector<std::string>{"on [0,24,168,720,4294967295]", "on", "off"}));
}

// Only an existing regular file goes to the service, by its canonical
// path; connect codes that name no peer never leave.
TEST_F(SdkRequestsTest, LogReportFilesAndConnectCodesCheckedBeforeSending) {
  char folder_template[] = "/tmp/sdklogreportXXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const std::string file = folder + "/logs.zip";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(symlink(file.c_str(), (folder + "/link.zip").c_str()), 0);
  const std::string missing = folder + "/none.zip";
  for (const char* name : {missing.c_str(), folder.c_str(), "", static_cast<const char*>(nullptr)}) {
    const KelvaronSDK_LogReportResult r = sdk_->sendLogReport("a@example.com", "m", name, nullptr, nullptr);
    EXPECT_EQ(r.result.errorCode, KELVARON_SDK_INVALID_ARGUMENT);
  }
  EXPECT_EQ(sdk_->sendLogReport("", "m", file.c_str(), nullptr, nullptr).result.errorCode,
            KELVARON_SDK_INVALID_ARGUMENT);
  for (const char* code : {"", "WyJ1Il0=", "aGVsbG8=", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(sdk_->connectToNetworkShareViaConnectCode(code, nullptr, nullptr).result.errorCode,
              KELVARON_SDK_INVALID_ARGUMENT);
  }
  auto ignore = [](KelvaronSDK_LogReportResult, void*) { return false; };
  const std::string through_link = folder + "/../" + folder.substr(5) + "/link.zip";
  EXPECT_EQ(sdk_->sendLogReport("a@example.com", nullptr, through_link.c_str(), ignore, nullptr).result.errorCode,
            KELVARON_SDK_ASYNC_RESULT);
  auto ignore_share = [](KelvaronSDK_NetworkSharingConnectionResult, void*) { return false; };
  sdk_->connectToNetworkShareViaConnectCode("eyJ1IjoicDEifQ\n", ignore_share, nullptr);
  EXPECT_EQ(requests_->WaitFor(2),
            (std::vector<std::string>{"log a@example.com||" + file, "code eyJ1IjoicDEifQ\n"}));
  std::remove((folder + "/link.zip").c_str());
  std::remove(file.c_str());
  rmdir(folder.c_str());
}

// Records a callback's deliveries; returns true |keep_for| times.
template <typename T>
struct Deliveries {
  std::vector<T> records;
  int keep_for = 0;
  static bool Callback(T record, void* context) {
    auto* self = static_cast<Deliveries*>(context);
    self->records.push_back(record);
    return static_cast<int>(self->records.size()) <= self->keep_for;
  }
};

// Reports handed to the connection as its thread hands them on; the
// service is not there.
class SdkStatsDeliveryTest : public ::testing::Test {
 protected:
  void Receive(const std::string& text) { sdk_.connectionForTesting()->onMessage(text); }
  KelvaronSDK sdk_{OptionsFor(kelvaron::testing::FreeLoopbackPort())};
};

TEST_F(SdkStatsDeliveryTest, SubscriptionsStopWhenTheirCallbackSaysSo) {
  auto connections = std::make_unique<Deliveries<KelvaronSDK_ConnectionStatsResult>>();
  connections->keep_for = 1;
  const KelvaronSDK_ConnectionStatsResult started =
      sdk_.getConnectionStats(&Deliveries<KelvaronSDK_ConnectionStatsResult>::Callback, connections.get());
  EXPECT_EQ(started.result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  auto sessions = std::make_unique<Deliveries<KelvaronSDK_SessionStatsResult>>();
  sessions->keep_for = 100;
  const KelvaronSDK_SessionStatsResult session =
      sdk_.getSessionStats(&Deliveries<KelvaronSDK_SessionStatsResult>::Callback, sessions.get());
  for (int i = 1; i <= 4; ++i) {
    Receive("[\"report_connection_stats\",{\"time\":" + std::to_string(i) + ",\"connections\":[{\"sndBps\":9}]}]");
    Receive("[\"report_session_stats\",{\"0\":{\"bytes_sent\":" + std::to_string(i) + "}}]");
  }
  // true once, then false: two deliveries and no more.
  ASSERT_EQ(connections->records.size(), 2u);
  EXPECT_EQ(connections->records[1].time, 2u);
  EXPECT_EQ(connections->records[1].connections[0].sendBps, 9);
  EXPECT_FALSE(connections->records[1].result.error);
  EXPECT_EQ(connections->records[1].result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  // Removing the listener ends one that keeps saying true.
  ASSERT_EQ(sessions->records.size(), 4u);
  sdk_.removeListener(session.result.listenerId);
  Receive("[\"report_session_stats\",{\"0\":{}}]");
  EXPECT_EQ(sessions->records.size(), 4u);
  EXPECT_EQ(sessions->records[3].periods[0].bytesSent, 4);
}

TEST_F(SdkStatsDeliveryTest, HistoryNeedsACallbackAndDeliversEachMoment) {
  const KelvaronSDK_ConnectionStatsResult refused = sdk_.getHistoricConnectionStats(nullptr, nullptr);
  EXPECT_TRUE(refused.result.error);
  EXPECT_EQ(refused.result.errorCode, KELVARON_SDK_CALLBACK_REQUIRED);
  EXPECT_STREQ(refused.result.errorMessage, "A callback is required for this call");

  auto history = std::make_unique<Deliveries<KelvaronSDK_ConnectionStatsResult>>();
  history->keep_for = 100;  // a one-shot call: its answer does not matter
  sdk_.getHistoricConnectionStats(&Deliveries<KelvaronSDK_ConnectionStatsResult>::Callback, history.get());
  Receive("[\"report_historic_connection_stats\",[{\"time\":1},{\"time\":2},{\"time\":3}]]");
  Receive("[\"report_historic_connection_stats\",[{\"time\":4}]]");
  ASSERT_EQ(history->records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(history->records[i].time, 0u);  // moments without connections
    EXPECT_TRUE(history->records[i].isHistoric);
  }
}

// Every record handed out carries a rules text of its own, which its
// receiver frees once (the sanitizer build would see a double free or a
// leak); the DSCP calls answer "not supported" without a service.
TEST_F(SdkStatsDeliveryTest, TrafficRulesTextsBelongToTheirReceiverAndDscpIsNotSupported) {
  struct Texts {
    std::vector<std::string> seen;
    static bool Callback(KelvaronSDK_TrafficRulesResult record, void* context) {
      auto* self = static_cast<Texts*>(context);
      self->seen.push_back(record.trafficRules ? record.trafficRules : "(null)");
      KelvaronSDK_freeString(record.trafficRules);
      return true;
    }
  } texts;
  const KelvaronSDK_TrafficRulesResult started = sdk_.getTrafficRules(&Texts::Callback, &texts);
  EXPECT_EQ(started.trafficRules, nullptr);
  Receive("[\"report_traffic_rules\",[{\"id\":\"a\"}]]");
  Receive("[\"report_traffic_rules\",[]]");
  EXPECT_EQ(texts.seen, (std::vector<std::string>{"[\n   {\n      \"id\" : \"a\"\n   }\n]\n", "[]\n"}));
  sdk_.removeListener(started.result.listenerId);

  for (const char* refused : {static_cast<const char*>(nullptr), "{}", "[1,", "7"}) {
    EXPECT_EQ(sdk_.setTrafficRules(refused, nullptr, nullptr).result.errorCode, KELVARON_SDK_INVALID_ARGUMENT);
  }
  const KelvaronSDK_DscpSettingsResult dscp = sdk_.getDscpSettings(nullptr, nullptr);
  EXPECT_TRUE(dscp.result.error);
  EXPECT_EQ(dscp.result.errorCode, KELVARON_SDK_NOT_SUPPORTED);
  EXPECT_EQ(dscp.result.listenerId, 0u);
  // Nor does it share its own connections, with or without a callback.
  auto never = [](KelvaronSDK_NetworkSharingSettingsResult, void*) {
    ADD_FAILURE() << "called";
    return false;
  };
  auto* handle = reinterpret_cast<KelvaronSDK_Handle>(&sdk_);
  EXPECT_EQ(KelvaronSDK_setNetworkSharingHostEnabled(handle, true, never, nullptr).result.errorCode,
            KELVARON_SDK_NOT_SUPPORTED);
  EXPECT_EQ(KelvaronSDK_setNetworkSharingHostTunnelRateLimit(handle, 1000, nullptr, nullptr).result.errorCode,
            KELVARON_SDK_NOT_SUPPORTED);
}

}  // namespace
}  // namespace kelvaronsdk

// The UI's own SDK calls against the real local API server and the real
// controller (the controller harness); the calls wait on threads of their
// own while the test's thread runs the controller.
#include "harlune/uisdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/kelvaron_api_handlers.h"
#include "app/api/kelvaronapi.h"
#include "app/api/websocketserver.h"
#include "base/messagecatalogue.h"
#include "rtc/json.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/controller/controllerharness.h"

namespace {

using kelvaron::testing_harness::ControllerHarness;

// The id the API posts for "handle_url_scheme"; it has to match that request's own number, since
// PostedCount compares nothing else.
constexpr uint32_t kHandleUrlSchemeId = 496;

// What the callbacks received, in order.
template <typename T>
struct Heard {
  // Guards |records|: the SDK's callbacks add to it while the test's thread polls Count.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<T> records;

  void Add(const T& record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
    changed.notify_all();
  }
  // |context| is the Heard itself, so it must outlive the listener; returning true keeps the
  // subscription for the next report.
  static bool ByValue(T record, void* context) {
    static_cast<Heard*>(context)->Add(record);
    return true;
  }
  static bool ByReference(T& record, void* context) {
    static_cast<Heard*>(context)->Add(record);
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }
};

class UiSdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvaron::RegisterBuiltinMessages();
    auto api = std::make_unique<kelvaron::KelvaronApi>();
    // Kept as a plain pointer because the harness owns the writer from the next line on; the tests
    // queue events through it.
    api_ = api.get();
    harness_.UseApiWriter(std::move(api));
    harness_.Start();
    kelvaron::SetApiRequestPostObserverForTesting(
        [this](const rtc::Location&, uint32_t id, const rtc::MessageData*) {
          std::lock_guard<std::mutex> lock(mutex_);
          posted_.push_back(id);
        });
    // Cleared first, so handlers left by an earlier test in this process don't stay beside the
    // ones registered here.
    kelvaron::ClearEventHandlers();
    kelvaron::RegisterApiRequestHandlers();
    const int port = kelvaron::testing::FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port, "/nonexistent", "", nullptr);
    server_->Start();
    sdk_ = KelvaronSDK_createWithPort(static_cast<uint16_t>(port));
  }

  void TearDown() override {
    // The SDK object goes while its server still runs; the observer holds |this| and is taken out
    // before the fixture ends.
    KelvaronSDK_destroy(sdk_);
    server_->Stop();
    server_.reset();
    kelvaron::SetApiRequestPostObserverForTesting(nullptr);
  }

  // Runs the controller here until |done| holds (or ten seconds passed).
  template <typename F>
  bool PumpUntil(F done) {
    // |done| is tested before the clock, so a condition that already holds returns true without
    // running the controller.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      harness_.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Every message sent before this has been read by the service: it
  // answers one client in order.
  void Sync() {
    // KelvaronSDK_getState without a callback blocks until the answer, which needs the controller
    // that this thread runs. Called here directly it would hold up its own answer, hence the
    // second thread.
    auto state = std::async(std::launch::async, [this] { return KelvaronSDK_getState(sdk_, nullptr, nullptr); });
    PumpUntil([&] { return state.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    state.get();
  }

  size_t PostedCount(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(posted_.begin(), posted_.end(), id);
  }

  ControllerHarness harness_;
  kelvaron::KelvaronApi* api_ = nullptr;
  std::unique_ptr<WebsocketServer> server_;
  KelvaronSDK_Handle sdk_ = nullptr;
  std::mutex mutex_;
  std::vector<uint32_t> posted_;
};

TEST_F(UiSdkTest, VendorSettingsSubscriptionSeesTheCurrentSettingsThenEveryChange) {
  Heard<KelvaronSDK_VendorSettingsResult> heard;
  const KelvaronSDK_VendorSettingsResult started =
      KelvaronSDK_getLocalVendorSettings(sdk_, &Heard<KelvaronSDK_VendorSettingsResult>::ByValue, &heard);
  EXPECT_FALSE(started.result.error);
  // With a callback the call returns at once: the code says that results come later, and the
  // listener id is what KelvaronSDK_removeListener needs at the end.
  EXPECT_EQ(started.result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  EXPECT_NE(started.result.listenerId, 0u);
  ASSERT_TRUE(PumpUntil([&] { return heard.Count() >= 1; }));

  Json::Value changed(Json::objectValue);
  changed["connect_alerts"] = false;
  // The subscription's own request brought the first report; this event is a later change that
  // nobody asked for.
  api_->QueueEvent("report_vendor_local_settings", changed);
  ASSERT_TRUE(PumpUntil([&] { return heard.Count() >= 2; }));
  // Styled writing indents by three spaces and ends with a line feed, and the text holds the
  // payload alone, without the name.
  EXPECT_EQ(heard.records[1].settings, "{\n   \"connect_alerts\" : false\n}\n");
  EXPECT_FALSE(heard.records[1].result.error);

  // A remote-settings report is not a local one.
  api_->QueueEvent("report_vendor_remote_settings", changed);
  // Messages to one client keep their order, so once the state's answer is in, the remote report
  // has arrived too, and a count still at 2 means it was not delivered.
  Sync();
  EXPECT_EQ(heard.Count(), 2u);
  KelvaronSDK_removeListener(sdk_, started.result.listenerId);
}

TEST_F(UiSdkTest, RawMessagesGoOutAsGivenAndComeBackUnparsed) {
  // Not JSON: refused, nothing sent.
  const KelvaronSDK_Result bad = KelvaronSDK_sendRawMessage(sdk_, "handle_url_scheme", "{");
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(bad.errorCode, KELVARON_SDK_INVALID_ARGUMENT);
  const KelvaronSDK_Result good = KelvaronSDK_sendRawMessage(sdk_, "handle_url_scheme", R"({"url":"kelvaron://x"})");
  EXPECT_FALSE(good.error);
  // KelvaronSDK_sendRawMessage only queues, so the count is read after Sync; exactly 1 also shows
  // that the refused "{" never went out.
  Sync();
  EXPECT_EQ(PostedCount(kHandleUrlSchemeId), 1u);

  Heard<KelvaronSDK_RawMessageResult> heard;
  const KelvaronSDK_RawMessageResult listening = KelvaronSDK_listenForRawMessage(
      sdk_, "report_vendor_local_settings", &Heard<KelvaronSDK_RawMessageResult>::ByReference, &heard);
  EXPECT_FALSE(listening.result.error);
  EXPECT_EQ(listening.result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  // A request without payload (null) still reaches its handler.
  EXPECT_FALSE(KelvaronSDK_sendRawMessage(sdk_, "request_vendor_local_settings", nullptr).error);
  ASSERT_TRUE(PumpUntil([&] { return heard.Count() >= 1; }));
  EXPECT_EQ(heard.records[0].name, "report_vendor_local_settings");
  // rfind with position 0 matches only at the start, so this is a prefix test: the name comes
  // first in the array.
  EXPECT_EQ(heard.records[0].message.rfind("[\"report_vendor_local_settings\",", 0), 0u) << heard.records[0].message;

  Json::Value text;
  ASSERT_TRUE(rtc::ParseJson(heard.records[0].message, &text));
  EXPECT_TRUE(text.isArray());
  api_->QueueEvent("report_current_state", Json::Value(Json::objectValue));
  Sync();
  EXPECT_EQ(heard.Count(), 1u) << "other names do not reach the listener";
  KelvaronSDK_removeListener(sdk_, listening.result.listenerId);
}

TEST_F(UiSdkTest, NoSdkObjectIsAnSdkError) {
  EXPECT_EQ(KelvaronSDK_sendRawMessage(nullptr, "x", nullptr).errorCode, KELVARON_SDK_ERROR);
  EXPECT_EQ(KelvaronSDK_getRemoteVendorSettings(nullptr, nullptr, nullptr).result.errorCode, KELVARON_SDK_ERROR);
  EXPECT_EQ(KelvaronSDK_listenForRawMessage(nullptr, "x", nullptr, nullptr).result.errorCode, KELVARON_SDK_ERROR);
}

}  // namespace

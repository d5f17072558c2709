// The messaging manager against a messaging server over real HTTPS on
// loopback (the fake service, its certificate from a test CA in the
// folder the manager reads "cacert.pem" from), on a fake clock that moves
// the wall clock the manager reads too.
#include "harlune/managers/messagingmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harlune/managers/fake_commandrunner.h"
#include "harlune/managers/managerstesting.h"
#include "rtc/fake_clock.h"
#include "rtc/json.h"
#include "rtc/time_utils.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/logcapture.h"

namespace {

using kelvaron::testing::FakeReply;
using kelvaron::testing::FakeService;

// Both paths must match the ones pullMessages appends to the server.
constexpr char kMessagesPath[] = "/api/1.0/messages";
constexpr char kTestSuitePath[] = "/api/1.0/testsuite";
// 2026-12-01T12:00:00Z, when each test starts.
constexpr time_t kStart = 1796126400;

// Drives the manager by calling its callback methods directly and then moving the fake clock. The
// tests read their results straight after AdvanceTime, with no waiting of their own, so a step
// must cover the full delay of the work it is meant to set off.
class MessagingManagerTest : public ManagersTest {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite; Reset() in SetUp separates the tests.
    service_ = new FakeService();
    ASSERT_TRUE(service_->Start());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ManagersTest::SetUp();
    // A fatal failure in SetUpTestSuite does not keep the tests from running, so the pointer is
    // checked before use.
    ASSERT_NE(service_, nullptr);
    service_->Reset();
    // The fake clock is a member and already in force here, which makes Now() begin at kStart.
    clock_start_ = rtc::TimeMillis();
    worker_ = rtc::Thread::CreateWithSocketServer();
    worker_->Start();
    sdk_ = KelvaronSDK_createWithPort(static_cast<uint16_t>(kelvaron::testing::FreeLoopbackPort()));
    runner_ = std::make_shared<FakeCommandRunner>();
    Start();
  }
  void TearDown() override {
    // The manager goes first: its destructor makes a blocking call on the worker and removes its
    // listeners from the SDK handle, so both must still exist.
    manager_.reset();
    worker_->Stop();
    KelvaronSDK_destroy(sdk_);
    ManagersTest::TearDown();
  }

  // A manager as the UI's start makes it; its start-up task has run.
  void Start() {
    MessagingManager::Options options;
    options.installDir = service_->ca_folder();
    options.runner = runner_;
    options.now = [this] { return Now(); };
    manager_ = std::make_unique<MessagingManager>(sdk_, worker_, options);
    // Runs on the worker for news and on the clicking thread for links, hence the mutex. The "show
    // " prefix records the second argument, so one string comparison covers both.
    manager_->setUiMessageSender([this](const std::string& json, bool show) {
      std::lock_guard<std::mutex> lock(sent_mutex_);
      sent_.push_back((show ? "show " : "") + json);
    });
    // The start-up task was posted first, so this empty call returns only after it has run. A
    // callback method called earlier could have its values overwritten by the stored ones.
    worker_->BlockingCall([] {}, RTC_FROM_HERE);
  }
  // The UI ends and starts again with the same settings file.
  void Restart() {
    // The old manager is destroyed before the settings are reopened, so it cannot write to them
    // afterwards. The clock is not set back.
    manager_.reset();
    ReopenSettings();
    Start();
  }

  // Whole seconds: 15000 ms on the fake clock give kStart + 15.
  time_t Now() const { return kStart + (rtc::TimeMillis() - clock_start_) / 1000; }
  // A date |seconds| from now as the server writes it.
  std::string Date(int64_t seconds) {
    const time_t when = Now() + seconds;
    struct tm parts;
    gmtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
  }

  // Sending the same server and switch twice is no change for the manager and queues nothing.
  void Remote(const std::string& server, bool pull = true) {
    Json::Value settings;
    settings["newsMessagingUrl"] = server;
    settings["shouldPullNewsEvents"] = pull;
    KelvaronSDK_VendorSettingsResult result{};
    result.settings = rtc::JsonToCompactString(settings);
    manager_->onRemoteVendorSettings(result);
  }
  void Local(const std::string& text) {
    KelvaronSDK_VendorSettingsResult result{};
    result.settings = text;
    manager_->onLocalVendorSettings(result);
  }
  // The payload sits second in the array, as onRequestPostData expects. A fetch is queued only if
  // |user| differs from the last one, so tests that want another fetch pass a new name.
  void RequestData(const std::string& user) {
    KelvaronSDK_RawMessageResult raw;
    raw.message = "[\"report_request_post_data\",{\"kelvaronData\":{\"user\":\"" + user +
                  "\",\"referrer\":{\"source\":\"ads\"}},\"os\":\"linux\"}]";
    manager_->onRequestPostData(raw);
  }
  // Server, request data, and the first fetch 15 s later.
  void FirstFetch(const std::string& list) {
    // Scripted before the clock moves, since the request is made during AdvanceTime. Remote and
    // RequestData both queue a pull, the second replacing the first, so a single request results.
    service_->Script("POST", kMessagesPath, FakeReply{200, list});
    Remote(service_->Url("localhost", ""));
    RequestData("u1");
    clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  }
  size_t Fetches(const char* path = kMessagesPath) { return service_->RequestsTo(path).size(); }

  // One eligible message.
  Json::Value Message(int64_t id, const std::string& title, const std::string& topic = "marketing") {
    Json::Value element;
    element["id"] = Json::Int64(id);
    element["topic"] = topic;
    element["type"] = "notification-popup";
    element["message"]["show_local_notification"] = true;
    element["message"]["content_tag"] = "tag" + std::to_string(id);
    element["message"]["title"] = title;
    element["message"]["subtitle"] = "sub " + title;
    return element;
  }
  static std::string List(const std::vector<Json::Value>& elements) {
    // Typed as an array from the start, so an empty vector gives [] and not null.
    Json::Value list(Json::arrayValue);
    for (const Json::Value& e : elements) list.append(e);
    return rtc::JsonToCompactString(list);
  }

  static FakeService* service_;
  // Declared before the worker and the manager, so it is destroyed after them.
  rtc::ScopedFakeClock clock_;
  int64_t clock_start_ = 0;
  std::shared_ptr<rtc::Thread> worker_;
  KelvaronSDK_Handle sdk_ = nullptr;
  std::shared_ptr<FakeCommandRunner> runner_;
  std::unique_ptr<MessagingManager> manager_;
  // Guards sent_, which the worker writes while the test thread reads it.
  std::mutex sent_mutex_;
  std::vector<std::string> sent_;
};

FakeService* MessagingManagerTest::service_ = nullptr;

TEST_F(MessagingManagerTest, EligibleMessagesShownOnceAndTheListGoesToThePage) {
  std::vector<Json::Value> list;
  list.push_back(Message(1, "first undated"));
  list.push_back(Message(2, "second undated"));  // one undated per fetch
  Json::Value other_topic = Message(3, "other topic", "sports");
  list.push_back(other_topic);
  Json::Value other_type = Message(4, "other type");
  other_type["type"] = "modal";
  list.push_back(other_type);
  Json::Value not_local = Message(5, "not local");
  not_local["message"]["show_local_notification"] = false;
  list.push_back(not_local);
  Json::Value started = Message(6, "started", "kelvaronLive");
  started["start_date"] = Date(-60);
  list.push_back(started);
  // With the flag set and no expire_date, the entry is expired at once.
  Json::Value expired = Message(7, "expired");
  expired["start_date"] = Date(-60);
  expired["expired"] = true;
  list.push_back(expired);
  // The flag alone is not enough while expire_date lies ahead, so this one is shown.
  Json::Value expired_later = Message(8, "expired flag, date ahead");
  expired_later["start_date"] = Date(-60);
  expired_later["expired"] = true;
  expired_later["expire_date"] = Date(3600);
  list.push_back(expired_later);
  // A past expire_date is ignored as long as the flag is false, so this one is shown too.
  Json::Value not_expired = Message(9, "not expired flag, date past");
  not_expired["start_date"] = Date(-60);
  not_expired["expired"] = false;
  not_expired["expire_date"] = Date(-30);
  list.push_back(not_expired);
  // Ids must be JSON numbers; the text "10" is refused.
  Json::Value text_id = Message(10, "id as text");
  text_id["id"] = "10";
  list.push_back(text_id);
  // An element that is not an object must be skipped without disturbing the rest.
  list.push_back(Json::Value("junk"));
  const std::string text = List(list);

  FirstFetch(text);
  ASSERT_EQ(Fetches(), 1u);
  const auto request = service_->RequestsTo(kMessagesPath)[0];
  // jsoncpp writes object keys in sorted order, so "referrer" precedes "user" although RequestData
  // gives them the other way round.
  EXPECT_EQ(request.body, "{\"kelvaronData\":{\"referrer\":{\"source\":\"ads\"},\"user\":\"u1\"},\"os\":\"linux\"}\n");
  EXPECT_EQ(request.Header("content-type"), "application/json");
  // In list order: one undated entry and the three dated ones that have started and are not
  // expired.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"first undated", "started", "expired flag, date ahead",
                                                "not expired flag, date past"}));
  {
    std::lock_guard<std::mutex> lock(sent_mutex_);
    ASSERT_EQ(sent_.size(), 1u);
    Json::Value events;
    ASSERT_TRUE(rtc::ParseJson(sent_[0], &events));
    EXPECT_EQ(events["type"], "setNewsEvents");
    // The page gets all eleven elements, the refused ones and "junk" included.
    EXPECT_EQ(events["data"]["events"].size(), list.size());
  }
  EXPECT_EQ(desktop_->shown.begin()->second.caption, "sub first undated");
  EXPECT_TRUE(NotificationManager::getInstance()->isShown("messaging_tag1"));

  // The next fetch, 12 hours on: the second undated one; never the same twice.
  clock_.AdvanceTime(MessagingManager::kFetchIntervalMs);
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(Titles().size(), 5u);
  EXPECT_EQ(Titles().back(), "second undated");

  // Not after a restart either.
  Restart();
  // No Remote or RequestData here: the server and the request data come from the stored settings,
  // and start-up queues the fetch by itself.
  clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  EXPECT_EQ(Fetches(), 3u);
  EXPECT_EQ(Titles().size(), 5u);
}

TEST_F(MessagingManagerTest, TopicSwitchesDecideAndRefusedOnesAreNotRecorded) {
  // The other topic stays on, so the fetch still takes place and the refusal happens when the
  // message is about to be shown.
  Local("{\"marketing_alerts\": false}");
  FirstFetch(List({Message(1, "sale")}));
  EXPECT_TRUE(Titles().empty());
  // Had the id been recorded on refusal, the second half of this test could not show the message.
  EXPECT_TRUE(getMessagingShownIds().isNull() || !getMessagingShownIds().isMember("1"));

  // Switched on: fetched again 15 s later, and shown.
  Local("{\"marketing_alerts\": true}");
  clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  EXPECT_EQ(Titles(), std::vector<std::string>{"sale"});
  EXPECT_TRUE(getMessagingShownIds()["1"]["shown"].asBool());
}

TEST_F(MessagingManagerTest, FutureMessagesWaitForTheirStart) {
  Json::Value later = Message(1, "in an hour");
  later["start_date"] = Date(3600);
  FirstFetch(List({later}));
  EXPECT_TRUE(Titles().empty());
  // The list came at 15 s, so the clock now stands at 3315 s, still short of the start at 3600 s.
  clock_.AdvanceTime(3600 * 1000 - MessagingManager::kScheduledCheckIntervalMs);
  EXPECT_TRUE(Titles().empty());
  // Moves to 3616 s. The next check is due at 3615 s, the first one past the start.
  clock_.AdvanceTime(MessagingManager::kScheduledCheckIntervalMs + 1000);
  EXPECT_EQ(Titles(), std::vector<std::string>{"in an hour"});
  // Later checks do not show it again.
  clock_.AdvanceTime(3 * MessagingManager::kScheduledCheckIntervalMs);
  EXPECT_EQ(Titles().size(), 1u);
}

TEST_F(MessagingManagerTest, FetchScheduleFollowsServerAndOutcome) {
  // No server: nothing is asked, nothing scheduled.
  Remote("");
  RequestData("u1");
  clock_.AdvanceTime(MessagingManager::kRetryDelayMs);
  EXPECT_EQ(service_->Requests().size(), 0u);

  // A plain-HTTP or other address is never asked.
  testing_support::LogCapture log(rtc::LS_ERROR);
  // libcurl is limited to https, so it ends with result 1, an unsupported protocol, before any
  // connection; the status stays 0.
  Remote("http://localhost:" + std::to_string(service_->port()));
  RequestData("u2");
  clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  EXPECT_EQ(service_->Requests().size(), 0u);
  EXPECT_TRUE(log.Contains("failed to pull message data : curl res=1 http status=0"));

  // The test suite: its own path, 15 minutes apart.
  Local("{\"use_messaging_test_suite\": true}");
  service_->Script("POST", kTestSuitePath, FakeReply{200, "[]"});
  Remote(service_->Url("localhost", ""));
  clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  EXPECT_EQ(Fetches(kTestSuitePath), 1u);
  clock_.AdvanceTime(MessagingManager::kTestSuiteFetchIntervalMs);
  EXPECT_EQ(Fetches(kTestSuitePath), 2u);

  // Failures retry after a minute; an answer that is not JSON too.
  service_->Script("POST", kTestSuitePath, FakeReply{500, "busy"});
  // The reply is scripted after the second fetch had queued the third, so the full 15 minutes
  // still apply. Shorter retries start from this failure.
  clock_.AdvanceTime(MessagingManager::kTestSuiteFetchIntervalMs);
  EXPECT_EQ(Fetches(kTestSuitePath), 3u);
  EXPECT_TRUE(log.Contains("http status=500"));
  service_->Script("POST", kTestSuitePath, FakeReply{200, "{not json"});
  clock_.AdvanceTime(MessagingManager::kTestSuiteRetryDelayMs);
  EXPECT_EQ(Fetches(kTestSuitePath), 4u);
  clock_.AdvanceTime(MessagingManager::kTestSuiteRetryDelayMs);
  EXPECT_EQ(Fetches(kTestSuitePath), 5u);

  // Without the test suite a failure waits an hour.
  Local("{\"use_messaging_test_suite\": false}");
  service_->Script("POST", kMessagesPath, FakeReply{503, ""});
  clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  EXPECT_EQ(Fetches(), 1u);
  // One second short of the hour there must be no request; the next second brings it.
  clock_.AdvanceTime(MessagingManager::kRetryDelayMs - 1000);
  EXPECT_EQ(Fetches(), 1u);
  clock_.AdvanceTime(1000);
  EXPECT_EQ(Fetches(), 2u);

  // Pulling turned off cancels the queued fetch.
  Remote(service_->Url("localhost", ""), false);
  clock_.AdvanceTime(2 * MessagingManager::kRetryDelayMs);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(MessagingManagerTest, HostileAnswersShowNothing) {
  // An object where an array is expected, brackets nested 100000 deep, and a body one byte over
  // the limit.
  for (const FakeReply& reply : {FakeReply{200, "{\"id\":1}"}, FakeReply{200, std::string(100000, '[')},
                                 kelvaron::testing::OversizedReply(MessagingManager::kMaxResponseBytes + 1)}) {
    service_->Script("POST", kMessagesPath, reply);
    // Moving to another address and back makes the second call a change, which queues a fetch in
    // each round. The clock stands still between the two, so the first address is not asked.
    Remote(service_->Url("localhost", "") + "/x");
    Remote(service_->Url("localhost", ""));
    // The count grows by one each round, giving u0, u1 and u2.
    RequestData("u" + std::to_string(service_->Requests().size()));
    clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
  }
  EXPECT_EQ(Fetches(), 3u);
  EXPECT_TRUE(Titles().empty());
  // evaluate stores a list only when it is an array, so none of the three left a trace.
  EXPECT_TRUE(getMessagingData().isNull());
}

TEST_F(MessagingManagerTest, WeeklyMessagesNeedTheirStreamingFigures) {
  // The active tag needs its flag and figures older than 7 days, so 8 days pass and 6 do not. The
  // inactive tag needs its own flag and a state below 4. A tag with neither prefix ignores all of
  // this.
  struct Case {
    const char* tag;
    int64_t saved_seconds_ago;
    bool active_flag;
    bool inactive_flag;
    int32_t state;
    bool shown;
  } cases[] = {
      {"weeklyNotification_1", 8 * 86400, true, false, 2, true},
      {"weeklyNotification_1", 6 * 86400, true, false, 2, false},
      {"weeklyNotification_1", 8 * 86400, false, true, 2, false},
      {"weeklyNotification-inactive", 0, false, true, 2, true},
      {"weeklyNotification-inactive", 0, false, true, 4, false},
      {"weeklyNotification-inactive", 0, true, false, 0, false},
      {"spring", 0, false, false, 6, true},
  };
  // A fresh id for each case keeps the shown-once record from deciding the outcome.
  int64_t id = 100;
  for (const Case& c : cases) {
    Json::Value local;
    local["weeklyStreamingStats"]["168"]["lastSaveDate"] = Date(-c.saved_seconds_ago);
    local["weeklyStreamingStats"]["168"]["showActiveNotification"] = c.active_flag;
    local["weeklyStreamingStats"]["168"]["showInactiveNotification"] = c.inactive_flag;
    Local(rtc::JsonToCompactString(local));
    KelvaronSDK_StateResult state{};
    state.state = c.state;
    manager_->onState(state);
    Json::Value message = Message(++id, c.tag);
    message["message"]["content_tag"] = c.tag;
    // Titles pile up over the cases, so growth is what tells whether this one was shown.
    const size_t before = Titles().size();
    service_->Script("POST", kMessagesPath, FakeReply{200, List({message})});
    Remote(service_->Url("localhost", ""));
    // After the first case Remote changes nothing, and new weekly figures do not queue a fetch
    // either; the new user does.
    RequestData("user" + std::to_string(id));
    clock_.AdvanceTime(MessagingManager::kFirstFetchDelayMs);
    EXPECT_EQ(Titles().size() > before, c.shown) << c.tag << " " << c.saved_seconds_ago << " " << c.state;
  }
}

TEST_F(MessagingManagerTest, LinksOpenWithTrackingOrInThePage) {
  EXPECT_EQ(
      MessagingManager::addUtmParameters("https://x.test/a", "spring", Json::Value()),
      "https://x.test/a?utm_source=kelvaron&utm_medium=kelvaron_app&utm_campaign=notification&utm_content=spring");
  Json::Value data;
  data["kelvaronData"]["referrer"]["source"] = "partner";
  EXPECT_EQ(MessagingManager::addUtmParameters("https://x.test/a?b=1", "t", data),
            "https://x.test/a?b=1&utm_source=partner&utm_medium=kelvaron_app&utm_campaign=notification&utm_content=t");

  Json::Value outside = Message(1, "outside");
  outside["message"]["link_url"] = "https://shop.test/deal";
  outside["message"]["link_text"] = "Open";
  Json::Value inside = Message(2, "inside");
  // A past date exempts this entry from the limit of one undated message per fetch, so all three
  // appear together.
  inside["start_date"] = Date(-5);
  inside["message"]["link_url"] = std::string(kInAppLinkPrefix) + "upgrade";
  Json::Value hostile = Message(3, "hostile");
  hostile["start_date"] = Date(-5);
  // The notification itself is shown; what is tested is that clicking it starts no command.
  hostile["message"]["link_url"] = "file:///etc/passwd";
  FirstFetch(List({outside, inside, hostile}));
  ASSERT_EQ(desktop_->shown.size(), 3u);
  // Relies on the ids sorting in the order of showing: outside, inside, hostile.
  std::vector<int64_t> ids;
  for (const auto& [toast_id, toast] : desktop_->shown) ids.push_back(toast_id);
  EXPECT_EQ(desktop_->shown.begin()->second.actions, std::vector<std::string>{"Open"});

  // The first link is opened by its button, the other two by a click on the body, so both ways in
  // are covered.
  desktop_->EventsOf(ids[0])->OnActionActivated(0);
  desktop_->EventsOf(ids[1])->OnActivated();
  desktop_->EventsOf(ids[2])->OnActivated();
  // One run for three clicks: the in-app link went to the page and the file link launched nothing.
  ASSERT_EQ(runner_->runs().size(), 1u);
  EXPECT_EQ(runner_->runs()[0].first,
            (std::vector<std::string>{"xdg-open",
                                      "https://shop.test/deal?utm_source=ads&utm_medium=kelvaron_app&"
                                      "utm_campaign=notification&utm_content=tag1"}));
  std::lock_guard<std::mutex> lock(sent_mutex_);
  // The last message sent, after the news list. It has the "show " mark and carries no tracking
  // parameters.
  EXPECT_EQ(sent_.back(),
            "show {\"data\":{\"isNative\":true,\"url\":\"https://kelvaron.com/in-app/upgrade\"},"
            "\"type\":\"handleDeepLink\"}\n");
}

TEST(MessagingDatesTest, CompareWithNow) {
  const time_t now = kStart;  // 2026-12-01T12:00:00
  // With -7 days the reference is 24 November at 12:00:00, so one second to either side decides.
  // With 30 it is 31 December at noon, which makes that day's midnight earlier. The last two dates
  // do not parse and give 0.
  struct Case {
    const char* date;
    int days;
    int result;
  } cases[] = {
      {"2026-12-01T12:00:01", 0, 1},
      {"2026-12-01T11:59:59", 0, -1},
      {"2026-12-01T12:00:00", 0, 0},
      {"2026-11-24T12:00:01", -7, 1},
      {"2026-11-24T11:59:59", -7, -1},
      {"2026-12-31T00:00:00", 30, -1},
      {"not a date", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MessagingManager::compareWithNow(c.date, c.days, now), c.result) << c.date;
}

}  // namespace

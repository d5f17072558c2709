#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/serviceapi/serverrequest.h"
#include "app/serviceparts.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/streamingdomains.h"
#include "base/paths.h"
#include "base/systemdata.h"
#include "base/timeutils.h"
#include "packetfiltering/appblocker.h"
#include "platform/fake_systeminfo.h"
#include "rtc/json.h"
#include "tests/controller/controllerharness.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/serviceapi.h"
#include "tests/support/logcapture.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/requestnetwork.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ControllerHarness;
using testing_harness::ScriptedServiceApiClient;

int CountCalls(const std::vector<std::string>& calls, const std::string& call) {
  int count = 0;
  for (const std::string& c : calls) count += c == call;
  return count;
}

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

// Remembers what the local proxy filter was last given.
class RecordingAppBlocker : public packetfiltering::AppBlocker {
 public:
  void SetLocalProxySettings(const Json::Value& group, const Json::Value& rules) override {
    ++calls;
    last_group = group;
  }
  int calls = 0;
  Json::Value last_group;
};

class ServiceResultsTest : public ::testing::Test {
 protected:
  ServiceResultsTest() { packetfiltering::AppBlocker::SetForTesting(&blocker_); }
  ~ServiceResultsTest() override {
    harness_.Stop();
    packetfiltering::AppBlocker::SetForTesting(nullptr);
  }

  void Start(Json::Value document = Json::Value(Json::objectValue)) {
    harness_.WriteSettingsFile(document);
    harness_.set_active_networks(1);
    harness_.Start();
    harness_.RunPending();
    harness_.ClearServiceApiCalls();
    harness_.TakeEvents();
  }

  Kelvaron* controller() { return harness_.controller(); }
  ScriptedServiceApiClient* service() { return harness_.service(); }
  int Calls(const std::string& call) { return CountCalls(harness_.ServiceApiCalls(), call); }
  Json::Value LastEvent(const std::string& name) {
    const auto events = harness_.EventsNamed(name);
    return events.empty() ? Json::Value() : events.back().payload;
  }
  // Changes the stored settings as another writer would.
  template <class F>
  void EditSettings(F edit) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    edit(*store);
  }

  RecordingAppBlocker blocker_;
  ControllerHarness harness_;
};

// A service that never answers is asked again after 0, 10, 30 (eight
// times), 60, 120, 300, 600 and then every 1800 seconds; an answer stores
// the flags, applies their team defaults, reports them and starts the
// schedule over; once flags are stored an empty answer changes nothing.
TEST_F(ServiceResultsTest, FeatureFlagsRetryOnTheirOwnScheduleUntilTheServiceAnswers) {
  Start();
  const std::vector<int> expected = {0, 10, 30, 30, 30, 30, 30, 30, 30, 30, 60, 120, 300, 600, 1800, 1800};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    harness_.ClearServiceApiCalls();
    service()->SignalFeatureFlagsResult(Json::Value());
    if (expected[i] > 0) {
      harness_.Advance(expected[i] * 1000 - 1);
      EXPECT_EQ(Calls("RequestFeatureFlags"), 0);
      harness_.Advance(1);
    } else {
      harness_.RunPending();
    }
    EXPECT_EQ(Calls("RequestFeatureFlags"), 1);
    // Every answer, empty or not, tells the clients what is stored.
    EXPECT_EQ(LastEvent("report_feature_flags")["sentrySettings"]["environment"], "production");
  }
  EXPECT_EQ(controller()->feature_flags_retry_step(), kLoginConnectTimeoutCount - 1);

  service()->SignalFeatureFlagsResult(
      Parse(R"({"speedtest": true, "defaultSettings": {"killswitch": {"locked": true, "value": true}}})"));
  harness_.RunPending();
  EXPECT_EQ(controller()->feature_flags_retry_step(), 0);
  EXPECT_EQ(harness_.Document()[keys::kFeatureFlags]["speedtest"], true);
  EXPECT_EQ(harness_.Document()[keys::kPrivacySettings][keys::privacy::kKillswitch], true);
  EXPECT_EQ(LastEvent("report_feature_flags")["speedtest"], true);

  harness_.ClearServiceApiCalls();
  service()->SignalFeatureFlagsResult(Json::Value());
  harness_.Advance(1800 * 1000);
  EXPECT_EQ(Calls("RequestFeatureFlags"), 0);
  EXPECT_EQ(controller()->feature_flags_retry_step(), 0);
  EXPECT_EQ(harness_.Document()[keys::kFeatureFlags]["speedtest"], true);

  // Message 541 ("request_feature_flags") reports what is stored.
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_REQUEST_FEATURE_FLAGS);
  harness_.RunPending();
  EXPECT_EQ(LastEvent("report_feature_flags")["speedtest"], true);
}

// Vendor settings are stored and reported; their bypass-list address
// decides whether the remote list is fetched (at most once a day per
// address) and whether what an earlier list brought is dropped.
TEST_F(ServiceResultsTest, VendorSettingsFetchTheBypassListWhenDueAndDropItWhenGone) {
  Start();
  const std::string base = "https://lists.example.com";
  const std::string url = ServerRequest::MakeBypassListUrl(base);
  const int64_t now = NowSeconds();
  struct Case {
    const char* name;
    Json::Value settings;
    Json::Value last_update;  // null: never fetched
    std::string last_url;
    bool download;
    bool cleared;
  };
  Json::Value with_url(Json::objectValue);
  with_url[keys::vendor_remote::kBypassListUrl] = base;
  with_url["brand"] = "acme";
  Json::Value without_url(Json::objectValue);
  without_url["brand"] = "acme";
  Json::Value number_url = without_url;
  number_url[keys::vendor_remote::kBypassListUrl] = 5;
  const std::vector<Case> cases = {
      {"never fetched", with_url, Json::Value(), "", true, false},
      {"fetched an hour ago", with_url, Json::Int64(now - 3600), url, false, false},
      {"fetched over a day ago", with_url, Json::Int64(now - 86401 - 60), url, true, false},
      {"address changed", with_url, Json::Int64(now - 3600), "https://old.example.com/api/v3/applications", true,
       true},
      {"no address", without_url, Json::Int64(now - 3600), url, false, true},
      {"address not text", number_url, Json::Value(), "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditSettings([&](SettingsStore& store) {
      Json::Value& group = store[keys::kLocalProxySettingsV3];
      group.removeMember(keys::local_proxy::kRemoteBypassListLastUpdate);
      if (!c.last_update.isNull()) group[keys::local_proxy::kRemoteBypassListLastUpdate] = c.last_update;
      group[keys::local_proxy::kRemoteBypassListLastUpdateUrl] = c.last_url;
      Json::Value remote_only(Json::objectValue);
      remote_only["title"] = "Remote Only";
      remote_only["remote"] = true;
      remote_only["proxiedDomains"].append("remote.example.com");
      group[keys::local_proxy::kDomainWatchlist] = Json::Value(Json::arrayValue);
      group[keys::local_proxy::kDomainWatchlist].append(remote_only);
    });
    harness_.ClearServiceApiCalls();
    harness_.TakeEvents();
    service()->SignalVendorRemoteSettings(c.settings);
    harness_.RunPending();

    const Json::Value document = harness_.Document();
    EXPECT_EQ(document[keys::kVendorRemoteSettings], c.settings);
    EXPECT_EQ(LastEvent("report_vendor_remote_settings"), c.settings);
    std::vector<std::string> downloads;
    for (const std::string& call : harness_.ServiceApiCalls()) {
      if (call.rfind("DownloadBypassRemoteList", 0) == 0) downloads.push_back(call);
    }
    EXPECT_EQ(downloads, c.download ? std::vector<std::string>{"DownloadBypassRemoteList " + base}
                                    : std::vector<std::string>{});
    const Json::Value& group = document[keys::kLocalProxySettingsV3];
    bool remote_kept = false;
    for (const Json::Value& entry : group[keys::local_proxy::kDomainWatchlist]) {
      remote_kept = remote_kept || entry["title"] == "Remote Only";
    }
    EXPECT_EQ(remote_kept, !c.cleared);
    if (c.cleared) {
      EXPECT_EQ(group[keys::local_proxy::kRemoteBypassListLastUpdate], 0);
      EXPECT_EQ(group[keys::local_proxy::kRemoteBypassListLastUpdateUrl], "");
    } else if (!c.last_update.isNull()) {
      EXPECT_EQ(group[keys::local_proxy::kRemoteBypassListLastUpdate], c.last_update);
    }
  }
}

// A downloaded list joins the watch list, is stamped with its address and
// time, and reaches the local proxy filter; a list from a plain-HTTP
// address is not merged.
TEST_F(ServiceResultsTest, DownloadedBypassListIsMergedStampedAndApplied) {
  Start();
  const std::string url = "https://lists.example.com/api/v3/applications";
  Json::Value list = Parse(R"({"categories": [{"id": "video", "displayName": "Video", "applications": [
      {"id": "tube", "displayName": "Tube", "domains": ["tube.example.com"]}]}]})");
  list["url"] = url;
  const int64_t before = NowSeconds();
  blocker_.calls = 0;
  service()->SignalBypassListDownloaded(list);
  harness_.RunPending();

  const Json::Value group = harness_.Document()[keys::kLocalProxySettingsV3];
  bool merged = false;
  for (const Json::Value& entry : group[keys::local_proxy::kDomainWatchlist]) {
    merged = merged || (entry["title"] == "Tube" && entry["proxiedDomains"][0] == "tube.example.com");
  }
  EXPECT_TRUE(merged);
  EXPECT_GE(group[keys::local_proxy::kRemoteBypassListLastUpdate].asInt64(), before);
  EXPECT_EQ(group[keys::local_proxy::kRemoteBypassListLastUpdateUrl], url);
  EXPECT_EQ(blocker_.calls, 1);
  EXPECT_EQ(blocker_.last_group, group);

  Json::Value plain = Parse(R"({"categories": [{"id": "video", "displayName": "Video", "applications": [
      {"id": "plain", "displayName": "Plain", "domains": ["plain.example.com"]}]}]})");
  plain["url"] = "http://lists.example.com/api/v3/applications";
  service()->SignalBypassListDownloaded(plain);
  harness_.RunPending();
  for (const Json::Value& entry :
       harness_.Document()[keys::kLocalProxySettingsV3][keys::local_proxy::kDomainWatchlist]) {
    EXPECT_NE(entry["title"], "Plain");
  }
}

// Only the dismissals the service accepted leave the pending list; an
// account record without the list, or no record at all, stays as it is.
TEST_F(ServiceResultsTest, AcceptedDismissalsLeaveThePendingList) {
  Start();
  struct Case {
    const char* name;
    const char* accounting;  // null: no record
    const char* accepted;
    const char* expected;
  };
  const Case cases[] = {
      {"some accepted", R"({"email": "a@b", "suppressedUserMessageIds": ["a", 7, "b", "c"]})", R"(["c", 7, "x"])",
       R"({"email": "a@b", "suppressedUserMessageIds": ["a", "b"]})"},
      {"all accepted", R"({"suppressedUserMessageIds": ["a"]})", R"(["a"])", R"({"suppressedUserMessageIds": []})"},
      {"no list", R"({"email": "a@b"})", R"(["a"])", R"({"email": "a@b"})"},
      {"no record", nullptr, R"(["a"])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditSettings([&](SettingsStore& store) {
      if (c.accounting) {
        store[keys::kAccounting] = Parse(c.accounting);
      } else {
        store.RemoveMember(keys::kAccounting);
      }
    });
    service()->SignalSuppressedMessagesConfirmed(Parse(c.accepted));
    harness_.RunPending();
    const Json::Value document = harness_.Document();
    if (c.expected) {
      EXPECT_EQ(document[keys::kAccounting], Parse(c.expected));
    } else {
      EXPECT_FALSE(document.isMember(keys::kAccounting));
    }
  }
}

// What the clients hear of the service's other answers.
TEST_F(ServiceResultsTest, AnswersAreReportedToTheClients) {
  Start();
  service()->SignalAccountDeletionResult(true, "{{SERVERREQ.ACCTDELETE.SUCCESS}}");
  service()->SignalSuccessfulDirectoryUrl("https://dir.example.com");
  harness_.RunPending();
  const Json::Value deletion = LastEvent("report_account_deletion_result");
  EXPECT_EQ(deletion["deletionSuccess"], true);
  EXPECT_EQ(deletion["msg"], localizeString("{{SERVERREQ.ACCTDELETE.SUCCESS}}"));
  EXPECT_EQ(LastEvent("report_successful_directory_url")["directoryURL"], "https://dir.example.com");

  // The login answer's usage notice goes out with the account's figures.
  EditSettings([](SettingsStore& store) { store[keys::kAccounting] = Parse(R"({"bytesUsed": 5})"); });
  service()->SignalNagMessage("usage100");
  harness_.RunPending();
  EXPECT_EQ(controller()->nag_message_name(), "usage100");
  const Json::Value nag = LastEvent("report_nag");
  EXPECT_EQ(nag["type"], "usage100");
  EXPECT_EQ(nag["accounting"]["bytesUsed"], 5);
}

// The login answer's location is taken, with a new session id, only while
// no tunnel is being set up or running.
TEST_F(ServiceResultsTest, DirectoryLocationIsTakenOnlyOutsideASession) {
  Start();
  const Json::Value location = Parse(R"({"latitude": 40.7, "longitude": -74.0, "countryCode": "US"})");
  struct Case {
    KelvaronState state;
    bool taken;
  };
  for (const Case& c : {Case{CONNECTING, false}, Case{CONNECTED, false}, Case{LOGGED_IN, true}}) {
    SCOPED_TRACE(StateName(c.state));
    controller()->UpdateCurrentState(c.state);
    harness_.ClearServiceApiCalls();
    harness_.TakeEvents();
    const std::string before = controller()->channel()->GetSessionUuid();
    service()->SignalDirectoryLocation(location);
    harness_.RunPending();
    const std::string after = controller()->channel()->GetSessionUuid();
    EXPECT_EQ(after != before, c.taken);
    EXPECT_EQ(Calls("SetSessionUuid " + after), c.taken ? 1 : 0);
    const Json::Value report = LastEvent("report_user_location");
    EXPECT_EQ(report["secondaryLocation"]["latitude"], c.taken ? Json::Value(40.7) : Json::Value());
  }
}

// The service client's shared connections go one minute after the last
// request began, not after the first.
TEST_F(ServiceResultsTest, SharedConnectionsAreDroppedAMinuteAfterTheLastRequest) {
  Start();
  service()->SignalServerRequestActive();
  harness_.Advance(30000);
  service()->SignalServerRequestActive();
  harness_.Advance(59999);
  EXPECT_EQ(Calls("ClearConnectionHandles 0"), 0);
  harness_.Advance(1);
  EXPECT_EQ(Calls("ClearConnectionHandles 0"), 1);
}

// Message 532 asks the service where the user is, except in a local-only
// session, which never talks to the service.
TEST_F(ServiceResultsTest, GeoipRequestGoesToTheServiceUnlessLocalOnly) {
  Start();
  harness_.Post(MSG_REQUEST_GEOIP_LOCATION);
  harness_.RunPending();
  EXPECT_EQ(Calls("RequestGeoipLocation"), 1);

  harness_.PostFromApi(MSG_LOGIN_LOCAL_ONLY);
  harness_.RunPending();
  ASSERT_TRUE(controller()->local_only());
  harness_.ClearServiceApiCalls();
  harness_.Post(MSG_REQUEST_GEOIP_LOCATION);
  harness_.RunPending();
  EXPECT_EQ(Calls("RequestGeoipLocation"), 0);
}

// The real service client's surroundings: the HTTPS fake service it
// trusts and resolves, and one request network on loopback.
class RealServiceClientSetup {
 public:
  RealServiceClientSetup() : scoped_system_(&system_), networks_({Network()}) {
    // Not a virtual machine, so only the flags decide on the automatic account.
    ResetSystemDataForTesting();
    started_ = service_.Start();
    SetResourcePath(service_.ca_folder().c_str());
    DohCache::Get().Clear();
    SetDohResolver({"doh.test", service_.port(), {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "::1"});
    ServerRequest::SetNetworkManager(&networks_);
  }
  ~RealServiceClientSetup() {
    ServerRequest::SetNetworkManager(nullptr);
    SetResourcePath(saved_resources_.c_str());
    ResetSystemDataForTesting();
  }
  bool started() const { return started_; }
  testing::FakeService& service() { return service_; }
  // Settings that send the client's requests to the fake service.
  Json::Value Document() {
    Json::Value document(Json::objectValue);
    document[keys::kDirectoryGatewayUri] = "https://localhost:" + std::to_string(service_.port());
    document[keys::kServiceApiCredentials]["user"] = "svc-user";
    document[keys::kServiceApiCredentials]["password"] = "svc-pass";
    return document;
  }

 private:
  static RequestNetwork Network() {
    RequestNetwork network;
    network.id = "net-2";
    network.address = "127.0.0.2";
    network.interface_index = if_nametoindex("lo");
    return network;
  }
  platform::FakeSystemInfo system_;
  platform::ScopedDefaultSystemInfo scoped_system_;
  const std::string saved_resources_ = GetResourcePath();
  testing::FakeService service_;
  bool started_ = false;
  StaticRequestNetworks networks_;
};

// The real service client against the HTTPS service: the flags it fetches
// are stored, reported, and read by the controller's own checks.
TEST(ServiceResultsRoundTripTest, FeatureFlagsFromTheServiceReachTheController) {
  RealServiceClientSetup setup;
  ASSERT_TRUE(setup.started());
  testing::FakeService& service = setup.service();
  service.Script("POST", "/api/v1/globalSettings",
                 testing::JsonReply(200, R"({"disableAutoaccount": true, "speedtest": true})"));
  {
    ControllerHarness harness;
    harness.WriteSettingsFile(setup.Document());
    harness.UseServiceApi(MakeServiceApiClient());
    harness.Start();
    harness.RunPending();
    EXPECT_TRUE(Kelvaron::IsAutoAccountAllowed());

    // Nothing stored yet: an empty answer asks the service at once.
    harness.controller()->OnFeatureFlagsResult(Json::Value());
    for (int i = 0; i < 2000 && !harness.Document()[keys::kFeatureFlags].isObject(); ++i) {
      harness.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(harness.Document()[keys::kFeatureFlags]["speedtest"], true);
    EXPECT_FALSE(Kelvaron::IsAutoAccountAllowed());
    EXPECT_EQ(harness.EventsNamed("report_feature_flags").back().payload["disableAutoaccount"], true);
    // The empty answer's request, and at most the one the controller makes
    // when it first sees usable networks (when that lands in this window).
    const size_t asked = service.RequestsTo("/api/v1/globalSettings").size();
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 2u);
    harness.Stop();
  }
}

// A second login while the first one's directory request is on its way is
// refused: it does not replace the account the first one is deciding on.
TEST(ServiceResultsRoundTripTest, ASecondLoginWaitsForTheFirstDirectoryAnswer) {
  RealServiceClientSetup setup;
  ASSERT_TRUE(setup.started());
  testing::FakeReply silent;
  silent.no_answer = true;
  setup.service().Script("POST", std::string("/api/v1/users/login/") + Kelvaron::kVersion, silent);
  testing_support::LogCapture log;
  ControllerHarness harness;
  harness.WriteSettingsFile(setup.Document());
  harness.set_active_networks(1);
  harness.UseServiceApi(MakeServiceApiClient());
  harness.Start();
  harness.RunPending();
  harness.Post(MSG_LOGIN, new LoginMessageData("first@example.com", "one", false, false, 1));
  harness.RunPending();
  ASSERT_EQ(harness.controller()->state(), LOGGING_IN);
  for (int i = 0; i < 400 && setup.service().RequestsTo(std::string("/api/v1/users/login/") + Kelvaron::kVersion).empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  harness.Post(MSG_LOGIN, new LoginMessageData("second@example.com", "two", false, false, 1));
  harness.RunPending();
  EXPECT_TRUE(log.Has("Ignoring Login request because current state is LOGGING_IN"));
  EXPECT_FALSE(log.Has("second@example.com"));
  harness.Stop();
}

}  // namespace
}  // namespace kelvaron

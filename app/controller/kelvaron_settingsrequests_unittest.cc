/*
 * Drives a controller through its local API and checks three outcomes of a settings request: what
 * lands in the settings store, which reports come back, and which error answers a refusal.
 * Messages go out as JSON text through Send, which returns the events they caused, and the tests
 * compare those events with a copy of the store's document. A table covers the behaviour most
 * settings share, and separate tests cover settings with side effects, merging or team defaults.
 * Some tests write to the store directly to plant a marker or a team lock, so those writes pass no
 * handler. Language and product name outlive a test and are put back in TearDown.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "base/messagecatalogue.h"
#include "tests/controller/apisession.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {
namespace {

// Compact text, so that numbers compare by value whatever their JSON kind.
std::string Text(const Json::Value& value) {
  // Json::Value's own == also compares the type, so a signed 3 and an unsigned 3 would differ.
  // Written out, both are "3". The table's expected text is parsed and written by this same
  // function, so its spacing does not matter.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Takes bare scalars such as true or 255 as well as objects and arrays, which the stored column of
// the table relies on. Malformed text raises an error in the stream operator, so a typo in a row
// cannot pass as null.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

// The member at "group/key/..." of |document|, created as null on the way.
Json::Value& At(Json::Value& document, const std::string& path) {
  // A pointer, because a reference could not be moved on from one level to the next. For
  // "connection_settings/parallel_sockets/net-1" it steps three times and ends at the member
  // "net-1". An empty path takes no step and gives the document itself. A key that contains a
  // slash cannot be reached this way.
  Json::Value* node = &document;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) node = &(*node)[part];
  return *node;
}

// Users change settings over the real local API (a websocket client and
// the real server on loopback) to the real controller (harness).
class SettingsRequestsTest : public testing_harness::ApiSessionTest {
 protected:
  void TearDown() override {
    // Language and product name are the process's: later tests expect the
    // built-in ones again.
    setLanguage(kFallbackLanguage);
    setProductName(kDefaultProductName);
    // Set through a static function, so this too belongs to the process and not to the fixture.
    URLFetcher::SetAcceptLanguage(std::string());
    ApiSessionTest::TearDown();
  }

  // Puts a value straight into the store, with no handler, lock check or report involved. The
  // first path segment is looked up in the store and At resolves the rest:
  // "privacy_settings/dnsleak" gives the group "privacy_settings" and the member "dnsleak".
  void Write(const std::string& path, const Json::Value& value) {
    SettingsStore* store = SettingsStore::GetInstance();
    // Held to the end of the function, because group below is a reference into the store's
    // document and is written through.
    rtc::CritScope lock(store->lock());
    const size_t slash = path.find('/');
    // Without a slash the position is npos and substr returns the whole path, so "non_vpn_apps"
    // names the group itself and the value replaces all of it.
    Json::Value& group = (*store)[path.substr(0, slash)];
    if (slash == std::string::npos) {
      group = value;
    } else {
      At(group, path.substr(slash + 1)) = value;
    }
  }

  // At creates missing members, so it runs on a local copy and reading never adds anything to the
  // store. A path that does not exist comes back as null. The result is returned by value because
  // the copy ends with the call.
  Json::Value Stored(const std::string& path) {
    Json::Value document = harness_.Document();
    return At(document, path);
  }

  // Replaces the team's whole entry for the setting, so a default "value" kept beside "locked" is
  // dropped. Unlocking leaves an entry with locked set to false and does not remove it.
  void LockForTeam(const std::string& setting, bool locked) {
    Json::Value entry;
    entry["locked"] = locked;
    Write(std::string("default_kelvaron_settings/") + setting, entry);
  }

  testing_support::LogCapture log_capture_;
};

// Gives the first event of that name, or null, which the tests also use to show that a report was
// not sent. The pointer refers into the vector, so it must not be used after the vector is
// assigned the next Send's result or grows.
const testing_harness::ApiEvent* Find(const std::vector<testing_harness::ApiEvent>& events, const std::string& name) {
  for (const testing_harness::ApiEvent& event : events) {
    if (event.name == name) return &event;
  }
  return nullptr;
}

// Unused columns hold "" and not null, because the test reads their first character to decide
// whether to run a step.
struct SettingRow {
  const char* request;
  const char* payload;  // a valid value
  const char* path;     // where it is stored
  const char* stored;   // what is stored, as JSON
  const char* report;   // the group report sent after, or ""
  const char* lock;     // the team lock name, or "" when never locked
  const char* invalid;  // a refused payload, or ""
  const char* refusal;  // the refusal's text
};

// Rows run in order against one session, so what a row leaves in the store is still there for the
// next. Several expect something other than what was sent: 300 redundant sends are stored as 255,
// driver 7 as 0, "MyBrand" in lower case and "DE-at" as "de". The DNS row sends four entries and
// keeps two, dropping "resolver" and the number 5. The accepted policy row checks a different
// member from the one it sends.
const SettingRow kSettings[] = {
    {"set_server_connectbest", R"({"connect_to_best_method":"closest","countryCode":"de"})",
     "server_settings/connect_to_best_method", R"("closest")", "report_server_settings", "connectMethod", "", ""},
    {"set_connection_algorithm", R"({"algorithm":"RR"})", "connection_settings/algorithm", R"("RR")",
     "report_connection_settings", "bondingMode", "", ""},
    {"set_startup_connect", R"({"connect":true})", "connection_settings/startup_connect", "true",
     "report_connection_settings", "startupConnect", "", ""},
    {"set_disconnect_on_exit", R"({"disconnect":true})", "connection_settings/disconnect_on_exit", "true",
     "report_connection_settings", "", "", ""},
    {"set_encryption_enabled", R"({"enable":false})", "connection_settings/encrypted", "false",
     "report_connection_settings", "encrypted", "", ""},
    {"set_encryption_enabled", R"({"guid":"net-1","enable":false})",
     "connection_settings/perconn_encryption_settings/net-1", "false", "report_connection_settings", "", "", ""},
    {"set_global_retransmission", R"({"enable":false})", "connection_settings/retransmission_enabled", "false",
     "report_connection_settings", "", "", ""},
    {"set_overflow_threshold", R"({"speed":12.5})", "connection_settings/connection_secondary_speed_activation",
     "12.5", "report_connection_settings", "overflowThreshold", "", ""},
    {"set_priority_overflow_threshold", R"({"speed":40})",
     "connection_settings/connection_priority_overflow_treshold", "40.0", "report_connection_settings",
     "priorityOverflowThreshold", "", ""},
    {"set_connection_transport", R"({"transport_mode":"tcp"})", "connection_settings/transport_mode", R"("tcp")",
     "report_connection_settings", "transportMode", "", ""},
    {"set_tcp_cca", R"({"tcp_cca":"bbr"})", "connection_settings/tcp_cca", R"("bbr")", "report_connection_settings",
     "tcpCca", R"({"tcp_cca":"cubic"})", "Unknown congestion control algorithm value: cubic"},
    {"set_header_compression", R"({"enable":false})", "connection_settings/header_compress", "false",
     "report_connection_settings", "headerCompression", "", ""},
    {"set_dev_jumbo_packets", R"({"enable":false})", "connection_settings/jumbo_packets", "false",
     "report_connection_settings", "jumboPackets", "", ""},
    {"set_connection_exclude_private_ip", R"({"exclude":true})", "local_proxy_settings_v3/proxy_private_ip", "true",
     "report_connection_settings", "", "", ""},
    {"set_custom_exclude_ip_ranges", R"({"exclude_ranges":["10.1.0.0/16"]})",
     "connection_settings/custom_exclude_ip_ranges", R"(["10.1.0.0/16"])", "report_connection_settings", "", "", ""},
    {"set_allow_chacha_encryption", R"({"enable":false})", "connection_settings/allow_chacha_encryption", "false",
     "report_connection_settings", "allowChaChaEncryption", "", ""},
    {"set_packet_aggregation", R"({"enable":true})", "connection_settings/packet_aggregation", "true",
     "report_connection_settings", "packetAggregation", "", ""},
    {"set_connection_enable_default_route", R"({"enabled":false})", "connection_settings/enable_default_route",
     "false", "report_connection_settings", "enableDefaultRoute", "", ""},
    {"set_network_parallel_sockets", R"({"guid":"net-1","conns":3})", "connection_settings/parallel_sockets/net-1",
     "3", "report_connection_settings", "", "", ""},
    {"set_max_redundant_sends", R"({"max_redundant":300})", "connection_settings/max_redundant", "255",
     "report_connection_settings", "maxRedundantSends", "", ""},
    {"set_enable_automatic_connection_priority", R"({"enable_automatic_priority":false})", "connection_settings/enable_automatic_priority",
     "false", "", "automaticConnectionPriority", "", ""},
    {"set_maximum_connect_retry", R"({"value":7})", "connection_settings/maximum_connect_retry", "7",
     "report_connection_settings", "maximumConnectRetry", "", ""},
    {"set_maximum_transport_retry", R"({"value":4})", "connection_settings/maximum_transport_retry", "4",
     "report_connection_settings", "maximumTransportRetry", "", ""},
    {"set_transport_rotation_minutes", R"({"value":15})", "connection_settings/transport_rotation_minutes", "15",
     "report_connection_settings", "transportRotationMinutes", "", ""},
    {"set_target_num_connections", R"({"upload":0,"download":4})", "connection_settings/num_target_connections",
     R"({"upload":0,"download":4})", "report_connection_settings", "", "", ""},
    {"set_driver", R"({"driver":7})", "connection_settings/driver", "0", "report_connection_settings", "", "", ""},
    {"set_driver", R"({"driver":2})", "connection_settings/driver", "2", "report_connection_settings", "", "", ""},
    {"set_dscp_queues", R"({"queues":[{"dscp":46,"queue":1}]})", "dscp_settings/queues", R"([{"dscp":46,"queue":1}])",
     "report_dscp_settings", "dscpQueues", "", ""},
    {"set_fixed_delay", R"({"delay":1000})", "connection_settings/fixed_delay", "1000", "report_connection_settings",
     "fixedDelay", R"({"delay":1001})", "Delay must be between 0 and 1000 ms"},
    {"set_privacy_crash", R"({"crash_reports":false})", "privacy_settings/crash_reports", "false",
     "report_privacy_settings", "crashReports", "", ""},
    {"set_privacy_dnsleak", R"({"dnsleak":false})", "privacy_settings/dnsleak", "false", "report_privacy_settings",
     "dnsleak", "", ""},
    {"set_privacy_ipleak", R"({"ipleak":false})", "privacy_settings/ipleak", "false", "report_privacy_settings",
     "ipleak", "", ""},
    {"set_privacy_ondemand", R"({"ondemand":true})", "privacy_settings/ondemand", "true", "report_privacy_settings",
     "ondemand", "", ""},
    {"set_privacy_killswitch", R"({"killswitch":true})", "privacy_settings/killswitch", "true",
     "report_privacy_settings", "killswitch", "", ""},
    {"set_privacy_api_protection", R"({"api_protection":false})", "privacy_settings/api_protection", "false",
     "report_privacy_settings", "apiProtection", "", ""},
    {"set_privacy_app_analytics", R"({"app_analytics":false})", "privacy_settings/app_analytics", "false",
     "report_privacy_settings", "appAnalytics", "", ""},
    {"set_daemon_log_settings",
     R"({"daemon":{"file_size":0,"files_per_daemon":1,"total_files":2,"log_level":"loud"}})",
     "log_settings/daemon/total_files", "2", "report_log_settings", "daemonLogSettings", "", ""},
    {"set_privacy_accepted_policy", R"({"accepted_policy":"20240101"})", "privacy_settings/policy_reported", "false",
     "report_privacy_settings", "", "", ""},
    {"set_dns_servers", R"({"dns_addresses":["9.9.9.9","resolver",5,"https://dns.example/q"]})",
     "privacy_settings/dns_addresses", R"(["9.9.9.9","https://dns.example/q"])", "report_privacy_settings",
     "dnsAddresses", "", ""},
    {"set_non_vpn_apps", R"({"non_vpn_apps":["/usr/bin/backup"]})", "non_vpn_apps", R"(["/usr/bin/backup"])",
     "report_non_vpn_apps", "", "", ""},
    {"set_vendor_local_settings", R"({"settings":{"a":1}})", "vendor_local_settings/a", "1",
     "report_vendor_local_settings", "", "", ""},
    {"set_vendor_user_data", R"({"vendorUserData":"ticket 7"})", "vendor_user_data", R"("ticket 7")", "", "", "",
     ""},
    {"set_allow_connect", "{}", "allow_connect", "true", "", "", "", ""},
    {"set_app_name", R"({"name":"MyBrand"})", "app_details/app_name", R"("mybrand")", "", "", "", ""},
    {"set_request_to_disable_doh", R"({"request_to_disable_doh":false})", "privacy_settings/request_disable_doh",
     "false", "report_privacy_settings", "requestToDisableDoH", "", ""},
    {"set_app_lookup_enabled", R"({"enabled":false})", "app_lookup_enabled", "false", "", "appLookup", "", ""},
    {"set_language", R"({"language":"DE-at","system_language":"de-AT"})", "connection_settings/language", R"("de")",
     "report_connection_settings", "", "", ""},
};

// Each setting: a valid value is stored and its group reported; a value the
// setting refuses, and any value while the team locks it, is answered with
// "report_settings_error" and leaves the stored value as it was.
TEST_F(SettingsRequestsTest, EverySettingStoresValidRefusesInvalidAndLocked) {
  // A marker that no row stores. Writing it before a refused request tells "left alone" apart from
  // "stored the same value again".
  const Json::Value untouched = "untouched";
  for (const SettingRow& row : kSettings) {
    // The payload is part of the trace because set_driver and set_encryption_enabled each have two
    // rows.
    SCOPED_TRACE(std::string(row.request) + " " + row.payload);
    const std::string message = std::string("[\"") + row.request + "\"," + row.payload + "]";
    std::vector<testing_harness::ApiEvent> events = Send(message);
    EXPECT_EQ(Text(Stored(row.path)), Text(Parse(row.stored)));
    EXPECT_EQ(Find(events, "report_settings_error"), nullptr);
    // An empty report column skips this check; it does not claim that no report was sent.
    if (*row.report) { EXPECT_NE(Find(events, row.report), nullptr); }

    if (*row.invalid) {
      Write(row.path, untouched);
      events = Send(std::string("[\"") + row.request + "\"," + row.invalid + "]");
      EXPECT_EQ(Stored(row.path), untouched);
      const testing_harness::ApiEvent* error = Find(events, "report_settings_error");
      // An ASSERT, since the next lines dereference the pointer. A failure here ends the whole
      // test, so later rows do not run.
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->payload["setting"].asString(), row.request);
      EXPECT_EQ(error->payload["type"].asInt(), INVALID_ARGUMENT);
      EXPECT_EQ(error->payload["msg"].asString(), row.refusal);
      if (*row.report) { EXPECT_EQ(Find(events, row.report), nullptr); }
    }

    if (*row.lock) {
      Write(row.path, untouched);
      LockForTeam(row.lock, true);
      // The same payload that was accepted above, so the lock is what makes the difference.
      events = Send(message);
      // Lifted before the checks and before the next row, which may send the same request: the
      // set_encryption_enabled row with a guid follows the one locked by "encrypted".
      LockForTeam(row.lock, false);
      EXPECT_EQ(Stored(row.path), untouched);
      const testing_harness::ApiEvent* error = Find(events, "report_settings_error");
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->payload["setting"].asString(), row.request);
      EXPECT_EQ(error->payload["type"].asInt(), LOCK_TEAM);
      EXPECT_EQ(error->payload["msg"].asString(), "Setting locked by server configuration");
      if (*row.report) { EXPECT_EQ(Find(events, row.report), nullptr); }
    }
  }
}

// The service's own defaults pass a lock that refuses the user.
TEST_F(SettingsRequestsTest, LockRefusesUsersButNotTheServiceDefaults) {
  LockForTeam("fixedDelay", true);
  // Posted as a message and not sent by an API client, so it stands for the service. The 20 must
  // get in although the lock is already set, while the user's 30 below must not.
  harness_.Post(570, new ValueMessageData(static_cast<uint16_t>(20)));
  harness_.RunPending();
  EXPECT_EQ(Stored("connection_settings/fixed_delay"), 20);
  Send(R"(["set_fixed_delay",{"delay":30}])");
  EXPECT_EQ(Stored("connection_settings/fixed_delay"), 20);
  // The running channel is checked as well as the store: a handler that applied the delay before
  // looking at the lock would leave 20 stored but 30 in use.
  EXPECT_EQ(harness_.controller()->channel()->GetFixedDelay(), 20);
}

TEST_F(SettingsRequestsTest, KillSwitchOnAlsoConnectsAtStartOffLeavesThat) {
  // Starts from false, so the true found below can only come from the kill switch.
  Send(R"(["set_startup_connect",{"connect":false}])");
  std::vector<testing_harness::ApiEvent> events = Send(R"(["set_privacy_killswitch",{"killswitch":true}])");
  EXPECT_EQ(Stored("connection_settings/startup_connect"), true);
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  // Compares the full list, so both the order and the absence of further events count.
  EXPECT_EQ(names, (std::vector<std::string>{"report_connection_settings", "report_privacy_settings"}));

  events = Send(R"(["set_privacy_killswitch",{"killswitch":false}])");
  EXPECT_EQ(Stored("privacy_settings/killswitch"), false);
  EXPECT_EQ(Stored("connection_settings/startup_connect"), true);
  names.clear();
  for (const auto& event : events) names.push_back(event.name);
  EXPECT_EQ(names, std::vector<std::string>{"report_privacy_settings"});
}

TEST_F(SettingsRequestsTest, GlobalEncryptionDropsEveryPerNetworkChoice) {
  Send(R"(["set_encryption_enabled",{"guid":"net-1","enable":false}])");
  Send(R"(["set_encryption_enabled",{"guid":"net-2","enable":true}])");
  EXPECT_EQ(Stored("connection_settings/perconn_encryption"), true);
  EXPECT_EQ(Stored("connection_settings/perconn_encryption_settings"), Parse(R"({"net-1":false,"net-2":true})"));
  Send(R"(["set_encryption_enabled",{"enable":true}])");
  EXPECT_EQ(Stored("connection_settings/perconn_encryption"), false);
  // Holds for a removed member as well as a null one, since Stored gives null for both.
  EXPECT_TRUE(Stored("connection_settings/perconn_encryption_settings").isNull());
}

TEST_F(SettingsRequestsTest, VendorSettingsMergeReplaceOrStayAndAlwaysReport) {
  Send(R"(["set_vendor_local_settings",{"settings":{"a":1,"b":2}}])");
  // Merging overwrites a with 3 and keeps b at 2; the request with merge false then leaves c
  // alone.
  Send(R"(["set_vendor_local_settings",{"settings":{"a":3},"merge":true}])");
  EXPECT_EQ(Stored("vendor_local_settings"), Parse(R"({"a":3,"b":2})"));
  Send(R"(["set_vendor_local_settings",{"settings":{"c":4},"merge":false}])");
  EXPECT_EQ(Stored("vendor_local_settings"), Parse(R"({"c":4})"));
  // A number is no settings object, so nothing is stored, yet the report still goes out.
  std::vector<testing_harness::ApiEvent> events = Send(R"(["set_vendor_local_settings",{"settings":5}])");
  EXPECT_EQ(Stored("vendor_local_settings"), Parse(R"({"c":4})"));
  EXPECT_NE(Find(events, "report_vendor_local_settings"), nullptr);
}

TEST_F(SettingsRequestsTest, UnknownLanguageAndRepeatedAppNameChangeNothing) {
  // A known language goes first, so the refused one has a value to leave in place. The system
  // language sent along with "xx" must be dropped too.
  Send(R"(["set_language",{"language":"fr","system_language":"fr-CA"}])");
  std::vector<testing_harness::ApiEvent> events = Send(R"(["set_language",{"language":"xx","system_language":"x"}])");
  EXPECT_EQ(Stored("connection_settings/language"), "fr");
  EXPECT_EQ(Stored("connection_settings/system_language"), "fr-CA");
  EXPECT_NE(Find(events, "report_connection_settings"), nullptr);

  Send(R"(["set_app_name",{"name":"MyBrand"}])");
  EXPECT_EQ(log_capture_.Count("app name set to mybrand"), 1u);
  Send(R"(["set_app_name",{"name":"MYBRAND"}])");
  // Both spellings become "mybrand". The shorter search text matches any name, so a count still at
  // 1 shows that the second request set nothing.
  EXPECT_EQ(log_capture_.Count("app name set to"), 1u);
}

// A team's defaults go through the same handlers as a user's request (and
// past the locks), and clients hear "done" only after all of them.
TEST_F(SettingsRequestsTest, TeamDefaultsApplyThenReportDone) {
  std::vector<testing_harness::ApiEvent> events = Send(
      R"(["set_default_kelvaron_settings",{"fixedDelay":{"locked":true,"value":40},)"
      R"("startupConnect":{"locked":true,"value":false}}])");
  // Handling the defaults can queue further messages, so the queue is run several times. Events
  // are appended in order of arrival, which the check on the last one depends on.
  for (int i = 0; i < 10; ++i) {
    harness_.RunPending();
    for (testing_harness::ApiEvent& event : harness_.TakeEvents()) events.push_back(std::move(event));
  }
  EXPECT_EQ(Stored("connection_settings/fixed_delay"), 40);
  EXPECT_EQ(Stored("connection_settings/startup_connect"), false);
  EXPECT_EQ(Stored("default_kelvaron_settings/fixedDelay/value"), 40);
  // Guards the call to back() below, which is undefined on an empty vector.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "default_kelvaron_settings_done");
  EXPECT_NE(Find(events, "report_connection_settings"), nullptr);
  // Both entries arrive with locked set to true, so a default checked against its own lock would
  // show up here as an error.
  EXPECT_EQ(Find(events, "report_settings_error"), nullptr);

  // Now locked for the user.
  events = Send(R"(["set_fixed_delay",{"delay":10}])");
  EXPECT_EQ(Stored("connection_settings/fixed_delay"), 40);
  EXPECT_NE(Find(events, "report_settings_error"), nullptr);
}

}  // namespace
}  // namespace kelvaron

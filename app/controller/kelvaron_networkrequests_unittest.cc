#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "base/stringmessagedata.h"
#include "tests/controller/apisession.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

using testing_harness::ApiEvent;

constexpr int kShareClient = 2048;
constexpr int kShareHost = 4096;

const ApiEvent* Find(const std::vector<ApiEvent>& events, const std::string& name) {
  for (const ApiEvent& event : events) {
    if (event.name == name) return &event;
  }
  return nullptr;
}

// A user's per-network choices over the real local API to the real
// controller, whose channel's network manager keeps them.
class NetworkRequestsTest : public testing_harness::ApiSessionTest {
 protected:
  void SetUp() override {
    ApiSessionTest::SetUp();
    manager_ = harness_.controller()->network_manager();
    ASSERT_NE(manager_, nullptr);
    AddNetwork("eth-1", rtc::ADAPTER_TYPE_ETHERNET, "10.0.1.2");
    AddNetwork("eth-2", rtc::ADAPTER_TYPE_ETHERNET, "10.0.5.2");
    AddNetwork("wlan-1", rtc::ADAPTER_TYPE_WIFI, "10.0.2.2");
    AddNetwork("share-client", static_cast<rtc::AdapterType>(kShareClient), "10.0.3.2");
    AddNetwork("share-host", static_cast<rtc::AdapterType>(kShareHost), "10.0.4.2");
    harness_.RunPending();
    harness_.TakeEvents();
  }

  void AddNetwork(const std::string& guid, rtc::AdapterType type, const std::string& address) {
    rtc::IPAddress ip;
    rtc::IPFromString(address, &ip);
    auto network = std::make_shared<KelvaronNetwork>(guid, guid, guid, ip, 24, type);
    network->AddIP(rtc::InterfaceAddress(ip));
    manager_->AddNetwork(network);
  }

  // Everything the manager keeps of one network's user choices.
  Json::Value Choices(const std::string& guid) {
    Json::Value choices(Json::objectValue);
    choices["priority"] = manager_->GetNetworkPriority(guid, false);
    choices["down"] = Json::UInt64(manager_->GetNetworkRateLimitDown(guid));
    choices["up"] = Json::UInt64(manager_->GetNetworkRateLimitUp(guid));
    choices["overlimitRate"] = Json::UInt64(manager_->GetNetworkOverlimitRate(guid));
    const UsageLimit& usage = *manager_->GetUsageLimit(guid);
    choices["max"] = Json::UInt64(usage.monthly_limit);
    choices["resetDay"] = usage.reset_day;
    choices["maxDaily"] = Json::UInt64(usage.daily_limit);
    choices["boostDaily"] = Json::UInt64(usage.daily_boost);
    const std::pair<int, int> modes = manager_->GetNetworkDirectionalModes(guid);
    choices["upMode"] = modes.first;
    choices["downMode"] = modes.second;
    return choices;
  }

  Json::Value EncryptionChoices() {
    return harness_.Document()["connection_settings"]["perconn_encryption_settings"];
  }

  void LockForTeam(const std::string& setting, const std::string& type_name, bool locked) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)["default_kelvaron_settings"][setting][type_name]["locked"] = locked;
  }

  KelvaronNetworkManager* manager_ = nullptr;
};

struct NetworkRow {
  const char* request;
  const char* payload;  // names the network "%s"
  const char* member;   // of Choices()
  Json::UInt64 stored;
  const char* lock;     // the team's per-type lock, or ""
};

const NetworkRow kNetworkRows[] = {
    {"set_network_priority", R"({"network":"%s","priority":2})", "priority", 2, "priorities"},
    {"set_network_ratelimit", R"({"network":"%s","downloadBps":8000000,"uploadBps":2000000})", "down",
     8000000, "rateLimit"},
    {"set_network_overlimit_rate", R"({"network":"%s","bps":64000})", "overlimitRate", 64000, "overlimitRateLimit"},
    {"set_network_limit", R"({"network":"%s","max":5000000000,"resetDay":15})", "max", 5000000000u, "monthlyLimit"},
    {"set_network_daily_limit", R"({"network":"%s","max":100000000})", "maxDaily", 100000000, "dailyLimit"},
    {"add_net_daily_limit_boost", R"({"network":"%s","value":1000})", "boostDaily", 1000, ""},
    {"set_network_directional_modes", R"({"network":"%s","upload":"strict_off","download":"backup_off"})", "upMode",
     2, ""},
};

// A network's own encryption choice is kept in the settings document, and
// its team lock is per kind of network as well.
TEST_F(NetworkRequestsTest, PerNetworkEncryptionLockIsPerNetworkType) {
  LockForTeam("perConnectionEncryptionSettings", "Ethernet", true);
  std::vector<ApiEvent> events = Send(R"(["set_encryption_enabled",{"guid":"eth-1","enable":false}])");
  const ApiEvent* error = Find(events, "report_settings_error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->payload["type"].asInt(), LOCK_TEAM);
  EXPECT_FALSE(EncryptionChoices().isMember("eth-1"));
  events = Send(R"(["set_encryption_enabled",{"guid":"wlan-1","enable":false}])");
  EXPECT_EQ(Find(events, "report_settings_error"), nullptr);
  EXPECT_EQ(EncryptionChoices()["wlan-1"], false);
}

std::string Message(const NetworkRow& row, const std::string& guid) {
  std::string payload = row.payload;
  payload.replace(payload.find("%s"), 2, guid);
  return std::string("[\"") + row.request + "\"," + payload + "]";
}

// Each request reaches the network manager and the clients get the
// networks report, which the client library waits for. A team lock for Ethernet
// refuses it for the Ethernet network, leaving what was kept, and lets it
// through for the Wi-Fi one.
TEST_F(NetworkRequestsTest, EveryRequestAppliesOrIsRefusedByItsNetworkTypeLock) {
  for (const NetworkRow& row : kNetworkRows) {
    SCOPED_TRACE(row.request);
    std::vector<ApiEvent> events = Send(Message(row, "eth-1"));
    EXPECT_EQ(Choices("eth-1")[row.member].asUInt64(), row.stored);
    EXPECT_EQ(Find(events, "report_settings_error"), nullptr);
    EXPECT_NE(Find(events, "report_networks"), nullptr);
    if (!*row.lock) continue;

    LockForTeam(row.lock, "Ethernet", true);
    const Json::Value before = Choices("eth-2");
    events = Send(Message(row, "eth-2"));
    EXPECT_EQ(Choices("eth-2"), before);
    const ApiEvent* error = Find(events, "report_settings_error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->payload["setting"].asString(), row.request);
    EXPECT_EQ(error->payload["type"].asInt(), LOCK_TEAM);
    EXPECT_EQ(error->payload["msg"].asString(), "Setting locked by server configuration");
    EXPECT_EQ(Find(events, "report_networks"), nullptr);

    events = Send(Message(row, "wlan-1"));
    EXPECT_EQ(Find(events, "report_settings_error"), nullptr);
    EXPECT_EQ(Choices("wlan-1")[row.member].asUInt64(), row.stored);
    LockForTeam(row.lock, "Ethernet", false);
  }
}

// A network-share client may only be a low-priority network and a host
// none that carries traffic; neither takes rate limits. A refusal names
// the role and keeps what was stored.
TEST_F(NetworkRequestsTest, NetworkShareDevicesRefuseWhatTheirRoleCannotTake) {
  const std::string client_text = "Network share client devices may only have AUTOMATIC, BACKUP, or NEVER priority";
  const std::string host_text = "Network share host devices may only have AUTOMATIC or NEVER priority";
  const std::string unavailable = "Setting unavailable for network share devices";
  struct Case {
    const char* message;
    const char* guid;
    std::string refusal;  // empty: applied
  };
  const Case cases[] = {
      {R"(["set_network_priority",{"network":"share-client","priority":0}])", "share-client", client_text},
      {R"(["set_network_priority",{"network":"share-client","priority":1}])", "share-client", client_text},
      {R"(["set_network_priority",{"network":"share-client","priority":2}])", "share-client", ""},
      {R"(["set_network_priority",{"network":"share-client","priority":100}])", "share-client", ""},
      {R"(["set_network_priority",{"network":"share-host","priority":2}])", "share-host", host_text},
      {R"(["set_network_priority",{"network":"share-host","priority":100}])", "share-host", ""},
      {R"(["set_network_priority",{"network":"eth-1","priority":1}])", "eth-1", ""},
      {R"(["set_network_ratelimit",{"network":"share-client","downloadBps":1,"uploadBps":1}])", "share-client",
       unavailable},
      {R"(["set_network_overlimit_rate",{"network":"share-host","bps":1}])", "share-host", unavailable},
      {R"(["set_encryption_enabled",{"guid":"share-client","enable":false}])", "share-client", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Json::Value before = Choices(c.guid);
    const Json::Value encryption_before = EncryptionChoices();
    std::vector<ApiEvent> events = Send(c.message);
    const ApiEvent* error = Find(events, "report_settings_error");
    if (c.refusal.empty()) {
      EXPECT_EQ(error, nullptr);
      EXPECT_NE(Choices(c.guid), before);
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->payload["type"].asInt(), INVALID_ARGUMENT);
    EXPECT_EQ(error->payload["msg"].asString(), c.refusal);
    EXPECT_EQ(Choices(c.guid), before);
    EXPECT_EQ(EncryptionChoices(), encryption_before);
  }
}

// Every over-limit message is announced and kept until the user answers
// for that network: by handling it, by ignoring the limit for today or by
// a boost. A shared connection's limit is not this computer's to answer.
TEST_F(NetworkRequestsTest, OverlimitNoticesLastUntilTheUserAnswers) {
  KelvaronTransportChannel* channel = harness_.controller()->channel().get();
  UsageLimit usage;
  usage.daily_limit = 1000;
  usage.daily_usage = 2000;
  auto over = [&](const std::string& guid) { channel->SignalOverlimit(guid, guid + " name", 64000, usage); };
  over("eth-1");
  over("eth-1");
  over("share-client");
  over("wlan-1");
  std::vector<ApiEvent> notices = harness_.EventsNamed("report_network_overlimit");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].payload["guid"].asString(), "eth-1");
  EXPECT_EQ(notices[0].payload["type"].asString(), "Ethernet");
  EXPECT_EQ(notices[0].payload["overlimitRate"].asInt(), 64000);
  EXPECT_EQ(notices[0].payload["usage"]["maxDaily"].asInt(), 1000);
  EXPECT_EQ(notices[2].payload["guid"].asString(), "wlan-1");
  EXPECT_EQ(harness_.controller()->overlimit_notices().size(), 3u);

  Send(R"(["handle_overlimit",{"guid":"eth-1"}])");
  EXPECT_EQ(harness_.controller()->overlimit_notices().size(), 1u);
  Send(R"(["add_net_daily_limit_boost",{"network":"wlan-1","value":5000}])");
  EXPECT_EQ(harness_.controller()->overlimit_notices().size(), 0u);

  over("eth-1");
  Send(R"(["ignore_overlimit",{"guid":"eth-1"}])");
  EXPECT_EQ(harness_.controller()->overlimit_notices().size(), 0u);
  EXPECT_TRUE(manager_->GetUsageLimit("eth-1")->ignored);
}

// Notices belong to the tunnel that raised them; a network back under its
// limit brings a tunnel held for over-limit networks up again.
TEST_F(NetworkRequestsTest, OverlimitEndsWithTheTunnelAndALiftedLimitReconnects) {
  testing_support::LogCapture log;
  Kelvaron* controller = harness_.controller();
  controller->UpdateCurrentState(OVERLIMIT);
  controller->channel()->SignalOverlimit("eth-1", "eth-1", 64000, UsageLimit());
  EXPECT_EQ(controller->overlimit_notices().size(), 1u);
  manager_->SignalOverlimit("eth-1", true);
  EXPECT_EQ(log.Count("no longer overlimit"), 0u);
  manager_->SignalOverlimit("eth-1", false);
  EXPECT_EQ(log.Count("Network eth-1 no longer overlimit and in OVERLIMIT state, reconnecting"), 1u);

  controller->UpdateCurrentState(LOGGED_IN);
  EXPECT_EQ(controller->overlimit_notices().size(), 0u);
  manager_->SignalOverlimit("eth-1", false);
  EXPECT_EQ(log.Count("no longer overlimit"), 1u);
  harness_.RunPending();
}

// A new adapter is announced, the oldest unanswered one again every five
// seconds, until the user answers; then the next, then "nothing pending".
TEST_F(NetworkRequestsTest, NewAdaptersAreAnnouncedOldestFirstUntilAnswered) {
  using Guids = std::vector<std::string>;
  auto announced = [](const std::vector<ApiEvent>& events) {
    Guids guids;
    for (const ApiEvent& event : events) {
      if (event.name == "report_new_adapter_detected") {
        guids.push_back(event.payload["guid"].asString() + "/" + event.payload["type"].asString());
      }
    }
    return guids;
  };
  auto run = [&](int64_t ms) {
    harness_.Advance(ms);
    return announced(harness_.TakeEvents());
  };
  harness_.Post(MSG_NEW_ADAPTER, new StringBoolMessageData("eth-1", false));
  // The manager's own signal (a known adapter changed its type) takes the
  // same road.
  manager_->SignalNewAdapter("wlan-1", true);
  EXPECT_EQ(run(0), (Guids{"eth-1/Ethernet", "eth-1/Ethernet"}));
  // A repeated notice keeps its place.
  harness_.Post(MSG_NEW_ADAPTER, new StringBoolMessageData("eth-1", false));
  EXPECT_EQ(run(0), (Guids{"eth-1/Ethernet"}));
  EXPECT_EQ(run(4999), Guids{});
  EXPECT_EQ(run(1), (Guids{"eth-1/Ethernet"}));
  // A new adapter is given a priority of its own.
  EXPECT_TRUE(ReadChannelSettings("priority_settings").isMember("eth-1"));

  EXPECT_EQ(announced(Send(R"(["handle_newadapter",{"guid":""}])")), Guids{});
  EXPECT_EQ(announced(Send(R"(["handle_newadapter",{"guid":"eth-1"}])")), (Guids{"wlan-1/Wi-Fi"}));
  EXPECT_EQ(announced(Send(R"(["handle_newadapter",{"guid":"wlan-1"}])")), (Guids{"/Unknown"}));
  EXPECT_EQ(run(10000), Guids{});
}

// Networks whose public-address data is due make one request to the
// service a second later; its answer gives each network its provider.
TEST_F(NetworkRequestsTest, DueNetworkDataIsAskedOfTheServiceAndKept) {
  harness_.ClearServiceApiCalls();
  manager_->checkForDynamicNetworkData();
  manager_->SignalDynamicDataDue();
  harness_.Advance(999);
  EXPECT_TRUE(harness_.ServiceApiCalls().empty());
  harness_.Advance(1);
  harness_.RunPending();
  EXPECT_EQ(harness_.ServiceApiCalls(), std::vector<std::string>{"RequestGeoipLocation"});

  Json::Value data;
  data["10.0.1.2"]["publicIp"] = "203.0.113.7";
  data["10.0.1.2"]["type"] = "cable";
  data["10.0.1.2"]["isp"] = "Example Cable";
  data["10.0.1.2"]["countryCode"] = "DE";
  harness_.service()->AnswerDynamicData(data);
  EXPECT_EQ(manager_->GetIsp("eth-1"), "Example Cable");
  EXPECT_EQ(manager_->GetCountryCode("eth-1"), "DE");
  EXPECT_EQ(manager_->GetIsp("wlan-1"), "");
}

// The remaining per-network requests reach the manager as they are.
TEST_F(NetworkRequestsTest, WifiDetailsUsageResetAndAutomaticPriorityReachTheManager) {
  Send(R"(["report_wifi_ssid",{"ssid":"Cafe","bssid":"aa:bb:cc:dd:ee:ff","adapter":"wlan-1"}])");
  NetworkDetails details;
  ASSERT_TRUE(manager_->GetNetworkDetails("wlan-1", &details));
  EXPECT_EQ(details.wifi_ssid, "Cafe");
  EXPECT_EQ(details.wifi_second_id, "aa:bb:cc:dd:ee:ff");

  Send(R"(["set_network_limit",{"network":"eth-1","max":5000,"resetDay":3}])");
  manager_->GetUsageLimit("eth-1")->monthly_usage = 4000;
  Send(R"(["reset_network_usage",{"guid":"eth-1"}])");
  EXPECT_EQ(manager_->GetUsageLimit("eth-1")->monthly_usage, 0u);
  EXPECT_EQ(manager_->GetUsageLimit("eth-1")->monthly_limit, 5000u);

  const bool enabled = manager_->IsAutomaticPriorityEnabled();
  Send(std::string(R"(["set_enable_automatic_connection_priority",{"enable_automatic_priority":)") +
       (enabled ? "false" : "true") + "}]");
  EXPECT_EQ(manager_->IsAutomaticPriorityEnabled(), !enabled);
}

}  // namespace
}  // namespace kelvaron

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/stats/sharerecords.h"
#include "base/stringmessagedata.h"
#include "net/networkdata.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

// Network sharing that records what the controller asks of it.
class RecordingSharing : public NetworkSharing {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<networksharing::NetworkShareInfo> user_data;
    networksharing::NetworkShareData share;
    NetworkData network;
  };
  explicit RecordingSharing(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void SetPairRequestBehavior(int behavior) override { Record("SetPairRequestBehavior " + std::to_string(behavior)); }
  void SetAutoPairBehavior(int behavior) override { Record("SetAutoPairBehavior " + std::to_string(behavior)); }
  void SetClientEnabled(bool enabled) override { Record(std::string("SetClientEnabled ") + (enabled ? "1" : "0")); }
  std::string GetDisplayName(const std::string& configured) override {
    return configured.empty() ? "host" : configured;
  }
  void Discover(bool delayed) override { Record(std::string("Discover ") + (delayed ? "1" : "0")); }
  void ReportSharesAvailable() override { Record("ReportSharesAvailable"); }
  void ReportDiscovery() override { Record("ReportDiscovery"); }
  void ConnectWithConnectCode(const std::string& code) override { Record("ConnectWithConnectCode " + code); }
  void ReconnectToPeer(const std::string& uuid) override { Record("ReconnectToPeer " + uuid); }
  void SetPeerReconnect(const std::string& uuid, bool allow) override {
    Record("SetPeerReconnect " + uuid + (allow ? " 1" : " 0"));
  }
  void SetPeerAllowAsHost(const std::string& uuid, bool allow) override {
    Record("SetPeerAllowAsHost " + uuid + (allow ? " 1" : " 0"));
  }
  void UnpairPeer(const std::string& uuid) override { Record("UnpairPeer " + uuid); }
  void RequestPair(const std::string& uuid) override { Record("RequestPair " + uuid); }
  void AllowPair(const std::string& uuid, bool allow) override { Record("AllowPair " + uuid + (allow ? " 1" : " 0")); }
  void OnNetworkShareAvailable(const networksharing::NetworkShareData& share, int source,
                               const NetworkData& network) override {
    Record("OnNetworkShareAvailable " + std::to_string(source));
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->share = share;
    log_->network = network;
  }
  void PauseShareTunnel(const std::string& network_id, bool pause) override {
    Record("PauseShareTunnel " + network_id + (pause ? " 1" : " 0"));
  }
  void OnUserDataChanged(const networksharing::NetworkShareInfo& info) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->user_data.push_back(info);
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back(call);
  }
  std::shared_ptr<Log> log_;
};

class SharingTest : public ::testing::Test {
 protected:
  void Start() {
    harness_.UseSharing(std::make_unique<RecordingSharing>(log_));
    harness_.Start();
    harness_.RunPending();
    Clear();
  }
  void SetSetting(const char* name, const Json::Value& value) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    (*store)[name] = value;
  }
  Json::Value ShareSetting(const char* member) { return harness_.Document()[keys::kNetworkSharingSettings][member]; }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->calls;
  }
  std::vector<networksharing::NetworkShareInfo> UserData() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->user_data;
  }
  // A tunnel a host lends over the LAN network "{W}".
  static networksharing::ShareTunnelInfo Tunnel(const std::string& network_id) {
    networksharing::ShareTunnelInfo tunnel;
    tunnel.network_id = network_id;
    tunnel.tunnel_address = rtc::SocketAddress("192.168.1.7", 4500);
    rtc::IPFromString("192.168.1.7", &tunnel.network.local_address);
    tunnel.network.guid = tunnel.network_id;
    // The flag without which the network manager makes no share network.
    tunnel.network.no_template = true;
    tunnel.base_network_id = "{W}";
    return tunnel;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.clear();
    log_->user_data.clear();
    harness_.TakeEvents();
  }

  testing_support::LogCapture capture_;
  std::shared_ptr<RecordingSharing::Log> log_ = std::make_shared<RecordingSharing::Log>();
  ControllerHarness harness_;
};

TEST_F(SharingTest, DisplayNameIsCheckedInBytes) {
  Start();
  SetSetting(keys::kAllowConnect, true);
  const std::string three_bytes = "\xe2\x82\xac";  // the euro sign
  std::string eleven_euros;
  for (int i = 0; i < 11; ++i) eleven_euros += three_bytes;
  struct Case {
    std::string name;
    const char* error;  // null: stored
  } cases[] = {
      {std::string(32, 'a'), nullptr},
      {std::string(33, 'a'), "{{SETTINGERROR.DISPLAY_NAME_TOO_LONG}}"},
      {eleven_euros, "{{SETTINGERROR.DISPLAY_NAME_TOO_LONG}}"},
      {"", "{{SETTINGERROR.DISPLAY_NAME_TOO_SHORT}}"},
      // Not UTF-8 wins over too long.
      {std::string(40, 'a') + "\x80", "{{SETTINGERROR.DISPLAY_NAME_NOT_UTF8}}"},
  };
  for (const Case& c : cases) {
    Clear();
    const Json::Value before = ShareSetting(keys::network_sharing::kDisplayName);
    harness_.PostFromApi(MSG_SET_NETWORKSHARING_DISPLAY_NAME, new StringMessageData(c.name));
    harness_.RunPending();
    const std::vector<testing_harness::ApiEvent> errors = harness_.EventsNamed("report_settings_error");
    if (!c.error) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(ShareSetting(keys::network_sharing::kDisplayName), c.name);
      EXPECT_EQ(harness_.EventsNamed("report_networksharing_settings").size(), 1u);
      ASSERT_EQ(UserData().size(), 1u);
      EXPECT_EQ(UserData()[0].displayName, c.name);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.error;
    EXPECT_EQ(errors[0].payload["setting"], "set_networksharing_display_name");
    EXPECT_EQ(errors[0].payload["type"], INVALID_ARGUMENT);
    EXPECT_EQ(ShareSetting(keys::network_sharing::kDisplayName), before);
    EXPECT_TRUE(harness_.EventsNamed("report_networksharing_settings").empty());
    EXPECT_TRUE(UserData().empty());
  }
}

TEST_F(SharingTest, SettingsAreStoredAsGivenAndApplied) {
  Start();
  struct Case {
    uint32_t id;
    const char* word;
    const char* member;
    const char* call;
  } cases[] = {
      {MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR, "reject", keys::network_sharing::kPairRequestBehavior,
       "SetPairRequestBehavior 2"},
      // An unknown word is kept for the report and applied as the default.
      {MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR, "REJECT", keys::network_sharing::kPairRequestBehavior,
       "SetPairRequestBehavior 0"},
      {MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, "manual", keys::network_sharing::kAutoPairBehavior,
       "SetAutoPairBehavior 2"},
      {MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, "", keys::network_sharing::kAutoPairBehavior,
       "SetAutoPairBehavior 2"},
  };
  for (const Case& c : cases) {
    Clear();
    harness_.PostFromApi(c.id, new StringMessageData(c.word));
    harness_.RunPending();
    EXPECT_EQ(ShareSetting(c.member), c.word);
    EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
    EXPECT_EQ(harness_.EventsNamed("report_networksharing_settings").size(), 1u);
  }

  Clear();
  harness_.PostFromApi(MSG_SET_NETWORKSHARING_CLIENT_ENABLED, new ValueMessageData(false));
  harness_.RunPending();
  EXPECT_FALSE(ShareSetting(keys::network_sharing::kClientEnabled).asBool());
  EXPECT_EQ(Calls(), std::vector<std::string>{"SetClientEnabled 0"});
}

TEST_F(SharingTest, PeerAndDiscoveryRequestsReachNetworkSharing) {
  Start();
  harness_.PostFromApi(MSG_START_NETWORKSHARING_DISCOVERY);
  harness_.PostFromApi(MSG_REQUEST_NETWORKSHARING_SHARESAVAILABLE);
  harness_.PostFromApi(MSG_GET_NETWORKSHARING_DISCOVERY);
  harness_.PostFromApi(MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE, new StringPairMessageData("Y29kZQ==", ""));
  harness_.PostFromApi(MSG_RECONNECT_TO_NETWORKSHARE, new StringPairMessageData("u1", ""));
  harness_.PostFromApi(MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT, new StringBoolMessageData("u1", true));
  harness_.PostFromApi(MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST, new StringBoolMessageData("u1", false));
  harness_.PostFromApi(MSG_UNPAIR_NETWORKSHARING_PEER, new StringMessageData("u2"));
  harness_.PostFromApi(MSG_REQUEST_NETWORKSHARING_PAIR, new StringMessageData("u3"));
  harness_.PostFromApi(MSG_ALLOW_NETWORKSHARING_PAIR, new StringBoolMessageData("u3", true));
  harness_.RunPending();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Discover 0", "ReportSharesAvailable", "ReportDiscovery",
                                                "ConnectWithConnectCode Y29kZQ==", "ReconnectToPeer u1",
                                                "SetPeerReconnect u1 1", "SetPeerAllowAsHost u1 0", "UnpairPeer u2",
                                                "RequestPair u3", "AllowPair u3 1"}));
}

TEST_F(SharingTest, AShareReportedByAClient) {
  Start();
  const std::string uuid = "0b8f7f5e-8c2a-4b7e-9d1a-3f2e1c0b9a87";
  struct Case {
    std::string payload;
    const char* adapter;
    const char* local_address;
  } cases[] = {
      {R"({"u":")" + uuid + R"(","n":"Anna","p":4500,"p2p":true,"local_adapter":"wlan0",
           "local_address":"192.168.1.7","scopeId":3})",
       "wlan0", "192.168.1.7"},
      {R"({"u":")" + uuid + R"(","local_address":"not an address"})", "", ""},
  };
  for (const Case& c : cases) {
    Clear();
    harness_.PostFromApi(MSG_REPORT_NETWORK_SHARE, new JsonMessageData(Parse(c.payload)));
    harness_.RunPending();
    EXPECT_EQ(Calls(), std::vector<std::string>{"OnNetworkShareAvailable 1"});
    std::lock_guard<std::mutex> lock(log_->mutex);
    EXPECT_EQ(log_->share.uuid, uuid);
    EXPECT_EQ(log_->network.guid, c.adapter);
    EXPECT_EQ(log_->network.display_name, c.adapter);
    EXPECT_EQ(log_->network.description, c.adapter);
    EXPECT_EQ(log_->network.local_address.IsNil() ? "" : log_->network.local_address.ToString(), c.local_address);
  }
  std::lock_guard<std::mutex> lock(log_->mutex);
  EXPECT_EQ(log_->share.displayName, "");
  EXPECT_TRUE(log_->share.allowCrossDirectory);
}

TEST_F(SharingTest, UserDataFollowsTheAccountAndTheDirectory) {
  Start();
  SetSetting(keys::kAccounting, Parse(R"({"userId":4711,"teams":["t1","t2"]})"));
  // Not before the account may connect.
  harness_.controller()->UpdateShareUserData();
  EXPECT_TRUE(UserData().empty());

  SetSetting(keys::kAllowConnect, true);
  struct Case {
    const char* domain;
    const char* gateway;
    const char* digest;
  } cases[] = {
      {"", "", "c21f969b5f03d33d43e04f8f136e7682"},  // MD5 of "default"
      {"dir.example.com", "https://gw.example.com", "4b9626924d7eaac562c9d3135ff758ec"},
      {"", "https://gw.example.com", "c6b2582eb3dc7203e89589489bca4610"},
  };
  for (const Case& c : cases) {
    Clear();
    SetSetting(keys::kDirectoryDomain, c.domain);
    SetSetting(keys::kDirectoryGatewayUri, c.gateway);
    harness_.controller()->UpdateShareUserData();
    ASSERT_EQ(UserData().size(), 1u);
    const networksharing::NetworkShareInfo info = UserData()[0];
    EXPECT_EQ(info.directory, c.digest) << c.domain << c.gateway;
    EXPECT_EQ(info.userId, "4711");
    EXPECT_EQ(info.teams, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(info.uuid, ShareSetting(keys::network_sharing::kNetworkSharingUuid).asString());
    EXPECT_FALSE(info.uuid.empty());
  }
}

TEST_F(SharingTest, ShareTunnelsBecomeNetworksOfTheTunnel) {
  Start();
  KelvaronNetworkManager* manager = harness_.controller()->channel()->network_manager();
  ASSERT_NE(manager, nullptr);
  const networksharing::ShareTunnelInfo tunnel = Tunnel("0b8f7f5e-8c2a-4b7e-9d1a-3f2e1c0b9a87/{E}");

  // The share controller raises its signals on its own thread.
  std::thread peer([&] { harness_.controller()->OnNetworkSharingClientTunnelOpened(tunnel); });
  peer.join();
  NetworkData found;
  EXPECT_FALSE(manager->GetNetworkData(&found, tunnel.network_id, 0, ""));
  harness_.RunPending();
  EXPECT_TRUE(manager->GetNetworkData(&found, tunnel.network_id, 0, ""));

  harness_.controller()->OnNetworkSharingClientTunnelClosed(tunnel);
  harness_.RunPending();
  EXPECT_FALSE(manager->GetNetworkData(&found, tunnel.network_id, 0, ""));
}

TEST_F(SharingTest, ASleepingShareNetworkPausesItsTunnel) {
  Start();
  KelvaronNetworkManager* manager = harness_.controller()->channel()->network_manager();
  ASSERT_NE(manager, nullptr);
  const networksharing::ShareTunnelInfo tunnel = Tunnel("0b8f7f5e-8c2a-4b7e-9d1a-3f2e1c0b9a87/t1");
  harness_.controller()->OnNetworkSharingClientTunnelOpened(tunnel);
  harness_.RunPending();
  Clear();

  // A backup network sleeps while only the always-on ones are used, and
  // wakes when backups are called in.
  // The network manager's ALWAYS and BACKUP; its header's names clash with
  // the controller's error codes.
  constexpr int kAlways = 0;
  constexpr int kBackup = 2;
  manager->SetNetworkPriority(tunnel.network_id, kBackup);
  manager->SetPrioritySleepLevel(kAlways);
  manager->SetPrioritySleepLevel(kBackup);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"PauseShareTunnel " + tunnel.network_id + " 1",
                                               "PauseShareTunnel " + tunnel.network_id + " 0"}));
}

}  // namespace
}  // namespace kelvaron

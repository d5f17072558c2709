#include "networksharing/sharecontroller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "networksharing/sharetesthelpers.h"
#include "networksharing/sharetoken.h"
#include "rtc/base64.h"
#include "rtc/fake_clock.h"
#include "rtc/json.h"
#include "rtc/transport_test_util.h"
#include "tests/support/logcapture.h"

namespace networksharing {
namespace {

const char kOwnUuid[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char kHostUuid[] = "11111111-2222-3333-4444-555555555555";
const char kDirectory[] = "0123456789abcdef0123456789abcdef";

// A discoverer that only records what it was asked.
class RecordingDiscoverer : public ShareDiscoverer {
 public:
  void discover(uint32_t duration_ms, const NetworkShareInfo&, const std::vector<kelvaron::NetworkData>&, int32_t,
                bool) override {
    durations.push_back(duration_ms);
    running = true;
  }
  void stopDiscovery(bool) override { running = false; }
  void reportState() override { ++state_reports; }
  void setAlwaysOnDiscovery(bool) override {}
  bool isDiscovering() const override { return running; }
  std::vector<uint32_t> durations;
  bool running = false;
  int state_reports = 0;
};

class ShareControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    auto discoverer = std::make_unique<RecordingDiscoverer>();
    discoverer_ = discoverer.get();
    controller_ = std::make_unique<ShareController>(rtc::Thread::Current(), std::move(discoverer), &settings_);
    controller_->setSecureStorage(&storage_);
    controller_->setApi(&reports_);
    NetworkShareInfo own;
    own.uuid = kOwnUuid;
    own.directory = kDirectory;
    own.allowCrossDirectory = false;
    controller_->OnUserDataChanged(own);
    kelvaron::NetworkData network;
    network.guid = "eth0";
    network.local_address = rtc::Ip("192.168.1.5");
    network.prefix_length = 24;
    controller_->OnNetworksChanged({network});
    controller_->setClientEnabled(true);
  }

  NetworkShareData Share(std::vector<const char*> addresses) {
    NetworkShareData share;
    share.uuid = kHostUuid;
    share.directory = kDirectory;
    share.port = 9440;
    for (const char* a : addresses) share.addresses.push_back(rtc::Ip(a));
    return share;
  }

  std::string LastRefusal() {
    const auto found = reports_.Named("report_networksharing_peer_status_change");
    return found.empty() ? std::string() : found.back()["msg"].asString();
  }

  rtc::ScopedFakeClock clock_;
  testing::MemorySettings settings_;
  testing::MemorySecureStorage storage_;
  testing::RecordingReportWriter reports_;
  RecordingDiscoverer* discoverer_ = nullptr;
  std::unique_ptr<ShareController> controller_;
};

TEST_F(ShareControllerTest, AdmissionRules) {
  struct Case {
    const char* what;
    std::vector<const char*> addresses;
    std::string directory;
    bool p2p;
    NetworkShareSource source;
    size_t clients;
    std::string refusal;
  };
  const std::string other = "ffffffffffffffffffffffffffffffff";
  const Case cases[] = {
      {"loopback only", {"127.0.0.1"}, kDirectory, false, USER_REQUEST, 0,
       "text of {{PELVORO.ERROR.SHARE_NOT_ON_NETWORK}}"},
      {"own address", {"192.168.1.5"}, kDirectory, false, USER_REQUEST, 0, ""},
      {"other directory from discovery", {"192.168.1.20"}, other, false, DISCOVERY, 0, ""},
      {"other directory by the user", {"192.168.1.20"}, other, false, USER_REQUEST, 0,
       "text of {{PELVORO.ERROR.DIFFERENT_DIRECTORY}}"},
      {"p2p", {"192.168.1.20"}, kDirectory, true, USER_REQUEST, 0, "text of {{PELVORO.ERROR.P2P_NOT_SUPPORTED}}"},
      {"off the local subnets", {"10.0.0.7"}, kDirectory, false, USER_REQUEST, 0,
       "text of {{PELVORO.ERROR.SHARE_NOT_ON_NETWORK}}"},
      {"other directory from a saved host", {"192.168.1.20"}, other, false, SAVED_HOST, 1, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    reports_.reports.clear();
    NetworkShareData share = Share(c.addresses);
    share.directory = c.directory;
    share.p2p = c.p2p;
    controller_->OnNetworkShareAvailable(share, c.source, kelvaron::NetworkData());
    EXPECT_EQ(c.clients, controller_->clients().size()) << c.what;
    EXPECT_EQ(c.refusal, LastRefusal()) << c.what;
  }
}

TEST_F(ShareControllerTest, LocalAddressAndSubnetFiltering) {
  controller_->OnNetworkShareAvailable(Share({"10.0.0.7", "192.168.1.20"}), DISCOVERY, kelvaron::NetworkData());
  ASSERT_EQ(1u, controller_->clients().size());
  const NetworkShareData& used = controller_->clients()[0]->shareData();
  EXPECT_EQ(rtc::Ip("192.168.1.5"), used.localAddress);
  ASSERT_EQ(1u, used.addresses.size());
  EXPECT_EQ(rtc::Ip("192.168.1.20"), used.addresses[0]);
  // The peer record caches the share under the local address, without any
  // secret.
  const Json::Value& record = settings_.peers[0];
  EXPECT_TRUE(record["supports_host"].asBool());
  EXPECT_TRUE(record["networkCache"]["192.168.1.5"].isObject());
  EXPECT_FALSE(record["networkCache"]["192.168.1.5"].isMember("s"));
  // Disabled: every connection is dropped, and a share is refused.
  controller_->setClientEnabled(false);
  EXPECT_TRUE(controller_->clients().empty());
  controller_->OnNetworkShareAvailable(Share({"192.168.1.20"}), USER_REQUEST, kelvaron::NetworkData());
  EXPECT_EQ("text of {{PELVORO.ERROR.RECEIVING_DISABLED}}", LastRefusal());
}

TEST_F(ShareControllerTest, BackOffGrowsAndAUserRequestIsNotDelayed) {
  NetworkShareData share = Share({"192.168.1.20"});
  const int64_t expected[] = {5000, 30000, 60000, 60000};
  for (int64_t delay : expected) {
    controller_->recordConnectionFailure(kHostUuid);
    EXPECT_TRUE(controller_->isBackingOff(share));
    clock_.AdvanceTime(delay - 1);
    EXPECT_TRUE(controller_->isBackingOff(share)) << delay;
    clock_.AdvanceTime(1);
    EXPECT_FALSE(controller_->isBackingOff(share)) << delay;
  }
  controller_->recordConnectionFailure(kHostUuid);
  controller_->OnNetworkShareAvailable(share, DISCOVERY, kelvaron::NetworkData());
  EXPECT_TRUE(controller_->clients().empty());
  controller_->OnNetworkShareAvailable(share, USER_REQUEST, kelvaron::NetworkData());
  EXPECT_EQ(1u, controller_->clients().size());
}

TEST_F(ShareControllerTest, PauseAndResumeReachTheHostsConnection) {
  controller_->OnNetworkShareAvailable(Share({"192.168.1.20"}), USER_REQUEST, kelvaron::NetworkData());
  ASSERT_EQ(1u, controller_->clients().size());
  testing_support::LogCapture capture;
  const std::string id = std::string(kHostUuid) + "/t1";
  controller_->pauseTunnel(id);
  controller_->resumeTunnel(id);
  EXPECT_TRUE(capture.Contains(std::string("pausing tunnel t1 on host connection for peer ") + kHostUuid));
  EXPECT_TRUE(capture.Contains(std::string("resuming tunnel t1 on host connection for peer ") + kHostUuid));
  // Without a "/" or for another peer, nothing happens.
  controller_->pauseTunnel("t1");
  controller_->pauseTunnel("99999999-2222-3333-4444-555555555555/t1");
  EXPECT_EQ(1u, capture.Count("pausing tunnel"));
}

TEST_F(ShareControllerTest, ConnectCodes) {
  struct Case {
    std::string code;
    std::string refusal;
    size_t clients;
  };
  const std::string good =
      R"({"u":"11111111-2222-3333-4444-555555555555","d":"0123456789abcdef0123456789abcdef","a":["192.168.1.20"],"p":9440,"s":"k"})";
  const Case cases[] = {
      {"garbage", "text of {{PELVORO.ERROR.BAD_CONNECT_CODE}}", 0},
      {R"({"u":"11111111-2222-3333-4444-555555555555","a":["192.168.1.20"],"p":9440})",
       "text of {{PELVORO.ERROR.BAD_CONNECT_CODE}}", 0},
      // A secret but no address: only a host this device knows.
      {R"({"u":"11111111-2222-3333-4444-555555555555","s":"k"})", "text of {{PELVORO.ERROR.NO_PEER_FOUND}}", 0},
      {rtc::Base64::Encode(good), "", 1},
  };
  for (const Case& c : cases) {
    SetUp();
    reports_.reports.clear();
    controller_->connectWithConnectCode(c.code);
    EXPECT_EQ(c.refusal, LastRefusal()) << c.code;
    EXPECT_EQ(c.clients, controller_->clients().size()) << c.code;
  }
}

TEST_F(ShareControllerTest, SharesAvailableIsDebouncedAndListsPairedPeers) {
  for (int i = 0; i < 10; ++i) {
    controller_->debounceSharesAvailableMessage();
    clock_.AdvanceTime(500);
    rtc::ProcessPending();
  }
  EXPECT_TRUE(reports_.Named("report_networksharing_sharesavailable").empty());
  clock_.AdvanceTime(1000);
  rtc::ProcessPending();
  ASSERT_EQ(1u, reports_.Named("report_networksharing_sharesavailable").size());

  // A paired peer is listed while its token is stored, and announced once
  // only when it has no token.
  settings_.peers.append(newPeerRecord(kHostUuid));
  settings_.peers[0]["display_name"] = "host";
  storage_.SetValue(authTokenKey(kHostUuid), generateAuthToken());
  controller_->reportSharesAvailable();
  const Json::Value listed = reports_.Named("report_networksharing_sharesavailable").back();
  ASSERT_EQ(1u, listed.size());
  EXPECT_TRUE(listed[0]["have_auth_token"].asBool());
  EXPECT_FALSE(listed[0].isMember("networkCache"));
  EXPECT_TRUE(reports_.Named("report_networksharing_new_peer_available").empty());
  EXPECT_TRUE(settings_.peers[0]["reported"].asBool());

  controller_->unpairPeer(kHostUuid);
  EXPECT_EQ("", storage_.GetValue(authTokenKey(kHostUuid)));
  EXPECT_EQ(0u, reports_.Named("report_networksharing_sharesavailable").back().size());
  ASSERT_EQ(1u, settings_.peers.size());
  EXPECT_FALSE(settings_.peers[0]["initialized"].asBool());
  EXPECT_TRUE(settings_.peers[0]["unpaired"].asBool());
  EXPECT_EQ(std::vector<std::string>({kHostUuid}), settings_.removed_usage);
}

TEST_F(ShareControllerTest, ADirectoryChangeForgetsEveryPeer) {
  settings_.peers.append(newPeerRecord(kHostUuid));
  storage_.SetValue(authTokenKey(kHostUuid), "token");
  NetworkShareInfo own = controller_->ownUserData();
  own.directory = "ffffffffffffffffffffffffffffffff";
  controller_->OnUserDataChanged(own);
  EXPECT_EQ(0u, settings_.peers.size());
  EXPECT_EQ("", storage_.GetValue(authTokenKey(kHostUuid)));
}

TEST_F(ShareControllerTest, DiscoveryRunsForTheUserOrTheSession) {
  controller_->discover(false);
  controller_->discover(true);
  clock_.AdvanceTime(1000);
  rtc::ProcessPending();
  ASSERT_GE(discoverer_->durations.size(), 2u);
  EXPECT_EQ(30000u, discoverer_->durations.front());
  EXPECT_EQ(10000u, discoverer_->durations.back());
}

}  // namespace
}  // namespace networksharing

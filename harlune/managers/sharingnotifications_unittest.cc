#include "harlune/managers/sharingnotifications.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harlune/managers/fake_pairanswerer.h"
#include "harlune/managers/managerstesting.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/support/logcapture.h"

namespace {

KelvaronSDK_NetworkSharingPairResult Peer(const char* uuid, const char* name) {
  KelvaronSDK_NetworkSharingPairResult peer{};
  strncpy(peer.uuid, uuid, sizeof(peer.uuid) - 1);
  strncpy(peer.displayName, name, sizeof(peer.displayName) - 1);
  return peer;
}

class SharingManagerTest : public ManagersTest {
 protected:
  void SetUp() override {
    ManagersTest::SetUp();
    sdk_ = KelvaronSDK_createWithPort(static_cast<uint16_t>(kelvaron::testing::FreeLoopbackPort()));
    answerer_ = std::make_shared<FakePairAnswerer>();
    manager_ = std::make_unique<SharingManager>(sdk_, answerer_);
    manager_->setUiMessageSender(
        [this](const std::string& json, bool show) { sent_.push_back((show ? "show " : "") + json); });
  }
  void TearDown() override {
    manager_.reset();
    KelvaronSDK_destroy(sdk_);
    ManagersTest::TearDown();
  }
  void Vendor(const char* text) {
    KelvaronSDK_VendorSettingsResult settings{};
    settings.settings = text;
    manager_->onLocalVendorSettings(settings);
  }
  void PeerStatus(const char* uuid, int32_t status, int32_t error_code = 0) {
    KelvaronSDK_NetworkSharingConnectionResult result{};
    strncpy(result.uuid, uuid, sizeof(result.uuid) - 1);
    result.peerStatus = status;
    result.result.error = error_code != 0;
    result.result.errorCode = error_code;
    manager_->onPeerStatusChange(result);
  }
  bool RequestShown(const char* uuid) {
    return NotificationManager::getInstance()->isShown(std::string("networkshare_pairrequest_") + uuid);
  }

  KelvaronSDK_Handle sdk_ = nullptr;
  std::shared_ptr<FakePairAnswerer> answerer_;
  std::unique_ptr<SharingManager> manager_;
  std::vector<std::string> sent_;
};

TEST_F(SharingManagerTest, NothingShownUntilTheVendorSettingsSaySo) {
  testing_support::LogCapture log(rtc::LS_INFO);
  manager_->onPairRequest(Peer("u-1", "Laptop"));
  manager_->onNewPeer(Peer("u-2", "Phone"));
  Vendor("{\"rukPeerDiscovered_alerts\": true}");
  manager_->onPairRequest(Peer("u-1", "Laptop"));
  EXPECT_TRUE(desktop_->shown.empty());
  EXPECT_EQ(log.Count("pair request: u-1 Laptop"), 2u);
}

TEST_F(SharingManagerTest, PairRequestAnsweredFromTheNotification) {
  Vendor("{\"rukIncomingPairingRequests_alerts\": true}");
  testing_support::LogCapture log(rtc::LS_INFO);
  manager_->onPairRequest(Peer("u-1", "Laptop"));
  ASSERT_EQ(desktop_->shown.size(), 1u);
  const auto& [toast_id, toast] = *desktop_->shown.begin();
  EXPECT_EQ(toast.title, "New Pelvoro Invitation");
  EXPECT_EQ(toast.caption, "\"Laptop\" would like to Pelvoro with you. Tap to accept or decline.");
  EXPECT_EQ(toast.actions, (std::vector<std::string>{"Accept", "Decline"}));

  // Asked again while shown: only logged.
  manager_->onPairRequest(Peer("u-1", "Laptop"));
  EXPECT_TRUE(log.Contains("pair request already shown: u-1 Laptop"));
  EXPECT_EQ(desktop_->shown.size(), 1u);

  // The body opens the page's question.
  desktop_->EventsOf(toast_id)->OnActivated();
  EXPECT_EQ(
      sent_,
      std::vector<std::string>{
          "show {\"data\":{\"displayName\":\"Laptop\",\"uuid\":\"u-1\"},\"type\":\"networkShareAuthRequest\"}\n"});

  manager_->onPairRequest(Peer("u-1", "Laptop"));
  const int64_t second = desktop_->shown.rbegin()->first;
  desktop_->EventsOf(second)->OnActionActivated(0);
  EXPECT_EQ(answerer_->answers, (std::vector<std::pair<std::string, bool>>{{"u-1", true}}));
  EXPECT_TRUE(log.Contains("accepting: u-1"));
  EXPECT_TRUE(log.Contains("accept succeeded: u-1"));
  EXPECT_FALSE(RequestShown("u-1"));

  // Declined, and the service refuses: logged, the peer may ask again.
  answerer_->result.error = true;
  strcpy(answerer_->result.errorMessage, "no such peer");
  manager_->onPairRequest(Peer("u-2", "Phone"));
  desktop_->EventsOf(desktop_->shown.rbegin()->first)->OnActionActivated(1);
  EXPECT_EQ(answerer_->answers.back(), (std::pair<std::string, bool>{"u-2", false}));
  EXPECT_TRUE(log.Contains("rejection failed: u-2 no such peer"));

  // With the answerer gone the buttons do nothing.
  manager_->onPairRequest(Peer("u-3", "Tablet"));
  const int64_t third = desktop_->shown.rbegin()->first;
  answerer_.reset();
  manager_.reset();
  desktop_->EventsOf(third)->OnActionActivated(0);
}

TEST_F(SharingManagerTest, PeerStatusClearsTheRequestOnceSettled) {
  Vendor("{\"rukIncomingPairingRequests_alerts\": true}");
  struct Case {
    int32_t status;
    int32_t error_code;
    bool still_shown;
  } cases[] = {
      {1, 0, true},                                    // unauthenticated: still waiting for an answer
      {2, 3841, true},                                 // the SDK's own error (a time-out): ignored
      {2, 0, false},   {0, 0, false}, {0, 12, false},  // an error the service reports still counts
  };
  for (const Case& c : cases) {
    manager_->onPairRequest(Peer("u-9", "Desk"));
    ASSERT_TRUE(RequestShown("u-9"));
    const size_t hidden = desktop_->hidden.size();
    PeerStatus("u-9", c.status, c.error_code);
    EXPECT_EQ(desktop_->hidden.size() == hidden, c.still_shown) << c.status << " " << c.error_code;
    SharingManager::clearPeerNotifications("u-9", false);
    // The desktop reports the hidden toast gone.
    for (const auto& [id, toast] : desktop_->shown) {
      if (auto events = desktop_->EventsOf(id)) events->OnDismissed(platform::ToastDismissReason::kApplicationHidden);
    }
  }
}

TEST_F(SharingManagerTest, NewPeersShareOneNotification) {
  Vendor("{\"rukPeerDiscovered_alerts\": true}");
  manager_->onNewPeer(Peer("u-1", "A"));
  manager_->onNewPeer(Peer("u-2", "B"));
  EXPECT_TRUE(NotificationManager::getInstance()->isShown("networkshare_newpeer_"));
  ASSERT_EQ(desktop_->shown.size(), 2u);
  EXPECT_EQ(desktop_->shown.begin()->second.title, "New Peers Discovered");
  // The second replaced the first.
  EXPECT_EQ(desktop_->hidden, std::vector<int64_t>{desktop_->shown.begin()->first});
  desktop_->EventsOf(desktop_->shown.rbegin()->first)->OnActivated();
  EXPECT_EQ(sent_, std::vector<std::string>{
                       "show {\"data\":{\"isNative\":true,\"url\":\"https://kelvaron.com/in-app/rukSettings\"},"
                       "\"type\":\"handleDeepLink\"}\n"});
}

}  // namespace

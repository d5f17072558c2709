#include "networksharing/shareconnectionclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "networksharing/sharetesthelpers.h"
#include "networksharing/sharetoken.h"
#include "rtc/fake_clock.h"
#include "rtc/transport_test_util.h"
#include "tests/sharehost/sharehost.h"

namespace networksharing {
namespace {

const char kHostUuid[] = "11111111-2222-3333-4444-555555555555";
const char kClientUuid[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char kDirectory[] = "0123456789abcdef0123456789abcdef";

// A client connection on loopback to an in-process share host, with what
// its signals said.
class ShareClientTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override { thread_ = rtc::ThreadManager::Instance()->WrapCurrentThread(); }

  void StartHost(bool impostor, const std::string& secret = "s3cret", bool tunnel_elsewhere = false) {
    sharehost::ShareHost::Options options;
    options.listen = rtc::SocketAddress("127.0.0.1", 0);
    options.info.uuid = kHostUuid;
    options.info.directory = kDirectory;
    options.info.displayName = impostor ? "impostor" : "host";
    options.secret = secret;
    options.impostor = impostor;
    options.tunnel_elsewhere = tunnel_elsewhere;
    host_ = std::make_unique<sharehost::ShareHost>(options);
    ASSERT_TRUE(host_->Start());
  }

  // Another device claiming the host's uuid, on another loopback address.
  std::unique_ptr<sharehost::ShareHost> StartImpostor() {
    sharehost::ShareHost::Options options;
    options.listen = rtc::SocketAddress("127.0.0.2", 0);
    options.info.uuid = kHostUuid;
    options.info.directory = kDirectory;
    options.impostor = true;
    auto impostor = std::make_unique<sharehost::ShareHost>(options);
    if (!impostor->Start()) impostor.reset();
    return impostor;
  }

  NetworkShareInfo Local() const {
    NetworkShareInfo info;
    info.uuid = kClientUuid;
    info.directory = kDirectory;
    info.userId = "user-1";
    info.teams = {"team-1"};
    return info;
  }

  // A client for the host as discovery would hand it over: the uuid, the
  // address and, for a connect code, the secret.
  void MakeClient(const std::string& secret) { MakeClient(secret, host_->address()); }
  void MakeClient(const std::string& secret, const rtc::SocketAddress& address) {
    NetworkShareData share;
    share.uuid = kHostUuid;
    share.directory = kDirectory;
    share.addresses = {address.ipaddr()};
    share.port = address.port();
    share.secretKey = secret;
    client_ = std::make_unique<ShareConnectionClient>(thread_, &storage_, 7, share, kelvaron::NetworkData());
    client_->SignalTunnelAdded.connect(this, &ShareClientTest::OnAdded);
    client_->SignalTunnelRemoved.connect(this, &ShareClientTest::OnRemoved);
    client_->SignalClosed.connect(this, &ShareClientTest::OnClosed);
    client_->setLocalUserData(Local());
    client_->setAutoPairBehavior(kAutoPairUserTeam);
    client_->connect();
    client_->setTunnelAddress(rtc::SocketAddress("127.0.0.1", 9));
  }

  void OnAdded(const ShareTunnel& tunnel) { added_.push_back(tunnel); }
  void OnRemoved(const ShareTunnel& tunnel) { removed_.push_back(tunnel); }
  void OnClosed(ShareConnectionClient*) { ++closed_; }

  rtc::Thread* thread_ = nullptr;
  testing::MemorySecureStorage storage_;
  std::unique_ptr<sharehost::ShareHost> host_;
  std::unique_ptr<ShareConnectionClient> client_;
  std::vector<ShareTunnel> added_;
  std::vector<ShareTunnel> removed_;
  int closed_ = 0;
};

TEST_F(ShareClientTest, ConnectCodePairsThenAStoredTokenReconnects) {
  StartHost(false);
  MakeClient("s3cret");
  ASSERT_TRUE(rtc::WaitUntil([&] { return !added_.empty(); }));
  EXPECT_EQ(kPeerAuthenticated, client_->connectedStatus());
  EXPECT_EQ(kTunnelActive, client_->tunnelState());
  const std::string token = storage_.GetValue(authTokenKey(kHostUuid));
  EXPECT_EQ(kAuthTokenLength, token.size());
  const ShareTunnel& tunnel = added_.front();
  EXPECT_EQ(std::string(kHostUuid) + "/t1", tunnel.id);
  EXPECT_EQ(host_->address().ipaddr(), tunnel.endpoint.ipaddr());
  EXPECT_NE(0, tunnel.endpoint.port());
  EXPECT_EQ(1u, client_->getTunnels().size());

  // A new connection without the secret: the host proves it holds the token,
  // then takes it back.
  client_.reset();
  added_.clear();
  MakeClient("");
  ASSERT_TRUE(rtc::WaitUntil([&] { return !added_.empty(); }));
  EXPECT_EQ(kPeerAuthenticated, client_->connectedStatus());
  EXPECT_EQ(2, host_->counters().tokens_received);
}

TEST_F(ShareClientTest, AnImpostorGetsNeitherTheTokenNorATunnel) {
  StartHost(true);
  const std::string token = generateAuthToken();
  storage_.SetValue(authTokenKey(kHostUuid), token);
  MakeClient("");
  // The impostor answers with the client's own directory, user and team,
  // sends ACCEPT and a tunnel; give it time to try everything.
  ASSERT_TRUE(rtc::WaitUntil([&] { return host_->counters().tunnels == 1; }));
  rtc::ProcessPending();
  EXPECT_EQ(0, host_->counters().tokens_received);
  EXPECT_EQ(kPeerConnected, client_->connectedStatus());
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(token, storage_.GetValue(authTokenKey(kHostUuid)));

  // Without a stored token, the echoed user data alone does not start
  // pairing either: the share carries nothing the host published itself.
  client_.reset();
  storage_.values.clear();
  host_.reset();
  StartHost(true);
  MakeClient("");
  ASSERT_TRUE(rtc::WaitUntil([&] { return host_->counters().tunnels == 1; }));
  rtc::ProcessPending();
  EXPECT_FALSE(client_->authRequested());
  EXPECT_TRUE(added_.empty());
}

TEST_F(ShareClientTest, AnAuthenticatedHostIsNotLeftForAnotherClaimingItsUuid) {
  StartHost(false);
  MakeClient("s3cret");
  ASSERT_TRUE(rtc::WaitUntil([&] { return !added_.empty(); }));
  // Another device advertises the same uuid at another address.
  sharehost::ShareHost::Options options;
  options.listen = rtc::SocketAddress("127.0.0.1", 0);
  options.info.uuid = kHostUuid;
  options.impostor = true;
  sharehost::ShareHost impostor(options);
  ASSERT_TRUE(impostor.Start());
  NetworkShareData share = client_->shareData();
  share.port = impostor.address().port();
  client_->updateShare(share, kelvaron::NetworkData());
  rtc::ProcessPending();
  EXPECT_EQ(kPeerAuthenticated, client_->connectedStatus());
  EXPECT_EQ(0, impostor.counters().connections);
  EXPECT_TRUE(removed_.empty());
}

TEST_F(ShareClientTest, AConnectCodeTakesTheConnectionFromWhoeverAnsweredFirst) {
  StartHost(false);
  std::unique_ptr<sharehost::ShareHost> impostor_host = StartImpostor();
  ASSERT_TRUE(impostor_host);
  sharehost::ShareHost& impostor = *impostor_host;
  // Both answered discovery; the impostor's answer came first and holds the
  // connection, the host's is a later candidate.
  MakeClient("", impostor.address());
  ASSERT_TRUE(rtc::WaitUntil([&] { return impostor.counters().accepts_sent > 0; }));
  NetworkShareData host_share = client_->shareData();
  host_share.addresses = {host_->address().ipaddr()};
  host_share.port = host_->address().port();
  client_->updateShare(host_share, kelvaron::NetworkData());
  rtc::ProcessPending();
  ASSERT_EQ(0, host_->counters().connections);

  // The user's connect code for the host: the same share data, with the
  // secret. The impostor answers another query while the connection moves.
  NetworkShareData code = host_share;
  code.secretKey = "s3cret";
  client_->updateShare(code, kelvaron::NetworkData());
  NetworkShareData answer = host_share;
  answer.addresses = {impostor.address().ipaddr()};
  answer.port = impostor.address().port();
  client_->updateShare(answer, kelvaron::NetworkData());
  ASSERT_TRUE(rtc::WaitUntil([&] { return !added_.empty(); }));
  EXPECT_EQ(kPeerAuthenticated, client_->connectedStatus());
  EXPECT_EQ(host_->address().ipaddr(), added_.front().endpoint.ipaddr());
  EXPECT_EQ(1, host_->counters().secrets_received);
  EXPECT_EQ(0, impostor.counters().secrets_received);
  EXPECT_EQ(0, impostor.counters().tokens_received);
}

TEST_F(ShareClientTest, PausingATunnelTellsTheHostAndMarksTheRecord) {
  StartHost(false);
  MakeClient("s3cret");
  ASSERT_TRUE(rtc::WaitUntil([&] { return !added_.empty(); }));
  client_->sendPauseTunnel("t1");
  EXPECT_FALSE(client_->hasActiveTunnel());
  EXPECT_EQ(kTunnelPaused, client_->tunnelState());
  ASSERT_TRUE(rtc::WaitUntil([&] { return host_->counters().pauses == 1; }));
  client_->sendResumeTunnel("t1");
  EXPECT_EQ(kTunnelActive, client_->tunnelState());
  ASSERT_TRUE(rtc::WaitUntil([&] { return host_->counters().resumes == 1; }));
  // An id that names no tunnel still goes to the host and changes nothing.
  client_->sendPauseTunnel("t9");
  EXPECT_EQ(kTunnelActive, client_->tunnelState());
  ASSERT_TRUE(rtc::WaitUntil([&] { return host_->counters().pauses == 2; }));
  EXPECT_EQ(1u, added_.size());
  EXPECT_TRUE(removed_.empty());
}

TEST_F(ShareClientTest, ATokenPairedElsewhereGoesAgainOnlyToAHostThatProvesIt) {
  StartHost(false);
  std::unique_ptr<sharehost::ShareHost> impostor_host = StartImpostor();
  ASSERT_TRUE(impostor_host);
  sharehost::ShareHost& impostor = *impostor_host;
  // Two waiting connections of the host's uuid: one to the impostor, one to
  // the host; neither has a token or a secret.
  MakeClient("", impostor.address());
  std::unique_ptr<ShareConnectionClient> at_impostor = std::move(client_);
  MakeClient("");
  std::unique_ptr<ShareConnectionClient> at_host = std::move(client_);
  ASSERT_TRUE(rtc::WaitUntil([&] {
    return at_impostor->connectedStatus() == kPeerConnected && at_host->connectedStatus() == kPeerConnected &&
           impostor.counters().accepts_sent > 0;
  }));
  // A third connection pairs with the connect code.
  MakeClient("s3cret");
  ASSERT_TRUE(rtc::WaitUntil([&] { return client_->connectedStatus() == kPeerAuthenticated; }));
  const int tokens = host_->counters().tokens_received;
  at_impostor->resendAuthToken();
  at_host->resendAuthToken();
  ASSERT_TRUE(rtc::WaitUntil([&] { return at_host->connectedStatus() == kPeerAuthenticated; }));
  EXPECT_EQ(tokens + 1, host_->counters().tokens_received);
  rtc::ProcessPending();
  EXPECT_EQ(0, impostor.counters().tokens_received);
  EXPECT_EQ(kPeerConnected, at_impostor->connectedStatus());
}

TEST_F(ShareClientTest, TunnelInfoNamingAnotherAddressIsRefused) {
  // A paired host that names a third party as the tunnel's endpoint would
  // have this device send its tunnel there.
  StartHost(false, "s3cret", true);
  MakeClient("s3cret");
  ASSERT_TRUE(rtc::WaitUntil([&] { return client_->connectedStatus() == kPeerAuthenticated; }));
  ASSERT_TRUE(rtc::WaitUntil([&] { return client_->tunnelState() == kTunnelError; }));
  EXPECT_TRUE(added_.empty());
}

TEST_F(ShareClientTest, AHostThatStopsAnsweringIsDroppedOnceByHeartbeats) {
  rtc::ScopedFakeClock clock;
  StartHost(false);
  MakeClient("s3cret");
  ASSERT_TRUE(rtc::WaitUntil([&] { return !added_.empty(); }));
  ASSERT_TRUE(client_->hasActiveTunnel());
  // Heartbeats run during an active tunnel even without discovery.
  ASSERT_TRUE(rtc::WaitUntil([&] {
    clock.AdvanceTime(100);
    return host_->counters().heartbeats > 0;
  }));
  host_->set_answer_heartbeats(false);
  for (int i = 0; i < 40 && closed_ == 0; ++i) {
    clock.AdvanceTime(1000);
    rtc::ProcessPending();
  }
  EXPECT_EQ(1, closed_);
  EXPECT_EQ(kPeerDisconnected, client_->connectedStatus());
  ASSERT_FALSE(removed_.empty());
  EXPECT_EQ(std::string(kHostUuid) + "/t1", removed_.front().id);
  rtc::ProcessPending();
  EXPECT_EQ(1, closed_);
}

}  // namespace
}  // namespace networksharing

#include "datapath/packethandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "net/base/multiflowcodelqueue.h"
#include "packetfiltering/appblocker.h"
#include "platform/fake_iphelper.h"
#include "platform/fake_nftables.h"
#include "platform/fake_resolver.h"
#include "platform/fake_tundevice.h"
#include "proxyproto/proxycontroller.h"
#include "route/routemanager.h"
#include "rtc/fake_clock.h"
#include "tests/support/loopbackchannel.h"
#include "tun/tunmanager.h"
#include "webrtc/connection/ratecounter.h"

namespace kelvaron {
namespace {

using packetfiltering::AppBlocker;

class PortBlocker : public AppBlocker {
 public:
  uint16_t blocked_port = 0;
  int CheckTunPacket(Packet* packet, uint8_t direction, int proxyMode) override {
    return packet->DestinationPort() == blocked_port ? packetfiltering::SOCKET_REJECT : packetfiltering::SOCKET_UNDECIDED;
  }
};

class AllProxy : public proxyproto::ProxyController {
 public:
  int taken = 0;
  int PacketIn(Packet* packet) override {
    ++taken;
    return kTaken;
  }
  int GetProxyMode() const override { return kProxyAll; }
};

class PacketHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteManager::SetIpHelperForTesting(&ip_);
    AppBlocker::SetForTesting(&blocker_);
    auto nft = std::make_shared<platform::FakeNftSession::Shared>();
    TunManager::Platform platform;
    platform.ipHelper = &ip_;
    platform.resolver = &resolver_;
    platform.nftSessions = [nft] { return std::make_unique<platform::FakeNftSession>(nft); };
    platform.openDevice = [this](platform::TunKind, const std::string& name, int*) {
      platform::FakeTunDevice fake = platform::FakeTunDevice::Create(name, 7);
      kernel_fd_ = fake.kernel_fd;
      timeval tv{30, 0};  // a safety net against a hang, not a timing check
      setsockopt(kernel_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      return std::move(fake.device);
    };
    tun_ = std::make_shared<TunManager>(std::move(platform));
    tun_->Initialize(main_.thread());
    ASSERT_EQ(tun_->AttachToTun(), 0);
    channel_ = std::make_shared<testing::LoopbackChannel>();
    handler_.SetMainThread(main_.thread());
    handler_.SetTunManager(tun_);
    handler_.SetTransportChannel(channel_);
    handler_.Start();
  }

  void TearDown() override {
    handler_.Stop();
    tun_.reset();
    AppBlocker::SetForTesting(nullptr);
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    RouteManager::SetIpHelperForTesting(nullptr);
    if (kernel_fd_ >= 0) close(kernel_fd_);
  }

  // Puts a packet into the read queue as the reader would.
  void Read(uint16_t destinationPort, uint16_t sourcePort = 40000) {
    testing::InnerPacket spec;
    spec.protocol = 17;
    spec.destination_port = destinationPort;
    spec.source_port = sourcePort;
    std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
    PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
    testing::LoadPayload(packet.get(), bytes);
    uint8_t status[4];
    tun_->BufferReadPacket(packet.get(), status);
  }

  // Runs what the main thread has to do now.
  void Pump() {
    for (int i = 0; i < 5; ++i) main_.thread()->ProcessMessages(0);
  }

  // The destination port of what the kernel receives next; 0 on nothing.
  uint16_t KernelReceivesPort() {
    uint8_t packet[2048];
    ssize_t n = recv(kernel_fd_, packet, sizeof(packet), 0);
    return n >= 24 ? static_cast<uint16_t>(packet[22] << 8 | packet[23]) : 0;
  }

  size_t Queued() { return tun_->GetReadQueue().GetQueuedPacketCount(); }

  rtc::AutoThread main_;
  platform::FakeIpHelper ip_;
  platform::FakeResolver resolver_;
  PortBlocker blocker_;
  std::shared_ptr<TunManager> tun_;
  std::shared_ptr<testing::LoopbackChannel> channel_;
  PacketHandler handler_;
  int kernel_fd_ = -1;
};

TEST_F(PacketHandlerTest, PacketsGoThroughTheChannelAndComeBackToTheAdapter) {
  Read(5001, 6001);
  handler_.OnTunReadable();
  EXPECT_EQ(channel_->sent, 1u);
  Pump();  // the loopback delivers on a later turn
  EXPECT_EQ(KernelReceivesPort(), 6001) << "the answer, ports swapped";

  Json::Value stats;
  handler_.StatsToJson(stats);
  EXPECT_EQ(stats["packet_handler"]["packets_in"].asUInt64(), 1u);
  EXPECT_EQ(stats["packet_handler"]["packets_out"].asUInt64(), 1u);
  EXPECT_EQ(stats["packet_handler"]["retries"].asUInt64(), 0u);
  EXPECT_TRUE(stats["dscp"].isArray());
}

// The channel's delay reaches the adapter's writer, and an acknowledgement
// it holds is written once its delay is over with nothing behind it to wake
// the writer.
TEST_F(PacketHandlerTest, AnAcknowledgementHeldForTheLinksSpreadReachesTheAdapterOnItsOwn) {
  channel_->SignalAckDelay(20);
  EXPECT_EQ(tun_->ack_delay_ms(), 20);
  testing::InnerPacket spec;
  spec.destination_port = 5001;
  spec.source_port = 6001;
  spec.tcp_flags = 0x10;
  spec.data_length = 0;
  std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
  testing::LoadPayload(packet.get(), bytes);
  uint8_t status[4];
  tun_->BufferReadPacket(packet.get(), status);
  handler_.OnTunReadable();
  Pump();
  EXPECT_EQ(KernelReceivesPort(), 6001);
  channel_->SignalAckDelay(0);
  EXPECT_EQ(tun_->ack_delay_ms(), 0);
}

TEST_F(PacketHandlerTest, AFlowThatMustWaitStaysQueuedUntilResumed) {
  channel_->refuse_with = KelvaronTransportChannel::kFlowMustWait;
  Read(5001);
  Read(5001);
  handler_.OnTunReadable();
  ASSERT_EQ(Queued(), 2u);
  EXPECT_FALSE(handler_.PollTransportBlocked()) << "waiting is not blocking";

  // Its packets lost their numbers and the flow waits, while another flows.
  channel_->refuse_with = KelvaronTransportChannel::kSent;
  Read(5002);
  handler_.OnTunReadable();
  EXPECT_EQ(channel_->sent, 1u);
  EXPECT_EQ(Queued(), 2u);

  std::vector<uint64_t> resumed;
  {
    PacketQueue peek;
    bool more;
    // The waiting flow is not handed out: nothing else is queued.
    EXPECT_FALSE(tun_->ReadPackets(peek, &more, 60000, 100, false));
  }
  // The channel names the flow again: both packets go, numbered afresh.
  testing::InnerPacket spec;
  spec.protocol = 17;
  spec.destination_port = 5001;
  std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
  PacketRef probe(PacketPoolManager::Instance().GetPacket(bytes.size()));
  testing::LoadPayload(probe.get(), bytes);
  resumed.push_back(probe->GetFlowId(false));
  channel_->SignalFlowsResumed(resumed);
  Pump();
  EXPECT_EQ(channel_->sent, 3u);
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(PacketHandlerTest, ARefusalBlocksReadingUntilTheChannelIsUnblocked) {
  channel_->refuse_with = KelvaronTransportChannel::kNoConnection;
  Read(5001);
  handler_.OnTunReadable();
  Pump();  // a read already signalled is refused the same way
  EXPECT_EQ(Queued(), 1u) << "kept for later";
  EXPECT_TRUE(handler_.PollTransportBlocked());

  // New packets do not wake the reading while blocked.
  channel_->refuse_with = KelvaronTransportChannel::kSent;
  Read(5002);
  Pump();
  EXPECT_EQ(channel_->sent, 0u);

  channel_->SignalTransportUnblocked(false);
  Pump();
  EXPECT_EQ(channel_->sent, 2u);
  // The block lasted past the last poll: reported once more, then over.
  EXPECT_TRUE(handler_.PollTransportBlocked());
  EXPECT_FALSE(handler_.PollTransportBlocked());
}

TEST_F(PacketHandlerTest, AnInactiveChannelDropsWhatIsRead) {
  channel_->SetActive(false);
  Read(5001);
  handler_.OnTunReadable();
  EXPECT_EQ(channel_->sent, 0u);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_FALSE(handler_.PollTransportBlocked());
}

TEST_F(PacketHandlerTest, InFullProxyModeEveryPacketGoesToTheProxy) {
  auto proxy = std::make_shared<AllProxy>();
  proxyproto::ProxyController::SetInstanceForTesting(proxy);
  Read(5001);
  Read(5002);
  handler_.OnTunReadable();
  EXPECT_EQ(proxy->taken, 2);
  EXPECT_EQ(channel_->sent, 0u);
}

TEST_F(PacketHandlerTest, APartRefusedByTheBlockerDoesNotTakeItsSiblings) {
  blocker_.blocked_port = 5002;
  PacketRef aggregate;
  for (uint16_t port : {5001, 5002, 5003}) {
    testing::InnerPacket spec;
    spec.protocol = 17;
    spec.destination_port = port;
    std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
    PacketRef part(PacketPoolManager::Instance().GetPacket(aggregate ? bytes.size() : 1000));
    testing::LoadPayload(part.get(), bytes);
    if (!aggregate) {
      aggregate = part;  // the first part becomes the aggregate
    } else {
      ASSERT_TRUE(aggregate->AggregatePacket(*part));
    }
  }
  int error = 0;
  handler_.OnOutgoingPacket(aggregate.get(), &error);
  EXPECT_EQ(KernelReceivesPort(), 5001);
  EXPECT_EQ(KernelReceivesPort(), 5003);
}

// The handler's second tick drives every global rate counter: rates read
// together then cover the same second.
TEST(PacketHandlerTickTest, EachTickUpdatesTheGlobalRateCounters) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread main;
  PacketHandler handler;
  handler.SetMainThread(main.thread());
  GlobalRateCounter counter;
  counter.Add(100);
  clock.AdvanceTime(1000);  // the first tick starts the counter's interval
  EXPECT_EQ(counter.GetRate(), 0u);
  counter.Add(1500);
  clock.AdvanceTime(999);
  EXPECT_EQ(counter.GetRate(), 0u);
  clock.AdvanceTime(1);
  EXPECT_EQ(counter.GetRate(), 1500u);
  clock.AdvanceTime(1000);
  EXPECT_EQ(counter.GetRate(), 0u) << "nothing was added in the last second";
}

}  // namespace
}  // namespace kelvaron

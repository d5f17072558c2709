#include "proxyproto/icmpproxy.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxymanager.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"
#include "tests/support/netns.h"

namespace proxyproto {
namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The ones' complement sum over |length| bytes plus |start|, folded.
uint16_t Fold(const uint8_t* data, size_t length, uint32_t start) {
  uint32_t sum = start;
  for (size_t i = 0; i + 1 < length; i += 2) sum += Read16(data + i);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool Icmp6ChecksumValid(const uint8_t* ip, size_t length) {
  uint32_t pseudo = Fold(ip + 8, 32, 0) + static_cast<uint32_t>(length - 40) + 58;
  return Fold(ip + 40, length - 40, pseudo) == 0xFFFF;
}

// An echo request of the application (10.202.0.2 or fd00::2) to |to|.
std::vector<uint8_t> EchoRequest(int family, const char* to, uint16_t id, uint16_t sequence) {
  std::vector<uint8_t> packet(family == AF_INET ? 20 + 16 : 40 + 16, 0);
  uint8_t* icmp;
  if (family == AF_INET) {
    packet[0] = 0x45;
    packet[3] = static_cast<uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 1;
    inet_pton(AF_INET, "10.202.0.2", packet.data() + 12);
    inet_pton(AF_INET, to, packet.data() + 16);
    icmp = packet.data() + 20;
    icmp[0] = 8;
  } else {
    packet[0] = 0x60;
    packet[5] = 16;
    packet[6] = 58;
    packet[7] = 64;
    inet_pton(AF_INET6, "fd00::2", packet.data() + 8);
    inet_pton(AF_INET6, to, packet.data() + 24);
    icmp = packet.data() + 40;
    icmp[0] = 128;
  }
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(sequence >> 8);
  icmp[7] = static_cast<uint8_t>(sequence);
  memcpy(icmp + 8, "kelvaron", 8);
  const uint16_t sum = static_cast<uint16_t>(~Fold(icmp, 16, 0));
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return packet;
}

// The ICMP proxy over the loopback network of a namespace of its own, for
// IPv4 (127.0.0.1) and IPv6 (::1): the system answers the echoes itself.
class IcmpProxyTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    ns_ = std::make_unique<kelvaron::testing::ScopedNetns>("icmp");
    ASSERT_TRUE(ns_->ok());
    bool ok = false;
    ns_->Exec({"ip", "link", "set", "lo", "up"}, &ok);
    ASSERT_TRUE(ok);
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->Start();
    std::vector<kelvaron::NetworkData> networks(2);
    networks[0].guid = networks[1].guid = "{lo}";
    networks[0].description = networks[1].description = "lo";
    networks[0].interface_index = networks[1].interface_index = if_nametoindex("lo");
    rtc::IPFromString("127.0.0.1", &networks[0].local_address);
    rtc::IPFromString("::1", &networks[1].local_address);
    std::vector<std::string> removed;
    setNetworks(networks, &removed);
    setDefaultInterface("{lo}");
    IcmpProxy::SignalIcmpPacket.connect(this, &IcmpProxyTest::OnPacket);
    thread_->BlockingCall([] { IcmpProxy::configureSockets(); });
    ASSERT_EQ(IcmpProxy::socketCount(), 2u);
  }

  void TearDown() override {
    IcmpProxy::SignalIcmpPacket.disconnect(this);
    if (thread_) thread_->BlockingCall([] { IcmpProxy::closeSockets(); });
    thread_.reset();
    resetNetworkChoiceForTesting();
    IcmpProxy::setMonitoringPingDestination(std::string());
  }

  void OnPacket(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(lock_);
    packets_.emplace_back(data, data + length);
  }

  // The first echo reply given to the application within a second.
  std::vector<uint8_t> WaitForReply(int family) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& packet : packets_) {
          const size_t header = family == AF_INET ? 20 : 40;
          if (packet.size() > header && packet[header] == (family == AF_INET ? 0 : 129)) return packet;
        }
      }
      usleep(10000);
    }
    return {};
  }

  std::unique_ptr<kelvaron::testing::ScopedNetns> ns_;
  std::unique_ptr<rtc::Thread> thread_;
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> packets_;
};

TEST_F(IcmpProxyTest, EchoIdentifiersAndChecksumsForBothFamilies) {
  // What leaves the host: the request with the marked identifier.
  int watch4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(watch4, 0);
  struct Case {
    int family;
    const char* to;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.to);
    {
      std::lock_guard<std::mutex> lock(lock_);
      packets_.clear();
    }
    std::vector<uint8_t> request = EchoRequest(c.family, c.to, 0x1200, 7);
    int result = -1;
    thread_->BlockingCall(
        [&] { result = IcmpProxy::handlePacket(request.data(), request.size(), std::string(), false); });
    ASSERT_EQ(result, 0);
    const std::vector<uint8_t> reply = WaitForReply(c.family);
    ASSERT_FALSE(reply.empty()) << "no echo reply for the application";
    if (c.family == AF_INET) {
      ASSERT_EQ(reply.size(), 36u);
      EXPECT_EQ(Fold(reply.data(), 20, 0), 0xFFFF) << "IP header checksum";
      EXPECT_EQ(reply[8], 64);
      char to[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, reply.data() + 16, to, sizeof(to));
      EXPECT_STREQ(to, "10.202.0.2");
      EXPECT_EQ(Read16(reply.data() + 24), 0x1200);
      EXPECT_EQ(Read16(reply.data() + 26), 7);
      EXPECT_EQ(Fold(reply.data() + 20, 16, 0), 0xFFFF) << "ICMP checksum";
      // The request on the wire carried the marked identifier, with a
      // checksum that holds.
      uint8_t seen[128];
      bool marked = false;
      pollfd p{watch4, POLLIN, 0};
      while (poll(&p, 1, 200) > 0) {
        const ssize_t n = recv(watch4, seen, sizeof(seen), 0);
        if (n >= 28 && seen[20] == 8 && Read16(seen + 26) == 7) {
          marked = Read16(seen + 24) == 0x1280 && Fold(seen + 20, static_cast<size_t>(n) - 20, 0) == 0xFFFF;
          break;
        }
      }
      EXPECT_TRUE(marked);
    } else {
      ASSERT_EQ(reply.size(), 56u);
      EXPECT_EQ(reply[6], 58);
      EXPECT_EQ(reply[7], 64);
      char to[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, reply.data() + 24, to, sizeof(to));
      EXPECT_STREQ(to, "fd00::2");
      EXPECT_EQ(Read16(reply.data() + 44), 0x1200);
      EXPECT_EQ(Read16(reply.data() + 46), 7);
      EXPECT_TRUE(Icmp6ChecksumValid(reply.data(), reply.size())) << "ICMPv6 checksum";
    }
  }
  close(watch4);
}

TEST_F(IcmpProxyTest, OnlyEchoesAreCarried) {
  std::vector<uint8_t> unreachable = EchoRequest(AF_INET, "127.0.0.1", 1, 1);
  unreachable[20] = 3;
  std::vector<uint8_t> short_header = EchoRequest(AF_INET, "127.0.0.1", 1, 1);
  short_header[0] = 0x44;
  std::vector<uint8_t> truncated = EchoRequest(AF_INET, "127.0.0.1", 1, 1);
  truncated.resize(27);
  for (auto* packet : {&unreachable, &short_header, &truncated}) {
    int result = 0;
    thread_->BlockingCall([&] { result = IcmpProxy::handlePacket(packet->data(), packet->size(), "", false); });
    EXPECT_EQ(result, -6);
  }
  // A network the proxy does not have.
  std::vector<uint8_t> request = EchoRequest(AF_INET, "127.0.0.1", 1, 1);
  int result = 0;
  thread_->BlockingCall([&] { result = IcmpProxy::handlePacket(request.data(), request.size(), "{none}", true); });
  EXPECT_EQ(result, -6);
}

// The replies to the proxy's own health pings measure the network and stay
// in the proxy; the pings go to the destination set, canonical or not.
TEST_F(IcmpProxyTest, HealthPingsMeasureAndStayInside) {
  IcmpProxy::setMonitoringPingDestination("127.000.000.001");  // not an address: the default stays
  EXPECT_NE(IcmpProxy::getPingDestinationAddress().ToString(), "127.0.0.1");
  IcmpProxy::setMonitoringPingDestination("127.0.0.1");
  EXPECT_EQ(IcmpProxy::getPingDestinationAddress().ToString(), "127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    bool sent = false;
    thread_->BlockingCall([&] { sent = IcmpProxy::sendHealthPing("{lo}"); });
    EXPECT_TRUE(sent);
    usleep(50000);
  }
  bool failing = true;
  uint16_t failures = 99;
  thread_->BlockingCall([&] {
    failing = IcmpProxy::isFailing("{lo}");
    failures = IcmpProxy::getFailureCount("{lo}");
  });
  EXPECT_FALSE(failing);
  EXPECT_EQ(failures, 0u);
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& packet : packets_) EXPECT_NE(packet[20], 0) << "a health ping's reply reached the adapter";
}

}  // namespace
}  // namespace proxyproto

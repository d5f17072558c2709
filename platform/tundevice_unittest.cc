#include "platform/tundevice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/fake_tundevice.h"
#include "platform/iphelper.h"
#include "tests/support/netns.h"

namespace platform {
namespace {

// A minimal IPv4/UDP packet with a valid header checksum (UDP checksum 0).
std::vector<uint8_t> UdpPacket(const char* src, const char* dst, uint16_t dst_port, const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = 0x30;
  p[21] = 0x39;  // source port 12345
  p[22] = static_cast<uint8_t>(dst_port >> 8);
  p[23] = static_cast<uint8_t>(dst_port);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

int UdpSocket(const char* bind_ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, bind_ip, &addr.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  timeval tv{30, 0};  // a safety net against a hang, not a timing check
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

void SendUdp(const char* dst, uint16_t port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, dst, &addr.sin_addr);
  sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  close(fd);
}

// Reads packets until one is UDP to |port| (the kernel also sends router
// solicitations and the like).
std::vector<uint8_t> ReadUdpTo(TunDevice& device, uint16_t port) {
  std::vector<uint8_t> buffer(65536);
  for (int i = 0; i < 100; ++i) {
    if (device.Wait(30000) != TunDevice::WaitResult::kReadable) continue;
    int error = 0;
    ssize_t n = device.Read(buffer.data(), buffer.size(), &error);
    if (n >= 28 && (buffer[0] >> 4) == 4 && buffer[9] == 17 && (buffer[22] << 8 | buffer[23]) == port) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
  }
  return {};
}

TEST(FakeTunDeviceTest, CarriesPacketsBothWaysAndWakes) {
  FakeTunDevice fake = FakeTunDevice::Create();
  ASSERT_TRUE(fake.device);
  std::vector<uint8_t> buffer(2048);
  int error = 0;
  EXPECT_EQ(fake.device->Read(buffer.data(), buffer.size(), &error), 0) << "nothing waits yet";

  ASSERT_TRUE(fake.Inject({1, 2, 3}));
  EXPECT_EQ(fake.device->Wait(-1), TunDevice::WaitResult::kReadable);
  ASSERT_EQ(fake.device->Read(buffer.data(), buffer.size(), &error), 3);
  EXPECT_EQ(buffer[2], 3);

  ASSERT_TRUE(fake.device->Write(buffer.data(), 2, &error));
  EXPECT_EQ(fake.TakeWritten(), (std::vector<uint8_t>{1, 2}));

  // A wake from another thread ends a wait without a time limit, once.
  std::thread waker([&] { fake.device->Wake(); });
  EXPECT_EQ(fake.device->Wait(-1), TunDevice::WaitResult::kWoken);
  waker.join();
  EXPECT_EQ(fake.device->Wait(0), TunDevice::WaitResult::kTimeout);
  close(fake.kernel_fd);
}

class TunDeviceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    netns_ = std::make_unique<kelvaron::testing::ScopedNetns>("tundev");
    ASSERT_TRUE(netns_->ok());
  }
  std::unique_ptr<kelvaron::testing::ScopedNetns> netns_;
};

TEST_F(TunDeviceNetnsTest, TunCarriesIpPacketsBetweenKernelAndService) {
  int error = 0;
  auto device = OpenTunDevice(TunKind::kTun, "kvtest0", &error);
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(device->name(), "kvtest0");
  EXPECT_GT(device->index(), 0);
  IpHelper& ip = IpHelper::Default();
  ASSERT_EQ(ip.SetLinkUp(device->index(), true), 0);
  rtc::IPAddress local;
  rtc::IPFromString("10.99.0.1", &local);
  ASSERT_EQ(ip.AddAddress({device->index(), local, 24}), 0);

  // Kernel to service: a datagram to the tunnel network comes out of the device.
  SendUdp("10.99.0.2", 9999, "to-the-tunnel");
  std::vector<uint8_t> packet = ReadUdpTo(*device, 9999);
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), "to-the-tunnel");

  // Service to kernel: a packet written to the device reaches a local socket.
  int receiver = UdpSocket("10.99.0.1", 7777);
  auto reply = UdpPacket("10.99.0.2", "10.99.0.1", 7777, "from-the-tunnel");
  ASSERT_TRUE(device->Write(reply.data(), reply.size(), &error)) << error;
  char text[64] = {};
  ASSERT_GT(recv(receiver, text, sizeof(text), 0), 0);
  EXPECT_STREQ(text, "from-the-tunnel");
  close(receiver);
}

TEST_F(TunDeviceNetnsTest, TapInPointToPointModeAnswersArpAndStripsFrames) {
  int error = 0;
  auto device = OpenTunDevice(TunKind::kTap, "kvtap0", &error);
  ASSERT_TRUE(device) << error;
  size_t returned = 0;
  uint8_t addresses[8];
  inet_pton(AF_INET, "10.98.0.2", addresses);
  inet_pton(AF_INET, "10.98.0.1", addresses + 4);
  uint8_t echo[8] = {};
  ASSERT_TRUE(device->Control(kTapIoctlConfigTun, addresses, 8, echo, 8, &returned, &error));
  EXPECT_EQ(returned, 8u);
  uint32_t connected = 1;
  ASSERT_TRUE(device->Control(kTapIoctlSetMediaStatus, &connected, 4, nullptr, 0, &returned, &error)) << error;
  uint32_t mtu = 0;
  ASSERT_TRUE(device->Control(kTapIoctlGetMtu, nullptr, 0, &mtu, 4, &returned, &error));
  EXPECT_EQ(mtu, 1500u);
  EXPECT_FALSE(device->Control(0x220000, nullptr, 0, nullptr, 0, &returned, &error));
  EXPECT_EQ(error, EINVAL);

  IpHelper& ip = IpHelper::Default();
  ASSERT_EQ(ip.SetLinkUp(device->index(), true), 0);
  rtc::IPAddress local;
  rtc::IPFromString("10.98.0.2", &local);
  ASSERT_EQ(ip.AddAddress({device->index(), local, 24}), 0);

  // The kernel must resolve the gateway by ARP before it sends: only the
  // emulated driver can answer it.
  SendUdp("10.98.0.1", 5353, "via-the-gateway");
  std::vector<uint8_t> packet = ReadUdpTo(*device, 5353);
  ASSERT_FALSE(packet.empty()) << "no bare IP packet after ARP";
  EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), "via-the-gateway");

  int receiver = UdpSocket("10.98.0.2", 7778);
  auto reply = UdpPacket("10.98.0.1", "10.98.0.2", 7778, "framed-by-the-device");
  ASSERT_TRUE(device->Write(reply.data(), reply.size(), &error)) << error;
  char text[64] = {};
  ASSERT_GT(recv(receiver, text, sizeof(text), 0), 0);
  EXPECT_STREQ(text, "framed-by-the-device");
  close(receiver);
}

TEST_F(TunDeviceNetnsTest, DeviceVanishesWithItsDescriptor) {
  int error = 0;
  auto device = OpenTunDevice(TunKind::kTun, "kvgone0", &error);
  ASSERT_TRUE(device);
  device.reset();
  std::vector<IpHelper::Link> links;
  ASSERT_EQ(IpHelper::Default().GetLinks(&links), 0);
  for (const auto& link : links) EXPECT_NE(link.name, "kvgone0");
}

}  // namespace
}  // namespace platform

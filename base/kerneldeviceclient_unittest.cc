#include "base/kerneldeviceclient.h"

#include <gtest/gtest.h>

#include "platform/fake_kerneldevice.h"

namespace kelvaron {
namespace {

using platform::FakeKernelDevice;
using platform::FakeKernelDeviceOpener;

TEST(KernelDeviceClientTest, NoDriverOnThisSystem) {
  for (const char* name : {"TSSRWND4", "TSSRWND3", "TSSRWND2", "TESSRWND"}) {
    KernelDeviceClient client(name);
    EXPECT_FALSE(client.IsOpen());
    uint32_t enabled = 7;
    EXPECT_FALSE(client.QueryEnabled(&enabled));
    EXPECT_EQ(enabled, 7u);
    EXPECT_EQ(client.QueryVersion(), -1);
  }
}

TEST(KernelDeviceClientTest, QueriesReachTheDriver) {
  auto log = std::make_shared<std::vector<FakeKernelDevice::Request>>();
  auto device = std::make_unique<FakeKernelDevice>(log);
  device->SetAnswer(KernelDeviceClient::kQueryEnabledCode, {true, {1, 0, 0, 0}});
  device->SetAnswer(KernelDeviceClient::kQueryVersionCode, {true, {0x03, 0x00, 0x02, 0x00}});
  FakeKernelDeviceOpener opener;
  opener.Add("TSSRWND4", std::move(device));

  KernelDeviceClient client("TSSRWND4", opener);
  ASSERT_TRUE(client.IsOpen());
  uint32_t enabled = 0;
  EXPECT_TRUE(client.QueryEnabled(&enabled));
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(client.QueryVersion(), 0x00020003);

  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].code, 0x83002100u);
  EXPECT_TRUE((*log)[0].input.empty());
  EXPECT_EQ((*log)[0].out_size, 4u);
  EXPECT_EQ((*log)[1].code, 0x830020C0u);
  EXPECT_EQ((*log)[1].input, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ((*log)[1].out_size, 4u);
}

TEST(KernelDeviceClientTest, DriverThatAnswersWithoutDataOrRefuses) {
  auto log = std::make_shared<std::vector<FakeKernelDevice::Request>>();
  auto device = std::make_unique<FakeKernelDevice>(log);
  device->SetAnswer(KernelDeviceClient::kQueryVersionCode, {true, {}});
  device->SetAnswer(KernelDeviceClient::kQueryEnabledCode, {false, {}});
  FakeKernelDeviceOpener opener;
  opener.Add("TESSRWND", std::move(device));

  KernelDeviceClient client("TESSRWND", opener);
  EXPECT_EQ(client.QueryVersion(), -1);
  uint32_t enabled = 0;
  EXPECT_FALSE(client.QueryEnabled(&enabled));
}

TEST(KernelDeviceClientTest, OverlongNameIsNeverOpened) {
  FakeKernelDeviceOpener opener;
  const std::string longest(995, 'D');
  opener.Add(longest, std::make_unique<FakeKernelDevice>(
                          std::make_shared<std::vector<FakeKernelDevice::Request>>()));
  EXPECT_TRUE(KernelDeviceClient(longest, opener).IsOpen());
  EXPECT_FALSE(KernelDeviceClient(std::string(996, 'D'), opener).IsOpen());
  EXPECT_EQ(opener.opened().size(), 1u);
}

}  // namespace
}  // namespace kelvaron

/*
 * Runs hand-made adapter lists through a network manager built on fakes and checks what a scan
 * makes of them: types, prefixes, gateways, ignored flags, Wi-Fi identity and signals. Tests edit
 * the fake adapters in place and call CreateNetworks directly, so no message loop, debounce or
 * merge takes part. What the manager remembers between scans, such as adapters already announced
 * and the last access point answer, carries over within a test, which makes the order of the steps
 * part of what is checked. Each test, and each row of a table, starts with a fresh fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fake_kerneldevice.h"
#include "platform/fake_networkadapters.h"
#include "platform/fake_wifiinfo.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkmonitortestutil.h"

namespace kelvaron {
namespace {

using platform::NetworkAdapters;

// The manager is the last member, so it is destroyed before the fakes and the platform record it
// was built from.
struct ScanFixture {
  ScanFixture() {
    platform.adapters = &adapters;
    platform.wifi = wifi;
    manager = std::make_unique<KelvaronNetworkManager>(platform);
  }

  // "prefix/len type ignored gateway" of each scanned network.
  std::vector<std::string> Scan() {
    NetworkList out;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed scan the caller still gets whatever lines there are.
    EXPECT_TRUE(manager->CreateNetworks(true, &out));
    std::vector<std::string> lines;
    for (const auto& n : out) {
      // The type is printed as its number: in the table below 1 is Ethernet, 4 cellular, 8 VPN,
      // 1024 Bluetooth and 0 unknown. Just the first gateway is printed, so these lines say
      // nothing about further ones.
      lines.push_back(n->GetBestIP().ToString() + "/" + std::to_string(n->prefix_length()) + " " +
                      std::to_string(n->type()) + (n->ignored() ? " ignored" : "") +
                      (n->gateways().empty() ? "" : " via " + n->gateways()[0].ToString()));
    }
    return lines;
  }

  platform::FakeNetworkAdapters adapters;
  std::shared_ptr<platform::FakeWifiInfo> wifi = std::make_shared<platform::FakeWifiInfo>();
  NetworkMonitorPlatform platform;
  std::unique_ptr<KelvaronNetworkManager> manager;
};

TEST(AdapterScanTest, TypesAddressesGatewaysAndIgnoredNetworks) {
  constexpr int kEth = NetworkAdapters::kIfTypeEthernet;
  struct Case {
    const char* what;
    NetworkAdapters::Adapter adapter;
    // Compared as a whole vector, so the order of the networks counts as well as their content.
    std::vector<std::string> expected;
  };
  // Usable in all other respects, with an address and a gateway, so the empty result can come from
  // nothing but the up flag.
  auto down = MakeAdapter("{D}", 9, "eth9", kEth, {"10.9.0.2/24"}, {"10.9.0.1"});
  down.up = false;
  // The name bnep0 does not contain the word Bluetooth, which leaves the device class to decide
  // the type.
  auto bluetooth_devtype = MakeAdapter("{B}", 3, "bnep0", kEth, {"10.3.0.2/24"}, {"10.3.0.1"});
  bluetooth_devtype.device_type = "bluetooth";
  const Case cases[] = {
      {"plain ethernet", MakeAdapter("{E}", 2, "eth0", kEth, {"192.168.1.20/24"}, {"192.168.1.1"}),
       {"192.168.1.20/24 1 via 192.168.1.1"}},
      {"bluetooth by name beats apple mobile",
       MakeAdapter("{B}", 3, "My BlueTooth PAN", kEth, {"10.3.0.2/24"}, {"10.3.0.1"}, "Apple Mobile Device"),
       {"10.3.0.2/24 1024 via 10.3.0.1"}},
      {"bluetooth by device class", bluetooth_devtype, {"10.3.0.2/24 1024 via 10.3.0.1"}},
      {"phone tethering is cellular",
       MakeAdapter("{C}", 4, "eth1", kEth, {"172.20.10.2/28"}, {"172.20.10.1"}, "APPLE MOBILE device ethernet"),
       {"172.20.10.2/28 4 via 172.20.10.1"}},
      {"mobile broadband is unknown",
       MakeAdapter("{W}", 5, "wwan0", NetworkAdapters::kIfTypeWwan, {"10.64.0.2/30"}, {"10.64.0.1"}),
       {"10.64.0.2/30 0 via 10.64.0.1"}},
      {"dial-up without gateway is a VPN, ignored as such",
       MakeAdapter("{P}", 6, "ppp0", NetworkAdapters::kIfTypePpp, {"10.66.0.2/32"}), {"10.66.0.2/32 8 ignored"}},
      {"single address takes an off-prefix gateway",
       MakeAdapter("{E}", 2, "eth0", kEth, {"10.0.0.2/24"}, {"10.1.0.1"}), {"10.0.0.2/24 1 via 10.1.0.1"}},
      {"two addresses and an off-prefix gateway: neither gets it",
       MakeAdapter("{E}", 2, "eth0", kEth, {"10.0.0.2/24", "10.0.5.2/24"}, {"10.1.0.1"}),
       {"10.0.0.2/24 1 ignored", "10.0.5.2/24 1 ignored"}},
      {"cellular takes the first gateway anywhere",
       MakeAdapter("{C}", 4, "eth1", kEth, {"10.0.0.2/24", "10.0.5.2/24"}, {"10.1.0.1"}, "Apple Mobile"),
       {"10.0.0.2/24 4 via 10.1.0.1", "10.0.5.2/24 4 via 10.1.0.1"}},
      {"link-local, unique-local, EUI-64 and prefix 0 yield nothing",
       MakeAdapter("{E}", 2, "eth0", kEth,
                   {"169.254.10.1/16", "10.2.0.2/0", "fe80::1/64", "fd00::5/64", "2001:db8::211:22ff:fe33:4455/64",
                    "2001:db8::5/64"},
                   {"fe80::1"}),
       {"2001:db8::5/64 1 via fe80::1"}},
      {"virtual adapters by description", MakeAdapter("{V}", 7, "wd", kEth, {"10.7.0.2/24"}, {"10.7.0.1"},
                                                      "Microsoft Wi-Fi Direct Virtual Adapter #2"),
       {"10.7.0.2/24 1 ignored via 10.7.0.1"}},
      {"teredo in lower case is no virtual adapter",
       MakeAdapter("{T}", 8, "t", kEth, {"10.8.0.2/24"}, {"10.8.0.1"}, "teredo tunneling"),
       {"10.8.0.2/24 1 via 10.8.0.1"}},
      {"this-network prefix", MakeAdapter("{Z}", 8, "z", kEth, {"0.1.2.3/24"}, {"0.1.2.1"}),
       {"0.1.2.3/24 1 ignored via 0.1.2.1"}},
      {"adapter that is down", down, {}},
      {"software loopback", MakeAdapter("{L}", 1, "lo", NetworkAdapters::kIfTypeSoftwareLoopback, {"127.0.0.1/8"}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new manager for each row, since adapters announced or cached in one row would carry over
    // into the next.
    ScanFixture f;
    // An adapter list with nothing usable is still a list.
    f.adapters.adapters = {MakeAdapter("{L}", 1, "lo", NetworkAdapters::kIfTypeSoftwareLoopback, {"127.0.0.1/8"}),
                           c.adapter};
    EXPECT_EQ(f.Scan(), c.expected);
  }
}

TEST(AdapterScanTest, AllowedFamiliesAndIgnoredOutput) {
  ScanFixture f;
  // Adapter {E} has IPv6 with a gateway and {F} has IPv4 without one, so the ignored filter and
  // the family filter each leave exactly one of the two.
  f.adapters.adapters = {MakeAdapter("{E}", 2, "eth0", NetworkAdapters::kIfTypeEthernet, {"2001:db8::5/64"},
                                     {"fe80::1"}),
                         MakeAdapter("{F}", 3, "eth1", NetworkAdapters::kIfTypeEthernet, {"10.0.0.2/24"})};
  NetworkList out;
  ASSERT_TRUE(f.manager->CreateNetworks(false, &out));
  EXPECT_TRUE(out.size() == 1 && out[0]->guid() == "{E}") << "the gateway-less network is left out";

  // The arguments are IPv4 and IPv6 in that order. With IPv6 off {E} disappears, and {F} shows up
  // because Scan asks for ignored networks too.
  f.manager->SetAllowedIPVersions(true, false);
  EXPECT_EQ(f.Scan(), std::vector<std::string>{"10.0.0.2/24 1 ignored"});
}

TEST(AdapterScanTest, FailedOrEmptyAdapterListIsAFailure) {
  ScanFixture f;
  NetworkList out;
  EXPECT_FALSE(f.manager->CreateNetworks(true, &out));
  f.adapters.adapters = {MakeAdapter("{E}", 2, "eth0", NetworkAdapters::kIfTypeEthernet, {"10.0.0.2/24"})};
  // The usable adapter stays in the list, so this flag alone makes the second call fail.
  f.adapters.fail = true;
  EXPECT_FALSE(f.manager->CreateNetworks(true, &out));
  EXPECT_TRUE(out.empty());
}

TEST(AdapterScanTest, WifiAccessPointIsAskedOncePerMinuteUnlessAddressesChange) {
  // Declared ahead of the fixture, so the manager is created and scans under fake time from the
  // start.
  rtc::ScopedFakeClock clock;
  ScanFixture f;
  f.adapters.adapters = {MakeAdapter("{W}", 4, "wlan0", NetworkAdapters::kIfTypeIeee80211, {"192.168.1.20/24"},
                                     {"192.168.1.1"})};
  // The key 4 is the interface index given to wlan0 above. The six bytes come back as lower-case
  // hex pairs with leading zeros kept.
  f.wifi->connections[4] = {"home", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}};
  NetworkList out;
  ASSERT_TRUE(f.manager->CreateNetworks(true, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->ssid(), "home");
  EXPECT_EQ(out[0]->bssid(), "00:1a:2b:3c:4d:ff");
  EXPECT_EQ(f.wifi->queries, 1);

  // One millisecond short of the minute, so the first answer still serves.
  clock.AdvanceTime(59999);
  f.Scan();
  EXPECT_EQ(f.wifi->queries, 1) << "fresh enough";
  // No time passes before the next scan, which leaves the changed address as the sole reason for
  // the second query.
  f.adapters.adapters[0].addresses[0].address = Ip("192.168.1.21");
  f.Scan();
  EXPECT_EQ(f.wifi->queries, 2) << "new addresses ask again at once";
  // The age counts from the second query and is now exactly 60000 ms, so the limit itself is
  // already too old.
  clock.AdvanceTime(60000);
  f.Scan();
  EXPECT_EQ(f.wifi->queries, 3) << "a minute old";

  // No longer associated: no identity, and the old answer is not
  // refreshed, so every scan asks.
  f.wifi->connections.clear();
  clock.AdvanceTime(60000);
  // Emptied so that out[0] can only come from the scan that follows.
  out.clear();
  f.manager->CreateNetworks(true, &out);
  EXPECT_EQ(out[0]->ssid(), "");
  f.manager->CreateNetworks(true, &out);
  // Both scans asked, though no time passed between them: 3 became 4 and then 5.
  EXPECT_EQ(f.wifi->queries, 5);
}

TEST(AdapterScanTest, NewAdapterSignalOnFirstSightAndTypeChange) {
  ScanFixture f;
  ManagerSignals signals(f.manager.get());
  const auto& seen = signals.new_adapters;
  // Adapter {E} yields two networks from its two addresses and must still be announced once. {P}
  // has no gateway and counts as a VPN.
  f.adapters.adapters = {
      MakeAdapter("{E}", 2, "eth0", NetworkAdapters::kIfTypeEthernet, {"10.0.0.2/24", "10.0.1.2/24"}, {"10.0.0.1"}),
      MakeAdapter("{P}", 3, "ppp0", NetworkAdapters::kIfTypePpp, {"10.6.0.2/32"})};
  f.Scan();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"{E}", false}})) << "once per adapter, none for VPNs";
  f.Scan();
  EXPECT_EQ(seen.size(), 1u);
  // The description turns the Ethernet adapter cellular. That is a type change on a known adapter,
  // so it is announced again, this time with true as the second value.
  f.adapters.adapters[0].description = "Apple Mobile Device Ethernet";
  f.Scan();
  EXPECT_EQ(seen.back(), (std::pair<std::string, bool>{"{E}", true}));
  EXPECT_EQ(f.manager->GetNetworkType("{E}"), 4);
}

TEST(AdapterScanTest, HotspotDriverVersionDecides) {
  struct Case {
    bool present;
    uint32_t enabled;
    uint32_t version;
    uint8_t state;
    bool absent;
  };
  // The result does not simply follow the size of the version: 0x02183000 gives state 2 and
  // 0x02193000 state 1, yet the small 0x00004000 also gives 1. A device that is present but not
  // enabled counts as absent.
  const Case cases[] = {
      {false, 0, 0, 0, true},          {true, 0, 0x03000000, 0, true},  {true, 1, 0x00002000, 2, false},
      {true, 1, 0x01003000, 2, false}, {true, 1, 0x02183000, 2, false}, {true, 1, 0x02193000, 1, false},
      {true, 1, 0x03003000, 1, false}, {true, 1, 0x00004000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ScanFixture f;
    platform::FakeKernelDeviceOpener opener;
    auto log = std::make_shared<std::vector<platform::FakeKernelDevice::Request>>();
    if (c.present) {
      auto device = std::make_unique<platform::FakeKernelDevice>(log);
      // Low byte first: 0x02183000 becomes 00 30 18 02.
      auto le = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      };
      device->SetAnswer(0x83002100, {true, le(c.enabled)});
      device->SetAnswer(0x830020C0, {true, le(c.version)});
      // The device answers under this name alone, while the last check of the loop wants TSSRWND4
      // to be opened first. The rows with a device therefore also cover the step to the second
      // name.
      opener.Add("TSSRWND3", std::move(device));
    }
    f.platform.devices = &opener;
    // Built again because the fixture made its manager before the device opener was set.
    f.manager = std::make_unique<KelvaronNetworkManager>(f.platform);
    ManagerSignals recorded(f.manager.get());
    const auto& signals = recorded.hotspot;
    f.adapters.adapters = {MakeAdapter("{E}", 2, "eth0", NetworkAdapters::kIfTypeEthernet, {"10.0.0.2/24"})};
    f.Scan();
    // State 0 with the driver absent is where a manager starts, so finding just that must not
    // signal.
    const bool changed = c.state != 0 || !c.absent;
    EXPECT_EQ(signals.size(), changed ? 1u : 0u);
    if (changed) {
      EXPECT_EQ(signals[0], (std::pair<int, bool>{c.state, c.absent}));
    }
    EXPECT_EQ(opener.opened().front(), "TSSRWND4");
  }
}

TEST(AdapterScanTest, DualStackKeepsOneIPv6NetworkPerAdapter) {
  ScanFixture f;
  // Four addresses end up as three networks: the second IPv6 address of {E} is dropped, and the
  // first one listed is kept.
  f.adapters.adapters = {MakeAdapter("{E}", 2, "eth0", NetworkAdapters::kIfTypeEthernet,
                                     {"10.0.0.2/24", "2001:db8::5/64", "2001:db8:1::5/64"}, {"10.0.0.1", "fe80::1"}),
                         MakeAdapter("{F}", 3, "eth1", NetworkAdapters::kIfTypeEthernet, {"2001:db8:2::5/64"},
                                     {"fe80::1"})};
  NetworkList out;
  ASSERT_TRUE(f.manager->CreateNetworks(true, &out));
  std::set<std::string> dual;
  f.manager->MarkDualStackNetworks(&out, &dual);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]->GetBestIP().ToString(), "2001:db8::5");
  EXPECT_EQ(dual, std::set<std::string>{"{E}"});
  EXPECT_TRUE(out[0]->dual_stack() && out[1]->dual_stack());
  // Adapter {F} has IPv6 alone, so it is neither flagged nor in the set.
  EXPECT_FALSE(out[2]->dual_stack());
}

}  // namespace
}  // namespace kelvaron

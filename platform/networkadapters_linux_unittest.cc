#include "platform/networkadapters_linux.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <cctype>

#include "platform/fake_iphelper.h"
#include "platform/interfacechangenotifier.h"
#include "tests/support/netns.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class SysfsTree {
 public:
  SysfsTree() : root_(fs::temp_directory_path() / ("sysfs_" + std::to_string(getpid()))) {
    fs::remove_all(root_);
  }
  ~SysfsTree() { fs::remove_all(root_); }
  void Write(const std::string& device, const std::string& file, const std::string& text) {
    fs::create_directories(root_ / device);
    std::ofstream(root_ / device / file) << text;
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(NetworkAdaptersLinuxTest, LinksAndDeviceFoldersGiveKindStateAndIdentity) {
  SysfsTree sys;
  FakeIpHelper routes;
  LinuxNetworkAdapters adapters(sys.root(), routes);
  constexpr uint32_t kUpRunning = 0x41;
  struct Case {
    const char* what;
    uint16_t arp_type;
    uint32_t flags;
    std::map<std::string, std::string> files;
    int if_type;
    bool up;
    std::string description;
  };
  const Case cases[] = {
      {"wired", 1, kUpRunning, {}, NetworkAdapters::kIfTypeEthernet, true, "veth"},
      {"wireless by class", 1, kUpRunning, {{"uevent", "INTERFACE=w\nDEVTYPE=wlan\n"}},
       NetworkAdapters::kIfTypeIeee80211, true, "veth"},
      {"wireless by folder", 1, kUpRunning, {{"wireless/x", ""}}, NetworkAdapters::kIfTypeIeee80211, true, "veth"},
      {"mobile broadband", 1, kUpRunning, {{"uevent", "DEVTYPE=wwan\n"}}, NetworkAdapters::kIfTypeWwan, true, "veth"},
      {"bluetooth class kept", 1, kUpRunning, {{"uevent", "DEVTYPE=bluetooth"}}, NetworkAdapters::kIfTypeEthernet, true,
       "veth"},
      {"dial-up", 512, kUpRunning, {}, NetworkAdapters::kIfTypePpp, true, "veth"},
      {"loopback", 772, kUpRunning, {}, NetworkAdapters::kIfTypeSoftwareLoopback, true, "veth"},
      {"up without carrier", 1, 0x1, {}, NetworkAdapters::kIfTypeEthernet, false, "veth"},
      {"tunnel", 65534, kUpRunning, {}, NetworkAdapters::kIfTypeOther, true, "veth"},
      {"garbage in the class file", 1, kUpRunning, {{"uevent", "\x01\x02" "DEVTYPE\nDEVTYPE=\n=wlan"}},
       NetworkAdapters::kIfTypeEthernet, true, "veth"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IpHelper::Link link;
    link.index = 40 + n;
    link.name = "dev" + std::to_string(n++);
    link.type = c.arp_type;
    link.flags = c.flags;
    link.kind = "veth";
    link.mtu = 1400;
    sys.Write(link.name, "ifindex", std::to_string(link.index) + "\n");
    for (const auto& [file, text] : c.files) {
      fs::create_directories((fs::path(sys.root()) / link.name / file).parent_path());
      sys.Write(link.name, file, text);
    }
    const NetworkAdapters::Adapter a = adapters.ReadDevice(link);
    EXPECT_EQ(a.if_type, c.if_type);
    EXPECT_EQ(a.up, c.up);
    EXPECT_EQ(a.mtu, 1400);
    EXPECT_EQ(a.friendly_name, link.name);
    EXPECT_EQ(a.description, c.description);
    EXPECT_EQ(a.index, link.index);
    EXPECT_EQ(a.guid, MakeAdapterGuid("name:" + link.name)) << "no burnt-in address: known by name";
  }

  // A folder that names another index (or none readable) belongs to a
  // device of another namespace and is not read.
  IpHelper::Link link;
  link.index = 7;
  link.name = "wl";
  link.type = 1;
  for (const char* index : {"8", "seven", ""}) {
    sys.Write("wl", "ifindex", index);
    sys.Write("wl", "uevent", "DEVTYPE=wlan\n");
    EXPECT_EQ(adapters.ReadDevice(link).if_type, NetworkAdapters::kIfTypeEthernet) << index;
  }

  const std::string a = MakeAdapterGuid("mac:00:11:22:33:44:55");
  ASSERT_EQ(a.size(), 38u);
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i];
    const bool ok = i == 0    ? c == '{'
                    : i == 37 ? c == '}'
                    : (i == 9 || i == 14 || i == 19 || i == 24) ? c == '-'
                                                                : std::isxdigit(c) && !std::islower(c);
    EXPECT_TRUE(ok) << a;
  }
  EXPECT_EQ(MakeAdapterGuid("mac:00:11:22:33:44:55"), a);
  EXPECT_NE(MakeAdapterGuid("name:eth0"), a);
}

TEST(NetworkAdaptersLinuxTest, ChangeMessagesCutShortAreSkipped) {
  alignas(4) uint8_t buffer[256] = {};
  auto put = [&](size_t at, uint16_t type, uint32_t length) {
    auto* h = reinterpret_cast<nlmsghdr*>(buffer + at);
    h->nlmsg_type = type;
    h->nlmsg_len = length;
    return NLMSG_ALIGN(length);
  };
  size_t size = put(0, RTM_NEWADDR, NLMSG_LENGTH(sizeof(ifaddrmsg)));
  size += put(size, RTM_NEWROUTE, NLMSG_LENGTH(sizeof(rtmsg)));
  EXPECT_EQ(CountRtnetlinkChanges(buffer, size), 2);
  struct Case {
    const char* what;
    size_t size;
    int count;
  };
  const Case cases[] = {
      {"second message cut", size - 4, 1},
      {"header cut", 10, 0},
      {"nothing", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CountRtnetlinkChanges(buffer, c.size), c.count) << c.what;

  // A change message too short for its own header, then one that is whole.
  size_t at = put(0, RTM_NEWLINK, NLMSG_LENGTH(4));
  at += put(at, RTM_DELLINK, NLMSG_LENGTH(sizeof(ifinfomsg)));
  EXPECT_EQ(CountRtnetlinkChanges(buffer, at), 1);
  // A length that claims more than the datagram holds.
  put(0, RTM_NEWLINK, 4096);
  EXPECT_EQ(CountRtnetlinkChanges(buffer, 64), 0);
}

class NamespaceAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = kelvaron::testing::ScopedNetns::SkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ns_ = std::make_unique<kelvaron::testing::ScopedNetns>("adapters");
    ASSERT_TRUE(ns_->ok());
  }
  void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    bool ok = false;
    const std::string out = ns_->Exec(args, &ok);
    ASSERT_TRUE(ok) << out;
  }
  std::unique_ptr<kelvaron::testing::ScopedNetns> ns_;
};

TEST_F(NamespaceAdaptersTest, RealLinksAddressesAndGateways) {
  // A veth pair with both ends up carries traffic like a wired link.
  Ip({"link", "add", "dum0", "type", "veth", "peer", "name", "dum0p"});
  Ip({"link", "set", "dum0p", "up"});
  Ip({"link", "set", "dum0", "up"});
  Ip({"addr", "add", "10.9.0.2/24", "dev", "dum0"});
  Ip({"addr", "add", "169.254.3.4/16", "dev", "dum0"});
  Ip({"route", "add", "default", "via", "10.9.0.1", "dev", "dum0"});
  Ip({"link", "add", "vA", "type", "veth", "peer", "name", "vB"});

  LinuxNetworkAdapters adapters;
  std::vector<NetworkAdapters::Adapter> list;
  ASSERT_TRUE(adapters.GetAdapters(&list));
  std::map<std::string, NetworkAdapters::Adapter> by_name;
  for (const auto& a : list) by_name[a.friendly_name] = a;
  ASSERT_TRUE(by_name.count("lo") && by_name.count("dum0") && by_name.count("vA"));
  EXPECT_EQ(by_name["lo"].if_type, NetworkAdapters::kIfTypeSoftwareLoopback);
  const NetworkAdapters::Adapter& dummy = by_name["dum0"];
  EXPECT_TRUE(dummy.up);
  EXPECT_EQ(dummy.if_type, NetworkAdapters::kIfTypeEthernet);
  EXPECT_EQ(dummy.mtu, 1500);
  EXPECT_EQ(dummy.description, "veth") << "the link kind where no driver folder is ours";
  ASSERT_GE(dummy.addresses.size(), 2u);
  EXPECT_EQ(dummy.addresses[0].address.ToString(), "10.9.0.2");
  EXPECT_EQ(dummy.addresses[0].prefix_length, 24);
  EXPECT_EQ(dummy.addresses[1].prefix_length, 16);
  ASSERT_EQ(dummy.gateways.size(), 1u);
  EXPECT_EQ(dummy.gateways[0].ToString(), "10.9.0.1");
  EXPECT_FALSE(by_name["vA"].up) << "a veth whose peer is down";
  EXPECT_EQ(adapters.GetAdapterIndex(dummy.guid), dummy.index);

  // The same link made again (with a new random hardware address) keeps
  // its identity.
  Ip({"link", "del", "dum0"});
  Ip({"link", "add", "dum0", "type", "veth", "peer", "name", "dum0p"});
  ASSERT_TRUE(adapters.GetAdapters(&list));
  bool same = false;
  for (const auto& a : list) same |= a.friendly_name == "dum0" && a.guid == dummy.guid;
  EXPECT_TRUE(same);
}

TEST_F(NamespaceAdaptersTest, ListenerReportsChangesAndIsQuietAfterCancel) {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  std::unique_ptr<InterfaceChangeNotifier> notifier = InterfaceChangeNotifier::Create();
  ASSERT_TRUE(notifier->Start([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    cv.notify_all();
  }));
  Ip({"link", "add", "dum1", "type", "veth", "peer", "name", "dum1p"});
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; }));
  }
  notifier->Cancel();
  const int before = calls;
  Ip({"addr", "add", "10.9.9.2/24", "dev", "dum1"});
  Ip({"link", "set", "dum1", "up"});
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(calls, before);
}

// The listener's socket, found as the process's only rtnetlink socket
// listening for link changes in this namespace: -1 when there is none.
int ListenerSocketFd() {
  std::ifstream table("/proc/net/netlink");
  std::string line;
  std::getline(table, line);
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sk, protocol, port, groups, rmem, wmem, dump, locks, drops, inode;
    fields >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
    if (protocol == "0" && std::stoul(groups, nullptr, 16) & RTMGRP_LINK) inodes.insert(inode);
  }
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9)))
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A receive error (here: the socket's descriptor turned into something that
// is no socket) does not end the listening: it listens anew, rescans at
// once, and later changes are reported again.
TEST_F(NamespaceAdaptersTest, ListenerSurvivesAReceiveError) {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  auto wait_for_more_than = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > n; });
  };
  std::unique_ptr<InterfaceChangeNotifier> notifier = InterfaceChangeNotifier::Create();
  ASSERT_TRUE(notifier->Start([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    cv.notify_all();
  }));
  const int fd = ListenerSocketFd();
  ASSERT_GE(fd, 0);
  // Readable, and no socket: the listener's next receive fails with ENOTSOCK.
  const int broken = eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(dup2(broken, fd), 0);
  close(broken);
  // A poll already waiting holds the old socket: a change wakes it.
  Ip({"link", "add", "dum3", "type", "veth", "peer", "name", "dum3p"});
  ASSERT_TRUE(wait_for_more_than(0)) << "no rescan after the receive error";
  int before;
  {
    std::lock_guard<std::mutex> lock(mutex);
    before = calls;
  }
  Ip({"link", "add", "dum2", "type", "veth", "peer", "name", "dum2p"});
  EXPECT_TRUE(wait_for_more_than(before)) << "a change after the error went unreported";
  notifier->Cancel();
}

}  // namespace
}  // namespace platform

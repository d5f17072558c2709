#include "platform/socketowners.h"

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class ProcTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/socketownersXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "net");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  void Process(int pid, const std::string& exe, const std::vector<std::pair<int, std::string>>& fds) {
    const fs::path folder = root_ / std::to_string(pid);
    fs::create_directories(folder / "fd");
    fs::create_symlink(exe, folder / "exe");
    for (const auto& [fd, target] : fds) fs::create_symlink(target, folder / "fd" / std::to_string(fd));
  }

  fs::path root_;
};

TEST_F(ProcTreeTest, ReadsTablesInOrderWithAddressesPortsAndInodes) {
  Write("net/tcp", std::string(kTcpHeader) +
                       "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1\n"
                       "   1: 0200000A:C350 0101A8C0:01BB 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
                       "garbage line\n");
  Write("net/udp6", std::string(kTcpHeader) +
                        "   0: 0000000000000000FFFF00000200000A:0035 00000000000000000000000000000000:0000 07 "
                        "00000000:00000000 00:00000000 00000000  1000        0 77 2\n"
                        "   1: 00000000000000000000000000000000:14E9 00000000000000000000000000000000:0000 07 "
                        "00000000:00000000 00:00000000 00000000  1000        0 78 2\n");
  auto owners = NewProcSocketOwners(root_.string());
  std::vector<SocketEntry> rows;
  ASSERT_TRUE(owners->ReadTable(SocketTable::kTcp4, &rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local_address.ToString(), "127.0.0.1");
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].local_address.ToString(), "10.0.0.2");
  EXPECT_EQ(rows[1].local_port, 50000);
  EXPECT_EQ(rows[1].inode, 0u);

  ASSERT_TRUE(owners->ReadTable(SocketTable::kUdp6, &rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local_address.ToString(), "::ffff:10.0.0.2");
  EXPECT_EQ(rows[0].local_port, 53);
  EXPECT_EQ(rows[1].local_address.ToString(), "::");
  EXPECT_EQ(rows[1].local_port, 5353);

  // A table the system does not have (no IPv6) cannot be read.
  EXPECT_FALSE(owners->ReadTable(SocketTable::kTcp6, &rows));
}

TEST_F(ProcTreeTest, FindsTheHolderOfASocketAndItsProgram) {
  Process(100, "/usr/bin/editor", {{0, "/dev/null"}, {3, "socket:[999]"}});
  Process(200, "/opt/app/Browser (deleted)", {{5, "socket:[4242]"}, {6, "pipe:[4242]"}});
  Write("200/comm", "browser\n");
  auto owners = NewProcSocketOwners(root_.string());
  EXPECT_EQ(owners->FindProcess(4242, {}), 200);
  EXPECT_EQ(owners->FindProcess(4242, {100, 200}), 200);
  EXPECT_EQ(owners->FindProcess(999, {200}), 100);
  EXPECT_EQ(owners->FindProcess(1234, {}), -1);
  EXPECT_EQ(owners->FindProcess(0, {}), -1);
  // The path as it was; a replaced program keeps its old path.
  EXPECT_EQ(owners->ExecutablePath(200), "/opt/app/Browser");
  EXPECT_EQ(owners->ProcessName(200), "browser");
  EXPECT_EQ(owners->ExecutablePath(300), "");
  EXPECT_EQ(owners->ProcessName(300), "");
}

// The running system: a child process with a name of its own holds a TCP
// listener and a UDP socket; both lead back to it.
TEST(SocketOwnersLiveTest, FindsTheChildProcessThatHoldsASocket) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = kelvaron::testing_support::StartChild([&] {
    prctl(PR_SET_NAME, "ownerprobe");
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t ports[2] = {0, 0};
    if (bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(tcp, 1) != 0) return 1;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    ports[0] = ntohs(address.sin_port);
    address.sin_port = 0;
    if (bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 1;
    getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    ports[1] = ntohs(address.sin_port);
    (void)!write(ready[1], ports, sizeof(ports));
    pause();
    return 0;
  });
  close(ready[1]);
  uint16_t ports[2] = {0, 0};
  ASSERT_EQ(read(ready[0], ports, sizeof(ports)), static_cast<ssize_t>(sizeof(ports)));
  close(ready[0]);

  SocketOwners& owners = SocketOwners::Default();
  for (auto [table, port] : {std::pair{SocketTable::kTcp4, ports[0]}, std::pair{SocketTable::kUdp4, ports[1]}}) {
    std::vector<SocketEntry> rows;
    ASSERT_TRUE(owners.ReadTable(table, &rows));
    uint64_t inode = 0;
    for (const SocketEntry& row : rows)
      if (row.local_port == port && row.local_address.ToString() == "127.0.0.1") inode = row.inode;
    ASSERT_NE(inode, 0u) << "port " << port;
    EXPECT_EQ(owners.FindProcess(inode, {}), child);
    EXPECT_EQ(owners.FindProcess(inode, {getpid(), child}), child);
  }
  EXPECT_EQ(owners.ProcessName(child), "ownerprobe");
  EXPECT_EQ(owners.ExecutablePath(child), fs::read_symlink("/proc/self/exe").string());
  kill(child, SIGKILL);
  kelvaron::testing_support::WaitForChild(child);
}

}  // namespace
}  // namespace platform

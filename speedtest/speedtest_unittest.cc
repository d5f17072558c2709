// The speed and streaming tests. The parsing and ladder tables need no
// network; the rest run libiperf for real against `iperf3 -s` in a server
// namespace, joined to the test's own namespace by a veth pair that tbf
// shapes to 20 Mbit/s in both directions, at the address the service uses
// by default.

#include "speedtest/speedtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/json.h"
#include "rtc/thread.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"

namespace kelvaron {
namespace {

using kelvaron::testing::ScopedNetns;

TEST(SpeedtestParseTest, MissingOrOddMembersReadAsZero) {
  const struct {
    const char* name;
    const char* json;
    bool udp;
    double bps;
    double loss;
    int jitter;
  } kCases[] = {
      {"tcp", R"({"end": {"sum_received": {"bits_per_second": 19123456.5}, "sum_sent": {"bits_per_second": 1}}})",
       false, 19123456.5, 0, 0},
      {"udp", R"({"end": {"sum": {"bits_per_second": 9e6, "lost_percent": 2.5, "jitter_ms": 3.6}}})", true, 9e6,
       2.5, 4},
      {"tcp without sum_received", R"({"end": {"sum_sent": {"bits_per_second": 5}}})", false, 0, 0, 0},
      {"udp without loss and jitter", R"({"end": {"sum": {"bits_per_second": 7}}})", true, 7, 0, 0},
      {"summary without rate", R"({"end": {"sum": {"lost_percent": 50}}})", true, 0, 0, 0},
      {"no end", R"({"start": {}, "error": "unable to connect to server"})", false, 0, 0, 0},
      {"end not an object", R"({"end": 5})", false, 0, 0, 0},
      {"summary not an object", R"({"end": {"sum_received": [1, 2]}})", false, 0, 0, 0},
      {"rate as text", R"({"end": {"sum_received": {"bits_per_second": "fast"}}})", false, 0, 0, 0},
      {"rate as object", R"({"end": {"sum_received": {"bits_per_second": {}}}})", false, 0, 0, 0},
      {"huge jitter", R"({"end": {"sum": {"bits_per_second": 1, "jitter_ms": 1e12}}})", true, 1, 0, 65535},
      {"negative jitter", R"({"end": {"sum": {"bits_per_second": 1, "jitter_ms": -3}}})", true, 1, 0, 0},
      {"array", "[1, 2]", false, 0, 0, 0},
      {"cut off", R"({"end": {"sum_received": {"bits_per_se)", false, 0, 0, 0},
      {"empty", "", true, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Speedtest::IperfResult r = Speedtest::ParseIperfResult(c.json, c.udp);
    EXPECT_DOUBLE_EQ(r.bits_per_second, c.bps);
    EXPECT_DOUBLE_EQ(r.lost_percent, c.loss);
    EXPECT_EQ(r.jitter_ms, c.jitter);
  }
}

TEST(SpeedtestLadderTest, FirstLevelAndStepDown) {
  Speedtest speedtest;
  // The probe's rate picks the first level after the 0.95 scaling.
  const struct {
    double probe;
    const char* name;
    int fps;
  } kFirst[] = {
      {10000000, "1080p", 60}, {2000000, "", 0},        {2105264, "480p", 30},  {60000000, "4K", 60},
      {52631579, "4K", 60},    {52631578, "4K", 30},    {0, "", 0},             {-5, "", 0},
      {NAN, "", 0},            {1e300, "4K", 60},
  };
  for (const auto& c : kFirst) {
    SCOPED_TRACE(c.probe);
    const QualityLevel level = speedtest.SelectQuality(c.probe, Speedtest::kProbeFactor);
    EXPECT_EQ(level.name, c.name);
    EXPECT_EQ(level.fps, c.fps);
  }

  // After a failed run: the next level from the failed rate and the loss.
  const struct {
    uint64_t failed_rate;
    double loss;
    const char* name;
    int fps;
  } kNext[] = {
      {9000000, 2, "1080p", 30},    // (9000000 - 1) x 0.98 x 0.95 = 8378999
      {9000000, 0, "1080p", 30},    // 8549999
      {9000000, 150, "1080p", 30},  // a loss past 100 % leaves the factor at 1
      {9000000, 100, "", 0},        // everything lost
      {50000000, 0, "4K", 30},
      {4000000, 0, "480p", 30},
      {2000000, 0, "", 0},          // the bottom of the ladder
  };
  for (const auto& c : kNext) {
    SCOPED_TRACE(::testing::Message() << c.failed_rate << " loss " << c.loss);
    const QualityLevel level =
        speedtest.SelectQuality(Speedtest::NextQualityValue(c.failed_rate, c.loss), Speedtest::kProbeFactor);
    EXPECT_EQ(level.name, c.name);
    EXPECT_EQ(level.fps, c.fps);
    EXPECT_LT(level.rate, c.failed_rate);
  }
  // A passed rate maps back to its own level.
  EXPECT_EQ(speedtest.SelectQuality(9000000, 1.0).fps, 60);
  EXPECT_EQ(speedtest.SelectQuality(9000000, 1.0).name, "1080p");
}

// What the signals carried; they may fire on the test thread.
struct Reports : public sigslot::has_slots<> {
  void OnResult(const Json::Value& result) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
  }
  void OnError(const std::string& key, int32_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(key, type);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size() + errors.size();
  }
  std::mutex mutex;
  std::vector<Json::Value> results;
  std::vector<std::pair<std::string, int32_t>> errors;
};

constexpr double kShapedRate = 20e6;
constexpr char kServer[] = "10.202.0.1";
// An address on the link that never answers: connects to it hang.
constexpr char kSilent[] = "10.202.0.3";
// An address of the server where nothing listens: connects are refused.
constexpr char kRefusing[] = "10.202.0.4";

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The thread count once it fell to |expected|, or after two seconds. A
// joined thread may still be listed for a moment: the kernel wakes the
// joiner before it has removed the thread's entry, and on a loaded machine
// a count taken at once read one thread too many.
size_t ThreadCountSettledTo(size_t expected) {
  for (int i = 0; i < 200 && ThreadCount() != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount();
}

class SpeedtestLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ScopedNetns::SkipReason().empty()) return;
    server_ns_ = new ScopedNetns("spsrv", false);
    client_ns_ = new ScopedNetns("spcli");  // this thread, and the test threads, live in it
    bool ok = server_ns_->ok() && client_ns_->ok();
    auto run = [&](const ScopedNetns* ns, std::vector<std::string> argv) {
      bool step_ok = false;
      const std::string output = ns->Exec(argv, &step_ok);
      if (!step_ok) ADD_FAILURE() << output;
      ok = ok && step_ok;
    };
    run(client_ns_, {"ip", "link", "add", "kvspc", "type", "veth", "peer", "name", "kvsps", "netns",
                     server_ns_->name()});
    run(client_ns_, {"ip", "addr", "add", "10.202.0.2/24", "dev", "kvspc"});
    run(server_ns_, {"ip", "addr", "add", "10.202.0.1/24", "dev", "kvsps"});
    run(server_ns_, {"ip", "addr", "add", std::string(kRefusing) + "/32", "dev", "kvsps"});
    for (const char* link : {"lo", "kvspc"}) run(client_ns_, {"ip", "link", "set", link, "up"});
    for (const char* link : {"lo", "kvsps"}) run(server_ns_, {"ip", "link", "set", link, "up"});
    run(client_ns_, {"ip", "neigh", "add", kSilent, "lladdr", "02:00:00:00:00:99", "dev", "kvspc", "nud", "permanent"});
    run(client_ns_, {"tc", "qdisc", "add", "dev", "kvspc", "root", "tbf", "rate", "20mbit", "burst", "32kb", "latency",
                     "100ms"});
    run(server_ns_, {"tc", "qdisc", "add", "dev", "kvsps", "root", "tbf", "rate", "20mbit", "burst", "32kb", "latency",
                     "100ms"});
    server_pid_ = ok ? StartServer(server_ns_->name()) : -1;
    for (int i = 0; ok && i < 100; ++i) {
      if (server_ns_->Exec({"ss", "-ltn"}).find(std::string(kServer) + ":5201") != std::string::npos) {
        lab_ready_ = true;
        break;
      }
      usleep(50 * 1000);
    }
  }

  static void TearDownTestSuite() {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      waitpid(server_pid_, nullptr, 0);
    }
    delete client_ns_;
    delete server_ns_;
    client_ns_ = server_ns_ = nullptr;
  }

  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    ASSERT_TRUE(lab_ready_);
  }

  // Runs the main thread until |done| or about a minute has passed.
  template <class F>
  bool PumpUntil(F done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      main_.thread()->ProcessMessages(50);
    }
    return done();
  }

  // TCP connections of this namespace to port 5201 in |state|.
  static size_t Connections(const char* state) {
    const std::string out = client_ns_->Exec({"ss", "-Htn", "state", state, "dport", "= :5201"});
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    return lines;
  }

  // A test whose signals land in |reports|.
  static std::unique_ptr<Speedtest> Make(const Speedtest::Timings& timings, Reports* reports,
                                         const char* server = kServer) {
    auto speedtest = std::make_unique<Speedtest>(timings);
    speedtest->SetServerAddress(server);
    speedtest->SignalResult.connect(reports, &Reports::OnResult);
    speedtest->SignalError.connect(reports, &Reports::OnError);
    return speedtest;
  }

  static Speedtest::Timings Short() {
    Speedtest::Timings t;
    t.start_delay_ms = 0;
    t.pause_ms = 100;
    t.speed_duration_s = 3;
    t.speed_omit_s = 2;
    t.probe_duration_s = 3;
    t.probe_omit_s = 1;
    t.udp_duration_s = 3;
    return t;
  }

  // `iperf3 -s` in the namespace |ns|, as a child that the kernel kills
  // when this process ends, however it ends.
  static pid_t StartServer(const std::string& ns) {
    const std::string ns_path = "/run/netns/" + ns;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0 || setns(ns_fd, CLONE_NEWNET) != 0) _exit(127);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl("/usr/bin/iperf3", "iperf3", "-s", "-B", kServer, static_cast<char*>(nullptr));
    _exit(127);
  }

  static ScopedNetns* server_ns_;
  static ScopedNetns* client_ns_;
  static pid_t server_pid_;
  static bool lab_ready_;
  rtc::AutoThread main_;
  testing_support::LogCapture logs_;
};

ScopedNetns* SpeedtestLabTest::server_ns_ = nullptr;
ScopedNetns* SpeedtestLabTest::client_ns_ = nullptr;
pid_t SpeedtestLabTest::server_pid_ = -1;
bool SpeedtestLabTest::lab_ready_ = false;

TEST_F(SpeedtestLabTest, SpeedTestMeasuresTheShapedRate) {
  Reports reports;
  auto owned = Make(Short(), &reports);
  Speedtest& speedtest = *owned;
  speedtest.StartTest(false, true);
  EXPECT_EQ(speedtest.GetRunningTestType(), Speedtest::TEST_SPEED);
  speedtest.StartTest(true, true);
  EXPECT_TRUE(logs_.Has("Speedtest already in progress, not starting a new test"));
  EXPECT_EQ(speedtest.GetRunningTestType(), Speedtest::TEST_SPEED);

  ASSERT_TRUE(PumpUntil([&] { return reports.Count() > 0; }));
  ASSERT_EQ(reports.results.size(), 1u) << logs_.text();
  const Json::Value& result = reports.results[0];
  EXPECT_EQ(result["type"], 1);
  for (const char* direction : {"download", "upload"}) {
    SCOPED_TRACE(direction);
    ASSERT_TRUE(result[direction].isDouble());
    // A short run's figure also holds what sat in the socket buffers at its
    // end, which on a busy machine reaches a tenth of the link.
    EXPECT_NEAR(result[direction].asDouble(), kShapedRate, 0.15 * kShapedRate);
  }
  EXPECT_FALSE(speedtest.IsRunning());
  EXPECT_EQ(speedtest.GetRunningTestType(), Speedtest::TEST_NONE);
}

TEST_F(SpeedtestLabTest, StreamingTestFindsAQualityTheLinkCarries) {
  Reports reports;
  auto owned = Make(Short(), &reports);
  Speedtest& speedtest = *owned;
  speedtest.StartTest(true, true);
  EXPECT_EQ(speedtest.GetRunningTestType(), Speedtest::TEST_STREAMING);

  ASSERT_TRUE(PumpUntil([&] { return reports.Count() > 0; }));
  ASSERT_EQ(reports.results.size(), 1u) << logs_.text();
  const Json::Value& result = reports.results[0];
  EXPECT_EQ(result["type"], 2);
  EXPECT_EQ(result["download"], 0.0);
  // 20 Mbit/s carries 1440p at 60 fps (18 Mbit/s) but nothing above it.
  const std::string resolution = result["resolution"].asString();
  const int fps = result["fps"].asInt();
  const QualityLevel* passed = nullptr;
  for (const QualityLevel& level : speedtest.quality_ladder())
    if (level.name == resolution && level.fps == fps) passed = &level;
  ASSERT_NE(passed, nullptr) << rtc::JsonToCompactString(result);
  EXPECT_LE(passed->rate, 18000000u);
  EXPECT_LE(result["loss"].asDouble(), Speedtest::kLossThreshold);
  EXPECT_GE(result["upload"].asDouble(), Speedtest::kSpeedThreshold * passed->rate);
  EXPECT_TRUE(result["jitter"].isIntegral());
}

TEST_F(SpeedtestLabTest, CancelInAnyPhaseLeavesNothingBehind) {
  constexpr int kLong = 600000;
  const size_t threads_before = ThreadCount();
  const struct {
    const char* phase;
    const char* server;
    bool streaming;
    // Waits and runs far longer than the test's time limit: a cancel that
    // had to wait for them would fail the test.
    int start_delay_ms;
    int pause_ms;
    int duration_s;
    // Whether the test has reached the phase.
    std::function<bool(const testing_support::LogCapture&)> reached;
  } kCases[] = {
      {"start delay", kServer, false, kLong, 100, 3, [](auto&) { return true; }},
      {"connect", kSilent, false, 0, 100, 3, [](auto&) { return Connections("syn-sent") > 0; }},
      {"download", kServer, false, 0, 100, kLong / 1000, [](auto&) { return Connections("established") >= 2; }},
      {"pause", kServer, false, 0, kLong, 1, [](auto& logs) { return logs.Has("Finished speedtest download"); }},
      {"streaming probe", kServer, true, 0, 100, kLong / 1000, [](auto&) { return Connections("established") >= 2; }},
      {"streaming pause", kServer, true, 0, kLong, 1,
       [](auto& logs) { return logs.Has("Finished streaming TCP test probe"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.phase);
    logs_.Clear();
    Speedtest::Timings timings = Short();
    timings.start_delay_ms = c.start_delay_ms;
    timings.pause_ms = c.pause_ms;
    timings.speed_duration_s = timings.probe_duration_s = c.duration_s;
    timings.speed_omit_s = timings.probe_omit_s = 0;
    Reports reports;
    auto owned = Make(timings, &reports, c.server);
    Speedtest& speedtest = *owned;
    speedtest.StartTest(c.streaming, true);
    ASSERT_TRUE(PumpUntil([&] { return c.reached(logs_); })) << logs_.text();

    speedtest.CancelTest();
    EXPECT_FALSE(speedtest.IsRunning());
    EXPECT_EQ(speedtest.GetRunningTestType(), Speedtest::TEST_NONE);
    EXPECT_EQ(ThreadCountSettledTo(threads_before), threads_before);
    EXPECT_EQ(Connections("established"), 0u);
    EXPECT_EQ(Connections("syn-sent"), 0u);
    main_.thread()->ProcessMessages(200);
    EXPECT_EQ(reports.Count(), 0u) << logs_.text();
  }
}

TEST_F(SpeedtestLabTest, FailedRunIsReportedOnceAsAnError) {
  for (bool report_to_caller : {true, false}) {
    SCOPED_TRACE(report_to_caller);
    Reports reports;
    auto owned = Make(Short(), &reports, kRefusing);
    Speedtest& speedtest = *owned;
    speedtest.StartTest(false, report_to_caller);
    ASSERT_TRUE(PumpUntil([&] { return reports.Count() > 0; }));
    main_.thread()->ProcessMessages(200);
    ASSERT_EQ(reports.errors.size(), 1u) << logs_.text();
    EXPECT_EQ(reports.errors[0].first, "{{SPEEDTEST.ERROR.GENERAL}}");
    EXPECT_EQ(reports.errors[0].second, Speedtest::TEST_SPEED);
    EXPECT_TRUE(reports.results.empty());
    EXPECT_TRUE(logs_.Has("Error running speedtest: "));
    // Reported to the caller, the test is over; signalled on its own
    // thread, it waits for the caller to stop it.
    EXPECT_EQ(speedtest.IsRunning(), !report_to_caller);
    speedtest.StopTest();
    EXPECT_FALSE(speedtest.IsRunning());
  }
}

// A server that takes the connection and never says a word: the run ends
// at its deadline as a failure, and the next test can start.
TEST_F(SpeedtestLabTest, MuteServerEndsTheRunAtItsDeadline) {
  // Listening is enough: the kernel completes the handshakes, nobody reads
  // or answers. The test's namespace is its own, so the iperf port is free.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Speedtest::kIperfPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 16), 0);

  Speedtest::Timings timings = Short();
  timings.speed_duration_s = 1;
  timings.speed_omit_s = 0;
  timings.run_grace_ms = 1000;
  Reports reports;
  auto owned = Make(timings, &reports, "127.0.0.1");
  Speedtest& speedtest = *owned;
  speedtest.StartTest(false, true);
  ASSERT_TRUE(PumpUntil([&] { return reports.Count() > 0; })) << logs_.text();
  ASSERT_EQ(reports.errors.size(), 1u) << logs_.text();
  EXPECT_EQ(reports.errors[0].second, Speedtest::TEST_SPEED);
  EXPECT_TRUE(logs_.Has("no result within 2000 ms, run ended")) << logs_.text();
  EXPECT_FALSE(speedtest.IsRunning());

  // Not refused: a new test starts.
  logs_.Clear();
  speedtest.StartTest(false, true);
  EXPECT_EQ(speedtest.GetRunningTestType(), Speedtest::TEST_SPEED);
  EXPECT_FALSE(logs_.Has("Speedtest already in progress"));
  speedtest.CancelTest();
  close(listener);
}

}  // namespace
}  // namespace kelvaron

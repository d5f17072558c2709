#ifndef SPEEDTEST_SPEEDTEST_H_
#define SPEEDTEST_SPEEDTEST_H_

#include <json/json.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/critical_section.h"
#include "rtc/event.h"
#include "rtc/location.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"
#include "rtc/thread_checker.h"

namespace kelvaron {

// One step of the streaming ladder: a video quality and the bitrate it
// needs.
struct QualityLevel {
  std::string name;
  uint8_t fps = 0;
  uint64_t rate = 0;  // bits per second
};

// Throughput tests of the connected tunnel against the iperf server on the
// VPN server, run with libiperf inside the service: the speed test (a TCP
// download, then a TCP upload) and the streaming test (the best video
// quality whose bitrate a UDP upload sustains). One test at a time, each on
// a new unnamed message-loop thread of its own so the caller never blocks
// on iperf; results and errors come back through the signals, on the
// caller's thread when it asked for that.
//
// Threads: Start, Cancel, Stop and the queries run on the caller's (main)
// thread, which also handles the report messages. The test steps and the
// iperf runs run on the test thread. |lock_| guards the report thread, the
// terminate flag, the running type, the server settings and the record of
// a running iperf client; the test thread never holds it while iperf runs
// or while it pauses.
//
// Cancelling: libiperf has no handle by which another thread can end a
// client run, so a cancel interrupts the test thread with a signal of our
// own until it has left iperf. The signal breaks a pending connect, and its
// handler shuts the run's control connection down, which makes iperf end
// the run, close its streams and return. Pauses wait on an event the cancel
// sets. So a cancel returns promptly in every phase, with the thread
// joined and nothing reported.
class Speedtest : public rtc::MessageHandler {
 public:
  enum : uint32_t {
    MSG_RUN_SPEED_TEST = 1,
    MSG_REPORT_RESULT = 2,
    MSG_REPORT_ERROR = 3,
    MSG_RUN_STREAMING_TEST = 4,
  };
  enum TestType : int32_t { TEST_NONE = 0, TEST_SPEED = 1, TEST_STREAMING = 2 };

  static constexpr char kErrorGeneral[] = "{{SPEEDTEST.ERROR.GENERAL}}";
  static constexpr char kDefaultServerAddress[] = "10.202.0.1";
  static constexpr uint32_t kDefaultStreams = 4;
  static constexpr int kIperfPort = 5201;
  static constexpr int kConnectTimeoutMs = 20000;
  // A UDP run passes with at most this much loss (percent) and at least
  // this share of the attempted rate.
  static constexpr double kLossThreshold = 0.1;
  static constexpr double kSpeedThreshold = 0.95;
  // The probe's rate is scaled by this before the first level is chosen.
  static constexpr double kProbeFactor = 0.95;
  static constexpr uint64_t kProbeRateCap = 60000000;
  static constexpr int kUdpBlockSize = 1200;

  // The waits and run lengths. The service uses the defaults; tests shorten
  // them.
  struct Timings {
    int start_delay_ms = 5000;
    int pause_ms = 3000;
    int speed_duration_s = 6;
    int speed_omit_s = 6;
    int probe_duration_s = 5;
    int probe_omit_s = 10;
    int udp_duration_s = 15;
    // How much longer than its duration and omitted seconds one iperf run
    // may take (connecting, exchanging parameters and results) before it
    // is ended as failed: a server that accepts and never speaks must not
    // hold the test, and every later one, forever.
    int run_grace_ms = kConnectTimeoutMs + 10000;
  };

  // What one iperf run measured; 0 where its output lacks the figure.
  struct IperfResult {
    double bits_per_second = 0;
    double lost_percent = 0;
    uint16_t jitter_ms = 0;
  };

  Speedtest();
  explicit Speedtest(const Timings& timings);
  ~Speedtest() override;
  Speedtest(const Speedtest&) = delete;
  Speedtest& operator=(const Speedtest&) = delete;

  void SetServerAddress(const std::string& address);
  // Parallel TCP streams of the speed test; below 2 means 1.
  void SetNumStreams(uint32_t streams);
  // Starts a test unless one runs. |report_to_caller|: results and errors
  // are posted to the calling thread; otherwise they are signalled on the
  // test thread, whose loop then ends.
  void StartTest(bool streaming, bool report_to_caller);
  // Ends the test in whatever phase it is; nothing is reported for it.
  void CancelTest();
  // Stops and deletes the test thread, waiting for its current step.
  void StopTest();
  bool IsRunning() const { return test_thread_ != nullptr; }
  int32_t GetRunningTestType();
  void OnMessage(rtc::Message* msg) override;

  const std::vector<QualityLevel>& quality_ladder() const { return ladder_; }
  // The first level, best first, whose rate is at most |value| x |factor|
  // (rounded); a level with an empty name and rate 0 when none is.
  QualityLevel SelectQuality(double value, double factor) const;
  // The value the next level is chosen from after a failed UDP run at
  // |rate| with |loss| percent lost: one bit per second below the failed
  // rate, so the same level never comes twice, scaled down by the loss.
  static double NextQualityValue(uint64_t rate, double loss);
  static IperfResult ParseIperfResult(const std::string& json, bool udp);

  // Fired with the result document, on the report thread (or the test
  // thread).
  sigslot::signal1<const Json::Value&> SignalResult;
  // Fired with (message key, test type) when a test fails.
  sigslot::signal2<const std::string&, int32_t> SignalError;

 private:
  enum class RunOutcome { kDone, kFailed, kTerminated };
  struct IperfRun {
    bool udp = false;
    bool reverse = false;
    int streams = 1;
    int duration_s = 0;
    int omit_s = 0;
    uint64_t rate = 0;  // 0: iperf's default
  };

  static std::vector<QualityLevel> BuildQualityLadder();
  void ExecuteSpeedTest();
  void ExecuteStreamingTest();
  bool RunIperfTest(bool download, Json::Value* result);
  bool RunStreamingIperfTest(bool udp, uint64_t rate, Json::Value* result);
  // Steps shared by every iperf run: the terminate checks, creating,
  // configuring and running the client, the error report. |output| gets the
  // run's JSON text.
  RunOutcome RunIperf(const IperfRun& run, const char* error_prefix, std::string* output);
  // Under the lock: whether the test was cancelled; logs that it returns.
  bool Terminated();
  // Waits |ms| unless cancelled first; false when cancelled.
  bool Pause(int ms);
  void ReportResult(const Json::Value& result, const rtc::Location& from);
  void ReportError();
  // Sets terminate and interrupts a running iperf client until it has
  // returned; leaves the thread to StopTest.
  void Terminate();

  const Timings timings_;
  const std::vector<QualityLevel> ladder_;
  // The caller's thread: starts, cancels and owns |test_thread_|.
  rtc::ThreadChecker caller_checker_;
  std::unique_ptr<rtc::Thread> test_thread_;
  // Set by a cancel; ends pauses at once.
  rtc::Event wake_{true, false};
  // Set by the test thread each time an iperf run has returned.
  rtc::Event iperf_returned_{false, false};

  rtc::RecursiveCriticalSection lock_;
  rtc::Thread* report_thread_ = nullptr;
  bool terminate_ = false;
  int32_t running_type_ = TEST_NONE;
  std::string server_address_ = kDefaultServerAddress;
  uint32_t streams_ = kDefaultStreams;
  // While an iperf client runs: the thread it runs on, for the interrupt.
  bool iperf_running_ = false;
  pthread_t iperf_thread_{};
};

}  // namespace kelvaron

#endif  // SPEEDTEST_SPEEDTEST_H_

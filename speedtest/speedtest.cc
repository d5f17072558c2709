#include "speedtest/speedtest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <iperf_api.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

// The iperf run in progress on this thread, for the interrupt handler. Set
// only around iperf_run_client.
thread_local iperf_test* volatile t_running_iperf = nullptr;

// Next to the crash dumper's capture signal (SIGRTMIN + 4).
int InterruptSignal() { return SIGRTMIN + 5; }

int PeerPort(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return -1;
}

// Runs on the interrupted test thread; only async-signal-safe calls. That
// the signal arrived already breaks a blocking connect (no SA_RESTART).
// Once the control connection exists, shutting it down makes iperf's loop
// read its end, close the streams and return. The peer check keeps the
// handler off a descriptor iperf closed a moment ago and another thread
// reopened.
void OnInterrupt(int) {
  const int saved_errno = errno;
  iperf_test* test = t_running_iperf;
  if (test) {
    const int fd = iperf_get_control_socket(test);
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        PeerPort(peer) == Speedtest::kIperfPort) {
      shutdown(fd, SHUT_RDWR);
    }
  }
  errno = saved_errno;
}

void InstallInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(InterruptSignal(), &action, nullptr);
  });
}

bool ParseJson(const char* text, size_t length, Json::Value* root) {
  return rtc::ParseJson(std::string_view(text, length), root);
}

// With JSON output on, libiperf ends a failed client run (no connection,
// a busy or vanished server) with status 0 and says so only in an "error"
// member of the output.
bool HasErrorMember(const char* json) {
  Json::Value root;
  return json && ParseJson(json, strlen(json), &root) && root.isObject() && root.isMember("error");
}

const char* Direction(bool download) { return download ? "download" : "upload"; }

}  // namespace

Speedtest::Speedtest() : Speedtest(Timings()) {}

Speedtest::Speedtest(const Timings& timings) : timings_(timings), ladder_(BuildQualityLadder()) {
  InstallInterruptHandler();
}

Speedtest::~Speedtest() {
  Terminate();
  StopTest();
}

std::vector<QualityLevel> Speedtest::BuildQualityLadder() {
  return {
      {"4K", 60, 50000000},    {"4K", 30, 25000000},   {"1440p", 60, 18000000},
      {"1440p", 30, 12000000}, {"1080p", 60, 9000000}, {"1080p", 30, 6000000},
      {"720p", 60, 5000000},   {"720p", 30, 4000000},  {"480p", 30, 2000000},
  };
}

void Speedtest::SetServerAddress(const std::string& address) {
  rtc::CritScope lock(&lock_);
  server_address_ = address;
}

void Speedtest::SetNumStreams(uint32_t streams) {
  rtc::CritScope lock(&lock_);
  streams_ = streams < 2 ? 1 : streams;
}

void Speedtest::StartTest(bool streaming, bool report_to_caller) {
  RTC_DCHECK_RUN_ON(&caller_checker_);
  RTC_LOG(LS_INFO) << "Speedtest -> StartTest";
  if (test_thread_) {
    RTC_LOG(LS_INFO) << "Speedtest already in progress, not starting a new test";
    return;
  }
  {
    rtc::CritScope lock(&lock_);
    if (report_to_caller) report_thread_ = rtc::Thread::Current();
    terminate_ = false;
    running_type_ = streaming ? TEST_STREAMING : TEST_SPEED;
  }
  wake_.Reset();
  test_thread_ = rtc::Thread::Create();
  test_thread_->Start();
  test_thread_->PostDelayed(RTC_FROM_HERE, timings_.start_delay_ms, this,
                            streaming ? MSG_RUN_STREAMING_TEST : MSG_RUN_SPEED_TEST);
}

void Speedtest::Terminate() {
  {
    rtc::CritScope lock(&lock_);
    terminate_ = true;
  }
  wake_.Set();
  // Until the test thread has left iperf: a signal sent just before it
  // entered a blocking call would be lost, so keep sending.
  while (true) {
    {
      rtc::CritScope lock(&lock_);
      if (!iperf_running_) break;
      // The thread cannot end while it still counts as running in iperf:
      // it has to take this lock first.
      pthread_kill(iperf_thread_, InterruptSignal());
    }
    iperf_returned_.Wait(20);
  }
}

void Speedtest::CancelTest() {
  RTC_DCHECK_RUN_ON(&caller_checker_);
  RTC_LOG(LS_INFO) << "Canceling speedtest";
  rtc::Thread* report_thread;
  {
    rtc::CritScope lock(&lock_);
    report_thread = report_thread_;
  }
  Terminate();
  StopTest();
  // A report posted before the test saw the cancel must not arrive.
  if (report_thread) {
    report_thread->Clear(this, MSG_REPORT_RESULT);
    report_thread->Clear(this, MSG_REPORT_ERROR);
  }
}

void Speedtest::StopTest() {
  if (test_thread_) {
    RTC_LOG(LS_INFO) << "Speedtest StopTest";
    test_thread_->Stop();
    test_thread_.reset();
  }
  rtc::CritScope lock(&lock_);
  running_type_ = TEST_NONE;
  report_thread_ = nullptr;
}

int32_t Speedtest::GetRunningTestType() {
  if (!test_thread_) return TEST_NONE;
  rtc::CritScope lock(&lock_);
  return running_type_;
}

void Speedtest::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_RUN_SPEED_TEST:
      ExecuteSpeedTest();
      break;
    case MSG_RUN_STREAMING_TEST:
      ExecuteStreamingTest();
      break;
    case MSG_REPORT_RESULT: {
      StopTest();
      auto* data = static_cast<rtc::TypedMessageData<Json::Value>*>(msg->pdata);
      const Json::Value result = data ? data->data() : Json::Value();
      RTC_LOG(LS_INFO) << "Test complete reporting results: " << rtc::JsonToCompactString(result);
      SignalResult(result);
      break;
    }
    case MSG_REPORT_ERROR: {
      RTC_LOG(LS_INFO) << "Test encountered error";
      const int32_t type = GetRunningTestType();
      StopTest();
      SignalError(kErrorGeneral, type);
      break;
    }
    default:
      RTC_LOG(LS_WARNING) << "Unrecognized message id " << msg->message_id;
      break;
  }
}

bool Speedtest::Terminated() {
  rtc::CritScope lock(&lock_);
  if (terminate_) RTC_LOG(LS_INFO) << "Test terminated, returning";
  return terminate_;
}

bool Speedtest::Pause(int ms) {
  if (ms > 0) wake_.Wait(ms);
  return !Terminated();
}

void Speedtest::ExecuteSpeedTest() {
  Json::Value result(Json::objectValue);
  result["type"] = TEST_SPEED;
  if (!RunIperfTest(true, &result)) return;
  if (Terminated()) return;
  if (!Pause(timings_.pause_ms)) return;
  if (!RunIperfTest(false, &result)) return;
  RTC_LOG(LS_INFO) << "Finished running download and upload, result = " << rtc::JsonToCompactString(result);
  ReportResult(result, rtc::Location("ExecuteSpeedTest", __FILE__, __LINE__));
}

bool Speedtest::RunIperfTest(bool download, Json::Value* result) {
  IperfRun run;
  run.reverse = download;
  run.duration_s = timings_.speed_duration_s;
  run.omit_s = timings_.speed_omit_s;
  {
    rtc::CritScope lock(&lock_);
    run.streams = static_cast<int>(std::min<uint32_t>(streams_, 128));
  }
  RTC_LOG(LS_INFO) << "Starting speedtest " << Direction(download);
  std::string output;
  if (RunIperf(run, "Error running speedtest: ", &output) != RunOutcome::kDone) return false;
  (*result)[Direction(download)] = ParseIperfResult(output, false).bits_per_second;
  RTC_LOG(LS_INFO) << "Finished speedtest " << Direction(download);
  return true;
}

bool Speedtest::RunStreamingIperfTest(bool udp, uint64_t rate, Json::Value* result) {
  IperfRun run;
  run.udp = udp;
  run.streams = 1;
  run.rate = rate;
  run.duration_s = udp ? timings_.udp_duration_s : timings_.probe_duration_s;
  run.omit_s = udp ? 0 : timings_.probe_omit_s;
  RTC_LOG(LS_INFO) << "Starting streaming upload";
  std::string output;
  if (RunIperf(run, "Error running streaming test: ", &output) != RunOutcome::kDone) return false;
  const IperfResult parsed = ParseIperfResult(output, udp);
  (*result)["upload"] = parsed.bits_per_second;
  if (udp) {
    (*result)["loss"] = parsed.lost_percent;
    (*result)["jitter"] = parsed.jitter_ms;
    RTC_LOG(LS_INFO) << "Finished streaming UDP test " << rate;
  } else {
    RTC_LOG(LS_INFO) << "Finished streaming TCP test probe";
  }
  return true;
}

Speedtest::RunOutcome Speedtest::RunIperf(const IperfRun& run, const char* error_prefix, std::string* output) {
  if (Terminated()) return RunOutcome::kTerminated;
  iperf_test* test = iperf_new_test();
  if (!test) {
    RTC_LOG(LS_ERROR) << "Failed to create iperf test";
    ReportError();
    return RunOutcome::kFailed;
  }
  std::string server;
  {
    rtc::CritScope lock(&lock_);
    if (terminate_) {
      RTC_LOG(LS_INFO) << "Test terminated, returning";
      iperf_free_test(test);
      return RunOutcome::kTerminated;
    }
    server = server_address_;
    iperf_running_ = true;
    iperf_thread_ = pthread_self();
  }
  // iperf writes to its sockets without MSG_NOSIGNAL: a server that goes
  // away (or a cancel's shutdown) would raise SIGPIPE and end the service.
  // Held back on this thread, which exists only for the test, the write
  // fails with EPIPE instead. The interrupt must get through whatever mask
  // the thread inherited.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  sigemptyset(&mask);
  sigaddset(&mask, InterruptSignal());
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);

  iperf_defaults(test);
  iperf_set_test_role(test, 'c');
  iperf_set_test_num_streams(test, run.streams);
  iperf_set_test_connect_timeout(test, kConnectTimeoutMs);
  iperf_set_test_server_hostname(test, server.c_str());
  iperf_set_test_json_output(test, 1);
  iperf_set_test_duration(test, run.duration_s);
  iperf_set_test_omit(test, run.omit_s);
  iperf_set_test_reverse(test, run.reverse ? 1 : 0);
  if (run.rate) iperf_set_test_rate(test, run.rate);
  if (run.udp) {
    set_protocol(test, Pudp);
    iperf_set_test_blksize(test, kUdpBlockSize);
  }
  // The JSON text stays readable from the test; the copy iperf prints would
  // land on the service's console.
  iperf_set_test_logfile(test, "/dev/null");
  iperf_open_logfile(test);

  // The run's deadline: past it, the same interrupt as a cancel ends the
  // run, which then fails as a run that went wrong.
  const int deadline_ms = (run.duration_s + run.omit_s) * 1000 + timings_.run_grace_ms;
  rtc::Event run_done(false, false);
  std::atomic<bool> deadline_passed{false};
  std::thread deadline([this, deadline_ms, &run_done, &deadline_passed] {
    if (run_done.Wait(deadline_ms)) return;
    deadline_passed = true;
    // As in Terminate: until the run has returned, in case a signal came
    // just before iperf entered a blocking call.
    while (true) {
      {
        rtc::CritScope lock(&lock_);
        if (!iperf_running_) return;
        pthread_kill(iperf_thread_, InterruptSignal());
      }
      if (run_done.Wait(20)) return;
    }
  });

  t_running_iperf = test;
  const int status = iperf_run_client(test);
  t_running_iperf = nullptr;
  const int error = i_errno;
  bool terminated;
  {
    rtc::CritScope lock(&lock_);
    iperf_running_ = false;
    terminated = terminate_;
  }
  run_done.Set();
  deadline.join();
  iperf_returned_.Set();

  const char* json = iperf_get_test_json_output_string(test);
  RunOutcome outcome = RunOutcome::kDone;
  if (terminated) {
    // A cancelled run fails by design: not an error to report.
    RTC_LOG(LS_INFO) << "Test terminated, returning";
    outcome = RunOutcome::kTerminated;
  } else if (deadline_passed) {
    RTC_LOG(LS_ERROR) << error_prefix << "no result within " << deadline_ms << " ms, run ended";
    ReportError();
    outcome = RunOutcome::kFailed;
  } else if (status < 0 || HasErrorMember(json)) {
    RTC_LOG(LS_ERROR) << error_prefix << iperf_strerror(error) << " (" << error << ")";
    ReportError();
    outcome = RunOutcome::kFailed;
  } else {
    RTC_LOG(LS_INFO) << "Test ran successfully";
    *output = json ? json : "";
    if (run.udp || run.rate) RTC_LOG(LS_INFO) << *output;
  }
  iperf_free_test(test);
  return outcome;
}

Speedtest::IperfResult Speedtest::ParseIperfResult(const std::string& json, bool udp) {
  IperfResult result;
  Json::Value root;
  if (!ParseJson(json.data(), json.size(), &root)) return result;
  Json::Value end, summary;
  if (!rtc::GetValueFromJsonObject(root, "end", &end)) return result;
  if (!rtc::GetValueFromJsonObject(end, udp ? "sum" : "sum_received", &summary)) return result;
  if (!summary.isObject() || !summary.isMember("bits_per_second")) return result;
  rtc::GetDoubleFromJsonObject(summary, "bits_per_second", &result.bits_per_second);
  if (udp) {
    rtc::GetDoubleFromJsonObject(summary, "lost_percent", &result.lost_percent);
    double jitter = 0;
    rtc::GetDoubleFromJsonObject(summary, "jitter_ms", &jitter);
    // NaN and negatives read as 0; past the field's range it saturates.
    if (jitter > 0) result.jitter_ms = static_cast<uint16_t>(std::min(std::round(jitter), 65535.0));
  }
  RTC_LOG(LS_INFO) << "Parsed result " << result.bits_per_second << ", loss = " << result.lost_percent;
  return result;
}

QualityLevel Speedtest::SelectQuality(double value, double factor) const {
  const double scaled = value * factor;
  // Negative, NaN and huge values must not reach the conversion.
  const uint64_t limit = scaled >= 1.8e19 ? UINT64_MAX : (scaled > 0 ? static_cast<uint64_t>(std::llround(scaled)) : 0);
  for (const QualityLevel& level : ladder_) {
    if (level.rate <= limit) return level;
  }
  RTC_LOG(LS_INFO) << "Did not find a supported quality for result " << scaled;
  return QualityLevel();
}

double Speedtest::NextQualityValue(uint64_t rate, double loss) {
  const double factor = loss > 0 && loss <= 100 ? (100 - loss) / 100 : 1.0;
  return (static_cast<double>(rate) - 1) * factor;
}

void Speedtest::ExecuteStreamingTest() {
  Json::Value probe(Json::objectValue);
  if (!RunStreamingIperfTest(false, kProbeRateCap, &probe)) return;
  if (Terminated()) return;
  double probe_rate = 0;
  rtc::GetDoubleFromJsonObject(probe, "upload", &probe_rate);
  if (!(probe_rate > 0)) {
    RTC_LOG(LS_ERROR) << "Did not get valid TCP result, stopping test";
    ReportError();
    return;
  }

  Json::Value result(Json::objectValue);
  result["type"] = TEST_STREAMING;
  result["download"] = 0.0;
  QualityLevel level = SelectQuality(probe_rate, kProbeFactor);
  uint64_t passed_rate = 0;
  if (level.rate == 0) {
    RTC_LOG(LS_INFO) << "Not running UDP test for TCP result " << probe_rate;
    result["upload"] = probe_rate;
    result["jitter"] = 0;
    result["loss"] = 0;
  }
  while (level.rate != 0) {
    if (Terminated()) return;
    if (!Pause(timings_.pause_ms)) return;
    RTC_LOG(LS_INFO) << "Running UDP test for " << level.name << " @" << static_cast<int>(level.fps) << "fps at "
                     << level.rate;
    if (!RunStreamingIperfTest(true, level.rate, &result)) return;
    double loss = 0, upload = 0;
    rtc::GetDoubleFromJsonObject(result, "loss", &loss);
    rtc::GetDoubleFromJsonObject(result, "upload", &upload);
    const double speed_needed = kSpeedThreshold * static_cast<double>(level.rate);
    const bool loss_ok = loss <= kLossThreshold;
    const bool speed_ok = upload >= speed_needed;
    RTC_LOG(LS_INFO) << "Result loss = " << loss << ", loss threshold = " << kLossThreshold << ", pass = " << loss_ok;
    RTC_LOG(LS_INFO) << "Result speed = " << upload << ", attempted = " << level.rate
                     << ", speed threshold = " << speed_needed << ", pass = " << speed_ok;
    if (loss_ok && speed_ok) {
      RTC_LOG(LS_INFO) << "Test was successful at " << level.name << " @" << static_cast<int>(level.fps) << "fps"
                       << ", " << level.rate;
      passed_rate = level.rate;
      break;
    }
    RTC_LOG(LS_INFO) << "Test was not sufficient, trying the next quality level on the list";
    level = SelectQuality(NextQualityValue(level.rate, loss), kProbeFactor);
  }

  const QualityLevel final_level = SelectQuality(static_cast<double>(passed_rate), 1.0);
  result["resolution"] = final_level.name;
  result["fps"] = final_level.fps;
  RTC_LOG(LS_INFO) << "Finished running streaming test, result = " << rtc::JsonToCompactString(result);
  ReportResult(result, rtc::Location("ExecuteStreamingTest", __FILE__, __LINE__));
}

void Speedtest::ReportResult(const Json::Value& result, const rtc::Location& from) {
  rtc::CritScope lock(&lock_);
  // Once cancelled, nothing goes out, however far the test got.
  if (terminate_) return;
  if (report_thread_) {
    report_thread_->Post(from, this, MSG_REPORT_RESULT, new rtc::TypedMessageData<Json::Value>(result));
    return;
  }
  SignalResult(result);
  rtc::Thread::Current()->Quit();
}

void Speedtest::ReportError() {
  rtc::CritScope lock(&lock_);
  if (terminate_) return;
  if (report_thread_) {
    report_thread_->Post(rtc::Location("ReportError", __FILE__, __LINE__), this, MSG_REPORT_ERROR);
    return;
  }
  SignalError(kErrorGeneral, running_type_);
  rtc::Thread::Current()->Quit();
}

}  // namespace kelvaron

#if defined(__SANITIZE_ADDRESS__)
// libiperf 3.12 keeps a few bytes per stream it creates out of reach of
// iperf_free_test; not ours to free, and not a leak of ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:iperf_create_streams\n"; }
#endif

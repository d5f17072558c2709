#include "app/daemonentry.h"
#include "app/serviceparts.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/appmonitor.h"
#include "app/breakpad.h"
#include "app/controller/kelvaron.h"
#include "app/settings/settings.h"
#include "app/startupchecks.h"
#include "app/windowsservice.h"
#include "base/filesystem.h"
#include "base/jsoneventlogger.h"
#include "base/logginghelpers.h"
#include "base/pathname.h"
#include "base/paths.h"
#include "base/statuslines.h"
#include "base/timeutils.h"
#include "platform/consolecontrol.h"
#include "platform/dataprotection.h"
#include "platform/processpriority.h"
#include "platform/signalthread.h"
#include "rtc/logging.h"
#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"

#ifndef KELVARON_PRODUCT_VERSION
#define KELVARON_PRODUCT_VERSION "16.9.0"
#endif
#ifndef KELVARON_BUILD_NUMBER
#define KELVARON_BUILD_NUMBER "13883"
#endif
#ifndef KELVARON_BRANCH
#define KELVARON_BRANCH "master"
#endif
#ifndef KELVARON_COMMIT_ID
#define KELVARON_COMMIT_ID "0000000000"
#endif

namespace {

constexpr char kProductName[] = "Kelvaron";
constexpr char kLogFilePrefix[] = "kelvaron";
// The platform line of "VERSION": the system this build runs on.
constexpr char kPlatformName[] = "Linux";
constexpr char kVersionFileName[] = "VERSION";
constexpr char kVersionText[] = KELVARON_PRODUCT_VERSION "." KELVARON_BUILD_NUMBER;
constexpr char kCrashTag[] = KELVARON_PRODUCT_VERSION "." KELVARON_BUILD_NUMBER "_daemon_";
// Console events handled before the next one aborts: the user pressing
// Ctrl+C repeatedly means the exit is stuck.
constexpr int kConsoleEventsBeforeAbort = 3;

std::mutex& DaemonStateLock() {
  static std::mutex lock;
  return lock;
}
int g_daemon_state = 0;  // guarded by DaemonStateLock()
std::atomic<int> g_console_events{0};
std::atomic<int> g_exit_code{0};

void CreateFolder(const char* folder) {
  kelvaron::FileSystem::Default()->CreateFolder(kelvaron::PathName(folder, ""));
}

}  // namespace

kelvaron::DaemonOptions& DaemonStartupOptions() {
  static kelvaron::DaemonOptions options;
  return options;
}

const char* const* VersionFileLines() {
  static const char* const lines[] = {kVersionText, kProductName, kPlatformName, KELVARON_BRANCH,
                                      KELVARON_COMMIT_ID, nullptr};
  return lines;
}

void SetDaemonState(int state) {
  std::lock_guard<std::mutex> lock(DaemonStateLock());
  RTC_LOG(LS_INFO) << "Daemon state changed from " << g_daemon_state << " to " << state;
  g_daemon_state = state;
}

bool ConsoleCtrlHandler(int event) {
  SetDaemonState(240);
  const int before = g_console_events.fetch_add(1);
  RTC_LOG(LS_ERROR) << "Caught signal " << event << ", depth " << before + 1;
  AppMonitor::StopInstance();
  if (before < kConsoleEventsBeforeAbort) return true;
  std::abort();
}

void InitSettingsStore() {
  std::string primary = kelvaron::PathName(GetDataPath(), kelvaron::SettingsStore::kSettingsFileName).FullPath();
  std::string secondary = kelvaron::PathName(GetTempPath(), kelvaron::SettingsStore::kSettingsFileName).FullPath();
  if (secondary == primary) secondary.clear();
  kelvaron::SettingsStore::GetInstance(primary, secondary);
}

void WriteVersionFile() {
  std::string path = kelvaron::PathName(GetDataPath(), kVersionFileName).FullPath();
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    RTC_LOG(LS_INFO) << "not able to write version file to " << path;
    return;
  }
  RTC_LOG(LS_INFO) << "writing version file to " << path;
  for (const char* const* line = VersionFileLines(); *line; ++line) std::fprintf(file, "%s\n", *line);
  std::fclose(file);
}

bool RaiseProcessPriority() {
  kelvaron::ProcessPriority* priority = kelvaron::ProcessPriority::Default();
  priority->RaiseProcessPriority();
  return priority->SetCurrentThreadHighest();
}

int DaemonMainThread() {
  const kelvaron::DaemonOptions& options = DaemonStartupOptions();

  // 1-4: the thread, the DNS-over-HTTPS debug flag, the folders.
  rtc::Thread* main_thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  main_thread->SetName("main");
  kelvaron::ReadDohDebugEnv(kelvaron::GetDohDebugFlag());
  SetDaemonState(16);
  if (!options.resource_path.empty()) SetResourcePath(options.resource_path.c_str());
  if (!options.data_path.empty()) SetDataPath(options.data_path.c_str());
  if (!options.temp_path.empty()) SetTempPath(options.temp_path.c_str());
  if (!options.crash_path.empty()) SetCrashPath(options.crash_path.c_str());
  // Stored secrets are sealed with a key kept where this run can write it.
  platform::DataProtection::SetDefaultKeyPath(platform::MachineKeyPathFor(GetDataPath(), geteuid()));

  // 5-7: sockets need no start-up here; TLS; console events.
  rtc::InitializeSSL();
  kelvaron::ConsoleControl::Default()->SetHandler([](int event) { ConsoleCtrlHandler(event); });

  // 8-12: folders, crash dumps, settings, logging, version file.
  CreateFolder(GetDataPath());
  CreateFolder(GetTempPath());
  CreateFolder(GetCrashPath());
  InstallCrashHandler(GetCrashPath(), kCrashTag);
  InitSettingsStore();
  {
    kelvaron::SettingsStore* store = kelvaron::SettingsStore::GetInstance("", "");
    rtc::CritScope lock(store->lock());
    kelvaron::LoggingSetup setup;
    setup.no_memory_log = options.no_memory_log;
    setup.no_file_log = options.no_file_log;
    setup.log_folder = GetTempPath();
    setup.settings_document = &store->document();
    setup.format_time = &kelvaron::FormatCurrentTime;
    kelvaron::InitFileLogging(kLogFilePrefix, setup);
    // The settings were loaded before the log existed.
    for (const std::string& note : store->TakeLoadNotes()) RTC_LOG(LS_WARNING) << note;
  }
  WriteVersionFile();

  // 13-15: HTTP, folders in the log, priority.
  curl_global_init(CURL_GLOBAL_ALL);
  RTC_LOG(LS_INFO) << "Using resource path " << GetResourcePath();
  RTC_LOG(LS_INFO) << "Using data path " << GetDataPath();
  RTC_LOG(LS_INFO) << "Using log path " << GetTempPath();
  RTC_LOG(LS_INFO) << "Using crash dump path " << GetCrashPath();
  kelvaron::PrintStatusLine(std::string(kProductName) + " " + kVersionText + " (commit " + KELVARON_COMMIT_ID + ")");
  kelvaron::PrintStatusLine(std::string("data in ") + GetDataPath() + ", logs in " + GetTempPath());
  if (options.raise_priority) {
    if (RaiseProcessPriority()) {
      RTC_LOG(LS_INFO) << "Set main thread priority";
    } else {
      RTC_LOG(LS_INFO) << "Failed to set main thread priority";
    }
  } else {
    RTC_LOG(LS_INFO) << "Not setting main thread priority";
  }

  // 16-20: the controller and the main loop.
  kelvaron::Kelvaron* controller =
      kelvaron::Kelvaron::CreateInstance(options.bind_address, options.api_port, options.share_port,
                                         kelvaron::MakeServiceParts(options.bind_address, options.api_port));
  controller->Initialize();
  {
    const bool v6 = options.bind_address.find(':') != std::string::npos;
    kelvaron::PrintStatusLine("local API on ws://" + (v6 ? "[" + options.bind_address + "]" : options.bind_address) +
                              ":" + std::to_string(options.api_port) + "/");
  }
  // Only now may a service manager waiting for the start see it running.
  SignalServiceReady();
  SetDaemonState(32);
  main_thread->ProcessMessages(rtc::kForever);
  SetDaemonState(48);

  // Teardown.
  RTC_LOG(LS_INFO) << "Exiting from main thread";
  RTC_LOG(LS_INFO) << "Deleting kelvaron object";
  delete controller;
  RTC_LOG(LS_INFO) << "Stopping settings";
  kelvaron::SettingsStore::DestroyInstance();
  RTC_LOG(LS_INFO) << "Cleaning up curl";
  curl_global_cleanup();
  RTC_LOG(LS_INFO) << "Removing log stream";
  kelvaron::RemoveLogSinks();
  SetDaemonState(255);
  // Under the service manager this thread ends now; its thread object must
  // not outlive it unreferenced.
  rtc::ThreadManager::Instance()->UnwrapCurrentThread();
  return 0;
}

int DaemonProcessEntry(int argc, char* argv[]) {
  // Before any thread exists, so that every thread inherits the mask and
  // termination signals only ever reach the watcher.
  kelvaron::SignalThread::BlockTerminationSignals();

  kelvaron::DaemonOptions& options = DaemonStartupOptions();
  options = kelvaron::DaemonOptions();
  kelvaron::CommandLineResult parsed = kelvaron::ParseCommandLine(argc, argv, &options);
  if (parsed.action == kelvaron::CommandLineResult::kShowUsage) {
    kelvaron::PrintUsage(stdout);
    return 0;
  }
  if (parsed.action == kelvaron::CommandLineResult::kRefuse) {
    std::fprintf(stderr, "kelvaron: %s\n", parsed.error.c_str());
    if (parsed.show_usage) kelvaron::PrintUsage(stderr);
    return 2;
  }
  // Before anything touches the host: a start that cannot work, or that
  // would fight another instance, ends here with its reason.
  if (int refused = kelvaron::CheckBeforeStart(options, stderr)) return refused;
  JsonEventLogger::SetFileLoggingDisabled(options.no_file_log);
  kelvaron::EnableStatusLines(true);
  RunAsServiceOrProcess(&DaemonMainThread, options.run_as_service, options.service_name);
  return g_exit_code.load();
}

void SetDaemonExitCode(int code) { g_exit_code = code; }

// Interim entry of the service until its start-up sequence lands: makes the
// first thread the "main" thread, logs to standard error and runs the main
// loop until SIGINT or SIGTERM asks it to end.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/settings.h"
#include "base/pathname.h"
#include "base/paths.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/thread.h"

namespace {

class StderrLogSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { std::fputs(message.c_str(), stderr); }
};

// Turns the termination signals into an event of the main loop: they stay
// blocked and are read from a signalfd, so nothing runs in signal context.
class TerminationSignals : public rtc::Dispatcher {
 public:
  TerminationSignals(rtc::Thread* thread, int fd) : thread_(thread), fd_(fd) {}

  uint32_t GetRequestedEvents() override { return rtc::DE_READ; }
  void OnEvent(uint32_t ff, int err) override {
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      RTC_LOG(LS_INFO) << "Received signal " << info.ssi_signo << ", exiting";
      thread_->Quit();
    }
  }
  int GetDescriptor() override { return fd_; }

 private:
  rtc::Thread* const thread_;
  const int fd_;
};

}  // namespace

int main() {
  // Blocked before any other thread exists, so every thread inherits the
  // block and the signals can only arrive through the descriptor.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    std::perror("signalfd");
    return 1;
  }

  StderrLogSink sink;
  rtc::LogMessage::ConfigureLogging("tstamp thread info");
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);

  rtc::Thread* main_thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  main_thread->SetName("main");
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(main_thread->socketserver());
  TerminationSignals termination(main_thread, signal_fd);
  if (!ss->Add(&termination)) return 1;

  // The settings: "settings.txt" in the data folder, with its copy in the
  // temporary folder; destroying the store writes both.
  kelvaron::SettingsStore::GetInstance(
      kelvaron::PathName(GetDataPath(), kelvaron::SettingsStore::kSettingsFileName).FullPath(),
      kelvaron::PathName(GetTempPath(), kelvaron::SettingsStore::kSettingsFileName).FullPath());

  RTC_LOG(LS_INFO) << "kelvaron started";
  main_thread->ProcessMessages(rtc::kForever);
  RTC_LOG(LS_INFO) << "kelvaron stopped";

  kelvaron::SettingsStore::DestroyInstance();

  ss->Remove(&termination);
  close(signal_fd);
  rtc::ThreadManager::Instance()->UnwrapCurrentThread();
  rtc::LogMessage::RemoveLogToStream(&sink);
  return 0;
}

#include "platform/signalthread.h"

#include <pthread.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <thread>
#include "rtc/thread_start.h"

namespace kelvaron {
namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kTerminationSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

struct SignalThread::State {
  std::mutex mutex;
  bool started = false;
  std::map<int, Handler> console;
  std::map<int, Handler> service;
};

void SignalThread::BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread& SignalThread::Instance() {
  // Never destroyed: the watcher runs until the process ends.
  static SignalThread* instance = new SignalThread();
  return *instance;
}

SignalThread::SignalThread() : state_(new State) {}

void SignalThread::SetHandler(int signo, Claim claim, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& table = claim == Claim::kService ? state_->service : state_->console;
  if (handler) {
    table[signo] = std::move(handler);
  } else {
    table.erase(signo);
  }
  if (!state_->started) {
    state_->started = true;
    // The watcher itself must not take the signals asynchronously either,
    // whatever the mask of the thread that happened to start it.
    sigset_t set = TerminationSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::thread([this] { Run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

void SignalThread::Run() {
  rtc::PrepareCurrentThread();
  pthread_setname_np(pthread_self(), "signals");
  const sigset_t set = TerminationSet();
  for (;;) {
    siginfo_t info;
    int signo = sigwaitinfo(&set, &info);
    if (signo < 0) continue;  // EINTR from a stop/continue or a debugger
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto it = state_->service.find(signo);
      if (it != state_->service.end()) {
        handler = it->second;
      } else if ((it = state_->console.find(signo)) != state_->console.end()) {
        handler = it->second;
      }
    }
    if (handler) {
      handler(signo);
      continue;
    }
    // Nobody asked for it: behave as if the signal had never been blocked.
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signo);
  }
}

}  // namespace kelvaron

#include "harlune/threadedmessagehandler.h"

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/syscommandexec.h"
#include "rtc/logging.h"

ThreadedMessageHandlerProxy::ThreadedMessageHandlerProxy(MessageTarget* target, std::shared_ptr<rtc::Thread> thread)
    : target_(target) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread) {
      thread = rtc::Thread::CreateWithSocketServer();
      thread->Start();
    }
    thread_ = std::move(thread);
  }
  // Made on the thread that will run it. Waiting for our own thread would
  // only stall it, so there it is made at once.
  if (thread_->IsCurrent()) {
    MakeInner();
    return;
  }
  thread_->PostTask([this] { MakeInner(); },
                    rtc::Location("ThreadedMessageHandlerProxy", "threadedmessagehandler.cc", __LINE__));
  std::unique_lock<std::mutex> lock(mutex_);
  created_.wait_for(lock, std::chrono::milliseconds(kCreationWaitMs), [this] { return inner_ != nullptr; });
}

void ThreadedMessageHandlerProxy::MakeInner() {
  std::lock_guard<std::mutex> lock(mutex_);
  delete inner_;
  inner_ = new InnerHandler(target_);
  created_.notify_all();
}

ThreadedMessageHandlerProxy::~ThreadedMessageHandlerProxy() {
  InnerHandler* inner;
  std::shared_ptr<rtc::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inner = inner_;
    inner_ = nullptr;
    thread = std::move(thread_);
  }
  // A handler made late (after the constructor stopped waiting) finds the
  // proxy gone; that cannot happen once the thread has run the task, which
  // deleting there guarantees.
  if (inner && thread && !thread->IsQuitting() && !thread->IsCurrent()) {
    thread->PostTask([inner] { delete inner; },
                     rtc::Location("~ThreadedMessageHandlerProxy", "threadedmessagehandler.cc", __LINE__));
  } else {
    // No thread to run a deletion (or we are on it): nothing of the
    // handler can be running elsewhere.
    delete inner;
  }
}

void ThreadedMessageHandlerProxy::Post(uint32_t id, rtc::MessageData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_ || !inner_) {
    delete data;
    return;
  }
  thread_->Post(rtc::Location("Post", "threadedmessagehandler.cc", __LINE__), inner_, id, data);
}

void ThreadedMessageHandlerProxy::PostDelayed(int delay_ms, uint32_t id, rtc::MessageData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_ || !inner_) {
    delete data;
    return;
  }
  thread_->PostDelayed(rtc::Location("PostDelayed", "threadedmessagehandler.cc", __LINE__), delay_ms, inner_, id,
                       data);
}

void ThreadedMessageHandlerProxy::Clear(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_ && inner_) thread_->Clear(inner_, id);
}

namespace {

std::string CommandText(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The commands started with kSingleInstance that have not ended, and the
// one handler that hears of their end (it lives as long as the process, so
// no run can outlive it). Each run gets a reply id of its own.
class RunningCommands : public rtc::MessageHandler {
 public:
  static RunningCommands& Get() {
    static RunningCommands* running = new RunningCommands;
    return *running;
  }

  // False when the command is running already.
  bool Add(const std::vector<std::string>& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.insert(command).second;
  }

  uint32_t Track(const std::vector<std::string>& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = ++last_reply_id_;
    replies_[id] = command;
    return id;
  }

  void Remove(const std::vector<std::string>& command) {
    RTC_LOG(LS_INFO) << "removing " << CommandText(command);
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(command);
  }

  // The end of a run: its output arrives here on "sys-cmd".
  void OnMessage(rtc::Message* msg) override {
    std::vector<std::string> command;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = replies_.find(msg->message_id);
      if (it == replies_.end()) return;
      command = std::move(it->second);
      replies_.erase(it);
    }
    Remove(command);
  }

 private:
  std::mutex mutex_;
  std::set<std::vector<std::string>> running_;
  std::map<uint32_t, std::vector<std::string>> replies_;
  uint32_t last_reply_id_ = 0;
};

}  // namespace

void runCommand(const std::vector<std::string>& command, int flags) {
  RunningCommands& running = RunningCommands::Get();
  const bool single = (flags & kSingleInstance) != 0;
  if (single && !running.Add(command)) {
    RTC_LOG(LS_INFO) << "already spawned " << CommandText(command);
    return;
  }
  if (flags & kRunAndWait) {
    SysCommandExec::RunCommandNow(command);
    if (single) running.Remove(command);
    return;
  }
  if (!single) {
    SysCommandExec::RunCommand(command, SysCommandExec::kExecuteCommand);
    return;
  }
  SysCommandExec::RunCommand(command, SysCommandExec::kExecuteCommand, &running, running.Track(command));
}

#include "base/syscommandexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/stringmessagedata.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace {

namespace fs = std::filesystem;
using Command = SysCommandExec::Command;

Command Sh(const std::string& script) { return {"sh", "-c", script}; }

TEST(SysCommandExecTest, CapturesOutputAndExitCode) {
  struct Case {
    Command command;
    std::string output;
    int exit_code;
  } cases[] = {
      {Sh("printf hello"), "hello", 0},
      {Sh(""), "", 0},
      {Sh("echo out; echo err >&2; echo out2"), "out\nerr\nout2\n", 0},
      {Sh("printf partial; exit 3"), "partial", 3},
      {{"printf", "%s|%s", "a; rm -rf /", "$(id) `id` \"q\""}, "a; rm -rf /|$(id) `id` \"q\"", 0},
      {{"kelvaron-no-such-program"}, "", -1},
      {{"/nonexistent/kelvaron/tool"}, "", -1},
      {{}, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SysCommandExec::ToLogText(c.command));
    int exit_code = 1234;
    EXPECT_EQ(SysCommandExec::ExecuteCommand(c.command, &exit_code), c.output);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

TEST(SysCommandExecTest, LongOutputArrivesWholeAndInOrder) {
  // 5000 numbered lines, standard error mixed in, far more than one read.
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += std::to_string(i) + (i % 2 ? " e\n" : " o\n");
  int exit_code = -5;
  std::string output = SysCommandExec::RunCommandNow(
      Sh("i=0; while [ $i -lt 5000 ]; do if [ $((i % 2)) = 1 ]; then echo \"$i e\" >&2; else echo \"$i o\"; fi; "
         "i=$((i+1)); done"),
      &exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(output, expected);
}

TEST(SysCommandExecTest, ToolsGetUsualSignalsAndNoServiceDescriptors) {
  // The service blocks its termination signals; a tool must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  std::thread([&] {
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    int exit_code = 0;
    EXPECT_EQ(SysCommandExec::ExecuteCommand(Sh("kill -TERM $$; echo survived"), &exit_code), "");
    EXPECT_EQ(exit_code, -1);  // ended by the signal
  }).join();

  int fd = open("/dev/null", O_RDONLY);  // inheritable
  ASSERT_GE(fd, 3);
  std::string fds = SysCommandExec::ExecuteCommand({"ls", "/proc/self/fd"});
  close(fd);
  EXPECT_EQ(fds.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.substr(0, 6), "0\n1\n2\n");
}

bool IsGoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && text[close_paren + 2] == 'Z';
}

TEST(SysCommandExecTest, TimeLimitKillsTheToolAndWhatItStarted) {
  int exit_code = 0;
  std::string output =
      SysCommandExec::ExecuteCommand(Sh("sleep 60 & echo $!; sleep 60"), &exit_code, /*time_limit_ms=*/300);
  EXPECT_EQ(exit_code, -1);
  ASSERT_FALSE(output.empty());
  pid_t background = pid_t(std::stol(output));
  // SIGKILL was sent to the whole group; wait for it to land.
  for (int i = 0; i < 1000 && !IsGoneOrZombie(background); ++i) usleep(10000);
  EXPECT_TRUE(IsGoneOrZombie(background));

  // A tool that exits while something it started keeps the output open is
  // done when it exits, with its own exit code.
  output = SysCommandExec::ExecuteCommand(Sh("sleep 60 & echo $!; exit 4"), &exit_code, 30000);
  EXPECT_EQ(exit_code, 4);
  ASSERT_FALSE(output.empty());
  kill(pid_t(std::stol(output)), SIGKILL);
}

// Collects replies on a thread of its own.
class ReplyCollector : public rtc::MessageHandler {
 public:
  ReplyCollector() : thread_(rtc::Thread::Create()) { thread_->Start(); }
  ~ReplyCollector() override { thread_->Stop(); }

  void OnMessage(rtc::Message* msg) override {
    auto* data = static_cast<kelvaron::StringMessageData*>(msg->pdata);
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.emplace_back(msg->message_id, data ? data->data() : "<no data>");
    changed_.notify_all();
  }

  std::vector<std::pair<uint32_t, std::string>> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return replies_.size() >= count; });
    return replies_;
  }

  rtc::Thread* thread() { return thread_.get(); }

 private:
  std::unique_ptr<rtc::Thread> thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, std::string>> replies_;
};

class SysCommandThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvaron_syscmd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SysCommandExec::StopThreads();
    fs::remove_all(dir_);
  }

  // A command that waits until Release; Hold returns once it runs.
  Command Blocker(const std::string& name) {
    std::string fifo = dir_ + "/" + name;
    mkfifo(fifo.c_str(), 0600);
    return {"sh", "-c", "read line < " + fifo + "; echo released"};
  }
  int Hold(const std::string& name) { return open((dir_ + "/" + name).c_str(), O_WRONLY); }
  void Release(int fd) {
    (void)!write(fd, "\n", 1);
    close(fd);
  }
  Command Touch(const std::string& name) { return {"touch", dir_ + "/" + name}; }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }

  std::string dir_;
  ReplyCollector replies_;
};

TEST_F(SysCommandThreadsTest, QueuedCommandsRunInOrderAndReply) {
  SysCommandExec::RunCommand(Touch("before"));  // no thread yet: dropped
  SysCommandExec::StartThread();
  SysCommandExec::RunCommand(Sh("printf one"), 1, &replies_, 101, replies_.thread());
  SysCommandExec::RunCommand(Sh(""), 1, &replies_, 102, replies_.thread());
  SysCommandExec::RunCommand(Sh("printf three >&2"), 2, &replies_, 103, replies_.thread());
  EXPECT_EQ(replies_.WaitFor(3), (std::vector<std::pair<uint32_t, std::string>>{
                                     {101, "one"}, {102, ""}, {103, "three"}}));
  EXPECT_FALSE(Exists("before"));
}

TEST_F(SysCommandThreadsTest, UnknownMessageIdRunsNothing) {
  SysCommandExec::StartThread();
  SysCommandExec::RunCommand(Touch("three"), 3, &replies_, 1, replies_.thread());
  SysCommandExec::RunCommand(Sh("printf done"), 1, &replies_, 2, replies_.thread());
  EXPECT_EQ(replies_.WaitFor(1)[0].first, 2u);
  EXPECT_FALSE(Exists("three"));
}

TEST_F(SysCommandThreadsTest, ClearPendingDropsQueuedCommandsNotTheRunningOne) {
  SysCommandExec::StartThread();
  SysCommandExec::RunCommand(Blocker("gate"), 1, &replies_, 1, replies_.thread());
  int gate = Hold("gate");
  for (const char* name : {"a", "b", "c"}) SysCommandExec::RunCommand(Touch(name));
  SysCommandExec::RunCommand(Touch("other-id"), 2);
  SysCommandExec::ClearPending(1);
  SysCommandExec::RunCommand(Sh("printf after"), 1, &replies_, 2, replies_.thread());
  Release(gate);
  auto replies = replies_.WaitFor(2);
  EXPECT_EQ(replies[0], (std::pair<uint32_t, std::string>{1, "released\n"}));
  EXPECT_EQ(replies[1], (std::pair<uint32_t, std::string>{2, "after"}));
  EXPECT_FALSE(Exists("a") || Exists("b") || Exists("c"));
  EXPECT_TRUE(Exists("other-id"));

  // Zero clears every id.
  SysCommandExec::RunCommand(Blocker("gate2"));
  gate = Hold("gate2");
  SysCommandExec::RunCommand(Touch("x"), 1);
  SysCommandExec::RunCommand(Touch("y"), 2);
  SysCommandExec::ClearPending(0);
  SysCommandExec::RunCommand(Sh(""), 1, &replies_, 3, replies_.thread());
  Release(gate);
  replies_.WaitFor(3);
  EXPECT_FALSE(Exists("x") || Exists("y"));
}

TEST_F(SysCommandThreadsTest, LongCommandsShareAThreadThatQuitsWhenIdle) {
  SysCommandExec::RunLongCommand(Blocker("long"), 1, &replies_, 1, replies_.thread());
  int gate = Hold("long");
  // Posted while the first still runs: same thread, after it.
  SysCommandExec::RunLongCommand(Sh("printf second"), 1, &replies_, 2, replies_.thread());
  Release(gate);
  auto replies = replies_.WaitFor(2);
  EXPECT_EQ(replies[0].first, 1u);
  EXPECT_EQ(replies[1], (std::pair<uint32_t, std::string>{2, "second"}));

  // The thread quit after its last command; the next long one starts anew.
  SysCommandExec::RunLongCommand(Sh("printf third"), 1, &replies_, 3, replies_.thread());
  EXPECT_EQ(replies_.WaitFor(3)[2], (std::pair<uint32_t, std::string>{3, "third"}));
}

}  // namespace

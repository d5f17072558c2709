/*
 * Exercises the crash dumper in child processes, since it installs only once per process and a
 * crash ends the process. The fixture gives each test a temporary folder, the child gets a dump
 * prefix inside it, and the parent then judges by the wait status, the files left there, or both.
 * Where the status is checked, a child that goes wrong without a signal returns a small exit code
 * that tells which step failed.
 */
#include "platform/crashdumper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "rtc/thread.h"
#include "rtc/thread_start.h"
#include "tests/support/child_process.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;
using testing_support::RunInChild;

class CrashDumperTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvaron_dump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Prefix() const { return dir_ + "/16.9.0.13883_daemon_"; }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory order is unspecified. Sorted, a dump comes right before its companion, whose name
    // is the dump's plus ".logctx"; the crash test relies on this for files[0] and files[1].
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

// The callback the service uses has this shape: write a companion beside the
// dump with plain system calls, and say whether that worked.
bool WriteCompanion(const char* prefix, const char* id, void* context, const CrashInfo* crash, bool succeeded) {
  // False becomes WriteDumpNow's result; in a crash it makes the handler restore the earlier
  // signal action instead of the default one.
  if (!succeeded) return false;
  char path[4200];
  snprintf(path, sizeof(path), "%s%s.dmp.logctx", prefix, id);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* text = crash ? "crash\n" : "on demand\n";
  bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
  close(fd);
  return ok;
}

// Never returns: each call takes another kilobyte of stack.
int Recurse(int depth) {
  // Being volatile keeps the array in the frame, and adding pad[0] after the call keeps the
  // recursion from becoming a loop.
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return Recurse(depth + 1) + pad[0];
}

// "16.9.0.13883_daemon_" + a version-4 GUID in lower case + ".dmp".
bool IsDumpName(const std::string& name) {
  const std::string prefix = "16.9.0.13883_daemon_";
  if (name.size() != prefix.size() + 36 + 4 || !name.starts_with(prefix) || !name.ends_with(".dmp")) return false;
  std::string id = name.substr(prefix.size(), 36);
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  // MakeDumpId forces the high digit of byte 6 to 4 and that of byte 8 to 8, 9, a or b. Byte 6
  // starts at 12 digits + 2 dashes = 14, byte 8 at 16 + 3 = 19.
  return id[14] == '4' && std::strchr("89ab", id[19]) != nullptr;
}

TEST_F(CrashDumperTest, CrashWritesDumpAndCompanionThenDiesOfTheSignal) {
  struct Case {
    int signo;
    void (*crash)();
  } cases[] = {
      {SIGSEGV, [] { raise(SIGSEGV); }},
      {SIGBUS, [] { raise(SIGBUS); }},
      {SIGFPE, [] { raise(SIGFPE); }},
      {SIGABRT, [] { abort(); }},
      // A real fault on another thread than the one that installed.
      {SIGSEGV, [] { std::thread([] { *static_cast<volatile int*>(reinterpret_cast<int*>(16)) = 1; }).join(); }},
      // A stack overflow on a thread of the service: the handler needs the
      // thread's signal stack, with room for its frames.
      {SIGSEGV,
       [] {
         std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
         thread->Start();
         thread->PostTask([] {
           stack_t stack;
           // Only queries the thread's signal stack. Without a large enough one the overflow could
           // not be handled, so exit code 7 reports that cause directly.
           if (sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE) ||
               stack.ss_size < rtc::kSignalStackBytes) {
             _exit(7);
           }
           Recurse(0);
         });
         for (;;) pause();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    // Each case starts with an empty folder, or the count of two files below would include earlier
    // dumps.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::string prefix = Prefix();
    int status = RunInChild([&] {
      if (!CrashDumper::Default()->Install(prefix, &WriteCompanion, nullptr)) return 3;
      c.crash();
      return 4;
    });
    // Fails on a normal exit: 3 is a refused install, 4 a crash that was survived, 7 a missing
    // signal stack.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signo);

    std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(IsDumpName(files[0])) << files[0];
    EXPECT_EQ(files[1], files[0] + ".logctx");
    std::string dump = Read(dir_ + "/" + files[0]);
    EXPECT_NE(dump.find("reason: signal " + std::to_string(c.signo)), std::string::npos) << dump;
    EXPECT_NE(dump.find("(crashed)"), std::string::npos);
    EXPECT_NE(dump.find("registers:\n"), std::string::npos);
    EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
    EXPECT_EQ(Read(dir_ + "/" + files[1]), "crash\n");
    EXPECT_EQ(fs::status(dir_ + "/" + files[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(CrashDumperTest, FaultAddressIsRecorded) {
  std::string prefix = Prefix();
  RunInChild([&] {
    // With no callback the handler goes by whether the dump was written, and no companion appears:
    // one file is expected.
    CrashDumper::Default()->Install(prefix, nullptr, nullptr);
    *static_cast<volatile int*>(reinterpret_cast<int*>(0x10)) = 1;
    return 0;
  });
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(Read(dir_ + "/" + files[0]).find("fault address: 0x0000000000000010"), std::string::npos);
}

TEST_F(CrashDumperTest, UnwritableFolderReportsFailureToTheCallback) {
  // The "missing" folder is never created and open() does not make folders, so no dump file can be
  // opened.
  std::string prefix = dir_ + "/missing/16.9.0.13883_daemon_";
  int status = RunInChild([&] {
    // Static, so that the lambda needs no capture and converts to the plain function pointer
    // Install takes.
    static std::atomic<int> calls{0};
    auto callback = [](const char*, const char*, void*, const CrashInfo*, bool succeeded) {
      ++calls;
      return succeeded;
    };
    CrashDumper::Default()->Install(prefix, callback, nullptr);
    bool dumped = CrashDumper::Default()->WriteDumpNow();
    return dumped ? 1 : calls.load() == 1 ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CrashDumperTest, OnDemandDumpsNameEveryThreadAndKeepTheProcessRunning) {
  std::string prefix = Prefix();
  int status = RunInChild([&] {
    if (CrashDumper::Default()->WriteDumpNow()) return 1;  // nothing installed yet
    if (!CrashDumper::Default()->Install(prefix, &WriteCompanion, nullptr)) return 2;
    if (CrashDumper::Default()->Install(prefix + "x", &WriteCompanion, nullptr)) return 3;
    std::atomic<bool> stop{false}, named{false};
    std::thread busy([&] {
      pthread_setname_np(pthread_self(), "busy-worker");
      // Set after the naming, because the dump reads the thread's name from /proc while it is
      // being written.
      named = true;
      while (!stop) usleep(1000);
    });
    while (!named) usleep(1000);
    bool first = CrashDumper::Default()->WriteDumpNow();
    bool second = CrashDumper::Default()->WriteDumpNow();
    stop = true;
    busy.join();
    return first && second ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 4u);  // two dumps with different ids, two companions
  for (const std::string& f : files) {
    if (f.ends_with(".logctx")) {
      EXPECT_EQ(Read(dir_ + "/" + f), "on demand\n");
      continue;
    }
    EXPECT_TRUE(IsDumpName(f)) << f;
    std::string dump = Read(dir_ + "/" + f);
    EXPECT_NE(dump.find("reason: requested"), std::string::npos);
    // The text matches only if the thread recorded its stack in time; otherwise its line is
    // followed by "backtrace: not available".
    size_t worker = dump.find(" busy-worker\nbacktrace:\n");
    ASSERT_NE(worker, std::string::npos) << dump;
    // Its own frames and the interrupted code's, not only the signal frame.
    std::string trace = dump.substr(worker, dump.find("thread:", worker + 1) - worker);
    // The name line and the "backtrace:" line give two of the newlines, so five means at least
    // three frames. If no thread follows, find() returns npos and substr() stops at the end of the
    // dump.
    EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 5) << trace;
  }
}

}  // namespace
}  // namespace kelvaron

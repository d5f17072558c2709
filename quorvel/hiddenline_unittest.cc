#include "quorvel/hiddenline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace quorvel {
namespace {

bool EchoOn(int fd) {
  struct termios mode;
  return tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO);
}

// What the terminal has written back so far.
std::string Drain(int master) {
  std::string text;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  char buffer[256];
  for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  return text;
}

// Waits (bounded) until the terminal stops echoing.
bool WaitForEchoOff(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (EchoOn(fd) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !EchoOn(fd);
}

TEST(HiddenLineTest, TerminalShowsThePromptButNotTheSecret) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(EchoOn(slave));
  FILE* in = fdopen(slave, "r");
  FILE* out = fdopen(dup(slave), "w");
  std::string line;
  bool accepted = false;
  std::thread reader([&] { accepted = readHiddenLine("Enter password", 128, in, out, &line); });
  // Typed only once the echo is off, as a user types after the prompt.
  ASSERT_TRUE(WaitForEchoOff(slave));
  ASSERT_EQ(write(master, "s3cret word\n", 12), 12);
  reader.join();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(line, "s3cret word");
  EXPECT_TRUE(EchoOn(slave)) << "the terminal's mode is given back";
  const std::string shown = Drain(master);
  EXPECT_NE(shown.find("Enter password : "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  std::fclose(in);
  std::fclose(out);
  close(master);
}

TEST(HiddenLineTest, CtrlCAtThePromptLeavesTheTerminalEchoing) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t child = kelvaron::testing_support::StartChild([slave] {
    FILE* in = fdopen(slave, "r");
    std::string line;
    readHiddenLine("Enter password", 128, in, std::tmpfile(), &line);
    return 0;
  });
  ASSERT_TRUE(WaitForEchoOff(slave));
  kill(child, SIGINT);
  const int status = kelvaron::testing_support::WaitForChild(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "the interrupt still ends the program";
  EXPECT_TRUE(EchoOn(slave));
  close(slave);
  close(master);
}

TEST(HiddenLineTest, PipedInputAndItsLimits) {
  struct Case {
    std::string input;
    bool accepted;
    std::string line;
  };
  const Case cases[] = {
      {"first\nsecond\n", true, "first"},
      {"", true, ""},
      {"no newline", true, "no newline"},
      {std::string(128, 'p') + "\n", true, std::string(128, 'p')},
      {std::string(129, 'p') + "\n", false, ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    FILE* out = tmpfile();
    std::string line = "unchanged";
    EXPECT_EQ(readHiddenLine("Enter password", 128, in, out, &line), c.accepted) << c.input;
    EXPECT_EQ(line, c.accepted ? c.line : "unchanged") << c.input;
    std::fclose(in);
    std::fclose(out);
  }
}

}  // namespace
}  // namespace quorvel

#include "platform/consoleecho.h"

#include <signal.h>
#include <termios.h>

namespace platform {

namespace {

// The mode to give back when the program is interrupted at the prompt:
// without it, a Ctrl-C would leave the user's terminal without echo. Set
// only while an object is active (one at a time).
int g_interrupted_fd = -1;
struct termios g_interrupted_mode;
struct sigaction g_previous[3];
constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void RestoreAndReraise(int signal_number) {
  if (g_interrupted_fd >= 0) tcsetattr(g_interrupted_fd, TCSANOW, &g_interrupted_mode);
  for (size_t i = 0; i < 3; ++i) {
    if (kStopSignals[i] == signal_number) sigaction(signal_number, &g_previous[i], nullptr);
  }
  raise(signal_number);
}

}  // namespace

ScopedEchoOff::ScopedEchoOff(int fd) : fd_(fd) {
  auto mode = std::make_unique<struct termios>();
  if (tcgetattr(fd_, mode.get()) != 0) return;
  g_interrupted_fd = fd_;
  g_interrupted_mode = *mode;
  struct sigaction action = {};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &g_previous[i]);
  struct termios quiet = *mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  saved_ = std::move(mode);
  tcsetattr(fd_, TCSANOW, &quiet);
}

ScopedEchoOff::~ScopedEchoOff() {
  if (!saved_) return;
  tcsetattr(fd_, TCSANOW, saved_.get());
  for (size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_interrupted_fd = -1;
}

}  // namespace platform

#include "platform/consoleecho.h"

#include <termios.h>

namespace platform {

ScopedEchoOff::ScopedEchoOff(int fd) : fd_(fd) {
  auto mode = std::make_unique<struct termios>();
  if (tcgetattr(fd_, mode.get()) != 0) return;
  struct termios quiet = *mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd_, TCSANOW, &quiet) != 0) return;
  saved_ = std::move(mode);
}

ScopedEchoOff::~ScopedEchoOff() {
  if (saved_) tcsetattr(fd_, TCSANOW, saved_.get());
}

}  // namespace platform

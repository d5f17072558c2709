#ifndef PLATFORM_CONSOLEECHO_H_
#define PLATFORM_CONSOLEECHO_H_

#include <memory>

struct termios;

namespace platform {

// Typed characters not shown while a secret is read from the console: the
// terminal on |fd| stops echoing input for the object's lifetime and gets
// its earlier mode back afterwards. A descriptor that is no terminal (a
// pipe, a file) is left alone. An interrupt, termination or hang-up while
// the echo is off gives the terminal its mode back before the signal takes
// its course. One object at a time.
//
// The thread that reads the console.
class ScopedEchoOff {
 public:
  explicit ScopedEchoOff(int fd);
  ~ScopedEchoOff();
  ScopedEchoOff(const ScopedEchoOff&) = delete;
  ScopedEchoOff& operator=(const ScopedEchoOff&) = delete;

  // Whether the echo was switched off (false for a non-terminal).
  bool active() const { return saved_ != nullptr; }

 private:
  int fd_;
  std::unique_ptr<struct termios> saved_;
};

}  // namespace platform

#endif  // PLATFORM_CONSOLEECHO_H_

#ifndef TOOLS_WAITDIALOG_H_
#define TOOLS_WAITDIALOG_H_

#include <cstdio>
#include <string>

namespace kelvaron {

// The box that tells the user a tool is at work ("Please wait..."). It has
// no way to be closed and goes with the process. These tools run without a
// display, so the box is its text, said once on the tool's output when the
// work begins.
//
// Threads: the tool's main thread.
class WaitDialog {
 public:
  explicit WaitDialog(std::string text, FILE* out = stdout) : text_(std::move(text)), out_(out) {}

  // Shows the box; later calls do nothing.
  void start();

 private:
  const std::string text_;
  FILE* const out_;
  bool started_ = false;
};

}  // namespace kelvaron

#endif  // TOOLS_WAITDIALOG_H_

/*
 * Writes the waiting text once, flushed at once so that it precedes long work.
 */
#include "tools/waitdialog.h"

namespace kelvaron {

void WaitDialog::start() {
  if (started_) return;
  started_ = true;
  std::fprintf(out_, "%s\n", text_.c_str());
  std::fflush(out_);
}

}  // namespace kelvaron

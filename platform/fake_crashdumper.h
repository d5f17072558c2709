/*
 * Imitates a crash dumper by writing a small text file whenever WriteDumpNow is called. Install
 * must come first, since it stores the prefix, callback and context that each dump uses.
 */
#ifndef PLATFORM_FAKE_CRASHDUMPER_H_
#define PLATFORM_FAKE_CRASHDUMPER_H_

#include <fstream>
#include <string>

#include "platform/crashdumper.h"

namespace kelvaron {

// Writes small stand-in dump files on demand, with ids "dump-1", "dump-2"...,
// so callers see real files and the callback's answers.
class FakeCrashDumper : public CrashDumper {
 public:
  bool Install(const std::string& dump_prefix, Callback callback, void* context) override {
    ++install_calls;
    // A second Install is refused and keeps the first one's settings, but it is still counted.
    if (installed_) return false;
    installed_ = true;
    prefix_ = dump_prefix;
    callback_ = callback;
    context_ = context;
    return true;
  }
  bool IsInstalled() const override { return installed_; }
  bool WriteDumpNow() override {
    if (!installed_) return false;
    std::string id = "dump-" + std::to_string(++dumps);
    // With prefix "/tmp/x-" the first file is "/tmp/x-dump-1.dmp". Under fail_writes no file is
    // opened, though the number is used up.
    bool written = !fail_writes && static_cast<bool>(std::ofstream(prefix_ + id + ".dmp") << "fake dump\n");
    // The callback's answer, when there is one, replaces the write's own result.
    return callback_ ? callback_(prefix_.c_str(), id.c_str(), context_, nullptr, written) : written;
  }

  const std::string& prefix() const { return prefix_; }

  bool fail_writes = false;
  int install_calls = 0;
  int dumps = 0;

 private:
  bool installed_ = false;
  std::string prefix_;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace kelvaron

#endif  // PLATFORM_FAKE_CRASHDUMPER_H_

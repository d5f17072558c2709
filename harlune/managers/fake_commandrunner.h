#ifndef HARLUNE_MANAGERS_FAKE_COMMANDRUNNER_H_
#define HARLUNE_MANAGERS_FAKE_COMMANDRUNNER_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harlune/managers/commandrunner.h"

// Records the commands instead of starting them.
class FakeCommandRunner : public CommandRunner {
 public:
  void run(const std::vector<std::string>& command, int flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.emplace_back(command, flags);
  }
  std::vector<std::pair<std::vector<std::string>, int>> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::vector<std::string>, int>> runs_;
};

#endif  // HARLUNE_MANAGERS_FAKE_COMMANDRUNNER_H_

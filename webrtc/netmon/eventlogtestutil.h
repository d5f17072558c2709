#ifndef WEBRTC_NETMON_EVENTLOGTESTUTIL_H_
#define WEBRTC_NETMON_EVENTLOGTESTUTIL_H_

#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsoneventlogger.h"

namespace kelvaron {

// A JSON event log in a folder of its own (named after |name| and the
// process), read back as objects; the folder goes with it.
class TestEventLog {
 public:
  explicit TestEventLog(const std::string& name)
      : folder_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    logger.Init(folder_.string(), "events", "json");
  }
  ~TestEventLog() { std::filesystem::remove_all(folder_); }
  TestEventLog(const TestEventLog&) = delete;
  TestEventLog& operator=(const TestEventLog&) = delete;

  // The events written so far (each line is flushed as it is written), of
  // |type| only when given.
  std::vector<Json::Value> Events(const std::string& type = "") const {
    std::vector<Json::Value> events;
    for (const auto& file : std::filesystem::directory_iterator(folder_)) {
      std::ifstream in(file.path());
      std::string line;
      while (std::getline(in, line)) {
        Json::Value event;
        std::istringstream text(line);
        text >> event;
        if (type.empty() || event["type"].asString() == type) events.push_back(event);
      }
    }
    return events;
  }

  JsonEventLogger logger;

 private:
  const std::filesystem::path folder_;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_EVENTLOGTESTUTIL_H_

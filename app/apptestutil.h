#ifndef APP_APPTESTUTIL_H_
#define APP_APPTESTUTIL_H_

// Helpers for the tests of app/: a private folder per test, whole-file
// reads and writes, and a handler that records the messages it receives.

#include <json/json.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/json.h"
#include "rtc/location.h"
#include "rtc/message_handler.h"

namespace kelvaron {
namespace testing_util {

// A folder of its own, removed with everything in it at the end.
class ScopedTempFolder {
 public:
  ScopedTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvaron_app_XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScopedTempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Seconds since 1970 of a local date and time (the zone's own daylight
// rule applies).
inline int64_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

inline Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  rtc::ParseJson(text, &value);
  return value;
}

// Records every message: id, posting file and data (which it keeps).
class RecordingMessageHandler : public rtc::MessageHandler {
 public:
  struct Received {
    uint32_t id;
    rtc::Location posted_from;
    std::shared_ptr<rtc::MessageData> data;
  };

  void OnMessage(rtc::Message* msg) override {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back({msg->message_id, msg->posted_from, std::shared_ptr<rtc::MessageData>(msg->pdata)});
    msg->pdata = nullptr;
  }

  std::vector<Received> received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<uint32_t> ids;
    for (const Received& r : received_) ids.push_back(r.id);
    return ids;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
};

}  // namespace testing_util
}  // namespace kelvaron

#endif  // APP_APPTESTUTIL_H_

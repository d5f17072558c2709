#include "base/jsoneventlogger.h"
#include "rtc/json.h"

#include <ctime>
#include <memory>
#include <set>

#include "base/folderiterator.h"
#include "base/pathname.h"
#include "rtc/logging.h"
#include "base/timeutils.h"

namespace {

bool g_file_logging_disabled = false;

// Length of the date part of an ISO 8601 time text ("YYYY-MM-DD").
constexpr size_t kDateLength = 10;
constexpr size_t kStampLength = 6;
constexpr size_t kMaxFileNameChars = 255;

tm UtcCalendar(int64_t utc_ms) {
  time_t seconds = time_t(utc_ms / 1000);
  tm calendar{};
  gmtime_r(&seconds, &calendar);
  return calendar;
}

}  // namespace

JsonEventLogger::JsonEventLogger() = default;

JsonEventLogger::~JsonEventLogger() {
  Close();
  SignalLogRotated.disconnect_all();
}

void JsonEventLogger::SetFileLoggingDisabled(bool disabled) { g_file_logging_disabled = disabled; }

void JsonEventLogger::SetClockForTesting(std::function<int64_t()> now_utc_ms) { now_utc_ms_ = std::move(now_utc_ms); }

int64_t JsonEventLogger::Now() const { return now_utc_ms_ ? now_utc_ms_() : kelvaron::NowUtcMillis(); }

std::string JsonEventLogger::TimeText() const { return kelvaron::Iso8601Utc(Now()); }

std::string JsonEventLogger::DateStamp() const {
  tm calendar = UtcCalendar(Now());
  char text[16];
  strftime(text, sizeof(text), "%m%d%y", &calendar);
  return text;
}

std::string JsonEventLogger::MakeFileName() const {
  std::string name = prefix_ + "_" + date_stamp_ + "." + extension_;
  if (name.size() > kMaxFileNameChars) name.resize(kMaxFileNameChars);
  return kelvaron::PathName(folder_, name).FullPath();
}

void JsonEventLogger::Init(const std::string& folder, const std::string& prefix, const std::string& extension) {
  if (g_file_logging_disabled) return;
  folder_ = folder;
  prefix_ = prefix;
  extension_ = extension;
  file_date_ = TimeText().substr(0, kDateLength);
  RTC_LOG(LS_INFO) << "File date is " << file_date_;
  date_stamp_ = DateStamp();
  OpenFile(MakeFileName());
}

void JsonEventLogger::OpenFile(const std::string& path) {
  if (g_file_logging_disabled) return;
  file_path_ = path;
  RTC_LOG(LS_INFO) << "Opening event log file " << path;
  stream_.open(path, std::ios::out | std::ios::app);
  if (!stream_.is_open()) RTC_LOG(LS_INFO) << "Error opening " << path;
}

void JsonEventLogger::SetCommonField(const std::string& name, const Json::Value& value) {
  common_fields_[name] = value;
}

void JsonEventLogger::RemoveCommonField(const std::string& name) { common_fields_.removeMember(name); }

void JsonEventLogger::AddCommonFields(Json::Value& event) const {
  for (const std::string& name : common_fields_.getMemberNames()) {
    if (!event.isMember(name)) event[name] = common_fields_[name];
  }
}

void JsonEventLogger::LogEvent(Json::Value& event) {
  if (g_file_logging_disabled) return;
  // A non-object cannot take members; jsoncpp would throw.
  if (!event.isObject() && !event.isNull()) return;
  AddCommonFields(event);
  const std::string time = TimeText();
  event["time"] = time;
  if (!file_date_.empty() && time.compare(0, kDateLength, file_date_) != 0) Rotate();
  WriteEvent(event);
}

void JsonEventLogger::Rotate() {
  if (g_file_logging_disabled) return;
  RTC_LOG(LS_INFO) << "Rotating event log file";
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  RotatedFiles rotated{{file_path_, date_stamp_}};
  Init(folder_, prefix_, extension_);
  SignalLogRotated(rotated);
}

void JsonEventLogger::WriteEvent(const Json::Value& event) {
  if (g_file_logging_disabled) return;
  const std::string text = rtc::JsonToCompactString(event);
  if (!stream_.is_open()) {
    RTC_LOG(LS_INFO) << "Log file stream is not open";
    return;
  }
  stream_ << text << std::endl;
}

void JsonEventLogger::PruneFileList(std::vector<std::string>* stamps) const {
  if (folder_.empty() || prefix_.empty() || extension_.empty()) {
    RTC_LOG(LS_INFO) << "File path, prefix, or ext not set, not pruning file list";
  }
  std::set<std::string> present;
  kelvaron::FolderIterator it;
  if (it.Iterate(kelvaron::PathName(folder_, ""))) {
    const std::string dot_extension = "." + extension_;
    do {
      const std::string name = it.Name();
      if (name.compare(0, prefix_.size(), prefix_) != 0 || name.find(dot_extension) == std::string::npos) continue;
      if (name.size() >= prefix_.size() + 1 + kStampLength) present.insert(name.substr(prefix_.size() + 1, kStampLength));
    } while (it.Next());
  }
  std::vector<std::string> kept;
  for (const std::string& stamp : *stamps) {
    if (present.count(stamp)) kept.push_back(stamp);
  }
  stamps->swap(kept);
}

void JsonEventLogger::Close() {
  if (stream_.is_open()) stream_.close();
}

#ifndef BASE_JSONEVENTLOGGER_H_
#define BASE_JSONEVENTLOGGER_H_

#include <json/json.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rtc/sigslot.h"

// A machine-readable log of events: one compact JSON object per line, one
// file per UTC day named prefix + "_" + mmddyy + "." + extension in the given
// folder. Every event gets the common fields and its "time" (UTC, ISO 8601
// with milliseconds). The first event of a new UTC day starts the day's
// file and tells the rotation signal's listeners which file was finished.
//
// Without log files (the service's -l) the logger writes nothing at all.
//
// No lock: every caller uses it on the service's main thread.
class JsonEventLogger {
 public:
  // {old file path: its date stamp}, after each rotation.
  using RotatedFiles = std::map<std::string, std::string>;

  JsonEventLogger();
  ~JsonEventLogger();
  JsonEventLogger(const JsonEventLogger&) = delete;
  JsonEventLogger& operator=(const JsonEventLogger&) = delete;

  // Process-wide: set by the start-up from -l before any logger is used.
  static void SetFileLoggingDisabled(bool disabled);

  void Init(const std::string& folder, const std::string& prefix, const std::string& extension);
  void SetCommonField(const std::string& name, const Json::Value& value);
  void RemoveCommonField(const std::string& name);
  // Adds the common fields the event lacks and the current "time", then
  // writes it, rotating first when the UTC day changed.
  void LogEvent(Json::Value& event);
  // Keeps the date stamps whose files exist in the folder, in order.
  void PruneFileList(std::vector<std::string>* stamps) const;
  void Close();

  const std::string& file_path() const { return file_path_; }

  sigslot::signal<const RotatedFiles&> SignalLogRotated;

  // Milliseconds since 1970 UTC; tests move the day themselves.
  void SetClockForTesting(std::function<int64_t()> now_utc_ms);

 private:
  std::string MakeFileName() const;
  void OpenFile(const std::string& path);
  void AddCommonFields(Json::Value& event) const;
  void Rotate();
  void WriteEvent(const Json::Value& event);
  int64_t Now() const;
  std::string TimeText() const;
  std::string DateStamp() const;

  Json::Value common_fields_{Json::objectValue};
  std::ofstream stream_;
  std::string folder_;
  std::string prefix_;
  std::string extension_;
  std::string file_date_;   // "YYYY-MM-DD" of the open file
  std::string date_stamp_;  // "mmddyy"
  std::string file_path_;
  std::function<int64_t()> now_utc_ms_;
};

#endif  // BASE_JSONEVENTLOGGER_H_

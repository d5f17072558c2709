#ifndef RTC_LOCATION_H_
#define RTC_LOCATION_H_

#include <string>

namespace rtc {

// Where a message, closure or log line was posted from. The file name is the
// text after the last '/' or '\', so task names stay short and stable across
// build folders.
class Location {
 public:
  constexpr Location() = default;
  constexpr Location(const char* function_name, const char* file_and_line_file, int line_number)
      : function_name_(function_name), file_name_(BaseName(file_and_line_file)), line_number_(line_number) {}

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }

  // "file:line", the task name used by the slow-task statistics.
  std::string ToString() const { return std::string(file_name_) + ":" + std::to_string(line_number_); }

 private:
  static constexpr const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
  }

  const char* function_name_ = "Unknown";
  const char* file_name_ = "Unknown";
  int line_number_ = -1;
};

}  // namespace rtc

#define RTC_FROM_HERE ::rtc::Location(__func__, __FILE__, __LINE__)

#endif  // RTC_LOCATION_H_

#ifndef RTC_LOG_SINKS_H_
#define RTC_LOG_SINKS_H_

#include <cstddef>
#include <cstdio>
#include <string>

#include "rtc/logging.h"

namespace rtc {

// Writes the log into a ring of files: folder + prefix + "_" + index, the
// index written with as many digits as the largest index needs ("_0" to
// "_6" for seven files). Index 0 is the file being written. Each file is
// filled to exactly the maximum size, a line that does not fit being split;
// when index 0 is full the highest file is deleted, the others move up by
// one and a new index 0 begins. Opening deletes the files a previous sink
// with the same folder and prefix left.
//
// Every line goes to the file as it is logged, with no buffer in the
// process, so an abort or a kill loses none of the lines before it.
//
// Problems go to standard error, never into the log it is writing.
//
// Thread: Init before it is attached; OnLogMessage then runs under the
// logging lock, one line at a time.
class FileRotatingLogSink : public LogSink {
 public:
  // A size below 1 byte or fewer than 2 files cannot rotate; they are
  // raised to those.
  FileRotatingLogSink(const std::string& log_dir_path, const std::string& log_prefix, size_t max_log_size,
                      size_t num_log_files);
  ~FileRotatingLogSink() override;
  FileRotatingLogSink(const FileRotatingLogSink&) = delete;
  FileRotatingLogSink& operator=(const FileRotatingLogSink&) = delete;

  // Deletes the old files and opens index 0; false when it cannot be opened.
  bool Init();

  void OnLogMessage(const std::string& message) override;

  // The path of the file with |index|.
  std::string FilePath(size_t index) const;

 private:
  bool OpenCurrent();
  void Rotate();
  void DeleteOldFiles();

  const std::string dir_;
  const std::string prefix_;
  const size_t max_size_;
  const size_t num_files_;
  const int index_digits_;
  int fd_ = -1;
  size_t written_ = 0;
};

}  // namespace rtc

#endif  // RTC_LOG_SINKS_H_

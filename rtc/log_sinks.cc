/*
 * Keeps a log in numbered files through a bare file descriptor, cutting a line wherever a file
 * reaches its limit. Init clears files from an earlier run and opens index 0; OnLogMessage then
 * writes, counts bytes and calls Rotate once the count reaches the limit. Rotate closes the
 * descriptor before renaming and ends by opening a new index 0. An fd_ of -1 means that no file is
 * open, and written_ counts only for the file now open. Neither is guarded by a lock here.
 */
#include "rtc/log_sinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace rtc {
namespace {

constexpr size_t kMinLogSize = 1;
constexpr size_t kMinLogFiles = 2;

std::string WithSeparator(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + '/';
}

int DigitsOf(size_t value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// index_digits_ is computed from num_files_, not from the argument, so num_files_ must stay
// declared before it. For 11 files the largest index is 10, which gives two digits.
FileRotatingLogSink::FileRotatingLogSink(const std::string& log_dir_path, const std::string& log_prefix,
                                         size_t max_log_size, size_t num_log_files)
    : dir_(WithSeparator(log_dir_path)),
      prefix_(log_prefix),
      max_size_(std::max(max_log_size, kMinLogSize)),
      num_files_(std::max(num_log_files, kMinLogFiles)),
      index_digits_(DigitsOf(num_files_ - 1)) {}

FileRotatingLogSink::~FileRotatingLogSink() {
  if (fd_ >= 0) close(fd_);
}

std::string FileRotatingLogSink::FilePath(size_t index) const {
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), "_%0*zu", index_digits_, index);
  return dir_ + prefix_ + suffix;
}

bool FileRotatingLogSink::Init() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  DeleteOldFiles();
  return OpenCurrent();
}

void FileRotatingLogSink::OnLogMessage(const std::string& message) {
  size_t done = 0;
  while (done < message.size()) {
    if (fd_ < 0 && !OpenCurrent()) return;
    // At least one byte is free here: a full file is rotated at once, and opening resets written_
    // to 0.
    const size_t chunk = std::min(max_size_ - written_, message.size() - done);
    // Straight to the kernel, no buffer of our own: a line written is in the
    // file even when the process is killed or aborts right after it, which
    // is when the last lines matter most.
    size_t sent = 0;
    while (sent < chunk) {
      const ssize_t n = write(fd_, message.data() + done + sent, chunk - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk: the line is lost, the service goes on
      sent += static_cast<size_t>(n);
    }
    written_ += chunk;
    // Moves on by the whole chunk even when write gave up, so the loop also ends on a full disk.
    done += chunk;
    if (written_ >= max_size_) Rotate();
  }
}

bool FileRotatingLogSink::OpenCurrent() {
  const std::string path = FilePath(0);
  // Close-on-exec: commands the service runs must not inherit the log.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    std::fprintf(stderr, "Failed to open: %s Error: %d\n", path.c_str(), errno);
    return false;
  }
  written_ = 0;
  return true;
}

void FileRotatingLogSink::Rotate() {
  close(fd_);
  fd_ = -1;
  const std::string oldest = FilePath(num_files_ - 1);
  // ENOENT is normal until the ring has filled for the first time.
  if (unlink(oldest.c_str()) != 0 && errno != ENOENT) std::fprintf(stderr, "Failed to delete: %s\n", oldest.c_str());
  // Runs from the second-highest index down to 0, since rename replaces its target: with 3 files,
  // 1 moves to 2 before 0 moves to 1.
  for (size_t index = num_files_ - 1; index-- > 0;) {
    const std::string from = FilePath(index);
    const std::string to = FilePath(index + 1);
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "Failed to move: %s to %s\n", from.c_str(), to.c_str());
    }
  }
  OpenCurrent();
}

void FileRotatingLogSink::DeleteOldFiles() {
  // The prefix may itself carry folders.
  const std::string pattern = dir_ + prefix_;
  // For the folder "/var/log/" and the prefix "a/run" this gives the folder "/var/log/a/" and
  // names that start with "run_".
  const size_t slash = pattern.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
  const std::string name_prefix = pattern.substr(folder.size()) + "_";

  // Only names this sink would write: prefix, "_", digits.
  std::vector<std::string> old_files;
  if (DIR* dir = opendir(folder.empty() ? "." : folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      // Any number of digits matches, so files left by a larger ring go too.
      if (name.starts_with(name_prefix) && IsDigits(name.substr(name_prefix.size()))) {
        old_files.push_back(folder + std::string(name));
      }
    }
    closedir(dir);
  }
  // Deletes only after the scan, so the directory does not change while readdir walks it.
  for (const std::string& path : old_files) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) std::fprintf(stderr, "Failed to delete: %s\n", path.c_str());
  }
}

}  // namespace rtc

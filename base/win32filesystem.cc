#include "base/win32filesystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rtc/logging.h"

namespace kelvaron {

namespace {

// Copies `from` into a new file `to` of the same mode, created exclusively
// (an existing `to` is never touched), and syncs it.
bool CopyToNewFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int error = errno;
    close(in);
    errno = error;
    return false;
  }
  bool ok = true;
  off_t offset = 0;
  while (ok && offset < st.st_size) {
    const ssize_t n = sendfile(out, in, &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
  }
  ok = ok && fsync(out) == 0;
  const int error = errno;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) {
    unlink(to.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace

FileSystem* FileSystem::Default() {
  static Win32FileSystem* const file_system = new Win32FileSystem();
  return file_system;
}

bool Win32FileSystem::CreateFolder(const PathName& path) {
  if (!path.Basename().empty() || !path.Extension().empty()) return false;
  const std::string full = path.FullPath();
  struct stat st;
  if (stat(full.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  const std::string parent = path.ParentFolder();
  if (!parent.empty()) {
    PathName parent_path = path;
    parent_path.SetFolder(parent);
    if (!CreateFolder(parent_path)) return false;
  }
  if (mkdir(full.c_str(), 0777) == 0) return true;
  // Made by someone else meanwhile: it exists afterwards all the same.
  return errno == EEXIST && stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Win32FileSystem::DeleteFile(const PathName& path) {
  RTC_LOG(LS_INFO) << "Deleting file " << path.FullPath();
  if (!IsFile(path)) return false;
  return unlink(path.FullPath().c_str()) == 0;
}

bool Win32FileSystem::MoveFile(const PathName& old_path, const PathName& new_path) {
  if (!IsFile(old_path)) return false;
  const std::string from = old_path.FullPath();
  const std::string to = new_path.FullPath();
  RTC_LOG(LS_INFO) << "Moving " << from << " to " << to;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without no-replace renames: link() refuses an existing
    // target just as well.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    return unlink(from.c_str()) == 0;
  }
  if (errno != EXDEV) return false;
  // Another file system: copy, then remove the original.
  return CopyToNewFile(from, to) && unlink(from.c_str()) == 0;
}

bool Win32FileSystem::CopyFile(const PathName& old_path, const PathName& new_path) {
  if (!IsFile(old_path)) return false;
  const std::string from = old_path.FullPath();
  const std::string to = new_path.FullPath();
  RTC_LOG(LS_INFO) << "Copying " << from << " to " << to;
  // Written beside the target and renamed over it, so an existing target is
  // replaced whole or not at all.
  const std::string temp = to + ".copy-" + std::to_string(getpid());
  unlink(temp.c_str());
  if (!CopyToNewFile(from, temp)) return false;
  if (rename(temp.c_str(), to.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    errno = error;
    return false;
  }
  return true;
}

bool Win32FileSystem::IsFolder(const PathName& path) {
  struct stat st;
  return stat(path.FullPath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Win32FileSystem::IsFile(const PathName& path) {
  struct stat st;
  return stat(path.FullPath().c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Win32FileSystem::GetFileSize(const PathName& path, uint64_t* size) {
  struct stat st;
  if (stat(path.FullPath().c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace kelvaron

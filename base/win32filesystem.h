#ifndef BASE_WIN32FILESYSTEM_H_
#define BASE_WIN32FILESYSTEM_H_

#include "base/filesystem.h"

namespace kelvaron {

// The file system of the computer the service runs on, over the POSIX calls.
class Win32FileSystem : public FileSystem {
 public:
  bool CreateFolder(const PathName& path) override;
  bool DeleteFile(const PathName& path) override;
  bool MoveFile(const PathName& old_path, const PathName& new_path) override;
  bool CopyFile(const PathName& old_path, const PathName& new_path) override;
  bool IsFolder(const PathName& path) override;
  bool IsFile(const PathName& path) override;
  bool GetFileSize(const PathName& path, uint64_t* size) override;
};

}  // namespace kelvaron

#endif  // BASE_WIN32FILESYSTEM_H_

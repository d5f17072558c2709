#ifndef BASE_FILESYSTEM_H_
#define BASE_FILESYSTEM_H_

#include <cstdint>

#include "base/pathname.h"

namespace kelvaron {

// The few whole-file and folder operations the service needs. Failures are
// reported as false with the cause left in errno. Operations on something
// that is not an existing file (a folder, a missing path) are refused before
// any change.
//
// Stateless: any thread may call it. Concurrent operations on the same files
// are not coordinated here.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `path` names a folder: it ends in a delimiter and has no file name.
  // Missing parents are created first. True when the folder exists
  // afterwards; false when a file stands in its place.
  virtual bool CreateFolder(const PathName& path) = 0;
  virtual bool DeleteFile(const PathName& path) = 0;
  // Never replaces an existing `new_path`.
  virtual bool MoveFile(const PathName& old_path, const PathName& new_path) = 0;
  // Replaces an existing `new_path`.
  virtual bool CopyFile(const PathName& old_path, const PathName& new_path) = 0;
  virtual bool IsFolder(const PathName& path) = 0;
  virtual bool IsFile(const PathName& path) = 0;
  // False and `*size` unchanged when the path cannot be examined.
  virtual bool GetFileSize(const PathName& path, uint64_t* size) = 0;

  // The process-wide file system, never destroyed.
  static FileSystem* Default();
};

}  // namespace kelvaron

#endif  // BASE_FILESYSTEM_H_

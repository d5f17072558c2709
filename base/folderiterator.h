#ifndef BASE_FOLDERITERATOR_H_
#define BASE_FOLDERITERATOR_H_

#include <dirent.h>

#include <string>

#include "base/pathname.h"

namespace kelvaron {

// Lists one folder's entries, the system's "." and ".." included, in the
// order the file system gives them; for a path with a file name part, only
// the entries whose names begin with it. Owned by one thread at a time.
class FolderIterator {
 public:
  FolderIterator() = default;
  FolderIterator(const FolderIterator&) = delete;
  FolderIterator& operator=(const FolderIterator&) = delete;
  virtual ~FolderIterator();

  // Starts listing the folder named by |path| (its full path); true when the
  // folder yields a first entry, which is then current.
  virtual bool Iterate(const PathName& path);
  // Moves to the next entry; false at the end or on an error.
  virtual bool Next();
  virtual bool IsDirectory() const;
  virtual std::string Name() const;

 private:
  void Close();

  std::string folder_;
  std::string prefix_;
  DIR* dir_ = nullptr;
  std::string name_;
  bool is_directory_ = false;
};

}  // namespace kelvaron

#endif  // BASE_FOLDERITERATOR_H_

#include "base/folderiterator.h"

#include <sys/stat.h>

#include <cstring>

namespace kelvaron {

FolderIterator::~FolderIterator() { Close(); }

void FolderIterator::Close() {
  if (dir_) closedir(dir_);
  dir_ = nullptr;
  name_.clear();
  is_directory_ = false;
}

bool FolderIterator::Iterate(const PathName& path) {
  // A path with a file name part lists the entries of its folder whose names
  // begin with that part, as a search for "<path>*" would.
  prefix_ = path.Filename();
  folder_ = prefix_.empty() ? path.FullPath() : path.Folder();
  // Pushed, not assigned ".": GCC 12 warns falsely (-Wrestrict) about that.
  if (folder_.empty()) folder_.push_back('.');
  Close();
  dir_ = opendir(folder_.c_str());
  if (!dir_) return false;
  return Next();
}

bool FolderIterator::Next() {
  if (!dir_) return false;
  dirent* entry;
  while ((entry = readdir(dir_)) != nullptr && std::strncmp(entry->d_name, prefix_.c_str(), prefix_.size()) != 0) {
  }
  if (!entry) {
    name_.clear();
    is_directory_ = false;
    return false;
  }
  name_ = entry->d_name;
  if (entry->d_type != DT_UNKNOWN) {
    is_directory_ = entry->d_type == DT_DIR;
  } else {
    // Some file systems leave the type out of the listing; ask for it.
    struct stat st;
    std::string full = folder_;
    if (!full.empty() && full.back() != '/') full += '/';
    full += name_;
    is_directory_ = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return true;
}

bool FolderIterator::IsDirectory() const { return is_directory_; }

std::string FolderIterator::Name() const { return name_; }

}  // namespace kelvaron

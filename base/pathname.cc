#include "base/pathname.h"

namespace kelvaron {
namespace {

bool IsDelimiter(char c) { return c == '/' || c == '\\'; }

bool HasDelimiter(const std::string& text) { return text.find_first_of("/\\") != std::string::npos; }

}  // namespace

char PathName::DefaultFolderDelimiter() { return '/'; }

PathName::PathName() : folder_delimiter_(DefaultFolderDelimiter()) {}

PathName::PathName(const std::string& path) : PathName() { SetPath(path); }

PathName::PathName(const std::string& folder, const std::string& filename) : PathName() {
  SetPath(folder, filename);
}

PathName::PathName(const PathName& folder, const std::string& filename) : PathName() {
  SetPath(folder.FullPath(), filename);
}

void PathName::SetPath(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) {
    SetFolder(std::string());
    SetFilename(path);
  } else {
    SetFolder(path.substr(0, pos + 1));
    SetFilename(path.substr(pos + 1));
  }
}

bool PathName::SetPath(const std::string& folder, const std::string& filename) {
  SetFolder(folder);
  return SetFilename(filename);
}

std::string PathName::FullPath() const {
  std::string path = folder_ + basename_ + extension_;
  if (path.empty()) {
    // Pushed, not assigned ".": GCC 12 warns falsely (-Wrestrict) about that.
    path.push_back('.');
    path += folder_delimiter_;
  }
  return path;
}

void PathName::SetFolder(const std::string& folder) {
  folder_ = folder;
  if (!folder_.empty() && !IsDelimiter(folder_.back())) folder_ += folder_delimiter_;
}

std::string PathName::ParentFolder() const {
  if (folder_.size() < 2) return std::string();
  size_t pos = folder_.find_last_of("/\\", folder_.size() - 2);
  if (pos == std::string::npos) return std::string();
  return folder_.substr(0, pos + 1);
}

bool PathName::SetBasename(const std::string& basename) {
  if (HasDelimiter(basename)) return false;
  basename_ = basename;
  return true;
}

bool PathName::SetExtension(const std::string& extension) {
  if (HasDelimiter(extension) || extension.find('.', 1) != std::string::npos) return false;
  extension_ = extension;
  if (!extension_.empty() && extension_[0] != '.') extension_.insert(extension_.begin(), '.');
  return true;
}

bool PathName::SetFilename(const std::string& filename) {
  size_t pos = filename.rfind('.');
  if (pos == std::string::npos || pos == 0) {
    return SetExtension(std::string()) && SetBasename(filename);
  }
  return SetExtension(filename.substr(pos)) && SetBasename(filename.substr(0, pos));
}

}  // namespace kelvaron

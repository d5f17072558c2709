#ifndef BASE_PATHNAME_H_
#define BASE_PATHNAME_H_

#include <string>

namespace kelvaron {

// A path split into folder, base name and extension, joined again on demand.
// The folder is empty or ends in a delimiter ('/' or '\'); the extension is
// empty or one '.' followed by text without '.' or delimiters. Both
// delimiters are accepted when splitting so paths written with either keep
// working; new folders get this path's own delimiter.
//
// A plain value: owned by one thread at a time.
class PathName {
 public:
  // '/': the separator of the file system the service runs on.
  static char DefaultFolderDelimiter();

  PathName();
  explicit PathName(const std::string& path);
  PathName(const std::string& folder, const std::string& filename);
  PathName(const PathName& folder, const std::string& filename);

  PathName(const PathName&) = default;
  PathName(PathName&&) = default;
  PathName& operator=(const PathName&) = default;
  PathName& operator=(PathName&&) = default;

  void SetPath(const std::string& path);
  bool SetPath(const std::string& folder, const std::string& filename);

  // Folder + base name + extension; "." and the delimiter when all are empty.
  std::string FullPath() const;

  const std::string& Folder() const { return folder_; }
  void SetFolder(const std::string& folder);
  // The folder one level up, or "" when there is none.
  std::string ParentFolder() const;

  const std::string& Basename() const { return basename_; }
  bool SetBasename(const std::string& basename);
  const std::string& Extension() const { return extension_; }
  bool SetExtension(const std::string& extension);

  std::string Filename() const { return basename_ + extension_; }
  bool SetFilename(const std::string& filename);

  char folder_delimiter() const { return folder_delimiter_; }

 private:
  std::string folder_;
  std::string basename_;
  std::string extension_;
  char folder_delimiter_;
};

}  // namespace kelvaron

#endif  // BASE_PATHNAME_H_

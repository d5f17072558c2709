#ifndef APP_API_UIFILESERVER_H_
#define APP_API_UIFILESERVER_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

struct lws;

namespace kelvaron {

class LocalAdmission;

// The plain-HTTP side of the local API's port: GET requests are answered
// with the files of the user interface under the resource folder. A walker
// thread maps the folder once at start; paths missing from the map are
// looked up on disk. A ".gz" twin is preferred when the client accepts
// gzip; every asset but the page itself may be cached for a year.
//
// Only regular files inside the resource folder are served, and never one
// inside a folder where the service keeps its own data (settings, logs,
// dumps): with the default paths the resource folder is the data folder.
//
// Module-level state, one per process. The callback runs on "ws-srv"; the
// map is published by the walker under a mutex and read through a shared
// reference.

struct UiFileEntry {
  std::string path;
  std::string gzip_path;
  const char* mime_type = nullptr;
  bool has_gzip = false;
};

using UiFileMap = std::unordered_map<std::string, UiFileEntry>;

void SetHttpHostCheck(bool on);
void SetHttpAdmission(const LocalAdmission& admission);

// Folders whose files are never served, whatever the resource folder is.
void SetUiFileExclusions(const std::vector<std::string>& folders);

// Maps |resource_path| on a new walker thread (after waiting for an earlier
// one); StopFileMapThread waits for it.
void StartFileMapThread(const std::string& resource_path);
void StopFileMapThread();

// The MIME type for the extension of |path| (case-sensitive), or null.
const char* LookupMimeType(const std::string& path);

// The file that a request path names, or empty when it must not be served:
// outside the resource folder (after resolving "..", links), inside an
// excluded folder, or not a regular file.
std::string ResolveUiFile(const std::string& request_path);

// The library callback of "http-only".
int HttpOnlyCallback(lws* wsi, int reason, void* user, void* in, size_t len);

}  // namespace kelvaron

#endif  // APP_API_UIFILESERVER_H_

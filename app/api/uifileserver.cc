/*
 * Answers plain HTTP requests with files from the resource folder. A walker thread builds a map
 * from request paths to resolved files and swaps it in under the state's mutex; a request takes a
 * snapshot, looks in the map and falls back to the disk when the path is missing. Both ways go
 * through the same check of folder, links and exclusions. Exclusions have to be set before the
 * walk starts, because the walker works on its own copy of them.
 */
#include "app/api/uifileserver.h"

#include <libwebsockets.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/api/admission.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

struct MimeEntry {
  const char* extension;
  const char* type;
};

// Also the list of what can be served: a file with another extension is left out of the map, and a
// request for it is answered 415.
constexpr MimeEntry kMimeTypes[] = {
    {".js", "application/javascript"}, {".css", "text/css"},
    {".html", "text/html"},            {".htm", "text/html"},
    {".json", "application/json"},     {".map", "application/json"},
    {".png", "image/png"},             {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},           {".gif", "image/gif"},
    {".svg", "image/svg+xml"},         {".ico", "image/x-icon"},
    {".webp", "image/webp"},           {".bmp", "image/bmp"},
    {".ttf", "application/x-font-ttf"}, {".txt", "text/plain"},
    {".gz", "application/gzip"},       {".mp3", "audio/mpeg"},
};

constexpr char kNoCache[] = "Cache-Control: no-cache\r\n";
constexpr char kImmutable[] = "Cache-Control: public, max-age=31536000, immutable\r\n";
constexpr char kGzipEncoding[] = "Content-Encoding: gzip\r\n";

struct State {
  std::mutex mutex;  // guards everything below
  std::string resource_path;
  std::vector<std::string> exclusions;
  // Starts as an empty map, not null, so requests that arrive before the walk ends can search it
  // without a check.
  std::shared_ptr<const UiFileMap> map = std::make_shared<UiFileMap>();
  std::thread walker;
  bool host_check = true;
  LocalAdmission admission;
};

// The state is allocated once and never destroyed, so a thread that still runs during process exit
// can go on using it.
State& GetState() {
  static auto* state = new State;
  return *state;
}

// What a request reads of the state, taken at once under the mutex.
struct Snapshot {
  std::shared_ptr<const UiFileMap> map;
  std::string resource_path;
  std::vector<std::string> exclusions;
};

// Copies the shared pointer, not the map. A request keeps its map alive through the snapshot even
// if the walker publishes a new one meanwhile.
Snapshot TakeSnapshot() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return {state.map, state.resource_path, state.exclusions};
}

// True when |path| is |folder| or lies below it; both canonical.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, not text: /a/ui2 is not within /a/ui, although the string
  // starts the same way.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Resolves links and parent steps against the disk. A path that does not exist or cannot be
// resolved gives an empty path, which callers treat as a refusal.
fs::path Canonical(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  return error ? fs::path() : result;
}

// The canonical path of |file| when it may be served from |root|.
fs::path Servable(const fs::path& file, const fs::path& root, const std::vector<std::string>& exclusions) {
  // |root| must already be canonical, since it is compared with the resolved file. Because the
  // link's target is what gets checked, a link inside the folder that points outside it is
  // refused.
  if (root.empty()) return {};
  const fs::path resolved = Canonical(file);
  std::error_code error;
  if (resolved.empty() || !fs::is_regular_file(resolved, error)) return {};
  if (!IsWithin(resolved, root) || resolved == root) return {};
  for (const std::string& excluded : exclusions) {
    const fs::path folder = Canonical(excluded);
    // An exclusion that does not exist on disk resolves to empty and is skipped; without this test
    // an empty folder would count as containing every path.
    if (!folder.empty() && IsWithin(resolved, folder)) return {};
  }
  return resolved;
}

// A request path that cannot name anything outside the folder before any
// file-system look-up: no parent steps, back slashes or NUL bytes.
bool IsCleanRequestPath(const std::string& path) {
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Only a segment that is exactly two dots is refused; names such as "a..b" or "..." pass.
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Runs on the walker thread with its own copies of the arguments. The map is built without the
// mutex and locked only to be published, so requests are not held up by a long walk.
void BuildFileMap(std::string resource_path, std::vector<std::string> exclusions) {
  auto map = std::make_shared<UiFileMap>();
  const fs::path root = Canonical(resource_path);
  std::error_code error;
  if (!root.empty()) {
    fs::recursive_directory_iterator it(root, error), end;
    // A folder that cannot be read ends the walk; what was found is kept.
    for (; !error && it != end; it.increment(error)) {
      const fs::path full = it->path();
      const std::string text = full.string();
      // Compressed files get no key of their own. They are reached as the twin of a mapped file,
      // or through the disk look-up when requested by name.
      if (text.size() > 3 && text.compare(text.size() - 3, 3, ".gz") == 0) continue;
      const char* type = LookupMimeType(text);
      if (!type) continue;
      const fs::path resolved = Servable(full, root, exclusions);
      if (resolved.empty()) continue;
      // The key keeps the name as seen in the folder, while the entry holds the resolved path. For
      // a link the two differ: requests use the link's name and the target is sent.
      const std::string key = "/" + full.lexically_relative(root).generic_string();
      UiFileEntry entry;
      entry.path = resolved.string();
      entry.gzip_path = entry.path + ".gz";
      entry.mime_type = type;
      // The twin passes the same check as the file itself. The result is fixed at walk time, so a
      // twin added later is not used for a mapped file.
      entry.has_gzip = !Servable(entry.gzip_path, root, exclusions).empty();
      (*map)[key] = std::move(entry);
    }
  }
  auto index = map->find("/index.html");
  // Lets "/" hit the map directly; without an index page the key is absent and the disk look-up
  // decides.
  if (index != map->end()) (*map)["/"] = index->second;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.map = std::move(map);
}

bool AcceptsGzip(lws* wsi) {
  std::string encodings;
  return CopyRequestHeader(wsi, WSI_TOKEN_HTTP_ACCEPT_ENCODING, &encodings) &&
         encodings.find("gzip") != std::string::npos;
}

// Ends the transaction after a status answer; |close| drops the connection.
int Answer(lws* wsi, unsigned status, bool close) {
  // In these callbacks -1 tells the library to close the connection and 0 keeps it for the next
  // request.
  lws_return_http_status(wsi, status, nullptr);
  if (close) return -1;
  return lws_http_transaction_completed(wsi) ? -1 : 0;
}

bool HostAllowed(lws* wsi) {
  LocalAdmission admission;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.host_check) return true;
    // Copied so that the header is read and judged after the mutex is released.
    admission = state.admission;
  }
  // A request without Host is refused too: it is the one thing that tells
  // a page reached under a rebinding name from our own.
  std::string host;
  return CopyRequestHeader(wsi, WSI_TOKEN_HOST, &host) && admission.IsAllowedHost(host);
}

int ServeRequest(lws* wsi, const char* url) {
  if (!url || !*url) return Answer(wsi, HTTP_STATUS_BAD_REQUEST, false);
  const std::string requested = url;
  // Refused ahead of the host check, so the answer is 403 even when that check is switched off.
  if (requested == "/RPC2") return Answer(wsi, HTTP_STATUS_FORBIDDEN, true);
  if (!HostAllowed(wsi)) return Answer(wsi, HTTP_STATUS_FORBIDDEN, true);
  // Nothing is sent yet for a POST; the 200 comes from the body-completion callback. Answering
  // here as well would send two responses for one request.
  if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0) return 0;  // the body follows

  const std::string path = requested[0] == '/' ? requested : "/" + requested;
  const Snapshot snapshot = TakeSnapshot();
  const std::shared_ptr<const UiFileMap>& map = snapshot.map;
  const std::string& resource_path = snapshot.resource_path;

  const bool gzip_accepted = AcceptsGzip(wsi);
  std::string file;
  const char* type = nullptr;
  bool compressed = false;
  auto found = map->find(path);
  if (found != map->end()) {
    file = found->second.path;
    type = found->second.mime_type;
    if (found->second.has_gzip && gzip_accepted) {
      file = found->second.gzip_path;
      compressed = true;
    }
  } else {
    // Needed while the map is not yet published: "/" has no extension, so it would otherwise be
    // answered 415.
    const std::string relative = path == "/" ? "/index.html" : path;
    type = LookupMimeType(relative);
    if (!type) {
      lwsl_err("Unknown mimetype for %s\n", (resource_path + relative).c_str());
      return Answer(wsi, HTTP_STATUS_UNSUPPORTED_MEDIA_TYPE, true);
    }
    // The type was taken from the name without ".gz", so a compressed script is still sent as a
    // script, with the encoding header telling the client to unpack it. The header is left out
    // when a ".gz" file itself is requested.
    const std::string gzip_file = gzip_accepted ? ResolveUiFile(relative + ".gz") : std::string();
    if (!gzip_file.empty()) {
      file = gzip_file;
      compressed = true;
    } else {
      file = ResolveUiFile(relative);
      if (file.empty()) {
        lwsl_err("File not found: %s\n", (resource_path + relative).c_str());
        return Answer(wsi, HTTP_STATUS_NOT_FOUND, true);
      }
    }
  }

  // The page is revalidated on each load, whereas other files may be kept for a year, so a changed
  // asset reaches a client that has it cached only under a new name.
  std::string headers = (path == "/" || path == "/index.html") ? kNoCache : kImmutable;
  if (compressed) headers += kGzipEncoding;
  // A negative result closes the connection, and a positive one means the transfer is already
  // over. Zero means the file is still being sent; the transaction is then ended in the
  // file-completion callback.
  const int result = lws_serve_http_file(wsi, file.c_str(), type, headers.c_str(), static_cast<int>(headers.size()));
  if (result < 0) return -1;
  if (result > 0) return lws_http_transaction_completed(wsi) ? -1 : 0;
  return 0;
}

}  // namespace

void SetHttpHostCheck(bool on) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.host_check = on;
}

void SetHttpAdmission(const LocalAdmission& admission) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.admission = admission;
}

void SetUiFileExclusions(const std::vector<std::string>& folders) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Disk look-ups see the new list at once, but entries already in the map are not checked again
  // until the next walk.
  state.exclusions = folders;
}

void StartFileMapThread(const std::string& resource_path) {
  // Has to come before the lock below, as the old walker needs the mutex to publish its map. It
  // also leaves state.walker empty: assigning to a thread that is still joinable would terminate
  // the process.
  StopFileMapThread();
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.resource_path = resource_path;
  state.walker = std::thread(BuildFileMap, resource_path, state.exclusions);
}

void StopFileMapThread() {
  std::thread walker;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Moved out under the mutex and joined after it is released; joining while holding it would
    // deadlock with a walker about to publish. A second call finds an empty thread and returns.
    walker = std::move(state.walker);
  }
  if (walker.joinable()) walker.join();
}

const char* LookupMimeType(const std::string& path) {
  // Takes the last dot, so "x.tar.gz" is looked up as ".gz".
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return nullptr;
  const std::string extension = path.substr(dot);
  for (const MimeEntry& entry : kMimeTypes) {
    if (extension == entry.extension) return entry.type;
  }
  return nullptr;
}

std::string ResolveUiFile(const std::string& request_path) {
  if (!IsCleanRequestPath(request_path)) return {};
  const Snapshot snapshot = TakeSnapshot();
  const fs::path root = Canonical(snapshot.resource_path);
  if (root.empty()) return {};
  // The leading slash must go: joining a folder with an absolute path discards the folder, so root
  // / "/a.js" would give "/a.js".
  const std::string relative = request_path.empty() || request_path[0] != '/' ? request_path : request_path.substr(1);
  return Servable(root / relative, root, snapshot.exclusions).string();
}

int HttpOnlyCallback(lws* wsi, int reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      // A websocket that asks for no protocol would land here, where nothing
      // serves it.
      return 1;
    case LWS_CALLBACK_HTTP:
      return ServeRequest(wsi, static_cast<const char*>(in));
    case LWS_CALLBACK_HTTP_BODY:
      // The body itself is never logged: it may hold anything a page sent.
      lwsl_notice("LWS_CALLBACK_HTTP_BODY: len %d\n", static_cast<int>(len));
      return 0;
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
      lwsl_notice("LWS_CALLBACK_HTTP_BODY_COMPLETION\n");
      return Answer(wsi, HTTP_STATUS_OK, false);
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
      return lws_http_transaction_completed(wsi) ? -1 : 0;
    default:
      return 0;
  }
}

}  // namespace kelvaron

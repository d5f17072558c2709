/*
 * Keeps each hive as a tree of JSON objects, in a file under the root folder or in memory when the
 * root is empty, and works on a freshly loaded copy in each operation. Reads take the mutex, load
 * the tree, add the machine identifier to the local machine's hive and walk to the handle's path.
 * Changes go through Modify, which holds the mutex and a lock file across load, change and store,
 * and loads without the identifier so that it is never written back. The process-wide store at the
 * end has a mutex of its own.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/registry.h"
#include "rtc/json.h"

namespace platform {

namespace {

// Member names in the hive files. A key A holding the text 1 under the name x is stored as
// {"subkeys": {"A": {"values": {"x": {"type": "REG_SZ", "data": "1"}}}}}. Renaming one of them
// would leave the content of existing files unfound.
constexpr char kSubkeys[] = "subkeys";
constexpr char kValues[] = "values";
constexpr char kType[] = "type";
constexpr char kData[] = "data";
// Counted in bytes for one part of a path, not for the whole path.
constexpr size_t kMaxKeyNameLength = 255;
constexpr char kMachineIdKey[] = "SOFTWARE\\Microsoft\\SQMClient";
constexpr char kMachineIdValue[] = "MachineID";

const char* HiveName(RegistryHive hive) {
  return hive == RegistryHive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// The local machine's hive is readable by everyone, as on Windows; the
// current user's is private.
mode_t HiveFileMode(RegistryHive hive) {
  return hive == RegistryHive::kLocalMachine ? 0644 : 0600;
}

// Changes A to Z only, whatever the locale, so the bytes of other UTF-8 characters stay as they
// are and compare exactly.
std::string ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Empty parts are dropped: "\A\\B\" gives A and B. An empty path gives no parts and so names the
// root of the hive.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '\\')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The member of `object` whose name matches without regard to ASCII case.
std::optional<std::string> FindMemberName(const Json::Value& object, const std::string& name) {
  // Null, which is what a missing member reads as, ends here too.
  if (!object.isObject()) return std::nullopt;
  const std::string lower = ToLower(name);
  for (const std::string& member : object.getMemberNames()) {
    // Returns the stored spelling, which callers need to index the object. If a hand-edited file
    // has names that differ only in case, the first one listed wins.
    if (ToLower(member) == lower) return member;
  }
  return std::nullopt;
}

// Returns a pointer into `hive`, valid only as long as that tree lives and is not restructured, or
// null when a part is missing.
Json::Value* FindKey(Json::Value& hive, const std::string& path) {
  Json::Value* key = &hive;
  for (const std::string& part : SplitPath(path)) {
    // Asked first because operator[] on a non-const value would insert the missing member.
    if (!key->isMember(kSubkeys)) return nullptr;
    Json::Value& subkeys = (*key)[kSubkeys];
    const std::optional<std::string> member = FindMemberName(subkeys, part);
    if (!member || !subkeys[*member].isObject()) return nullptr;
    key = &subkeys[*member];
  }
  return key;
}

// Type and data must agree, or the value reads as type 0: a REG_DWORD whose data is -1, 4294967296
// or a string does not count as a number. A missing member reads as null and fails the same
// checks.
RegistryValue ValueFromJson(const Json::Value& json) {
  RegistryValue value;
  value.type = 0;  // REG_NONE: nothing a reader understands
  if (!json.isObject()) return value;
  const std::string type = json[kType].isString() ? json[kType].asString() : std::string();
  const Json::Value& data = json[kData];
  if ((type == "REG_SZ" || type == "REG_EXPAND_SZ") && data.isString()) {
    value.type = type == "REG_SZ" ? kRegSz : kRegExpandSz;
    value.text = data.asString();
  } else if (type == "REG_DWORD" && data.isUInt()) {
    value.type = kRegDword;
    value.dword = data.asUInt();
  }
  return value;
}

// On an unknown type `json` stays untouched, and SetValue gives up before it takes a lock or loads
// anything.
bool ValueToJson(const RegistryValue& value, Json::Value* json) {
  Json::Value out(Json::objectValue);
  switch (value.type) {
    case kRegSz:
      out[kType] = "REG_SZ";
      out[kData] = value.text;
      break;
    case kRegExpandSz:
      out[kType] = "REG_EXPAND_SZ";
      out[kData] = value.text;
      break;
    case kRegDword:
      out[kType] = "REG_DWORD";
      out[kData] = value.dword;
      break;
    default:
      return false;
  }
  *json = std::move(out);
  return true;
}

// A key is an object whose "subkeys" (if any) is an object of keys and whose
// "values" (if any) is an object. Checked once on load, so that no later step
// meets a hand-edited hive of another shape.
bool IsWellFormedKey(const Json::Value& key) {
  if (!key.isObject()) return false;
  // The single values are not looked into, since ValueFromJson copes with any shape. One bad key
  // at any depth, however, makes the whole hive malformed.
  if (key.isMember(kValues) && !key[kValues].isObject()) return false;
  if (!key.isMember(kSubkeys)) return true;
  const Json::Value& subkeys = key[kSubkeys];
  if (!subkeys.isObject()) return false;
  for (const std::string& name : subkeys.getMemberNames()) {
    if (!IsWellFormedKey(subkeys[name])) return false;
  }
  return true;
}

// Gives the names in their stored spelling. The stable sort keeps names that differ only in case
// in a fixed order, so an index means the same name on each call over an unchanged hive.
std::vector<std::string> SortedSubkeys(const Json::Value& key) {
  std::vector<std::string> names;
  if (key[kSubkeys].isObject()) names = key[kSubkeys].getMemberNames();
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ToLower(a) < ToLower(b);
  });
  return names;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the 32 hexadecimal digits of
// a machine-id file, or empty.
std::string ReadMachineGuid(const std::string& path) {
  if (path.empty()) return std::string();
  std::ifstream in(path);
  std::string id;
  // The extraction takes the first word, so the newline at the end of the file does not count
  // towards the 32. It also fails when the file could not be opened.
  if (!(in >> id) || id.size() != 32 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::string();
  }
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the
  // insert at the front that "{" + ... does.
  std::string guid;
  // 32 digits, 4 dashes and 2 braces.
  guid.reserve(38);
  guid.push_back('{');
  // Groups of 8, 4, 4, 4 and 12 digits, taken from offsets 0, 8, 12, 16 and 20 in the order they
  // stand in the file.
  guid.append(id, 0, 8).append(1, '-').append(id, 8, 4).append(1, '-').append(id, 12, 4).append(1, '-');
  guid.append(id, 16, 4).append(1, '-').append(id, 20, std::string::npos).push_back('}');
  return guid;
}

// 0 or the errno of the failure.
int ReadFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // After an error `text` may hold the part read so far, so the result has to be looked at
    // first.
    if (n < 0) error = errno;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return error;
}

// A write may take only part of the data, so the loop goes on from `done`. A result of 0 counts as
// failure, which keeps it from spinning without progress.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes one level after another: for "/a/b" it tries "/a/" and then "/a/b/". A relative folder
// starts from an empty prefix.
bool MakeFolders(const std::string& folder) {
  // Made with its first character, not assigned "/": GCC 12 warns falsely
  // (-Wrestrict) about that assignment.
  std::string partial(!folder.empty() && folder[0] == '/' ? 1 : 0, '/');
  std::istringstream in(folder);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for an ordinary file of that name, so only this check tells
  // that the result is a folder.
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `mutex_` is not recursive: Load and Store expect it to be held, and the methods that change
// something leave the locking to Modify. Taking it in them as well would deadlock.
class FileRegistry : public Registry {
 public:
  FileRegistry(std::string root, std::string machine_id_path)
      : root_(std::move(root)), machine_id_path_(std::move(machine_id_path)) {
    for (Json::Value& hive : memory_) hive = Json::Value(Json::objectValue);
  }

  uint32_t OpenKey(RegistryHive hive, const std::string& path, uint32_t access,
                   RegistryKeyHandle* key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value tree;
    if (uint32_t error = Load(hive, /*for_reading=*/true, &tree)) return error;
    // The access mask is only recorded here and is tested on each use of the handle. On failure
    // `key` keeps its old content.
    if (!FindKey(tree, path)) return kErrorFileNotFound;
    *key = RegistryKeyHandle{hive, path, access};
    return kErrorSuccess;
  }

  uint32_t CreateKey(RegistryHive hive, const std::string& path) override {
    // Checked ahead of Modify, so that an overlong name does not even create the root folder or
    // the lock file.
    for (const std::string& part : SplitPath(path)) {
      if (part.size() > kMaxKeyNameLength) return kErrorInvalidParameter;
    }
    return Modify(hive, [&](Json::Value& tree, bool* changed) {
      Json::Value* key = &tree;
      for (const std::string& part : SplitPath(path)) {
        Json::Value& subkeys = (*key)[kSubkeys];
        // Existing parts keep their spelling: with SOFTWARE stored, creating "software\Foo" adds
        // Foo below SOFTWARE. If every part exists, `changed` stays false and nothing is written.
        const std::string member = FindMemberName(subkeys, part).value_or(part);
        if (!subkeys.isMember(member)) {
          subkeys[member] = Json::Value(Json::objectValue);
          *changed = true;
        } else if (!subkeys[member].isObject()) {
          return kErrorBadDb;
        }
        key = &subkeys[member];
      }
      return kErrorSuccess;
    });
  }

  uint32_t QueryValue(const RegistryKeyHandle& handle, const std::string& name,
                      RegistryValue* value) override {
    if (!(handle.access & kKeyQueryValue)) return kErrorAccessDenied;
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value tree;
    if (uint32_t error = Load(handle.hive, /*for_reading=*/true, &tree)) return error;
    Json::Value* key = FindKey(tree, handle.path);
    // The key was there when the handle was opened, hence a different code from the one for a
    // missing value below.
    if (!key) return kErrorKeyDeleted;
    // operator[] may add an empty "values" member, but only to this local copy, which is dropped
    // on return.
    const std::optional<std::string> member = FindMemberName((*key)[kValues], name);
    if (!member) return kErrorFileNotFound;
    *value = ValueFromJson((*key)[kValues][*member]);
    return kErrorSuccess;
  }

  uint32_t SetValue(const RegistryKeyHandle& handle, const std::string& name,
                    const RegistryValue& value) override {
    if (!(handle.access & kKeySetValue)) return kErrorAccessDenied;
    Json::Value json;
    if (!ValueToJson(value, &json)) return kErrorInvalidParameter;
    return Modify(handle.hive, [&](Json::Value& tree, bool* changed) {
      Json::Value* key = FindKey(tree, handle.path);
      if (!key) return kErrorKeyDeleted;
      Json::Value& values = (*key)[kValues];
      // Writing "policy" over a stored "Policy" updates that value instead of adding a second one.
      const std::string member = FindMemberName(values, name).value_or(name);
      // A new member starts as null and so differs from `json`. Setting the same text with the
      // same type again writes nothing.
      if (values[member] != json) {
        values[member] = json;
        *changed = true;
      }
      return kErrorSuccess;
    });
  }

  uint32_t DeleteValue(const RegistryKeyHandle& handle, const std::string& name) override {
    if (!(handle.access & kKeySetValue)) return kErrorAccessDenied;
    return Modify(handle.hive, [&](Json::Value& tree, bool* changed) {
      Json::Value* key = FindKey(tree, handle.path);
      if (!key) return kErrorKeyDeleted;
      Json::Value& values = (*key)[kValues];
      const std::optional<std::string> member = FindMemberName(values, name);
      // The lookup may have added an empty "values" member to the tree. Returning an error keeps
      // Modify from storing it.
      if (!member) return kErrorFileNotFound;
      values.removeMember(*member);
      *changed = true;
      return kErrorSuccess;
    });
  }

  uint32_t CountSubkeys(const RegistryKeyHandle& handle, uint32_t* count) override {
    // Counting needs the query bit while SubkeyName needs the enumerate bit. kKeyRead (0x20019)
    // contains both, 0x1 and 0x8.
    if (!(handle.access & kKeyQueryValue)) return kErrorAccessDenied;
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value tree;
    if (uint32_t error = Load(handle.hive, /*for_reading=*/true, &tree)) return error;
    Json::Value* key = FindKey(tree, handle.path);
    if (!key) return kErrorKeyDeleted;
    *count = static_cast<uint32_t>(SortedSubkeys(*key).size());
    return kErrorSuccess;
  }

  uint32_t SubkeyName(const RegistryKeyHandle& handle, uint32_t index,
                      std::string* name) override {
    if (!(handle.access & kKeyEnumerateSubKeys)) return kErrorAccessDenied;
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value tree;
    if (uint32_t error = Load(handle.hive, /*for_reading=*/true, &tree)) return error;
    Json::Value* key = FindKey(tree, handle.path);
    if (!key) return kErrorKeyDeleted;
    const std::vector<std::string> names = SortedSubkeys(*key);
    // The index counts in the list as it is now, so a subkey created between two calls can shift
    // the names after it.
    if (index >= names.size()) return kErrorNoMoreItems;
    *name = names[index];
    return kErrorSuccess;
  }

 private:
  std::string HivePath(RegistryHive hive) const {
    return root_ + "/" + HiveName(hive) + ".json";
  }

  // The hive as stored; a missing file is an empty hive. For reading, the
  // system-provided values are added.
  uint32_t Load(RegistryHive hive, bool for_reading, Json::Value* tree) {
    if (root_.empty()) {
      *tree = memory_[static_cast<int>(hive)];
    } else {
      std::string text;
      const int error = ReadFile(HivePath(hive), &text);
      // Only a missing file counts as an empty hive. If other errors did too, the next change
      // would replace an unreadable hive with one holding little but that change.
      if (error == ENOENT) {
        *tree = Json::Value(Json::objectValue);
      } else if (error != 0) {
        return kErrorCantRead;
      } else {
        // The error also stops Modify before Store, so a damaged file is left as it is.
        if (!rtc::ParseJson(text, tree) || !IsWellFormedKey(*tree)) {
          return kErrorBadDb;
        }
      }
    }
    if (for_reading && hive == RegistryHive::kLocalMachine) AddMachineId(tree);
    return kErrorSuccess;
  }

  void AddMachineId(Json::Value* tree) {
    const std::string guid = ReadMachineGuid(machine_id_path_);
    if (guid.empty()) return;
    Json::Value* key = tree;
    for (const std::string& part : SplitPath(kMachineIdKey)) {
      Json::Value& subkeys = (*key)[kSubkeys];
      const std::string member = FindMemberName(subkeys, part).value_or(part);
      // Missing parts are made in the loaded copy only. The key can therefore be opened without
      // being stored, and SetValue through such a handle gives kErrorKeyDeleted until CreateKey
      // has made it.
      if (!subkeys[member].isObject()) subkeys[member] = Json::Value(Json::objectValue);
      key = &subkeys[member];
    }
    // Any stored value of this name wins, even one whose type cannot be read.
    if (!FindMemberName((*key)[kValues], kMachineIdValue)) {
      RegistryValue value;
      value.text = guid;
      ValueToJson(value, &(*key)[kValues][kMachineIdValue]);
    }
  }

  // Runs `change` on the stored hive and stores the result when it succeeded
  // and changed something. Other processes are kept out by a lock file.
  template <typename Change>
  uint32_t Modify(RegistryHive hive, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    int lock_fd = -1;
    if (!root_.empty()) {
      if (!MakeFolders(root_)) return kErrorCantWrite;
      // A file of its own, because Store replaces the hive file by renaming and a lock on that
      // file would stay with the old one. Each call opens it anew, so the lock also keeps out
      // other stores in the same process.
      const std::string lock_path = root_ + "/." + HiveName(hive) + ".lock";
      lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) return kErrorCantWrite;
      while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    Json::Value tree;
    // Loaded only once the lock is held, or a change stored by another process in between would be
    // lost. Readers do without the file lock, since the rename shows them either the old file or
    // the new one.
    uint32_t error = Load(hive, /*for_reading=*/false, &tree);
    bool changed = false;
    if (error == kErrorSuccess) error = change(tree, &changed);
    if (error == kErrorSuccess && changed) error = Store(hive, tree);
    if (lock_fd >= 0) close(lock_fd);  // releases the lock
    return error;
  }

  // The callers' locks matter here: the temporary name is fixed, and two writers at once would mix
  // their data in it.
  uint32_t Store(RegistryHive hive, const Json::Value& tree) {
    if (root_.empty()) {
      memory_[static_cast<int>(hive)] = tree;
      return kErrorSuccess;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string text = Json::writeString(builder, tree) + "\n";
    const std::string path = HivePath(hive);
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        HiveFileMode(hive));
    if (fd < 0) return kErrorCantWrite;
    // Synced before the rename, or a power loss could leave the hive's name on a file whose
    // content never reached the disk.
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // close() stands first so that the descriptor is closed even when writing failed.
    if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
      unlink(temp.c_str());
      return kErrorCantWrite;
    }
    // The rename itself must reach the disk for the new hive to survive a
    // power loss.
    const int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return kErrorSuccess;
  }

  const std::string root_;
  const std::string machine_id_path_;
  std::mutex mutex_;
  // Used only with an empty root and indexed by the number of the RegistryHive, so a further hive
  // needs a further element.
  Json::Value memory_[2];
};

// Guards the four variables below.
std::mutex g_default_mutex;
std::string g_default_root = kDefaultRegistryRoot;
Registry* g_default = nullptr;
Registry* g_testing = nullptr;
// Stores replaced by SetDefaultRoot stay alive for whoever still holds them.
std::vector<Registry*>* g_retired = nullptr;

}  // namespace

// Touches no file yet: the folder and the lock file appear with the first change.
std::unique_ptr<Registry> CreateFileRegistry(const std::string& root,
                                             const std::string& machine_id_path) {
  return std::make_unique<FileRegistry>(root, machine_id_path);
}

Registry& Registry::Default() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  if (g_testing) return *g_testing;
  // Never destroyed: users may hold it until the process ends.
  if (!g_default) g_default = CreateFileRegistry(g_default_root, kDefaultMachineIdPath).release();
  return *g_default;
}

// Works after first use as well: the next Default() builds a store over the new root. Handles name
// only hive and path, so those opened earlier resolve in whichever store they are passed to.
void Registry::SetDefaultRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_default_root = root;
  if (g_default) {
    if (!g_retired) g_retired = new std::vector<Registry*>();
    g_retired->push_back(g_default);
    g_default = nullptr;
  }
}

// Not owned: `registry` must outlive its use through Default(), so pass null before destroying it.
void Registry::SetDefaultForTesting(Registry* registry) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_testing = registry;
}

}  // namespace platform

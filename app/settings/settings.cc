#include "app/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/pathname.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// The envelope scheme that only this machine's data protection can produce.
constexpr int kSchemeDataProtection = 2;

// Windows wrote these files in text mode; the same bytes are kept.
constexpr char kLineEnd[] = "\r\n";

SettingsStore* g_instance = nullptr;
std::mutex g_instance_mutex;

// The save handler outlives instances. Callers hold |g_handler_mutex|
// shared while the handler runs, so replacing it waits for running calls.
std::shared_mutex g_handler_mutex;
SettingsStore::SaveHandler& Handler() {
  static SettingsStore::SaveHandler* const handler = new SettingsStore::SaveHandler();
  return *handler;
}

std::mutex g_hook_mutex;
SettingsStore::WriteHook& TestHook() {
  static auto* const hook = new SettingsStore::WriteHook();
  return *hook;
}

void RunTestHook(SettingsStore::WriteStep step, const std::string& path) {
  SettingsStore::WriteHook hook;
  {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    hook = TestHook();
  }
  // Called without the lock: a hook may hold one writer while another runs.
  if (hook) hook(step, path);
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Comments are not collected; text after the first value is ignored.
bool ParseJson(const std::string& text, Json::Value* out) {
  if (rtc::ParseJson(text, out)) return true;
  *out = Json::Value();
  return false;
}

// Whether nobody but this user (or root) can put files into |folder|, or
// replace those of ours in it.
bool FolderClosedToOthers(const std::string& folder) {
  struct stat st;
  if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The whole of a regular file; false when it cannot be opened or read, is
// not a regular file or is larger than any settings file. |st| gets what
// the file was when it was read.
bool ReadWholeFile(const std::string& path, std::string* bytes, struct stat* st) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > SettingsStore::kMaxFileBytes) {
    close(fd);
    return false;
  }
  bytes->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
    if (static_cast<int64_t>(bytes->size()) > SettingsStore::kMaxFileBytes) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TrimAsciiSpace(const std::string& text) {
  const char* const space = " \t\r\n";
  const size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Makes a rename in |path|'s folder durable.
void SyncFolderOf(const std::string& path) {
  std::string folder = PathName(path).Folder();
  if (folder.empty()) folder = ".";
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    RTC_LOG(LS_WARNING) << "could not sync the folder of " << path << ": " << ErrorText(errno);
  }
  if (fd >= 0) close(fd);
}

}  // namespace

FileWriteResult ReplaceFileDurably(const std::string& path, const std::string& bytes, int* error) {
  *error = 0;
  const std::string tmp_path = path + SettingsStore::kTmpSuffix;
  // A fresh file, never one that someone left in our place (the temporary
  // folder may be writable by others).
  unlink(tmp_path.c_str());
  const int fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return FileWriteResult::kOpenFailed;
  }
  FileWriteResult result = FileWriteResult::kOk;
  if (!WriteAll(fd, bytes)) {
    *error = errno;
    result = FileWriteResult::kWriteFailed;
  } else if (fsync(fd) != 0) {
    // Renaming a file whose bytes may not have reached the disk could leave
    // an empty file in place of a good one after a power loss.
    *error = errno;
    result = FileWriteResult::kSyncFailed;
  }
  if (close(fd) != 0 && result == FileWriteResult::kOk) {
    *error = errno;
    result = FileWriteResult::kWriteFailed;
  }
  if (result == FileWriteResult::kOk) {
    RunTestHook(SettingsStore::WriteStep::kBeforeRename, tmp_path);
    if (rename(tmp_path.c_str(), path.c_str()) != 0) {
      *error = errno;
      result = FileWriteResult::kRenameFailed;
    }
  }
  if (result != FileWriteResult::kOk) {
    unlink(tmp_path.c_str());
    return result;
  }
  SyncFolderOf(path);
  return FileWriteResult::kOk;
}

uint64_t SettingsTextHash(const std::string& text) {
  uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string SettingsDocumentText(const Json::Value& document) { return CompactJson(document) + "\n"; }

SettingsStore* SettingsStore::GetInstance(std::string primary_path, std::string secondary_path) {
  std::lock_guard<std::mutex> guard(g_instance_mutex);
  if (!g_instance) g_instance = new SettingsStore(std::move(primary_path), std::move(secondary_path));
  return g_instance;
}

void SettingsStore::DestroyInstance() {
  SettingsStore* instance;
  {
    std::lock_guard<std::mutex> guard(g_instance_mutex);
    instance = g_instance;
  }
  if (!instance) return;
  // The last save takes the store's own lock; a thread that holds that lock
  // may be asking for the instance, so the instance mutex must not be held
  // while waiting for it.
  instance->SaveAll();
  std::lock_guard<std::mutex> guard(g_instance_mutex);
  delete g_instance;
  g_instance = nullptr;
}

SettingsStore::SettingsStore(std::string primary_path, std::string secondary_path)
    : primary_path_(std::move(primary_path)), secondary_path_(std::move(secondary_path)) {
  if (secondary_path_ == primary_path_) secondary_path_.clear();

  LoadedCopy secondary;
  if (!secondary_path_.empty()) {
    secondary = LoadCopy(secondary_path_);
    // The primary file is not read when the secondary copy is our own.
    if (!secondary.document.isNull() && secondary.authenticated) {
      Adopt(secondary_path_, std::move(secondary));
      return;
    }
  }
  LoadedCopy primary;
  if (!primary_path_.empty()) primary = LoadCopy(primary_path_);

  if (secondary.document.isNull()) {
    if (!primary.document.isNull()) Adopt(primary_path_, std::move(primary));
    return;
  }
  if (primary.document.isNull() || primary.document == secondary.document) {
    Adopt(secondary_path_, std::move(secondary));
    return;
  }
  // An unsealed copy that only this user could have written is ours: the
  // service writes unsealed copies whenever data protection is unavailable,
  // and the secondary copy is the one that holds the latest changes when
  // the process ended without writing the primary.
  if (secondary.private_file && secondary.modified_ns > primary.modified_ns) {
    RTC_LOG(LS_INFO) << "settings at " << secondary.source_path << " are newer than " << primary.source_path
                     << "; using " << secondary.source_path;
    Adopt(secondary_path_, std::move(secondary));
    return;
  }
  RTC_LOG(LS_WARNING) << "settings at " << secondary.source_path << " are not sealed by this machine and differ from "
                      << primary.source_path << "; using " << primary.source_path;
  Adopt(primary_path_, std::move(primary));
}

SettingsStore::~SettingsStore() {
  // Both copies: the delayed write of the secondary copy may have been
  // dropped at exit, and a stale secondary copy would win at the next start.
  SaveAll();
  SignalSettingsSaved.disconnect_all();
}

SettingsStore::LoadedCopy SettingsStore::LoadCopy(const std::string& path) {
  LoadedCopy copy;
  const std::string candidates[] = {path, path + kLastGoodWriteSuffix, path + kLastGoodReadSuffix};
  for (int which = 0; which < 3; ++which) {
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
      bool authenticated = false;
      struct stat st;
      Json::Value document = ReadFile(candidates[which], &authenticated, &st);
      if (!document.isNull()) {
        copy.document = std::move(document);
        copy.source_path = candidates[which];
        copy.authenticated = authenticated;
        copy.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        copy.private_file = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                            FolderClosedToOthers(PathName(candidates[which]).Folder());
        copy.refresh_last_good_read = which < 2;
        return copy;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kLoadRetryPauseMs));
    }
    // The copy itself is there but unreadable: it is about to be replaced
    // by a companion's document (or the defaults), so keep it first.
    struct stat st;
    if (which == 0 && stat(path.c_str(), &st) == 0 && st.st_size > 0 && KeepAside(path)) {
      rtc::CritScope cs(&lock_);
      load_notes_.push_back("settings file " + path + " could not be read; kept as " + path + kDamagedSuffix);
    }
  }
  return copy;
}

bool SettingsStore::KeepAside(const std::string& path) {
  std::string bytes;
  struct stat st;
  int error = 0;
  if (!ReadWholeFile(path, &bytes, &st) ||
      ReplaceFileDurably(path + kDamagedSuffix, bytes, &error) != FileWriteResult::kOk) {
    RTC_LOG(LS_ERROR) << "could not keep " << path << " as " << path << kDamagedSuffix << ": " << error;
    return false;
  }
  return true;
}

void SettingsStore::KeepLoadedFileAside(const std::string& why) {
  rtc::CritScope cs(&lock_);
  if (loaded_from_.empty()) return;
  std::string note = "settings file " + loaded_from_ + " " + why;
  note += KeepAside(loaded_from_) ? "; kept as " + loaded_from_ + kDamagedSuffix : "; could not keep a copy";
  RTC_LOG(LS_WARNING) << note;
}

std::vector<std::string> SettingsStore::TakeLoadNotes() {
  rtc::CritScope cs(&lock_);
  std::vector<std::string> notes;
  notes.swap(load_notes_);
  return notes;
}



void SettingsStore::Adopt(const std::string& path, LoadedCopy copy) {
  rtc::CritScope cs(&lock_);
  document_ = std::move(copy.document);
  loaded_from_ = copy.source_path;
  if (copy.source_path != path) load_notes_.push_back("settings recovered from " + copy.source_path);
  if (copy.refresh_last_good_read) SaveToFile(path + kLastGoodReadSuffix, false);
}

Json::Value SettingsStore::ReadSettingsFile(const std::string& path) {
  bool authenticated = false;
  struct stat st;
  return ReadFile(path, &authenticated, &st);
}

Json::Value SettingsStore::ReadFile(const std::string& path, bool* authenticated, struct stat* st) {
  *authenticated = false;
  std::string bytes;
  if (!ReadWholeFile(path, &bytes, st)) return Json::Value();
  return ParseSettingsText(bytes, path, authenticated);
}

Json::Value SettingsStore::ParseSettingsText(const std::string& bytes, const std::string& path, bool* authenticated) {
  *authenticated = false;
  Json::Value outer;
  std::string plain;
  if (ParseJson(bytes, &outer) && outer.isObject()) {
    if (!outer.isMember("scheme")) return outer;
    plain = decryptStoredString(outer);
    int32_t scheme = 0;
    *authenticated = rtc::GetIntFromJsonObject(outer, "scheme", &scheme) && scheme == kSchemeDataProtection &&
                     !plain.empty();
  } else {
    // The line break (or any white space) around the cipher text is not
    // part of it.
    plain = decryptStringDefaultKey(TrimAsciiSpace(bytes));
  }

  Json::Value document;
  if (ParseJson(plain, &document) && document.isObject()) return document;
  *authenticated = false;
  RTC_LOG(LS_ERROR) << "settings file at " << path << " was bad";
  return Json::Value();
}

Json::Value& SettingsStore::operator[](const char* key) {
  rtc::CritScope cs(&lock_);
  return document_[key];
}

Json::Value& SettingsStore::operator[](const std::string& key) {
  rtc::CritScope cs(&lock_);
  return document_[key];
}

bool SettingsStore::IsMember(const char* key) const {
  rtc::CritScope cs(&lock_);
  return document_.isObject() && document_.isMember(key);
}

bool SettingsStore::IsMember(const std::string& key) const { return IsMember(key.c_str()); }

void SettingsStore::RemoveMember(const char* key) {
  rtc::CritScope cs(&lock_);
  if (document_.isObject()) document_.removeMember(key);
}

bool SettingsStore::Save(bool immediate) {
  {
    std::shared_lock<std::shared_mutex> guard(g_handler_mutex);
    if (Handler()) return Handler()(immediate);
  }
  return SaveToFile(std::string(), true);
}

void SettingsStore::SetSaveHandler(SaveHandler handler) {
  std::unique_lock<std::shared_mutex> guard(g_handler_mutex);
  Handler() = std::move(handler);
}

bool SettingsStore::SaveToFile(const std::string& path, bool check) {
  std::string target = path;
  if (target.empty()) {
    rtc::CritScope cs(&lock_);
    target = secondary_path_.empty() ? primary_path_ : secondary_path_;
  }
  return WriteSettingsFile(target, check);
}

bool SettingsStore::SavePrimary() { return WriteSettingsFile(primary_path_, true); }

bool SettingsStore::SaveAll() {
  std::string primary;
  std::string secondary;
  {
    rtc::CritScope cs(&lock_);
    primary = primary_path_;
    secondary = secondary_path_;
  }
  const bool secondary_ok = secondary.empty() || WriteSettingsFile(secondary, true);
  const bool primary_ok = WriteSettingsFile(primary, true);
  return secondary_ok && primary_ok;
}

bool SettingsStore::Serialise(std::string* text, uint64_t* serial) {
  rtc::CritScope cs(&lock_);
  // A document that was never loaded nor built has nothing to keep, and
  // writing it would only replace a file that may still be recovered.
  if (!document_.isObject()) return false;
  *text = SettingsDocumentText(document_);
  *serial = ++serial_;
  return true;
}

bool SettingsStore::WriteSettingsFile(const std::string& path, bool check) {
  std::string text;
  uint64_t serial = 0;
  if (!Serialise(&text, &serial)) {
    RTC_LOG(LS_WARNING) << "no settings document, " << path << " not written";
    return false;
  }
  RunTestHook(WriteStep::kSerialised, path);
  return WriteText(path, text, serial, check);
}

SettingsStore::PathState& SettingsStore::StateOf(const std::string& path) {
  std::lock_guard<std::mutex> guard(paths_mutex_);
  std::unique_ptr<PathState>& state = path_states_[path];
  if (!state) state = std::make_unique<PathState>();
  return *state;
}

bool SettingsStore::WriteText(const std::string& path, const std::string& text, uint64_t serial, bool check) {
  const uint64_t hash = SettingsTextHash(text);
  PathState& state = StateOf(path);
  Json::Value read_back;
  {
    std::lock_guard<std::mutex> writing(state.write_lock);
    // Another thread already put a newer document there.
    if (serial < state.written_serial) return true;
    if (check && hash == state.verified_hash) {
      // The file holds this very text: it now stands for this serial, so an
      // older document serialised before it can no longer replace it.
      state.written_serial = serial;
      return true;
    }
    if (path.empty()) return false;

    const std::string envelope = CompactJson(encryptStoredString(text)) + kLineEnd;
    if (static_cast<int64_t>(envelope.size()) > kMaxFileBytes) {
      // Written, it could never be read back: the last good file is kept.
      RTC_LOG(LS_ERROR) << "settings of " << envelope.size() << " bytes exceed the " << kMaxFileBytes
                        << " bytes a settings file may hold; " << path << " not written";
      return false;
    }
    int error = 0;
    switch (ReplaceFileDurably(path, envelope, &error)) {
      case FileWriteResult::kOk:
        break;
      case FileWriteResult::kOpenFailed:
        RTC_LOG(LS_ERROR) << "error saving settings!";
        return false;
      case FileWriteResult::kWriteFailed:
        RTC_LOG(LS_ERROR) << "error writing settings to file";
        return false;
      case FileWriteResult::kSyncFailed:
        RTC_LOG(LS_ERROR) << "error fflushing settings file";
        return false;
      case FileWriteResult::kRenameFailed:
        RTC_LOG(LS_ERROR) << "error renaming settings file: " << ErrorText(error);
        return false;
    }
    state.written_serial = serial;
    state.verified_hash = 0;
    if (!check) return true;

    read_back = ReadSettingsFile(path);
    // Only a write that reads back as what was written counts as verified;
    // otherwise the next save of the same document writes it again.
    if (read_back.isNull() || SettingsTextHash(SettingsDocumentText(read_back)) != hash) return true;
    state.verified_hash = hash;
  }
  WriteText(path + kLastGoodWriteSuffix, text, serial, false);
  SignalSettingsSaved(read_back);
  return true;
}

void SettingsStore::ResetForTesting() {
  rtc::CritScope cs(&lock_);
  document_ = Json::Value(Json::objectValue);
}

void SettingsStore::SetWriteHookForTesting(WriteHook hook) {
  std::lock_guard<std::mutex> guard(g_hook_mutex);
  TestHook() = std::move(hook);
}

}  // namespace kelvaron

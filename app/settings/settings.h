#ifndef APP_SETTINGS_SETTINGS_H_
#define APP_SETTINGS_SETTINGS_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct stat;

#include "rtc/critical_section.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// The service's settings: one JSON document per process, loaded once at
// start-up and written back encrypted, with recovery copies.
//
// Two copies are kept: the primary file in the data folder and the secondary
// file in the temporary (log) folder. Each copy P has three companions:
// P.tmp (written, synced, then renamed over P), P.lastGoodWrite (the content
// of the last write of P that read back correctly) and P.lastGoodRead (the
// content last loaded from P or P.lastGoodWrite). At start-up the secondary
// copy is preferred, since the service writes it within seconds of a change
// and the primary only every ten minutes; but the temporary folder is the
// less protected one, so a secondary copy that is not sealed by the
// machine's data protection is taken over a primary copy that says
// something else only when it is newer and nobody but this user could have
// written it (otherwise anyone able to write that folder could plant one).
//
// Files hold one line: the compact JSON of a stored-string envelope of the
// document's compact JSON text, ending in CR LF. Readers also accept the
// document in the clear and bare cipher text of the default string key.
//
// Threads: any. The store's recursive lock (lock()) guards the document;
// users hold it around every read-modify-write, and may call every
// operation while holding it. File writes run outside the lock (unless the
// caller holds it) and are serialised per path by a lock of their own, so
// that two writers of one file never interleave and an older document never
// replaces a newer one.
class SettingsStore {
 public:
  // Receives the document as read back after a verified write, on the
  // writing thread, under the signal library's process-wide lock. Slots must
  // not take the store's lock (the writer may hold it on another thread).
  using SavedSignal = sigslot::signal_with_thread_policy<sigslot::multi_threaded_global, const Json::Value&>;
  using SaveHandler = std::function<bool(bool immediate)>;

  static constexpr char kSettingsFileName[] = "settings.txt";
  static constexpr char kTmpSuffix[] = ".tmp";
  static constexpr char kLastGoodWriteSuffix[] = ".lastGoodWrite";
  static constexpr char kLastGoodReadSuffix[] = ".lastGoodRead";
  // A file that could not be read, or held values of the wrong type, is
  // kept beside its copy under this suffix (the latest one) before the
  // repaired document overwrites it: what was lost can still be looked at.
  static constexpr char kDamagedSuffix[] = ".damaged";
  // Each file of a copy is tried this often at start-up, with a pause after
  // every failed try: a writer elsewhere may hold it for a moment.
  static constexpr int kLoadTries = 4;
  static constexpr int kLoadRetryPauseMs = 5;
  // A settings document is a few hundred kilobytes at most; a larger file is
  // not one of ours and is refused before it is read into memory.
  static constexpr int64_t kMaxFileBytes = 16 * 1024 * 1024;

  // Creates the store on the first call, loading the document; later calls
  // return it and ignore both paths (callers pass none). A store created
  // without paths keeps its document in memory only.
  static SettingsStore* GetInstance(std::string primary_path = std::string(),
                                    std::string secondary_path = std::string());
  // Writes both copies and destroys the store; nothing without one.
  static void DestroyInstance();

  // The document's member |key| (created as null when absent). The lock is
  // released on return: the reference is only safe while the caller holds
  // lock().
  Json::Value& operator[](const char* key);
  Json::Value& operator[](const std::string& key);
  bool IsMember(const char* key) const;
  bool IsMember(const std::string& key) const;
  void RemoveMember(const char* key);

  // The save request every user makes after a change: the installed save
  // handler decides when to write; without one the default copy is written
  // at once.
  bool Save(bool immediate);
  // Replaces the process-wide save handler; an empty one removes it. When
  // this returns, no call of the previous handler is running any more.
  static void SetSaveHandler(SaveHandler handler);

  // Writes |path|, or the default copy (the secondary when there is one,
  // else the primary) for an empty path.
  bool SaveToFile(const std::string& path, bool check);
  bool SavePrimary();
  // Both copies; true only when every copy kept was written.
  bool SaveAll();
  // Writes the document to |path|. With |check|, a document whose text was
  // last written to |path| and verified is not written again, and after the
  // write the file is read back: a good read-back refreshes
  // |path|.lastGoodWrite and is passed to SignalSettingsSaved. True when
  // written or skipped as unchanged.
  bool WriteSettingsFile(const std::string& path, bool check);

  // The document held in |path| in any accepted form, or null.
  static Json::Value ReadSettingsFile(const std::string& path);
  // The document in the bytes of a settings file (|path| only names it in
  // the log), or null; |authenticated| says whether this machine's data
  // protection sealed it.
  static Json::Value ParseSettingsText(const std::string& bytes, const std::string& path, bool* authenticated);

  // Keeps the file the document was loaded from as <file>.damaged, because
  // |why|, and notes it for the log. Nothing when nothing was loaded.
  void KeepLoadedFileAside(const std::string& why);
  // What the start-up load found wrong and did about it, one line each,
  // for the log (the store loads before logging is set up); emptied.
  std::vector<std::string> TakeLoadNotes();

  const rtc::RecursiveCriticalSection* lock() const { return &lock_; }
  rtc::RecursiveCriticalSection& GetLock() { return lock_; }
  // The whole document; only while holding lock().
  const Json::Value& document() const { return document_; }
  const std::string& primary_path() const { return primary_path_; }
  const std::string& secondary_path() const { return secondary_path_; }

  SavedSignal SignalSettingsSaved;

  // Empties the document (an empty object).
  void ResetForTesting();

  // Points of a write at which tests stop the writer (or end the process):
  // the document has just been serialised for |path|; the temporary file
  // |path| is complete and synced, just before it replaces the old file.
  enum class WriteStep { kSerialised, kBeforeRename };
  using WriteHook = std::function<void(WriteStep step, const std::string& path)>;
  // Null removes it.
  static void SetWriteHookForTesting(WriteHook hook);

 private:
  // What one copy yielded at start-up.
  struct LoadedCopy {
    Json::Value document;     // null: nothing readable
    std::string source_path;  // the file it came from
    bool authenticated = false;
    // Only this user (or root) could have written it.
    bool private_file = false;
    int64_t modified_ns = 0;  // when it was last written
    // Whether P.lastGoodRead is to be rewritten when the copy is taken.
    bool refresh_last_good_read = false;
  };

  // Write state of one path, created on first use and never removed.
  struct PathState {
    std::mutex write_lock;
    uint64_t verified_hash = 0;   // of the text last written and read back
    uint64_t written_serial = 0;  // serial of the text now in the file
  };

  SettingsStore(std::string primary_path, std::string secondary_path);
  ~SettingsStore();

  // Reads the copy at |path|, then its two companions, each up to
  // kLoadTries times. A file at |path| that cannot be read is kept aside.
  LoadedCopy LoadCopy(const std::string& path);
  // Copies |path| to |path|.damaged; false when that failed.
  bool KeepAside(const std::string& path);
  // Makes |copy| the document and refreshes its P.lastGoodRead.
  void Adopt(const std::string& path, LoadedCopy copy);
  // |st| gets what the file was when it was read.
  static Json::Value ReadFile(const std::string& path, bool* authenticated, struct stat* st);

  // The document's text and its serial, under the lock.
  bool Serialise(std::string* text, uint64_t* serial);
  bool WriteText(const std::string& path, const std::string& text, uint64_t serial, bool check);
  PathState& StateOf(const std::string& path);

  // Taken before the controller's lock when both are held (the order is
  // set out at Kelvaron::state_lock_).
  rtc::RecursiveCriticalSection lock_;
  Json::Value document_;
  // The file the document came from; empty when none was readable.
  std::string loaded_from_;
  std::vector<std::string> load_notes_;  // guarded by lock_
  const std::string primary_path_;
  std::string secondary_path_;
  // Counts serialisations under lock_, so a later one is a newer document.
  uint64_t serial_ = 0;

  std::mutex paths_mutex_;
  std::map<std::string, std::unique_ptr<PathState>> path_states_;
};

enum class FileWriteResult { kOk, kOpenFailed, kWriteFailed, kSyncFailed, kRenameFailed };

// Replaces |path| with |bytes| so that a crash or power loss at any moment
// leaves either the old file or the new one: a new |path|.tmp (mode 0600,
// never through a link) is written and synced, renamed over |path|, and
// the folder synced. |error| gets the errno of a failed step; the
// temporary file does not outlive a failure.
FileWriteResult ReplaceFileDurably(const std::string& path, const std::string& bytes, int* error);

// 64-bit FNV-1a of |text|: the unchanged-content test compares these.
uint64_t SettingsTextHash(const std::string& text);

// The document's compact JSON text: no white space, members in ascending
// key order, followed by one line feed.
std::string SettingsDocumentText(const Json::Value& document);

}  // namespace kelvaron

#endif  // APP_SETTINGS_SETTINGS_H_

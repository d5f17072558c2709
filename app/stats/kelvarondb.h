#ifndef APP_STATS_KELVARONDB_H_
#define APP_STATS_KELVARONDB_H_

#include <json/json.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/stats/statshistory.h"
#include "base/pathname.h"
#include "net/base/streamingstore.h"
#include "rtc/message_handler.h"
#include "webrtc/netmon/usagelimit.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

class KelvaronDb;

// The flows of one save, handed to the database with their ownership.
class StreamingInfoList : public rtc::MessageData {
 public:
  StreamingInfoList() = default;
  explicit StreamingInfoList(std::vector<StreamingInfo> items) : items(std::move(items)) {}
  std::vector<StreamingInfo> items;
};

// Brackets posted writes so that they commit together. Taken from
// KelvaronDb::StartTransaction; commits once, at the latest when destroyed.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)), committed_(other.committed_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { commit(); }
  inline void commit();

 private:
  friend class KelvaronDb;
  explicit Transaction(KelvaronDb* db) : db_(db) {}
  KelvaronDb* db_;
  bool committed_ = false;
};

// A prepared statement borrowed from a thread's statement cache. Releasing
// it resets the statement and clears its bindings, so the next user starts
// afresh; the cache keeps (and later finalizes) the statement itself.
class CachedStmt {
 public:
  CachedStmt() = default;
  explicit CachedStmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  CachedStmt(CachedStmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStmt& operator=(CachedStmt&& other) noexcept {
    if (this != &other) {
      Release();
      stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
  }
  ~CachedStmt() { Release(); }
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  void Release() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* stmt_ = nullptr;
};

// The service's statistics database "sql.db": per-network usage and data
// limits, the history of tunnel sessions, streaming statistics, disconnect
// reasons and speed-test results.
//
// When the temporary folder differs from the data folder the service works
// on a copy in the temporary folder and copies it back 3000 ms after the
// last change of limits, adapters or sharing peers, and when it closes.
//
// Threads: every write is posted to the object's own "db" thread, which
// owns the read-write connection, and runs there in posting order; the
// posting calls never block. Reads run on the caller's thread over a second,
// read-only connection, each thread with its own prepared statements. The
// public operations are virtual so that components below the application
// layer reach the database through GetInstance() alone.
class KelvaronDb : public rtc::MessageHandler, public StatsHistoryDatabase, public StreamingStore {
 public:
  enum : uint32_t {
    MSG_START_TIMERS = 100,
    MSG_CLOSE = 101,
    MSG_UPDATE_USAGE = 102,
    MSG_UPDATE_LIMIT = 103,
    MSG_UPDATE_DAILY_LIMIT = 104,
    MSG_ADD_DAILY_LIMIT_BOOST = 105,
    MSG_IGNORE_LIMIT = 106,
    MSG_ADD_ADAPTER = 107,
    MSG_REMOVE_ADAPTER = 108,
    MSG_RESET_ADAPTER_USAGE = 109,
    MSG_ADD_SESSION_INFO = 110,
    MSG_ADD_STREAMING_INFO = 111,
    MSG_ADD_OVERALL_STREAMING_INFO = 112,
    MSG_DELETE_STREAMING_INFO = 113,
    MSG_ADAPTER_TYPE_UPDATE = 114,
    MSG_SET_DISCONNECT_REASON = 115,
    MSG_ADD_SPEEDTEST_RESULT = 116,
    MSG_REMOVE_PEER_USAGE = 117,
    MSG_BEGIN_TRANSACTION = 200,
    MSG_COMMIT_TRANSACTION = 201,
    MSG_ROLLBACK_TRANSACTION = 202,
    MSG_COPY_TO_PERSISTENT = 203,
    MSG_WAL_CHECKPOINT = 204,
    MSG_PERSIST_TICK = 205,
  };

  static constexpr int kSchemaVersion = 22;
  static constexpr const char* kFileName = "sql.db";
  // getUsageLimitFor: use the stored reset day and the cache.
  static constexpr int kStoredResetDay = -255;
  static constexpr int kCopyDelayMs = 3000;
  static constexpr int kCheckpointIntervalMs = 3600000;
  // How often a changed working copy is copied to the persistent file, so
  // that a crash or power loss costs at most this much of the records.
  static constexpr int kPersistIntervalMs = 60000;
  // 999 bound parameters at most per statement, three per flow.
  static constexpr size_t kMaxStreamingRowsPerSave = 333;

  // Makes the process-wide database, replacing any earlier one. A
  // persistent path without a file name becomes the data folder's "sql.db",
  // and then, when the temporary folder differs from the data folder, the
  // temporary path becomes the temporary folder's "sql.db". Opening and any
  // schema upgrade finish before it returns.
  static void CreateInstance(PathName persistent, PathName temporary);
  // Closes the database (the working copy goes back to its persistent
  // place) and clears the instance pointer.
  static void DestroyInstance();
  // The process-wide database, or nullptr when there is none.
  static KelvaronDb* GetInstance() { return Instance(); }
  // The database's own thread ("db").
  rtc::Thread* thread() const { return thread_.get(); }
  // For tests that build their own database object.
  static void SetInstance(KelvaronDb* db) {
    Instance() = db;
    SetStreamingStore(db);
  }

  KelvaronDb(PathName persistent, PathName temporary);
  ~KelvaronDb() override;
  KelvaronDb(const KelvaronDb&) = delete;
  KelvaronDb& operator=(const KelvaronDb&) = delete;

  void OnMessage(rtc::Message* msg) override;

  // Posting entry points: any thread, never block, report nothing.
  virtual void updateUsageFor(const std::string& guid, uint64_t bytes);
  virtual void updateLimitFor(const std::string& guid, uint64_t limit, int resetDay);
  virtual void updateDailyLimitFor(const std::string& guid, uint64_t limit);
  virtual void addDailyLimitBoostFor(const std::string& guid, uint64_t bytes);
  virtual void ignoreLimitFor(const std::string& guid);
  virtual void removeAdapter(const std::string& guid);
  virtual void resetAdapterUsage(const std::string& guid);
  virtual void updateTypeFor(const std::string& guid, int type);
  // Takes ownership.
  virtual void addSessionInfo(SessionInfo* info);
  virtual void addStreamingInfo(StreamingInfoList* list);
  virtual void addOverallStreamingInfo(OverallStreamingInfo* info);
  // Deletes the stored streams that started before |beforeSeconds|; 0
  // deletes all.
  virtual void clearStreamingInfo(uint64_t beforeSeconds);
  virtual void setDisconnectReason(const std::string& uuid, const std::string& reason,
                                   const std::string& extendedReason);
  virtual void addSpeedtestResult(const Json::Value& result);
  virtual void removePeerUsageData(const std::string& peerId);
  virtual Transaction StartTransaction();

  // StreamingStore.
  std::vector<StreamingInfo> LoadStreams() override { return getStreamingInfo(false); }
  void SaveStreams(uint64_t beforeSeconds, std::vector<StreamingInfo> streams) override;
  void ClearStreams() override { clearStreamingInfo(0); }

  // Reads: the caller's thread.
  // The usage record of a network; |resetDay| kStoredResetDay uses the stored
  // reset day and the cache, any other value is the period's reset day.
  virtual UsageLimit getUsageLimitFor(const std::string& guid, int resetDay = kStoredResetDay);
  std::vector<SessionInfo> getSessions(bool reload) override;
  // Pages straight from the table, past the cache of getSessions.
  bool VisitSessionPages(const std::function<void(const std::vector<SessionInfo>&)>& visit) override;
  std::vector<OverallStreamingInfo> getOverallStreamingInfo(bool reload) override;
  virtual std::vector<StreamingInfo> getStreamingInfo(bool reload);
  virtual int64_t getMostRecentSessionId();
  virtual std::string getMostRecentSessionUuid();
  virtual Json::Value getDisconnectReportsSince(int id);
  // Empty |uuid|: the newest finished session.
  virtual Json::Value getDisconnectReason(const std::string& uuid);
  virtual Json::Value getSpeedtestResultsSince(uint16_t count);
  // {"peer_as_host": {"today", "week", "month", "total"}}.
  virtual Json::Value getPeerUsageJson(const std::string& peerId);

  // The interface id of |guid|, or -1; |create| only on the "db" thread.
  int getAdapterId(const std::string& guid, bool create, sqlite3* connection);
  // Bytes of the interfaces whose guid starts with |prefix| (taken
  // literally), counted from |day| on.
  uint64_t getPeerUsageData(const std::string& prefix, int day);
  void InvalidateUsageCaches(const std::string& guid);
  void InvalidatePeerCaches(const std::string& peerId);

  // Local calendar day as (year - 1900) * 10000 + month * 100 + day.
  static int DayCode(int64_t secondsSince1970);
  // The day code of the clock the database counts usage by.
  static int Today();
  // The first day of the monthly usage period that contains |today| (a day
  // code): the last |resetDay| of a month, or the rolling month when the
  // network has no reset day.
  static int PeriodStart(int today, bool haveLimits, int resetDay);
  // The schema change from version |from| to |from| + 1, or nullptr.
  static const char* UpgradeStep(int from);
  // Wall-clock seconds the day codes come from; 0 restores the clock.
  static void SetNowForTesting(int64_t seconds);

  const PathName& persistent_path() const { return persistent_; }
  const PathName& temporary_path() const { return temporary_; }
  const PathName& working_path() const { return working_; }
  bool is_open() const { return db_ != nullptr; }
  bool has_read_only_connection() const { return ro_db_ != nullptr; }
  // Waits until the "db" thread has handled everything posted so far.
  void FlushForTesting();

 private:
  friend class Transaction;
  using StmtKey = std::pair<sqlite3*, const char*>;
  using StmtMap = std::map<StmtKey, sqlite3_stmt*>;

  static KelvaronDb*& Instance() {
    static KelvaronDb* db = nullptr;
    return db;
  }

  void Post(uint32_t id, rtc::MessageData* data = nullptr);
  // Virtual so that a transaction taken below the application layer needs
  // no link to this class.
  virtual void PostCommit();
  void OpenDatabase();
  bool InitDatabase(const PathName& path, bool firstAttempt);
  void CheckVersion();
  // Version |from| to |from| + 1, the step and the new version committed
  // together.
  bool RunUpgradeStep(int from);
  bool SetVersion(int version);
  // Whether the open file holds any table besides the version's.
  bool HasTables();
  bool BuildSchema();
  void SetSynchronousNormal();
  void OpenReadOnlyConnection();
  void WalCheckpoint(bool truncate);
  bool CopyTempToPersistent();
  bool CopyPersistentToTemp();
  void Close();
  CachedStmt getCachedStmt(const char* sql, sqlite3* connection);
  void FinalizeCachedStatements();
  sqlite3* ReadConnection() const { return ro_db_ ? ro_db_ : db_; }
  void ScheduleCopy();

  // "db" thread handlers.
  void HandleUpdateUsage(const std::string& guid, uint64_t bytes, int day);
  void HandleUpdateLimit(const std::string& guid, uint64_t limit, int resetDay);
  void HandleUpdateDailyLimit(const std::string& guid, uint64_t limit);
  void HandleAddBoost(const std::string& guid, uint64_t bytes);
  void HandleIgnoreLimit(const std::string& guid);
  void HandleRemoveAdapter(const std::string& guid);
  void HandleResetAdapterUsage(const std::string& guid);
  void HandleTypeUpdate(const std::string& guid, int type);
  void HandleAddSessionInfo(const SessionInfo& info);
  void HandleAddStreamingInfo(const std::vector<StreamingInfo>& flows);
  void HandleAddOverallStreamingInfo(const OverallStreamingInfo& info);
  void HandleDeleteStreamingInfo(uint64_t before);
  void HandleSetDisconnectReason(const std::string& uuid, const std::string& reason, const std::string& extended);
  void HandleAddSpeedtestResult(const Json::Value& result, int64_t time);
  void HandleRemovePeerUsage(const std::string& peerId);
  void HandleTransaction(uint32_t id);
  // Binds |values| as integers from ?1 on and steps the write; logs and
  // answers false on any failure.
  bool RunWrite(const char* sql, const char* name, const char* failure, bool withCode,
                std::initializer_list<int64_t> values);
  uint64_t SumQuery(const char* sql, const char* name, int id, int day, sqlite3* connection);

  PathName persistent_;
  PathName temporary_;
  PathName working_;
  sqlite3* db_ = nullptr;
  sqlite3* ro_db_ = nullptr;
  std::unique_ptr<rtc::Thread> thread_;
  // Written since the last copy to the persistent file ("db" thread).
  bool changed_since_copy_ = false;

  std::mutex sessions_lock_;
  bool sessions_loaded_ = false;
  std::vector<SessionInfo> sessions_;
  std::mutex streaming_lock_;
  bool streaming_loaded_ = false;
  std::vector<StreamingInfo> streaming_;
  std::mutex overall_lock_;
  bool overall_loaded_ = false;
  std::vector<OverallStreamingInfo> overall_;

  std::mutex usage_lock_;
  std::map<std::string, UsageLimit> usage_cache_;
  // Counts the writes that invalidated cached usage (under usage_lock_).
  uint64_t usage_generation_ = 0;
  std::map<std::string, Json::Value> peer_usage_cache_;

  std::mutex registry_lock_;
  // Every thread map that holds a statement of this database, so closing
  // can finalize them all.
  std::map<StmtMap*, std::shared_ptr<StmtMap>> registry_;
};

inline void Transaction::commit() {
  if (committed_ || !db_) return;
  committed_ = true;
  db_->PostCommit();
}

}  // namespace kelvaron

#endif  // APP_STATS_KELVARONDB_H_

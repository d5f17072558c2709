/*
 * Keeps adapter usage, data limits, sessions, streaming flows, speed tests and disconnect reasons
 * in an SQLite file. Write calls queue a message, and OnMessage handles them one after another on
 * the "db" thread, writing through db_ and then updating or dropping the matching in-memory
 * caches. Reads mostly run on the caller's thread over ReadConnection and fill those caches. With
 * a temporary path set, the working file lives there and snapshots of it go to the persistent
 * path. Start-up order matters: open, upgrade or rebuild, open the read-only connection, then
 * start the thread.
 */
#include "app/stats/kelvarondb.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "base/filesystem.h"
#include "base/networkid.h"
#include "base/paths.h"
#include "base/stringmessagedata.h"
#include "base/timeutils.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

// Controller messages the database posts to the main thread.
constexpr uint32_t kMsgNewAdapter = 341;
constexpr uint32_t kMsgRequestDisconnectReason = 476;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Zero stands for "no fixed time", so the epoch second itself cannot be chosen as a test time.
std::atomic<int64_t> g_now_for_testing{0};

int64_t WallSeconds() {
  const int64_t fixed = g_now_for_testing.load(std::memory_order_relaxed);
  return fixed != 0 ? fixed : NowSeconds();
}

// SQLite integers are signed 64-bit values. A counter above 9223372036854775807 is stored as that
// maximum instead of turning negative.
int64_t Saturate(uint64_t value) { return value > static_cast<uint64_t>(kInt64Max) ? kInt64Max : value; }
uint64_t NonNegative(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }
// Bounds a stored integer to the unsigned 32-bit range: -5 becomes 0 and 5000000000 becomes
// 4294967295.
uint32_t ClampU32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}
int32_t ClampI32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
// SQLite gives a null pointer for a NULL column, which becomes an empty string here. A caller that
// has to tell NULL from empty text asks IsNull as well.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char*>(text) : std::string();
}
bool IsNull(sqlite3_stmt* stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may bind temporaries.
// The pointer of an empty string is not null, so it is bound as empty text and not as NULL; the
// session replace statement compares against '' and depends on that.
bool BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}
bool BindInt64(sqlite3_stmt* stmt, int index, int64_t value) {
  return sqlite3_bind_int64(stmt, index, value) == SQLITE_OK;
}
bool BindDouble(sqlite3_stmt* stmt, int index, double value) {
  return sqlite3_bind_double(stmt, index, value) == SQLITE_OK;
}

// A LIKE pattern that matches |prefix| literally at the start: "%", "_"
// and the escape character itself lose their wildcard meaning, so an
// outside id can only ever name its own rows.
std::string LiteralPrefixPattern(const std::string& prefix) {
  // The prefix a_b/ becomes a\_b/%, which matches a_b/1 but not axb/1. The backslash works as an
  // escape only in queries that say so with an escape clause, as those using this pattern do.
  std::string pattern;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// Steps a bound write; logs |failure| with the result and SQLite's text.
bool StepWrite(sqlite3* db, sqlite3_stmt* stmt, const char* failure, bool withCode = true) {
  // These statements return no rows, so one step runs them to SQLITE_DONE. Any other result, a
  // busy database included, counts as a failure and is not retried here.
  const int result = sqlite3_step(stmt);
  if (result == SQLITE_DONE) return true;
  if (withCode) {
    RTC_LOG(LS_ERROR) << failure << result << " " << sqlite3_errmsg(db);
  } else {
    RTC_LOG(LS_ERROR) << failure << sqlite3_errmsg(db);
  }
  return false;
}

// A read served from |cache| once loaded. |read| fills the rows and answers
// false when it could not read them all, which leaves the cache as it was.
template <typename T, typename Read>
std::vector<T> ReadThroughCache(std::mutex& lock, bool& loaded, std::vector<T>& cache, bool reload, Read read) {
  // The lock covers copying the cache out and storing new rows, but not the query itself, so a
  // slow read does not hold up a handler on the "db" thread that wants to update the same cache.
  if (!reload) {
    std::lock_guard<std::mutex> guard(lock);
    if (loaded) return cache;
  }
  std::vector<T> rows;
  if (read(rows)) {
    std::lock_guard<std::mutex> guard(lock);
    cache = rows;
    loaded = true;
  }
  // After a failed read the caller still gets the rows collected so far; they are just not
  // remembered.
  return rows;
}

// One row of SQL_SELECT_SESSIONS (its first 20 columns) as a record.
SessionInfo ReadSessionRow(sqlite3_stmt* s) {
  SessionInfo info;
  info.session_start = ClampU32(sqlite3_column_int64(s, 0));
  info.session_end = ClampU32(sqlite3_column_int64(s, 1));
  info.session_length = ClampI32(sqlite3_column_int64(s, 2));
  // HandleAddSessionInfo writes this counter as an unsigned 32-bit number, and clamping as
  // unsigned before the cast undoes that: -1 is stored as 4294967295 and reads back as -1.
  // ClampI32 would give 2147483647 instead. The other counters read this way follow the same rule,
  // while the session length is stored signed.
  info.failovers = static_cast<int32_t>(ClampU32(sqlite3_column_int64(s, 3)));
  info.bytes_retransmitted = NonNegative(sqlite3_column_int64(s, 4));
  info.up_connections = static_cast<int32_t>(ClampU32(sqlite3_column_int64(s, 5)));
  info.up_combined_mbps = sqlite3_column_double(s, 6);
  info.up_fastest_mbps = sqlite3_column_double(s, 7);
  info.down_connections = static_cast<int32_t>(ClampU32(sqlite3_column_int64(s, 8)));
  info.down_combined_mbps = sqlite3_column_double(s, 9);
  info.down_fastest_mbps = sqlite3_column_double(s, 10);
  info.cp_detect = static_cast<int32_t>(ClampU32(sqlite3_column_int64(s, 11)));
  info.cp_success = static_cast<int32_t>(ClampU32(sqlite3_column_int64(s, 12)));
  info.max_upload_mbps = sqlite3_column_double(s, 13);
  info.max_download_mbps = sqlite3_column_double(s, 14);
  info.bytes_received = NonNegative(sqlite3_column_int64(s, 15));
  info.bytes_sent = NonNegative(sqlite3_column_int64(s, 16));
  info.encrypted_bytes_received = NonNegative(sqlite3_column_int64(s, 17));
  info.encrypted_bytes_sent = NonNegative(sqlite3_column_int64(s, 18));
  info.server = ColumnText(s, 19);
  return info;
}

std::string WithSuffix(const PathName& path, const char* suffix) { return path.FullPath() + suffix; }

// Copies a database file and its "-wal" and "-shm" companions; a companion
// the source lacks is removed at the target, so a stale one can never be
// replayed into the copied file.
bool CopyDatabaseFiles(const PathName& from, const PathName& to) {
  FileSystem* fs = FileSystem::Default();
  // A missing source file is no error: the companions are still dealt with and the answer is true.
  // A copy that fails stops the work at once, so the target may then hold a part of the set.
  if (fs->IsFile(from) && !fs->CopyFile(from, to)) return false;
  for (const char* suffix : {"-wal", "-shm"}) {
    const PathName from_companion(WithSuffix(from, suffix));
    const PathName to_companion(WithSuffix(to, suffix));
    if (fs->IsFile(from_companion)) {
      if (!fs->CopyFile(from_companion, to_companion)) return false;
    } else if (fs->IsFile(to_companion)) {
      fs->DeleteFile(to_companion);
    }
  }
  return true;
}

// Moves a database file that SQLite cannot use out of the way, with its
// companions, keeping the last damaged copy for inspection instead of
// destroying the user's records.
void SetDatabaseAside(const PathName& path) {
  FileSystem* fs = FileSystem::Default();
  // The log moves along with its database because it can hold committed transactions that have not
  // reached the main file yet; the copy put aside is complete only with it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const PathName file(WithSuffix(path, suffix));
    if (!fs->IsFile(file)) continue;
    // The mark goes before the companion suffix, giving "x.damaged" and "x.damaged-wal" for a file
    // "x". SQLite looks for a log under the database's name plus "-wal", so the copy can still be
    // opened together with its log.
    const PathName aside(WithSuffix(path, ".damaged") + suffix);
    if (fs->IsFile(aside)) fs->DeleteFile(aside);
    if (fs->MoveFile(file, aside)) {
      RTC_LOG(LS_WARNING) << "set damaged database file aside as " << aside.FullPath();
    } else {
      // A file that cannot be moved is removed, because the path has to be free for a new
      // database.
      fs->DeleteFile(file);
    }
  }
}

// ---- schema ----

#define SESSION_COLUMNS_12                                                   \
  "`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, `session_start` " \
  "INTEGER DEFAULT 0, "                                                      \
  "`session_end` INTEGER DEFAULT 0, `session_length` INTEGER DEFAULT 0, "    \
  "`failovers` INTEGER DEFAULT 0, "                                          \
  "`bytes_retrans` INTEGER DEFAULT 0, `up_conns` INTEGER DEFAULT 0, "        \
  "`up_combined_mbps` REAL DEFAULT 0.0, "                                    \
  "`up_fastest_mbps` REAL DEFAULT 0.0, `down_conns` INTEGER DEFAULT 0, "     \
  "`down_combined_mbps` REAL DEFAULT 0.0, "                                  \
  "`down_fastest_mbps` REAL DEFAULT 0.0"
// The lists build on one another, and the shorter ones serve older upgrade steps. A column added
// to a short list would therefore also appear in the longer ones and change the tables that old
// files are upgraded through.
#define SESSION_COLUMNS_14 \
  SESSION_COLUMNS_12       \
  ", `cp_detect` INTEGER DEFAULT 0, `cp_success` INTEGER DEFAULT 0"
#define SESSION_COLUMNS_20                                                     \
  SESSION_COLUMNS_14                                                           \
  ", `max_upload_mbps` REAL DEFAULT 0.0, `max_download_mbps` REAL DEFAULT "    \
  "0.0, `bytes_recv` INTEGER DEFAULT 0, "                                      \
  "`bytes_sent` INTEGER DEFAULT 0, `encrypted_bytes_recv` INTEGER DEFAULT 0, " \
  "`encrypted_bytes_sent` INTEGER DEFAULT 0"
// The column list of a newly built database. A file upgraded from the 20-column table gains the
// same five columns through later ALTER TABLE steps, so a new column needs a place here as well as
// an upgrade step of its own.
#define SESSION_COLUMNS_25                                              \
  SESSION_COLUMNS_20                                                    \
  ", `uuid` TEXT DEFAULT NULL, `disconnect_reason` TEXT DEFAULT NULL, " \
  "`session_type` TEXT DEFAULT NULL, "                                  \
  "`server` TEXT DEFAULT NULL, `extended_disconnect_reason` TEXT DEFAULT NULL"

// Drops the table together with its rows, so an upgrade step that uses this starts with no session
// records.
#define CREATE_SESSIONS(columns) "DROP TABLE IF EXISTS `sessions`; CREATE TABLE `sessions` (" columns ");"
#define CREATE_LIMITS_BOOST                                           \
  "DROP TABLE IF EXISTS `limits_boost`; CREATE TABLE `limits_boost` " \
  "(`interface_id` INTEGER NOT NULL, "                                \
  "`network_id` INTEGER NOT NULL, `day` INTEGER DEFAULT 0, "          \
  "`usage_monthly_extra` INTEGER DEFAULT 0, "                         \
  "`usage_daily_extra` INTEGER DEFAULT 0);"
#define CREATE_SERVERS                                                       \
  "DROP TABLE IF EXISTS `servers`; CREATE TABLE `servers` (`db_id` INTEGER " \
  "PRIMARY KEY NOT NULL, `id` TEXT NOT NULL UNIQUE, `longName` TEXT NOT "    \
  "NULL);"
#define CREATE_APPLICATION_HOSTS                                              \
  "DROP TABLE IF EXISTS `applicationHosts`; CREATE TABLE `applicationHosts` " \
  "(`application_id` INTEGER NOT NULL, "                                      \
  "`hostname` TEXT DEFAULT NULL, `webProtocol` TEXT NOT NULL, `ip` TEXT NOT " \
  "NULL, `protocol` TEXT NOT NULL, "                                          \
  "`port` INTEGER NOT NULL, PRIMARY KEY (`application_id`, "                  \
  "`hostname`,`webProtocol`,`ip`,`protocol`,`port`));"
#define CREATE_STREAMING_STATS                                              \
  "DROP TABLE IF EXISTS `streaming_stats`; CREATE TABLE `streaming_stats` " \
  "(`flow_id` INTEGER PRIMARY KEY NOT NULL "                                \
  "UNIQUE, `start_time` INTEGER DEFAULT 0, `session_json` TEXT NOT NULL);"
#define CREATE_OVERALL_STREAMING_STATS                                      \
  "DROP TABLE IF EXISTS `overall_streaming_stats`; CREATE TABLE "           \
  "`overall_streaming_stats` (`id` INTEGER "                                \
  "PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, `stream_start_time` INTEGER " \
  "DEFAULT 0, `stream_end_time` INTEGER "                                   \
  "DEFAULT 0, `total_streams` INTEGER DEFAULT 0, `unique_saves_stream` "    \
  "INTEGER DEFAULT 0, "                                                     \
  "`total_speed_saves_stream` INTEGER DEFAULT 0, "                          \
  "`total_redundant_saves_stream` INTEGER DEFAULT 0, "                      \
  "`total_failover_saves` INTEGER DEFAULT 0);"
// Has no DROP in front, unlike the macros above it. kSchemaScript adds one itself, and the upgrade
// step that uses this is the first of the steps to create the table.
#define CREATE_SPEEDTEST_RESULTS                                              \
  "CREATE TABLE `speedtest_results` (`id` INTEGER PRIMARY KEY AUTOINCREMENT " \
  "NOT NULL UNIQUE, "                                                         \
  "`test_completion_time` INTEGER DEFAULT 0, `result` TEXT NOT NULL);"

// Builds the current version from nothing. It drops each table it is about to create, so running
// it over a file with records would lose them; CheckVersion moves such a file away first. The
// journal mode comes last, outside any transaction, since SQLite does not switch to WAL inside
// one.
const char kSchemaScript[] =
    "DROP TABLE IF EXISTS `interface`; CREATE TABLE `interface` (`id` INTEGER "
    "PRIMARY KEY AUTOINCREMENT NOT NULL "
    "UNIQUE, `guid` TEXT NOT NULL UNIQUE, `name` TEXT DEFAULT NULL, `type` "
    "INTEGER DEFAULT 0, `lastSeen` INTEGER "
    "DEFAULT 0);"
    "DROP TABLE IF EXISTS `intf_netw_stats`; CREATE TABLE `intf_netw_stats` "
    "(`interface_id` INTEGER NOT NULL, "
    "`network_id` INTEGER NOT NULL, `day` INTEGER, `usage` INTEGER DEFAULT 0, "
    "`ignore_date` INTEGER DEFAULT 0, "
    "PRIMARY KEY (`interface_id`,`network_id`,`day`));"
    "DROP TABLE IF EXISTS `network`; CREATE TABLE `network` (`id` INTEGER "
    "PRIMARY KEY NOT NULL, `mac` TEXT NOT "
    "NULL UNIQUE, `name` TEXT, `lastSeen` INTEGER DEFAULT 0);"
    "DROP TABLE IF EXISTS `limits`; CREATE TABLE `limits` (`interface_id` "
    "INTEGER NOT NULL, `network_id` INTEGER "
    "NOT NULL, `usage_limit` INTEGER DEFAULT 0, `reset_day` INTEGER DEFAULT 0, "
    "`ignore_date` INTEGER DEFAULT 0, "
    "`usage_daily_limit` INTEGER DEFAULT 0, PRIMARY KEY "
    "(`interface_id`,`network_id`));" CREATE_LIMITS_BOOST CREATE_SERVERS
    "DROP TABLE IF EXISTS `location_speeds`;" CREATE_SESSIONS(SESSION_COLUMNS_25)
        CREATE_APPLICATION_HOSTS CREATE_STREAMING_STATS CREATE_OVERALL_STREAMING_STATS
    "DROP TABLE IF EXISTS `speedtest_results`;" CREATE_SPEEDTEST_RESULTS "PRAGMA journal_mode=WAL;";

// Entry v takes version v to v + 1.
const char* const kUpgradeSteps[KelvaronDb::kSchemaVersion] = {
    nullptr,
    "ALTER TABLE `limits` ADD COLUMN `ignore_date` INTEGER DEFAULT 0;",
    "ALTER TABLE `limits` ADD COLUMN `usage_daily_limit` INTEGER DEFAULT 0;",
    CREATE_LIMITS_BOOST,
    CREATE_SERVERS
    "DROP TABLE IF EXISTS `location_speeds`; CREATE TABLE "
    "`location_speeds` (`server_id` INTEGER NOT NULL, "
    "`daytime` TEXT NOT NULL, `latitude` REAL DEFAULT 0, "
    "`longitude` REAL DEFAULT 0, `total` INTEGER DEFAULT 0, "
    "`upload` INTEGER DEFAULT 0, `download` INTEGER DEFAULT 0, "
    "PRIMARY KEY (`server_id`,`daytime`));",
    "DROP TABLE IF EXISTS `location_speeds`;",
    CREATE_SESSIONS(SESSION_COLUMNS_12),
    "DROP TABLE IF EXISTS `applicationStats`; CREATE TABLE `applicationStats` "
    "(`application_id` INTEGER NOT NULL, "
    "`day` INTEGER, `bytesDown` INTEGER DEFAULT 0, `bytesUp` INTEGER DEFAULT "
    "0, PRIMARY KEY "
    "(`application_id`,`day`));",
    "ALTER TABLE `applications` ADD COLUMN `icon_data` TEXT DEFAULT NULL;",
    CREATE_APPLICATION_HOSTS,
    "DROP TABLE IF EXISTS `applications`; CREATE TABLE `applications` (`id` "
    "INTEGER PRIMARY KEY AUTOINCREMENT NOT "
    "NULL, `path` TEXT NOT NULL UNIQUE); DROP TABLE IF EXISTS "
    "`applicationStats`;",
    CREATE_SESSIONS(SESSION_COLUMNS_14),
    CREATE_SESSIONS(SESSION_COLUMNS_20),
    "DROP TABLE IF EXISTS `streaming_stats`; CREATE TABLE `streaming_stats` "
    "(`id` INTEGER PRIMARY KEY "
    "AUTOINCREMENT NOT NULL UNIQUE, `flow_id` INTEGER DEFAULT 0, `start_time` "
    "INTEGER DEFAULT 0, `session_json` "
    "TEXT NOT NULL);",
    CREATE_OVERALL_STREAMING_STATS,
    "ALTER TABLE `sessions` ADD COLUMN `uuid` TEXT DEFAULT NULL; ALTER TABLE "
    "`sessions` ADD COLUMN "
    "`disconnect_reason` TEXT DEFAULT NULL;",
    CREATE_SPEEDTEST_RESULTS,
    "ALTER TABLE `sessions` ADD COLUMN `session_type` TEXT DEFAULT NULL;",
    "PRAGMA journal_mode=WAL;",
    CREATE_STREAMING_STATS,
    "ALTER TABLE `sessions` ADD COLUMN `server` TEXT DEFAULT NULL;",
    "ALTER TABLE `sessions` ADD COLUMN `extended_disconnect_reason` TEXT "
    "DEFAULT NULL;",
};

// InitDatabase runs this on every open, before the version is read. In a new file the table is
// then present but empty, which CheckVersion takes as "build the schema".
const char kDbVersionTable[] =
    "create table if not exists dbversion (`name` VARCHAR(255) PRIMARY KEY NOT "
    "NULL, `version` INTEGER)";
const char kSelectVersion[] = "select `version` from `dbversion` where `name`='kelvaron'";

// ---- usage and limits ----
const char SQL_SELECT_LIMITS[] =
    "select `usage_limit`,`reset_day`, `ignore_date`, `usage_daily_limit` from "
    "`limits` where `interface_id` = ?1";
// Day codes have the form year, month, day, so they sort like dates and a plain comparison picks
// everything from the period's start onwards.
const char SQL_SELECT_USAGE_SUM_MONTHLY[] =
    "select sum(`usage`) from `intf_netw_stats` where `interface_id` = ?1 and "
    "`day` >= ?2";
const char SQL_SELECT_USAGE_SUM_DAILY[] =
    "select sum(`usage`) from `intf_netw_stats` where `interface_id` = ?1 and "
    "`day`= ?2";
// Boosts are kept as separate rows, so two boosts on one day add up. The exact match on the day
// makes a boost lapse at the next day without any cleaning up.
const char SQL_SELECT_DAILY_BOOST[] =
    "select sum(`usage_daily_extra`) from `limits_boost` where `interface_id` "
    "= ?1 and `network_id`=0 and `day`= ?2";
const char SQL_SELECT_USAGE[] =
    "select `usage` from `intf_netw_stats` where "
    "`interface_id`=?1 and `day`=?2";
// The primary key of interface, network and day makes this a no-op when the day already has its
// row. Otherwise it adds one with a usage of 0, which gives the update that follows a row to
// change.
const char SQL_INSERT_OR_IGNORE_INTF_NETW[] =
    "insert or ignore into `intf_netw_stats` (`interface_id`, "
    "`network_id`,`day`) values (?1,0,?2)";
const char SQL_UPDATE_INTF_NETW_STATS[] =
    " update `intf_netw_stats` set `day`=?1, `usage`=?2 where "
    "`interface_id`=?3 and `network_id`=0 and `day`=?4";
// Works like the usage row above: it makes sure that the adapter has one limits row, with default
// values, before an update fills in some of its columns.
const char SQL_INSERT_OR_IGNORE_LIMITS[] =
    "insert or ignore into `limits` (`interface_id`, `network_id`) values "
    "(?1,0)";
// Setting a limit also clears the ignore mark, so a limit that was ignored for today applies again
// as soon as it is changed.
const char SQL_UPDATE_LIMITS[] =
    "update `limits`  set `usage_limit`=?1,`reset_day`=?2,`ignore_date`=0 "
    "where `interface_id`=?3 and `network_id`=0";
// Leaves the monthly limit and its reset day as they are, but clears the ignore mark too.
const char SQL_UPDATE_DAILY_LIMIT[] =
    "update `limits`  set `usage_daily_limit`=?1,`ignore_date`=0 where "
    "`interface_id`=?2 and `network_id`=0";
const char SQL_INSERT_LIMITS_BOOST[] =
    "insert into `limits_boost` (`interface_id`, `network_id`, `day`, "
    "`usage_daily_extra`) values (?1,0,?2,?3)";
// The mark is a day code and not a flag. getUsageLimitFor compares it with today, so the limit
// comes back by itself on the next day.
const char SQL_UPDATE_IGNORE_LIMIT[] =
    "update `limits` set `ignore_date`=?1 where `interface_id`=?2 and "
    "`network_id`=0";
const char SQL_DELETE_ADAPTER_USAGE[] = "delete from `intf_netw_stats` where `interface_id`=?1";
const char SQL_DELETE_ADAPTER_LIMITS[] = "delete from `limits` where `interface_id`=?1";
const char SQL_DELETE_ADAPTER_LIMITS_BOOST[] = "delete from `limits_boost` where `interface_id`=?1";
const char SQL_DELETE_INTERFACE[] = "delete from `interface` where `id`=?1";
const char kSelectInterface[] = "select `id` from `interface` where `guid`=?1";
const char kInsertInterface[] = "insert into `interface` (`guid`) values (?1)";
const char kUpdateType[] = "update `interface` set `type`=?1 where `id`=?2";

// ---- sessions and the rest ----
// The columns of a session record, in the order the record reads them.
#define SESSION_RECORD_COLUMNS                                         \
  "`session_start`, `session_end`, `session_length`, `failovers`, "     \
  "`bytes_retrans`, `up_conns`, "                                        \
  "`up_combined_mbps`, `up_fastest_mbps`, `down_conns`, "               \
  "`down_combined_mbps`, `down_fastest_mbps`, `cp_detect`, "            \
  "`cp_success`, `max_upload_mbps`, `max_download_mbps`, `bytes_recv`, " \
  "`bytes_sent`, `encrypted_bytes_recv`, "                               \
  "`encrypted_bytes_sent`, `server`"
// ReadSessionRow reads these columns by position. Adding one to the shared list also changes the
// check for 20 columns in getSessions, the index 20 at which the page query returns its row id,
// and the parameter numbers of the session writes.
const char SQL_SELECT_SESSIONS[] = "select " SESSION_RECORD_COLUMNS " from `sessions`";
// The same columns a page at a time, in row order, from after a row id.
const char kSelectSessionPage[] = "select " SESSION_RECORD_COLUMNS
                                  ", `rowid` from `sessions` where `rowid` > ?1 order by `rowid` limit ?2";
const char SQL_SELECT_OVERALL_STREAMING_INFO[] =
    "select `stream_start_time`, `stream_end_time`, `total_streams`, "
    "`unique_saves_stream`, "
    "`total_speed_saves_stream`, `total_redundant_saves_stream`, "
    "`total_failover_saves` from "
    "`overall_streaming_stats`";
const char kSelectStreaming[] = "select `flow_id`, `start_time`, `session_json` from `streaming_stats`";
const char kNewestSessionId[] = "SELECT MAX(id) FROM `sessions`";
// In SQLite a plain column beside a single MAX() takes its value from the row that holds the
// maximum, so this returns the uuid of the newest session. An empty table still gives one row,
// with both columns NULL.
const char kNewestSessionUuid[] = "SELECT MAX(id), uuid FROM `sessions`";
// The newest session without a reason is taken to be still running and is left out. With rows 7
// and 8 and no reason in either, 7 is reported and 8 is not; once 8 has a reason, it is reported
// as well.
const char kDisconnectReports[] =
    "select `id`, `uuid`, `disconnect_reason`, `session_start`, `session_end`, "
    "`server`, `session_type`, "
    "`extended_disconnect_reason` from `sessions` where `id` > ?1 and `uuid` "
    "NOT NULL and (`disconnect_reason` NOT "
    "NULL or `id` != (SELECT MAX(id) FROM `sessions`))";
// Lists its columns in the same order as kNewestFinished, because getDisconnectReason reads the
// result of either query by the same indexes.
const char kDisconnectByUuid[] =
    "select `disconnect_reason`, `session_length`, `session_end`, `uuid`, "
    "`extended_disconnect_reason` FROM "
    "`sessions` WHERE `uuid`=?1";
// Picks the highest id that either has a reason or is not the newest row. If the newest session
// has no reason yet, the answer is the one before it.
const char kNewestFinished[] =
    "select `disconnect_reason`, `session_length`, `session_end`, `uuid`, "
    "`extended_disconnect_reason` FROM "
    "`sessions` WHERE `disconnect_reason` NOT NULL or `id` != (SELECT MAX(id) "
    "FROM `sessions`) ORDER BY `id` DESC "
    "LIMIT 1";
const char kSpeedtests[] =
    "select `test_completion_time`, `result` from `speedtest_results` ORDER BY "
    "`test_completion_time` DESC LIMIT ?1";
// Adds up the usage of all adapters whose guid matches the pattern. The escape clause goes with
// LiteralPrefixPattern; without it the backslashes in the pattern would be matched as ordinary
// characters.
const char kPeerUsageSum[] =
    "select sum(`intf_netw_stats`.`usage`) from `intf_netw_stats` join "
    "`interface` where "
    "`intf_netw_stats`.`interface_id` =`interface`.`id` and `interface`.`guid` "
    "like ?1 escape '\\' and "
    "`intf_netw_stats`.`day`>=?2";

// Twenty record columns plus these two make the 22 that PARAMS_22 numbers. The uuid is thus ?21,
// the parameter by which the replace statement looks for the session's row.
#define SESSION_INSERT_COLUMNS SESSION_RECORD_COLUMNS ", `uuid`, `session_type`"
#define PARAMS_22                                                            \
  "?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?" \
  "21,?22"
const char kInsertSession[] = "insert into `sessions` (" SESSION_INSERT_COLUMNS ") values (" PARAMS_22 ")";
// A later save of a session overwrites that session's own row, found by its
// uuid; only a session without a uuid falls back to the newest row. Both
// disconnect-reason columns of the row survive.
const char kReplaceSession[] = "replace into `sessions` (`id`, " SESSION_INSERT_COLUMNS
                               ", `disconnect_reason`, `extended_disconnect_reason`) select "
                               "t.id, " PARAMS_22
                               ", s.`disconnect_reason`, s.`extended_disconnect_reason` from (select "
                               "coalesce((select max(id) from `sessions` "
                               "where ?21 <> '' and `uuid` = ?21), (SELECT MAX(id) FROM `sessions`)) as "
                               "id) t left join `sessions` s on s.id = "
                               "t.id";
// Seven columns for the parameters ?1 to ?7. The start time comes first, which is why the replace
// statement below can search for its row with ?1.
#define OVERALL_COLUMNS                                       \
  "`stream_start_time`, `stream_end_time`, `total_streams`, " \
  "`unique_saves_stream`, `total_speed_saves_stream`, "       \
  "`total_redundant_saves_stream`, `total_failover_saves`"
const char kInsertOverall[] =
    "insert into `overall_streaming_stats` (" OVERALL_COLUMNS ") values (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// As for sessions: the row of the same session start, else the newest.
const char kReplaceOverall[] = "replace into `overall_streaming_stats` (`id`, " OVERALL_COLUMNS
                               ") values (coalesce((select max(id) from `overall_streaming_stats` where "
                               "`stream_start_time` = ?1), (SELECT "
                               "MAX(id) FROM `overall_streaming_stats`)),?1,?2,?3,?4,?5,?6,?7)";
const char kDeleteStreamingBefore[] = "delete from `streaming_stats` where `start_time` < ?1";
const char kDeleteStreamingAll[] = "delete from `streaming_stats`";
// Keeps a reason that is already there. It serves the call without a uuid, which means "the newest
// session" and must not overwrite what was recorded for it earlier.
const char kSetReasonIfNone[] =
    "update `sessions` set `disconnect_reason`=?1, "
    "`extended_disconnect_reason`=?3 where `uuid`=?2 and "
    "`disconnect_reason` is null";
const char kSetReason[] =
    "update `sessions` set `disconnect_reason`=?1, "
    "`extended_disconnect_reason`=?3 where `uuid`=?2";
const char kInsertSpeedtest[] =
    "insert into `speedtest_results` (`test_completion_time`, `result`) values "
    "(?1,?2)";
// A peer's rows: its guid itself, or guids that start with the id and "/".
const char kDeletePeerUsage[] =
    "delete from `intf_netw_stats` where `intf_netw_stats`.`interface_id` in "
    "(Select `interface`.`id` from "
    "`interface` where `interface`.`guid` like ?1 escape '\\' or "
    "`interface`.`guid` = ?2)";
const char kDeletePeerInterfaces[] =
    "delete from `interface` where `interface`.`guid` like ?1 escape '\\' or "
    "`interface`.`guid` = ?2";

// A plain BEGIN takes no lock until a statement inside it needs one. The upgrade steps use BEGIN
// IMMEDIATE instead, which asks for the write lock at once.
const char kBegin[] = "BEGIN TRANSACTION";
const char kCommit[] = "COMMIT";
const char kRollback[] = "ROLLBACK";

// Payloads.
struct UsagePayload : rtc::MessageData {
  UsagePayload(std::string guid, uint64_t bytes, int day) : guid(std::move(guid)), bytes(bytes), day(day) {}
  std::string guid;
  uint64_t bytes;
  // The day the bytes were carried on: a queue still busy at midnight must
  // not move them into the next day.
  int day;
};
// An empty uuid stands for the newest session, and an empty extended text is stored as NULL.
struct ReasonPayload : rtc::MessageData {
  std::string uuid, reason, extended;
};
// The time is filled in by the caller's thread, so waiting in the queue does not shift the moment
// at which the test counts as completed.
struct SpeedtestPayload : rtc::MessageData {
  Json::Value result;
  int64_t time = 0;
};
using SessionPayload = rtc::TypedMessageData<std::unique_ptr<SessionInfo>>;
using OverallPayload = rtc::TypedMessageData<std::unique_ptr<OverallStreamingInfo>>;
using TimePayload = rtc::TypedMessageData<uint64_t>;

// Every thread's own prepared statements, keyed by connection and SQL text.
thread_local std::shared_ptr<std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>> t_statements;

}  // namespace

// ---------------------------------------------------------------------------
// Creation, opening and closing

void KelvaronDb::CreateInstance(PathName persistent, PathName temporary) {
  // The old instance goes first, so its destructor has finished with its files before a new one
  // opens what may be the same paths.
  DestroyInstance();
  // An empty persistent path asks for the default places. The temporary file comes into play there
  // only if the two directories differ; with equal ones, working and persistent file would be the
  // same.
  if (persistent.Filename().empty()) {
    const std::string data = GetDataPath();
    const std::string temp = GetTempPath();
    persistent = PathName(data, kFileName);
    if (data != temp) temporary = PathName(temp, kFileName);
  }
  Instance() = new KelvaronDb(std::move(persistent), std::move(temporary));
  SetStreamingStore(Instance());
  // The connections' byte counts reach the database through this writer.
  SetUsageDatabaseWriter([](const std::string& guid, uint64_t bytes) {
    // The instance is looked up at each call instead of being captured, and the bytes are dropped
    // when there is none.
    if (KelvaronDb* db = GetInstance()) db->updateUsageFor(guid, bytes);
  });
}

void KelvaronDb::DestroyInstance() {
  KelvaronDb* db = Instance();
  if (!db) return;
  // The hooks are taken away and the pointer is cleared before the delete, so new calls by those
  // ways do not reach an object that is being torn down.
  SetUsageDatabaseWriter(nullptr);
  SetStreamingStore(nullptr);
  Instance() = nullptr;
  delete db;
}

KelvaronDb::KelvaronDb(PathName persistent, PathName temporary)
    : persistent_(std::move(persistent)), temporary_(std::move(temporary)) {
  // Opening, upgrading and rebuilding happen on the constructing thread while the "db" thread does
  // not exist yet, so no queued write can meet a half-upgraded file.
  OpenDatabase();
  thread_ = rtc::Thread::Create();
  thread_->SetName("db");
  thread_->Start();
  Post(MSG_START_TIMERS);
}

KelvaronDb::~KelvaronDb() {
  // The close is queued behind the writes already posted, and the thread is stopped before the
  // copy, which then runs here with no handler beside it. Once the close has run, db_ is null and
  // CopyTempToPersistent opens the working file by itself.
  Post(MSG_CLOSE);
  thread_->Stop();
  CopyTempToPersistent();
}

void KelvaronDb::OpenDatabase() {
  FileSystem* fs = FileSystem::Default();
  if (!temporary_.Filename().empty()) {
    // A temporary file that is already there is kept, as it may hold writes made after the last
    // copy to the persistent path. The persistent file is used only to fill a missing one.
    if (!fs->IsFile(temporary_) && fs->IsFile(persistent_)) {
      // A failed copy is logged and does not stop the opening; InitDatabase goes on with whatever
      // is at the temporary path or creates a new file there.
      if (!CopyPersistentToTemp()) {
        RTC_LOG(LS_ERROR) << "could not copy database from " << persistent_.FullPath() << " to "
                          << temporary_.FullPath();
      }
    }
    working_ = temporary_;
  } else {
    working_ = persistent_;
  }
  // Companions without their database belong to some earlier file; SQLite
  // would replay such a log into the new one.
  if (!fs->IsFile(working_)) {
    for (const char* suffix : {"-wal", "-shm"}) {
      const PathName stale(WithSuffix(working_, suffix));
      if (fs->IsFile(stale)) {
        RTC_LOG(LS_WARNING) << "removing stale database companion " << stale.FullPath();
        fs->DeleteFile(stale);
      }
    }
  }
  InitDatabase(working_, true);
  if (db_) {
    CheckVersion();
    SetSynchronousNormal();
    // Comes after CheckVersion, since a rebuild moves the file away and makes a new one. A reader
    // opened earlier would stay attached to the file that was set aside.
    OpenReadOnlyConnection();
  } else {
    RTC_LOG(LS_ERROR) << "could not open database file";
  }
}

// Opens the file and creates the version table as a test that it can be used. Opening alone proves
// little, because SQLite does not read the header until the first statement, so a file that is no
// database shows itself at the prepare or the step. The member db_ is set only after that test has
// passed.
bool KelvaronDb::InitDatabase(const PathName& path, bool firstAttempt) {
  db_ = nullptr;
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.FullPath().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "cant initialize database because it is not available : "
                      << (db ? sqlite3_errmsg(db) : "alloc failed");
  } else {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare(db, kDbVersionTable, -1, &stmt, nullptr) != SQLITE_OK) {
      RTC_LOG(LS_ERROR) << "could not prepare dbversion table init (" << sqlite3_errmsg(db)
                        << ") for : " << kDbVersionTable;
    } else if (sqlite3_step(stmt) == SQLITE_DONE) {
      ok = true;
    } else {
      RTC_LOG(LS_ERROR) << "could not step dbversion table init (" << sqlite3_errmsg(db) << ") : " << kDbVersionTable;
    }
    // Also reached after a failed prepare, where the statement is null and finalizing it does
    // nothing.
    sqlite3_finalize(stmt);
  }
  if (ok) {
    db_ = db;
    return true;
  }
  // SQLite usually hands out a handle even when the open fails, and that handle has to be closed
  // as well. Closing a null handle does nothing.
  sqlite3_close(db);
  // Limits the recursion to one retry: the first call sets the bad file aside and tries again with
  // false, and the second gives up.
  if (!firstAttempt) return false;
  if (FileSystem::Default()->IsFile(path)) {
    RTC_LOG(LS_INFO) << "deleting database and reiniting";
    SetDatabaseAside(path);
  }
  return InitDatabase(path, false);
}

// Steps exist for versions from 1 up to one below the current one. Entry 0 of the table is null,
// and outside that range the answer is null too.
const char* KelvaronDb::UpgradeStep(int from) {
  return from >= 1 && from < kSchemaVersion ? kUpgradeSteps[from] : nullptr;
}

// Brings the file to kSchemaVersion in one of three ways. A file of the current version is left
// alone, an older one goes through the upgrade steps, and one without a version row, with a
// version out of range or with a failed step is rebuilt. An early return leaves the file as it is.
void KelvaronDb::CheckVersion() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare(db_, kSelectVersion, -1, &stmt, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not prepare dbversion table query (" << sqlite3_errmsg(db_)
                      << ") for : " << kSelectVersion;
    sqlite3_finalize(stmt);
    return;
  }
  // The row is read and the statement finalized before any upgrade: a
  // statement still open would lock the tables the steps drop.
  const int step = sqlite3_step(stmt);
  const int columns = step == SQLITE_ROW ? sqlite3_column_count(stmt) : 0;
  // A stored NULL reads as 0 here and so falls outside the valid versions.
  int version = step == SQLITE_ROW && columns == 1 ? sqlite3_column_int(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (step == SQLITE_ROW && columns != 1) {
    RTC_LOG(LS_ERROR) << "columns returned for version was not 1";
    return;
  }
  bool build = true;
  if (step == SQLITE_ROW) {
    RTC_LOG(LS_INFO) << "current db version is " << version;
    // Versions below 1 never existed; such a row gets a new database, and
    // so does a file of a newer version, which this one cannot read.
    if (version >= 1 && version <= kSchemaVersion) {
      build = false;
      // Each step records its own new version, so an upgrade that is interrupted goes on at the
      // next start with the step that did not finish. From version v the entries v to
      // kSchemaVersion - 1 run in order.
      for (; version < kSchemaVersion; ++version) {
        RTC_LOG(LS_INFO) << "upgrading kelvaron db from version " << version << " to version " << version + 1;
        if (!RunUpgradeStep(version)) {
          build = true;
          break;
        }
      }
    }
  }
  if (build) {
    // A rebuild drops every table: whatever the file holds (limits, usage,
    // sessions) is set aside first, never destroyed.
    if (HasTables()) {
      RTC_LOG(LS_WARNING) << "setting the database of version " << version << " aside before a rebuild";
      // The connection is closed before the file moves away. An open one would remain tied to the
      // moved file, and its log could no longer be handled together with it.
      sqlite3_close(db_);
      db_ = nullptr;
      SetDatabaseAside(working_);
      // The persistent copy holds the same records and would be
      // overwritten by the rebuilt working copy.
      if (working_.FullPath() != persistent_.FullPath()) SetDatabaseAside(persistent_);
      // Passing false rules out a second round of setting aside, which would delete the ".damaged"
      // copy made just above to make room for the new one.
      if (!InitDatabase(working_, false)) return;
    }
    // The version is written only after the whole script has succeeded, so a build that fails is
    // not marked as current.
    if (!BuildSchema()) return;
    SetVersion(kSchemaVersion);
  }
}

// Tells a file worth keeping from an empty one. A failed query leaves the answer at true, and
// CheckVersion then moves the file away instead of dropping its tables.
bool KelvaronDb::HasTables() {
  sqlite3_stmt* stmt = nullptr;
  bool any = true;  // when in doubt, keep the file
  // Tables only: the version table's own key index is listed too, and a
  // file just created holds nothing but that table and its index.
  if (sqlite3_prepare_v2(db_, "select count(*) from sqlite_master where `type` = 'table' and `name` != 'dbversion'", -1,
                         &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    any = sqlite3_column_int(stmt, 0) > 0;
  }
  sqlite3_finalize(stmt);
  return any;
}

bool KelvaronDb::SetVersion(int version) {
  char sql[128];
  // The name is the primary key of the table, so the replace keeps a single row for this database
  // however often the version changes. Inside an upgrade step it belongs to the step's
  // transaction.
  snprintf(sql, sizeof(sql), "replace into `dbversion` (`name`,`version`) values ('kelvaron', %d)", version);
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not set version data (" << (error ? error : sqlite3_errmsg(db_)) << ") : " << sql;
    sqlite3_free(error);
    return false;
  }
  RTC_LOG(LS_INFO) << "set version to " << version;
  return true;
}

bool KelvaronDb::RunUpgradeStep(int from) {
  // Requires a version from 1 to kSchemaVersion - 1. Entry 0 is null and would break the
  // comparison below; CheckVersion's range test keeps to that.
  const char* step = kUpgradeSteps[from];
  // The journal mode cannot change inside a transaction; that step is
  // harmless to repeat, so it runs first and the version follows it.
  const bool journal_mode = strncmp(step, "PRAGMA journal_mode", 19) == 0;
  char* error = nullptr;
  // Frees the message and sets the pointer back to null after a failure, so the next call starts
  // with a clean one and nothing is freed twice.
  auto exec = [this, &error](const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    RTC_LOG(LS_ERROR) << "could not upgrade kelvaron database (" << (error ? error : sqlite3_errmsg(db_))
                      << ") : " << sql;
    sqlite3_free(error);
    error = nullptr;
    return false;
  };
  // If the version write fails after the mode has changed, the file keeps its old version and the
  // same step runs again at the next start.
  if (journal_mode) return exec(step) && SetVersion(from + 1);
  // The step and its version bump in one transaction: a step that fails or
  // is interrupted leaves the file as it was, at the version it was.
  if (!exec("BEGIN IMMEDIATE")) return false;
  // The chain stops at the first failure, and a failed COMMIT also ends in the rollback below. The
  // new version becomes visible together with the step's changes or not at all.
  if (exec(step) && SetVersion(from + 1) && exec("COMMIT")) return true;
  // The result is ignored on purpose: when SQLite has already ended the transaction because of the
  // error, this returns an error of its own and changes nothing.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool KelvaronDb::BuildSchema() {
  RTC_LOG(LS_INFO) << "initializing database";
  char* error = nullptr;
  // sqlite3_exec runs the statements one by one and stops at the first that fails. The ones before
  // it stay in effect, as no transaction surrounds the script.
  if (sqlite3_exec(db_, kSchemaScript, nullptr, nullptr, &error) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not prepate create clean tables (" << (error ? error : sqlite3_errmsg(db_))
                      << ") : " << kSchemaScript;
    sqlite3_free(error);
    return false;
  }
  RTC_LOG(LS_INFO) << "initialized db tables";
  return true;
}

// In WAL mode this setting syncs the log at checkpoints and not at every commit. That makes the
// frequent small writes cheaper; a power cut may cost the latest commits but does not corrupt the
// file. It applies to one connection and is not stored, so it has to be set again after each open.
void KelvaronDb::SetSynchronousNormal() {
  if (!db_) return;
  char* error = nullptr;
  if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, &error) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "PRAGMA synchronous=NORMAL failed: " << (error ? error : "");
  }
  sqlite3_free(error);
}

// Gives readers a connection of their own, apart from the one the "db" thread writes with. In WAL
// mode such a reader sees the last committed state and neither waits for the writer nor holds it
// up. If the open fails, ro_db_ stays null.
void KelvaronDb::OpenReadOnlyConnection() {
  if (!db_) return;
  ro_db_ = nullptr;
  sqlite3* db = nullptr;
  // There is no create flag, so a missing working file is an error here and not a new, empty
  // database.
  if (sqlite3_open_v2(working_.FullPath().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not open read-only database connection: " << (db ? sqlite3_errmsg(db) : "alloc failed");
    sqlite3_close(db);
    return;
  }
  char* error = nullptr;
  // A second guard beside the read-only open. Its failure is logged, and the connection is used
  // all the same.
  if (sqlite3_exec(db, "PRAGMA query_only=1;", nullptr, nullptr, &error) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "PRAGMA query_only=1 failed: " << (error ? error : "");
  }
  sqlite3_free(error);
  ro_db_ = db;
}

// Moves the content of the log into the main file. The truncating form waits for readers as far as
// the busy handler allows and then cuts the log to zero length; the passive one does what it can
// without waiting. After a failure the log stays as it is, and the next timer round tries again.
void KelvaronDb::WalCheckpoint(bool truncate) {
  if (!db_) return;
  RTC_LOG(LS_INFO) << "running WAL checkpoint (" << (truncate ? "truncate" : "passive") << ")";
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                nullptr, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "WAL checkpoint failed: " << sqlite3_errmsg(db_);
  }
}

bool KelvaronDb::CopyTempToPersistent() {
  // Without a temporary path the working file is the persistent one, so there is nothing to copy.
  if (temporary_.Filename().empty()) return false;
  // SQLite switches autocommit off between BEGIN and COMMIT, which makes this the test for an open
  // transaction on the main connection.
  if (db_ && !sqlite3_get_autocommit(db_)) {
    // Inside a caller's transaction the copy would take its uncommitted
    // half: it waits for the commit.
    ScheduleCopy();
    return false;
  }
  RTC_LOG(LS_INFO) << "copying temp database to persistent location";
  // The periodic tick skips its copy while this is false. The next message that counts as a change
  // sets it again.
  changed_since_copy_ = false;
  // One consistent snapshot through SQLite (main file and log together)
  // into a file beside the target, which then replaces it in one rename:
  // the persistent file is never a new main file paired with an old log.
  sqlite3* source = db_;
  sqlite3* closed_source = nullptr;
  // The destructor gets here after Close has set db_ to null. The copy then reads the working file
  // through a short-lived connection of its own, closed again further down.
  if (!source) {
    if (sqlite3_open_v2(working_.FullPath().c_str(), &closed_source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      RTC_LOG(LS_ERROR) << "could not open the working database to copy it";
      sqlite3_close(closed_source);
      return false;
    }
    source = closed_source;
  }
  FileSystem* fs = FileSystem::Default();
  const PathName partial(WithSuffix(persistent_, ".partial"));
  // Clears what an interrupted earlier copy left behind. SQLite would otherwise open the old
  // partial file as an existing database, or roll a leftover journal back into the new one.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const PathName file(WithSuffix(partial, suffix));
    if (fs->IsFile(file)) fs->DeleteFile(file);
  }
  bool ok = false;
  sqlite3* target = nullptr;
  if (sqlite3_open_v2(partial.FullPath().c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
      SQLITE_OK) {
    // A null backup object means that it could not start; ok then stays false and the reason is
    // read from the target connection. The step count of -1 copies all pages in one call, so the
    // snapshot is not spread over several steps with writes in between.
    if (sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main")) {
      ok = sqlite3_backup_step(backup, -1) == SQLITE_DONE;
      sqlite3_backup_finish(backup);
    }
    if (!ok) RTC_LOG(LS_ERROR) << "could not copy the database: " << sqlite3_errmsg(target);
  }
  // The target is closed before the rename, so no handle is left open on the file that becomes the
  // persistent database. Either pointer may be null here, which sqlite3_close accepts.
  sqlite3_close(target);
  sqlite3_close(closed_source);
  if (ok) {
    // A log of the former persistent file has to go before the new one takes its name, or SQLite
    // could find the two together at the next open.
    for (const char* suffix : {"-wal", "-shm"}) {
      const PathName stale(WithSuffix(persistent_, suffix));
      if (fs->IsFile(stale)) fs->DeleteFile(stale);
    }
    // The partial file lies in the same directory, so this is a rename within one file system. On
    // POSIX it replaces the target in one step, and a reader finds either the old file or the new
    // one.
    ok = rename(partial.FullPath().c_str(), persistent_.FullPath().c_str()) == 0;
    if (!ok) RTC_LOG(LS_ERROR) << "could not replace the persistent database " << persistent_.FullPath();
  }
  // After a failure the partial file is removed again, and the persistent main file is still the
  // previous one.
  if (!ok && fs->IsFile(partial)) fs->DeleteFile(partial);
  return ok;
}

bool KelvaronDb::CopyPersistentToTemp() {
  if (temporary_.Filename().empty()) return false;
  RTC_LOG(LS_INFO) << "copying persistent database to temp location";
  // A plain file copy is enough in this direction, because it runs before this object has opened
  // any connection.
  return CopyDatabaseFiles(persistent_, temporary_);
}

// The cached statements go first, since sqlite3_close refuses to close a connection that still has
// unfinalized ones. Both pointers end up null even after an error, so later handlers find no
// connection and return early.
void KelvaronDb::Close() {
  FinalizeCachedStatements();
  if (ro_db_ && sqlite3_close(ro_db_) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not close read-only database : " << sqlite3_errmsg(ro_db_);
  }
  ro_db_ = nullptr;
  if (db_ && sqlite3_close(db_) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not close database : " << sqlite3_errmsg(db_);
  }
  db_ = nullptr;
}

// Finds or prepares a statement in the calling thread's own map, so threads do not step each
// other's statements. The key is the address of the SQL text and not its content: |sql| has to be
// a constant that outlives the database, and text built at run time is prepared separately. A null
// connection means db_; without that one too, the result is an empty handle, which the callers
// test for.
CachedStmt KelvaronDb::getCachedStmt(const char* sql, sqlite3* connection) {
  if (!connection) connection = db_;
  if (!connection) return CachedStmt();
  if (!t_statements) t_statements = std::make_shared<StmtMap>();
  auto found = t_statements->find({connection, sql});
  if (found != t_statements->end()) return CachedStmt(found->second);
  // Taken only when a statement is missing from the map, so the common case needs no lock.
  std::lock_guard<std::mutex> lock(registry_lock_);
  // The registry shares ownership of the map. It stays reachable for FinalizeCachedStatements even
  // when its thread has ended before the database closes. Repeating the entry for the same thread
  // changes nothing.
  registry_[t_statements.get()] = t_statements;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare(connection, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "Failed to prepare cached statement (" << sqlite3_errmsg(connection) << ") for: " << sql;
    sqlite3_finalize(stmt);
    return CachedStmt();
  }
  (*t_statements)[{connection, sql}] = stmt;
  return CachedStmt(stmt);
}

// Walks the maps of all threads that prepared something here, which is why it needs the registry
// and not just the thread-local pointer. It has to run while db_ and ro_db_ are still set, as they
// decide which entries belong to this object.
void KelvaronDb::FinalizeCachedStatements() {
  std::lock_guard<std::mutex> lock(registry_lock_);
  for (auto& [key, statements] : registry_) {
    for (auto it = statements->begin(); it != statements->end();) {
      // Only this database's statements: another instance may share a
      // thread's map.
      if (it->first.first == db_ || it->first.first == ro_db_) {
        sqlite3_finalize(it->second);
        it = statements->erase(it);
      } else {
        ++it;
      }
    }
  }
  registry_.clear();
}

// ---------------------------------------------------------------------------
// Posting

void KelvaronDb::Post(uint32_t id, rtc::MessageData* data) { thread_->Post(RTC_FROM_HERE, this, id, data); }

void KelvaronDb::PostCommit() { Post(MSG_COMMIT_TRANSACTION); }

void KelvaronDb::FlushForTesting() {
  // Blocks until the "db" thread has run an empty call queued behind the messages posted so far.
  // Delayed messages, such as a scheduled copy, are not waited for.
  thread_->BlockingCall([] {});
}

void KelvaronDb::updateUsageFor(const std::string& guid, uint64_t bytes) {
  Post(MSG_UPDATE_USAGE, new UsagePayload(guid, bytes, Today()));
}
void KelvaronDb::updateLimitFor(const std::string& guid, uint64_t limit, int resetDay) {
  // The payload carries a signed number. OnMessage casts it back to unsigned, so the bits survive
  // the round trip, and HandleUpdateLimit caps the value before it is stored.
  Post(MSG_UPDATE_LIMIT, new NetworkLimitMessageData(guid, static_cast<int64_t>(limit), resetDay));
}
void KelvaronDb::updateDailyLimitFor(const std::string& guid, uint64_t limit) {
  // The zero fills the reset-day field, which the handler for daily limits does not read.
  Post(MSG_UPDATE_DAILY_LIMIT, new NetworkLimitMessageData(guid, static_cast<int64_t>(limit), 0));
}
void KelvaronDb::addDailyLimitBoostFor(const std::string& guid, uint64_t bytes) {
  Post(MSG_ADD_DAILY_LIMIT_BOOST, new NetworkLimitMessageData(guid, static_cast<int64_t>(bytes), 0));
}
void KelvaronDb::ignoreLimitFor(const std::string& guid) { Post(MSG_IGNORE_LIMIT, new NetworkIntMessageData(guid, 0)); }
void KelvaronDb::removeAdapter(const std::string& guid) {
  Post(MSG_REMOVE_ADAPTER, new NetworkIntMessageData(guid, 0));
}
void KelvaronDb::resetAdapterUsage(const std::string& guid) {
  Post(MSG_RESET_ADAPTER_USAGE, new NetworkIntMessageData(guid, 0));
}
void KelvaronDb::updateTypeFor(const std::string& guid, int type) {
  Post(MSG_ADAPTER_TYPE_UPDATE, new NetworkIntMessageData(guid, type));
}
void KelvaronDb::addSessionInfo(SessionInfo* info) {
  // Takes ownership of |info| at once, so the caller must not use or delete it afterwards. It must
  // not be null, because the handler dereferences it.
  Post(MSG_ADD_SESSION_INFO, new SessionPayload(std::unique_ptr<SessionInfo>(info)));
}
void KelvaronDb::addStreamingInfo(StreamingInfoList* list) {
  if (!list) return;
  // An empty list would produce an insert with no rows, which is not valid SQL. As this call owns
  // the list, it deletes it here in place of the message.
  if (list->items.empty()) {
    delete list;
    return;
  }
  Post(MSG_ADD_STREAMING_INFO, list);
}
void KelvaronDb::addOverallStreamingInfo(OverallStreamingInfo* info) {
  Post(MSG_ADD_OVERALL_STREAMING_INFO, new OverallPayload(std::unique_ptr<OverallStreamingInfo>(info)));
}
void KelvaronDb::clearStreamingInfo(uint64_t beforeSeconds) {
  Post(MSG_DELETE_STREAMING_INFO, new TimePayload(beforeSeconds));
}
void KelvaronDb::setDisconnectReason(const std::string& uuid, const std::string& reason,
                                     const std::string& extendedReason) {
  auto* data = new ReasonPayload;
  data->uuid = uuid;
  data->reason = reason;
  data->extended = extendedReason;
  Post(MSG_SET_DISCONNECT_REASON, data);
}
void KelvaronDb::addSpeedtestResult(const Json::Value& result) {
  auto* data = new SpeedtestPayload;
  data->result = result;
  // Taken now and not in the handler, so results keep their order in time even if the queue is
  // slow.
  data->time = WallSeconds();
  Post(MSG_ADD_SPEEDTEST_RESULT, data);
}
void KelvaronDb::removePeerUsageData(const std::string& peerId) {
  Post(MSG_REMOVE_PEER_USAGE, new StringMessageData(peerId));
}
// Replaces stored flows by new ones: the begin, the delete and the insert are queued in this
// order. With |beforeSeconds| at 0 all old flows go, and with an empty list just the delete is
// posted.
void KelvaronDb::SaveStreams(uint64_t beforeSeconds, std::vector<StreamingInfo> streams) {
  Transaction transaction = StartTransaction();
  clearStreamingInfo(beforeSeconds);
  addStreamingInfo(new StreamingInfoList(std::move(streams)));
}

Transaction KelvaronDb::StartTransaction() {
  // The begin is queued before the caller gets the object, so whatever the caller posts while
  // holding it comes after the BEGIN.
  Post(MSG_BEGIN_TRANSACTION);
  return Transaction(this);
}

// ---------------------------------------------------------------------------
// The "db" thread

void KelvaronDb::ScheduleCopy() {
  // Removing the pending message first restarts the delay, so a burst of ten limit changes leads
  // to one copy, kCopyDelayMs after the last of them.
  thread_->Clear(this, MSG_COPY_TO_PERSISTENT);
  thread_->PostDelayed(RTC_FROM_HERE, kCopyDelayMs, this, MSG_COPY_TO_PERSISTENT);
}

void KelvaronDb::OnMessage(rtc::Message* msg) {
  rtc::MessageData* data = msg->pdata;
  // Ids below MSG_BEGIN_TRANSACTION count as changes, apart from the two named here. The order of
  // the message ids therefore matters: a new write message belongs below that mark, or the
  // periodic copy will not notice it.
  if (msg->message_id < MSG_BEGIN_TRANSACTION && msg->message_id != MSG_START_TIMERS && msg->message_id != MSG_CLOSE) {
    changed_since_copy_ = true;
  }
  switch (msg->message_id) {
    case MSG_START_TIMERS:
      thread_->PostDelayed(RTC_FROM_HERE, kCheckpointIntervalMs, this, MSG_WAL_CHECKPOINT);
      // The periodic copy is started only when there is a temporary file to copy from; the
      // checkpoint timer runs in both cases.
      if (!temporary_.Filename().empty()) thread_->PostDelayed(RTC_FROM_HERE, kPersistIntervalMs, this, MSG_PERSIST_TICK);
      break;
    case MSG_PERSIST_TICK:
      if (changed_since_copy_) CopyTempToPersistent();
      // The tick posts itself again after its work, so two copies cannot pile up behind a slow
      // one.
      thread_->PostDelayed(RTC_FROM_HERE, kPersistIntervalMs, this, MSG_PERSIST_TICK);
      break;
    case MSG_CLOSE:
      Close();
      break;
    case MSG_UPDATE_USAGE: {
      auto* usage = static_cast<UsagePayload*>(data);
      HandleUpdateUsage(usage->guid, usage->bytes, usage->day);
      // Done after the write. Dropping the record earlier would let a reader load the old numbers
      // again and keep them. No copy is scheduled here, because usage arrives often and the
      // periodic tick takes care of it.
      InvalidateUsageCaches(usage->guid);
      break;
    }
    case MSG_UPDATE_LIMIT:
    case MSG_UPDATE_DAILY_LIMIT:
    case MSG_ADD_DAILY_LIMIT_BOOST: {
      auto* limit = static_cast<NetworkLimitMessageData*>(data);
      // Undoes the cast to a signed number made when the message was posted.
      const uint64_t value = static_cast<uint64_t>(limit->limit);
      if (msg->message_id == MSG_UPDATE_LIMIT) {
        HandleUpdateLimit(limit->network_id, value, limit->value);
      } else if (msg->message_id == MSG_UPDATE_DAILY_LIMIT) {
        HandleUpdateDailyLimit(limit->network_id, value);
      } else {
        HandleAddBoost(limit->network_id, value);
      }
      InvalidateUsageCaches(limit->network_id);
      // Limits are the user's settings and change rarely, so they are copied to the persistent
      // file soon and do not wait for the next tick.
      ScheduleCopy();
      break;
    }
    case MSG_IGNORE_LIMIT:
    case MSG_REMOVE_ADAPTER:
    case MSG_RESET_ADAPTER_USAGE: {
      auto* network = static_cast<NetworkIntMessageData*>(data);
      if (msg->message_id == MSG_IGNORE_LIMIT) {
        HandleIgnoreLimit(network->network_id);
      } else if (msg->message_id == MSG_REMOVE_ADAPTER) {
        HandleRemoveAdapter(network->network_id);
      } else {
        HandleResetAdapterUsage(network->network_id);
      }
      InvalidateUsageCaches(network->network_id);
      ScheduleCopy();
      break;
    }
    case MSG_ADD_ADAPTER: {
      const std::string& guid = static_cast<StringMessageData*>(data)->data();
      // Posted by getUsageLimitFor for an adapter without a row. The id is not needed; what counts
      // is that the row gets created.
      getAdapterId(guid, true, nullptr);
      InvalidateUsageCaches(guid);
      break;
    }
    case MSG_ADD_SESSION_INFO:
      HandleAddSessionInfo(*static_cast<SessionPayload*>(data)->data());
      break;
    case MSG_ADD_STREAMING_INFO:
      HandleAddStreamingInfo(static_cast<StreamingInfoList*>(data)->items);
      break;
    case MSG_ADD_OVERALL_STREAMING_INFO:
      HandleAddOverallStreamingInfo(*static_cast<OverallPayload*>(data)->data());
      break;
    case MSG_DELETE_STREAMING_INFO:
      HandleDeleteStreamingInfo(static_cast<TimePayload*>(data)->data());
      break;
    case MSG_ADAPTER_TYPE_UPDATE: {
      auto* network = static_cast<NetworkIntMessageData*>(data);
      HandleTypeUpdate(network->network_id, network->value);
      break;
    }
    case MSG_SET_DISCONNECT_REASON: {
      auto* reason = static_cast<ReasonPayload*>(data);
      HandleSetDisconnectReason(reason->uuid, reason->reason, reason->extended);
      break;
    }
    case MSG_ADD_SPEEDTEST_RESULT: {
      auto* result = static_cast<SpeedtestPayload*>(data);
      HandleAddSpeedtestResult(result->result, result->time);
      break;
    }
    case MSG_REMOVE_PEER_USAGE: {
      const std::string& peer = static_cast<StringMessageData*>(data)->data();
      HandleRemovePeerUsage(peer);
      InvalidatePeerCaches(peer);
      ScheduleCopy();
      break;
    }
    case MSG_BEGIN_TRANSACTION:
    case MSG_COMMIT_TRANSACTION:
    case MSG_ROLLBACK_TRANSACTION:
      HandleTransaction(msg->message_id);
      break;
    case MSG_COPY_TO_PERSISTENT:
      CopyTempToPersistent();
      break;
    // Truncates the log on every round and then posts the next one, so the log cannot grow without
    // end as long as the checkpoints succeed.
    case MSG_WAL_CHECKPOINT:
      WalCheckpoint(true);
      thread_->PostDelayed(RTC_FROM_HERE, kCheckpointIntervalMs, this, MSG_WAL_CHECKPOINT);
      break;
    default:
      RTC_LOG(LS_ERROR) << "DB request unknown message type: " << msg->message_id;
      break;
  }
}

void KelvaronDb::HandleTransaction(uint32_t id) {
  // BEGIN and COMMIT run on the main connection as messages of their own. Whatever this thread
  // handles between the two belongs to the transaction, including writes that other callers posted
  // in the meantime.
  const char* sql = id == MSG_BEGIN_TRANSACTION ? kBegin : id == MSG_COMMIT_TRANSACTION ? kCommit : kRollback;
  CachedStmt stmt = getCachedStmt(sql, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << (id == MSG_BEGIN_TRANSACTION    ? "could not prepare begin transaction query for "
                                                           "MSG_BEGIN_TRANSACTION"
                          : id == MSG_COMMIT_TRANSACTION ? "could not prepare commit transaction query "
                                                           "for MSG_COMMIT_TRANSACTION"
                                                         : "could not prepare rollback transaction query "
                                                           "for MSG_ROLLBACK_TRANSACTION");
    return;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    RTC_LOG(LS_ERROR) << (id == MSG_BEGIN_TRANSACTION    ? "failed to begin transaction : "
                          : id == MSG_COMMIT_TRANSACTION ? "failed to commit transaction : "
                                                         : "failed to rollback transaction : ")
                      << sqlite3_errmsg(db_);
  }
}

// ---------------------------------------------------------------------------
// Usage and limits

int KelvaronDb::DayCode(int64_t secondsSince1970) { return LocalDayCode(secondsSince1970); }

int KelvaronDb::Today() { return DayCode(WallSeconds()); }

// Returns the day code from which the monthly usage counts. The code holds the years since 1900,
// then month and day in two digits each: 15 March 2024 is 1240315. The result is used only as a
// lower bound, so it need not be a date that exists.
int KelvaronDb::PeriodStart(int today, bool haveLimits, int resetDay) {
  const int year = today / 10000;
  const int month = (today / 100) % 100;
  const int day = today % 100;
  // January steps back to December of the year before: from 1240110 with reset day 20, the period
  // starts at 1231220.
  const int previous_year = month == 1 ? year - 1 : year;
  const int previous_month = month == 1 ? 12 : month - 1;
  // For 1240315 the lines below give 1240216. For 1240331 they give 1240232, which is no date but
  // lies above every day of February and below 1240301, so the sum begins on 1 March.
  if (!haveLimits || resetDay <= 0) {
    // The rolling month: from the day after today's date a month ago.
    return previous_year * 10000 + previous_month * 100 + day + 1;
  }
  // A reset day a month lacks (29 to 31) falls on its last day: the period
  // starts once a month, never twice in a short one.
  auto clamped = [resetDay](int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int full_year = y + 1900;
    const bool leap = (full_year % 4 == 0 && full_year % 100 != 0) || full_year % 400 == 0;
    const int last = m == 2 && leap ? 29 : kDays[(m - 1) % 12];
    return std::min(resetDay, last);
  };
  const int this_month = clamped(year, month);
  // On or after the reset day the period began this month, otherwise in the month before. With
  // reset day 31 and 1240315 the day is too early, and February 2024 is clamped to 29, which gives
  // 1240229.
  if (day >= this_month) return year * 10000 + month * 100 + this_month;
  return previous_year * 10000 + previous_month * 100 + clamped(previous_year, previous_month);
}

void KelvaronDb::SetNowForTesting(int64_t seconds) { g_now_for_testing.store(seconds); }

// Returns the row id of |guid|, or -1 when it is unknown or something failed. With |create| set, a
// missing row is inserted through the main connection, so such calls belong on the "db" thread.
int KelvaronDb::getAdapterId(const std::string& guid, bool create, sqlite3* connection) {
  if (!connection) connection = db_;
  auto lookup = [&](sqlite3* on, const char* missing) -> int {
    CachedStmt stmt = getCachedStmt(kSelectInterface, on);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << missing;
      return -1;
    }
    if (!BindText(stmt.get(), 1, guid)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
      return -1;
    }
    // -2 means "no such row" and is kept apart from -1 for an error. An insert may follow only the
    // first of them.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -2;
    if (sqlite3_column_count(stmt.get()) != 1) {
      RTC_LOG(LS_ERROR) << "columns returned for client was not 1";
      return -1;
    }
    return sqlite3_column_int(stmt.get(), 0);
  };
  const int id = lookup(connection, "failed to make prepared statement for getAdapterId");
  if (id != -2) return id;
  if (!create) return -1;
  {
    CachedStmt insert = getCachedStmt(kInsertInterface, nullptr);
    if (!insert) {
      RTC_LOG(LS_ERROR) << "failed to make prepared statement for insert adapter";
      return -1;
    }
    if (!BindText(insert.get(), 1, guid)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
      return -1;
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      RTC_LOG(LS_ERROR) << "failed to insert new client row"
                        << " : " << sqlite3_errmsg(db_);
      return -1;
    }
  }
  // Looks again on the main connection, whatever connection the caller named: inside an open
  // transaction the new row is not visible to any other one.
  const int created = lookup(nullptr, "failed to make prepared statement for select adapter id");
  if (created == -2) {
    RTC_LOG(LS_ERROR) << "still no interface row for " << guid << ", failing"
                      << " : " << sqlite3_errmsg(db_);
    return -1;
  }
  // Posted only when a row was created in this call, as an adapter found by the first lookup has
  // already returned above.
  if (created >= 0) {
    Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, kMsgNewAdapter, new StringBoolMessageData(guid, false), 0);
  }
  return created;
}

// Runs a sum over one adapter and one day bound. All failures give 0, the same as "no usage", and
// are told apart only in the log.
uint64_t KelvaronDb::SumQuery(const char* sql, const char* name, int id, int day, sqlite3* connection) {
  CachedStmt stmt = getCachedStmt(sql, connection);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to get cached statement for " << name;
    return 0;
  }
  if (!BindInt64(stmt.get(), 1, id) || !BindInt64(stmt.get(), 2, day)) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return 0;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
  if (sqlite3_column_count(stmt.get()) != 1) {
    RTC_LOG(LS_ERROR) << (sql == SQL_SELECT_DAILY_BOOST ? "columns returned for daily boost usage was not 1"
                                                        : "columns returned for usage was not 1");
    return 0;
  }
  // A sum over no rows is a single NULL, which SQLite reads as 0.
  return NonNegative(sqlite3_column_int64(stmt.get(), 0));
}

UsageLimit KelvaronDb::getUsageLimitFor(const std::string& guid, int resetDay) {
  // Only the answer for the stored reset day is cached. A caller that names another day gets a
  // fresh calculation, because the cache has one record per guid and could not tell the two apart.
  const bool use_cache = resetDay == kStoredResetDay;
  if (use_cache) {
    std::lock_guard<std::mutex> lock(usage_lock_);
    auto found = usage_cache_.find(guid);
    // A record of an earlier day holds that day's usage, boost and ignore
    // mark; a network that carries nothing would otherwise keep them.
    if (found != usage_cache_.end() && found->second.today == Today()) return found->second;
  }
  UsageLimit record;
  record.today = DayCode(WallSeconds());
  if (!db_) return record;
  // A write that lands while this reads must not be hidden by a record
  // cached from before it.
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(usage_lock_);
    generation = usage_generation_;
  }
  sqlite3* connection = ReadConnection();
  const int id = getAdapterId(guid, false, connection);
  if (id < 0) {
    // This thread reads and does not write, so the missing row is left to the "db" thread, and the
    // caller gets a record of zeros for now. It is not cached; once the row exists, the next call
    // reads it normally.
    Post(MSG_ADD_ADAPTER, new StringMessageData(guid));
    return record;
  }
  bool have_limits = false;
  int period_reset = 0;
  {
    CachedStmt stmt = getCachedStmt(SQL_SELECT_LIMITS, connection);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "failed to get cached statement for SQL_SELECT_LIMITS";
    } else if (!BindInt64(stmt.get(), 1, id)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
    } else if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      if (sqlite3_column_count(stmt.get()) != 4) {
        RTC_LOG(LS_ERROR) << "columns returned for limits was not 4";
      } else {
        have_limits = true;
        record.monthly_limit = NonNegative(sqlite3_column_int64(stmt.get(), 0));
        // Zero is a valid stored value: PeriodStart then uses the rolling month although there is
        // a limits row.
        period_reset = use_cache ? ClampI32(sqlite3_column_int64(stmt.get(), 1)) : resetDay;
        record.reset_day = period_reset;
        const int64_t ignore = std::clamp<int64_t>(sqlite3_column_int64(stmt.get(), 2), 0, 4294967295LL);
        // The mark counts only on the day it was set: a stored 1240315 ignores the limit on that
        // day, and from 1240316 on this is false again.
        record.ignored = ignore == record.today;
        record.daily_limit = NonNegative(sqlite3_column_int64(stmt.get(), 3));
      }
    }
  }
  if (!use_cache && resetDay > 0) {
    // The reset day asked for counts even before its limit's row is
    // written: a first limit is read with its own month, not the rolling
    // one.
    have_limits = true;
    period_reset = resetDay;
    record.reset_day = resetDay;
  }
  const int start = PeriodStart(record.today, have_limits, period_reset);
  record.monthly_usage = SumQuery(SQL_SELECT_USAGE_SUM_MONTHLY, "SQL_SELECT_USAGE_SUM_MONTHLY", id, start, connection);
  record.daily_usage = SumQuery(SQL_SELECT_USAGE_SUM_DAILY, "SQL_SELECT_USAGE_SUM_DAILY", id, record.today, connection);
  record.daily_boost = SumQuery(SQL_SELECT_DAILY_BOOST, "SQL_SELECT_DAILY_BOOST", id, record.today, connection);
  if (use_cache) {
    std::lock_guard<std::mutex> lock(usage_lock_);
    // If a write raised the counter while the sums were being read, this record may lack it and is
    // returned without being kept. For example, a reader notes 4, an update makes it 5, and the
    // comparison fails; the next call reads anew.
    if (generation == usage_generation_) usage_cache_[guid] = record;
  }
  return record;
}

// Adds |bytes| to the adapter's row for |today| in three steps: read the known sum, make sure that
// the row exists, write the new sum. Nothing is lost between reading and writing, as the handlers
// run one at a time on one thread. A known 100 and 50 new bytes write 150.
void KelvaronDb::HandleUpdateUsage(const std::string& guid, uint64_t bytes, int today) {
  const int id = getAdapterId(guid, true, nullptr);
  if (id < 0) return;
  uint64_t known = 0;
  {
    CachedStmt stmt = getCachedStmt(SQL_SELECT_USAGE, nullptr);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "could not get cached statement for SQL_SELECT_USAGE";
    } else if (!BindInt64(stmt.get(), 1, id) || !BindInt64(stmt.get(), 2, today)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
    } else if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      if (sqlite3_column_count(stmt.get()) != 1) {
        RTC_LOG(LS_ERROR) << "columns returned for usage was not 1";
      } else {
        known = NonNegative(sqlite3_column_int64(stmt.get(), 0));
      }
    }
  }
  {
    CachedStmt stmt = getCachedStmt(SQL_INSERT_OR_IGNORE_INTF_NETW, nullptr);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "could not get cached statement for "
                           "SQL_INSERT_OR_IGNORE_INTF_NETW";
    } else if (!BindInt64(stmt.get(), 1, id) || !BindInt64(stmt.get(), 2, today)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
    } else {
      StepWrite(db_, stmt.get(), "failed to insert usage value row : ");
    }
  }
  CachedStmt stmt = getCachedStmt(SQL_UPDATE_INTF_NETW_STATS, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not get cached statement for SQL_UPDATE_INTF_NETW_STATS";
    return;
  }
  // Unsigned addition wraps on overflow, which shows as a sum smaller than one of its parts. With
  // 10 known and 18446744073709551610 added the sum would wrap to 4; it is set to the maximum
  // instead, and Saturate then stores 9223372036854775807.
  const uint64_t sum = known + bytes < known ? std::numeric_limits<uint64_t>::max() : known + bytes;
  // The day is bound twice, as the new value and as the search key, so the column keeps its value.
  if (!BindInt64(stmt.get(), 1, today) || !BindInt64(stmt.get(), 2, Saturate(sum)) || !BindInt64(stmt.get(), 3, id) ||
      !BindInt64(stmt.get(), 4, today)) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return;
  }
  StepWrite(db_, stmt.get(), "failed to update usage value row : ");
}

// Runs one write with integer parameters only. The values are bound in the order given, the first
// to ?1, so a call has to list them as its SQL text numbers them. It serves the statements of the
// main connection.
bool KelvaronDb::RunWrite(const char* sql, const char* name, const char* failure, bool withCode,
                          std::initializer_list<int64_t> values) {
  CachedStmt stmt = getCachedStmt(sql, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not get cached statement for " << name;
    return false;
  }
  int index = 0;
  for (int64_t value : values) {
    if (!BindInt64(stmt.get(), ++index, value)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
      return false;
    }
  }
  return StepWrite(db_, stmt.get(), failure, withCode);
}

void KelvaronDb::HandleUpdateLimit(const std::string& guid, uint64_t limit, int resetDay) {
  const int id = getAdapterId(guid, true, nullptr);
  if (id < 0) return;
  RTC_LOG(LS_INFO) << "setting limit to " << limit << " on " << resetDay << " in db for " << guid;
  // Two steps, because the adapter may have no limits row yet: the first creates it if needed, the
  // second changes its columns. A plain update would match nothing and still report success.
  RunWrite(SQL_INSERT_OR_IGNORE_LIMITS, "SQL_INSERT_OR_IGNORE_LIMITS", "failed to prepare limit row : ", true, {id});
  RunWrite(SQL_UPDATE_LIMITS, "SQL_UPDATE_LIMITS", "failed to insert limit row : ", false,
           {Saturate(limit), resetDay, id});
}

void KelvaronDb::HandleUpdateDailyLimit(const std::string& guid, uint64_t limit) {
  const int id = getAdapterId(guid, true, nullptr);
  if (id < 0) return;
  RTC_LOG(LS_INFO) << "setting daily limit to " << limit << " in db for " << guid;
  // The row created here has a monthly limit of 0 until one is set, as the update below touches
  // just the daily column and the ignore mark.
  RunWrite(SQL_INSERT_OR_IGNORE_LIMITS, "SQL_INSERT_OR_IGNORE_LIMITS", "failed to prepare limit row : ", true, {id});
  RunWrite(SQL_UPDATE_DAILY_LIMIT, "SQL_UPDATE_DAILY_LIMIT", "failed to insert limit row : ", false,
           {static_cast<int64_t>(limit), id});
}

void KelvaronDb::HandleAddBoost(const std::string& guid, uint64_t bytes) {
  const int id = getAdapterId(guid, true, nullptr);
  if (id < 0) return;
  RTC_LOG(LS_INFO) << "adding daily boost of " << bytes << " in db for " << guid;
  RunWrite(SQL_INSERT_LIMITS_BOOST, "SQL_INSERT_LIMITS_BOOST", "failed to prepare limit row : ", true,
           {id, DayCode(WallSeconds()), static_cast<int64_t>(bytes)});
}

void KelvaronDb::HandleIgnoreLimit(const std::string& guid) {
  const int id = getAdapterId(guid, true, nullptr);
  if (id < 0) return;
  RTC_LOG(LS_INFO) << "setting ignore date in db for " << guid;
  // An adapter without any limit also gets a row here, so the mark has a place to be stored.
  RunWrite(SQL_INSERT_OR_IGNORE_LIMITS, "SQL_INSERT_OR_IGNORE_LIMITS", "failed to prepare ignore limit row: ", true,
           {id});
  RunWrite(SQL_UPDATE_IGNORE_LIMIT, "SQL_UPDATE_IGNORE_LIMIT", "failed to insert ignore date row : ", false,
           {DayCode(WallSeconds()), id});
}

void KelvaronDb::HandleRemoveAdapter(const std::string& guid) {
  // Looks without creating: removing an unknown adapter must not first add it and announce it as
  // new.
  const int id = getAdapterId(guid, false, nullptr);
  if (id < 0) return;
  struct Step {
    const char* table;
    const char* sql;
    const char* name;
  };
  const Step steps[] = {
      {"intf_netw_stats", SQL_DELETE_ADAPTER_USAGE, "SQL_DELETE_ADAPTER_USAGE"},
      {"limits", SQL_DELETE_ADAPTER_LIMITS, "SQL_DELETE_ADAPTER_LIMITS"},
      {"limits_boost", SQL_DELETE_ADAPTER_LIMITS_BOOST, "SQL_DELETE_ADAPTER_LIMITS_BOOST"},
      {"interface", SQL_DELETE_INTERFACE, "SQL_DELETE_INTERFACE"},
  };
  // The interface row goes last because it is what leads from the guid to the id. If the work
  // stops halfway, the guid can still be found and a repeated removal reaches the remaining rows.
  for (const Step& step : steps) {
    RTC_LOG(LS_INFO) << "removing from " << step.table << " for " << guid;
    RunWrite(step.sql, step.name, "failed to prepare remove network row: ", true, {id});
  }
}

void KelvaronDb::HandleResetAdapterUsage(const std::string& guid) {
  const int id = getAdapterId(guid, false, nullptr);
  if (id < 0) return;
  RTC_LOG(LS_INFO) << "resetting usage in intf_netw_stats for " << guid;
  // Deletes the usage of all days. The adapter's limits, boosts and its own row stay.
  RunWrite(SQL_DELETE_ADAPTER_USAGE, "SQL_DELETE_ADAPTER_USAGE", "failed to prepare reset usage row: ", true, {id});
}

void KelvaronDb::HandleTypeUpdate(const std::string& guid, int type) {
  const int id = getAdapterId(guid, true, nullptr);
  if (id < 0) return;
  RunWrite(kUpdateType, "MSG_ADAPTER_TYPE_UPDATE", "failed to update type row : ", false,
           {static_cast<uint32_t>(type), id});
}

void KelvaronDb::InvalidateUsageCaches(const std::string& guid) {
  if (guid.empty()) return;
  std::lock_guard<std::mutex> lock(usage_lock_);
  // Tells a getUsageLimitFor that is reading right now that its numbers may be out of date. It is
  // raised under the same lock that guards the cache, so the check and the store there cannot be
  // split by it.
  ++usage_generation_;
  usage_cache_.erase(guid);
  // The totals of a peer are made up of several adapters, so a change to one of them also makes
  // the sum cached under their common id stale.
  const std::string base = BaseNetworkId(guid);
  if (!base.empty()) peer_usage_cache_.erase(base);
}

void KelvaronDb::InvalidatePeerCaches(const std::string& peerId) {
  if (peerId.empty()) return;
  std::lock_guard<std::mutex> lock(usage_lock_);
  peer_usage_cache_.erase(peerId);
  // The usage cache is keyed by full guid, so all entries are searched for those that belong to
  // the peer.
  std::erase_if(usage_cache_, [&](const auto& entry) { return BaseNetworkId(entry.first) == peerId; });
}

// ---------------------------------------------------------------------------
// Sessions, streaming, speed tests, disconnects, peers

void KelvaronDb::HandleAddSessionInfo(const SessionInfo& info) {
  // A session that was saved before is replaced, otherwise it is inserted. REPLACE deletes the row
  // and writes a new one, so columns it does not name would fall back to their defaults; that is
  // why the statement reads both disconnect reasons from the old row. With an empty table there is
  // no id to reuse, and SQLite assigns one.
  CachedStmt stmt = getCachedStmt(info.recorded ? kReplaceSession : kInsertSession, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare session row query for MSG_ADD_SESSION_INFO";
    return;
  }
  sqlite3_stmt* s = stmt.get();
  // The parameter numbers run one above the column indexes in ReadSessionRow: server is column 19
  // there and ?20 here. The chain stops at the first bind that fails, and the row is then not
  // written.
  const bool bound =
      BindInt64(s, 1, ClampU32(info.session_start)) && BindInt64(s, 2, ClampU32(info.session_end)) &&
      sqlite3_bind_int(s, 3, info.session_length) == SQLITE_OK &&
      BindInt64(s, 4, static_cast<uint32_t>(info.failovers)) && BindInt64(s, 5, Saturate(info.bytes_retransmitted)) &&
      BindInt64(s, 6, static_cast<uint32_t>(info.up_connections)) && BindDouble(s, 7, info.up_combined_mbps) &&
      BindDouble(s, 8, info.up_fastest_mbps) && BindInt64(s, 9, static_cast<uint32_t>(info.down_connections)) &&
      BindDouble(s, 10, info.down_combined_mbps) && BindDouble(s, 11, info.down_fastest_mbps) &&
      BindInt64(s, 12, static_cast<uint32_t>(info.cp_detect)) &&
      BindInt64(s, 13, static_cast<uint32_t>(info.cp_success)) && BindDouble(s, 14, info.max_upload_mbps) &&
      BindDouble(s, 15, info.max_download_mbps) && BindInt64(s, 16, Saturate(info.bytes_received)) &&
      BindInt64(s, 17, Saturate(info.bytes_sent)) && BindInt64(s, 18, Saturate(info.encrypted_bytes_received)) &&
      BindInt64(s, 19, Saturate(info.encrypted_bytes_sent)) && BindText(s, 20, info.server) &&
      BindText(s, 21, info.uuid) && BindText(s, 22, info.session_type);
  if (!bound) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return;
  }
  if (!StepWrite(db_, s, "failed to prepare session row : ")) return;
  std::lock_guard<std::mutex> lock(sessions_lock_);
  // If nobody has read the sessions yet, there is no cache to keep up to date; the first read will
  // find the new row in the file.
  if (!sessions_loaded_) return;
  if (info.recorded && !sessions_.empty()) {
    // The cached copy of the same session, found by its start.
    auto same = std::find_if(sessions_.rbegin(), sessions_.rend(),
                             [&](const SessionInfo& s) { return s.session_start == info.session_start; });
    *(same != sessions_.rend() ? same : sessions_.rbegin()) = info;
  } else {
    sessions_.push_back(info);
  }
}

void KelvaronDb::HandleAddStreamingInfo(const std::vector<StreamingInfo>& flows) {
  // Flows beyond the maximum are left out of this save. The statement needs three parameters per
  // flow, and SQLite limits how many a statement may have.
  const size_t count = std::min(flows.size(), kMaxStreamingRowsPerSave);
  std::string sql =
      "replace into `streaming_stats` (`flow_id`, `start_time`, "
      "`session_json`) values ";
  for (size_t i = 0; i < count; ++i) {
    // The parameters are numbered through all rows: the first flow takes ?1 to ?3, the second ?4
    // to ?6.
    const size_t n = 3 * i + 1;
    if (i) sql += ", ";
    sql += "(?" + std::to_string(n) + ", ?" + std::to_string(n + 1) + ", ?" + std::to_string(n + 2) + ")";
  }
  if (!db_) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for MSG_ADD_STREAMING_INFO";
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  // Prepared and finalized here and not cached, since the text depends on the number of flows and
  // lives in a local string, while the cache goes by the address of a constant.
  if (sqlite3_prepare(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not prepare streaming_stats row query(" << sqlite3_errmsg(db_) << ") for : " << sql
                      << " : " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return;
  }
  bool bound = true;
  for (size_t i = 0; i < count && bound; ++i) {
    const int n = static_cast<int>(3 * i + 1);
    bound = BindInt64(stmt, n, Saturate(flows[i].flowId)) && BindInt64(stmt, n + 1, Saturate(flows[i].startTime)) &&
            BindText(stmt, n + 2, flows[i].json);
  }
  if (!bound) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
  } else if (StepWrite(db_, stmt, "failed to prepare session row : ")) {
    std::lock_guard<std::mutex> lock(streaming_lock_);
    if (streaming_loaded_) {
      for (size_t i = 0; i < count; ++i) {
        // The flow id is the table's primary key, so the replace overwrites a flow that is already
        // stored. The cache does the same: it updates the matching entry and appends the others.
        auto same = std::find_if(streaming_.begin(), streaming_.end(),
                                 [&](const StreamingInfo& cached) { return cached.flowId == flows[i].flowId; });
        if (same != streaming_.end()) {
          same->startTime = flows[i].startTime;
          same->json = flows[i].json;
        } else {
          streaming_.push_back(flows[i]);
        }
      }
    }
  }
  sqlite3_finalize(stmt);
}

void KelvaronDb::HandleAddOverallStreamingInfo(const OverallStreamingInfo& info) {
  RTC_LOG(LS_INFO) << "adding overall streaming info start: " << info.stream_start << " end: " << info.stream_end;
  // Chosen as for sessions: a run that was recorded before replaces its row, found by its start
  // time, and a new one is inserted.
  CachedStmt stmt = getCachedStmt(info.recorded ? kReplaceOverall : kInsertOverall, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare session row query for "
                         "MSG_ADD_OVERALL_STREAMING_INFO";
    return;
  }
  // The order is that of OVERALL_COLUMNS and thus of ?1 to ?7. The start is clamped before it is
  // stored, so the replace statement compares it with a value clamped in the same way.
  const int64_t values[] = {ClampU32(info.stream_start), ClampU32(info.stream_end), info.total_streams,
                            info.unique_saves,           info.total_speed_saves,    info.total_redundant_saves,
                            info.total_failover_saves};
  for (int i = 0; i < 7; ++i) {
    if (!BindInt64(stmt.get(), i + 1, values[i])) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
      return;
    }
  }
  if (!StepWrite(db_, stmt.get(), "failed to prepare session row : ")) return;
  std::lock_guard<std::mutex> lock(overall_lock_);
  if (!overall_loaded_) return;
  if (info.recorded && !overall_.empty()) {
    auto same = std::find_if(overall_.rbegin(), overall_.rend(), [&](const OverallStreamingInfo& cached) {
      return cached.stream_start == info.stream_start;
    });
    OverallStreamingInfo& target = same != overall_.rend() ? *same : overall_.back();
    target = info;
    // The mark says which statement to use for a save and has no column in the table, so the
    // cached copy does not carry it.
    target.recorded = false;
  } else {
    overall_.push_back(info);
    overall_.back().recorded = false;
  }
}

void KelvaronDb::HandleDeleteStreamingInfo(uint64_t before) {
  // A bound of 0 means "all flows" and takes a statement without a parameter, which is why the
  // bind below is skipped for it.
  CachedStmt stmt = getCachedStmt(before ? kDeleteStreamingBefore : kDeleteStreamingAll, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare remove streaming_stats row for "
                         "MSG_DELETE_STREAMING_INFO";
    return;
  }
  if (before && !BindInt64(stmt.get(), 1, Saturate(before))) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return;
  }
  if (!StepWrite(db_, stmt.get(), "failed to prepare remove streaming_stats row: ")) return;
  std::lock_guard<std::mutex> lock(streaming_lock_);
  if (!streaming_loaded_) return;
  // Applies the rule of the SQL statement to the cache: a flow that starts exactly at the bound
  // stays.
  std::erase_if(streaming_, [&](const StreamingInfo& flow) { return before == 0 || flow.startTime < before; });
}

void KelvaronDb::HandleSetDisconnectReason(const std::string& givenUuid, const std::string& reason,
                                           const std::string& extended) {
  const bool newest = givenUuid.empty();
  // The uuid is looked up when the message is handled, so a session saved by an earlier message
  // counts as the newest. On this thread the lookup uses the main connection and also sees rows
  // that are not committed yet.
  const std::string uuid = newest ? getMostRecentSessionUuid() : givenUuid;
  // With a given uuid the reason overwrites an older one. For "the newest session" it is written
  // only where none is set.
  CachedStmt stmt = getCachedStmt(newest ? kSetReasonIfNone : kSetReason, nullptr);
  RTC_LOG(LS_INFO) << "adding disconnect reason for " << uuid << " as " << reason;
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare session row query for MSG_SET_DISCONNECT_REASON";
    return;
  }
  const bool bound =
      BindText(stmt.get(), 1, reason) && BindText(stmt.get(), 2, uuid) &&
      (extended.empty() ? sqlite3_bind_null(stmt.get(), 3) == SQLITE_OK : BindText(stmt.get(), 3, extended));
  if (!bound) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return;
  }
  if (!StepWrite(db_, stmt.get(), "failed to set disconnect reason : ")) return;
  // Sent only after the write went through, so a failed write does not cause a notice. An update
  // that matches no row also counts as done.
  Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, kMsgRequestDisconnectReason, nullptr, 0);
}

void KelvaronDb::HandleAddSpeedtestResult(const Json::Value& result, int64_t time) {
  CachedStmt stmt = getCachedStmt(kInsertSpeedtest, nullptr);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare speedtest row query for MSG_ADD_SPEEDTEST_RESULT";
    return;
  }
  // The styled text is a temporary that ends with this expression; BindText has SQLite copy it
  // before that.
  if (!BindInt64(stmt.get(), 1, time) || !BindText(stmt.get(), 2, result.toStyledString())) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return;
  }
  StepWrite(db_, stmt.get(), "failed to insert speedtest row : ");
}

void KelvaronDb::HandleRemovePeerUsage(const std::string& peerId) {
  // The pattern covers the networks below the peer, while the second parameter matches a guid that
  // is the bare peer id.
  const std::string pattern = LiteralPrefixPattern(MakeNetworkId(peerId, ""));
  const std::pair<const char*, const char*> steps[] = {
      {kDeletePeerUsage,
       "could not prepare delete peer usage row query for "
       "MSG_REMOVE_PEER_USAGE"},
      {kDeletePeerInterfaces,
       "could not prepare delete peer adapter row query "
       "for MSG_REMOVE_PEER_USAGE"},
  };
  // The order matters: the usage rows are found through the interface table, so that table's rows
  // have to go second. A step that fails does not keep the other from running.
  for (const auto& [sql, missing] : steps) {
    CachedStmt stmt = getCachedStmt(sql, nullptr);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << missing;
      continue;
    }
    if (!BindText(stmt.get(), 1, pattern) || !BindText(stmt.get(), 2, peerId)) {
      RTC_LOG(LS_ERROR) << "failed to bind values";
      continue;
    }
    StepWrite(db_, stmt.get(),
              sql == kDeletePeerUsage ? "failed to delete peer usage row : " : "failed to delete peer  row : ", false);
  }
}

std::vector<SessionInfo> KelvaronDb::getSessions(bool reload) {
  // The result is a copy, and writes handled later on the "db" thread do not change it. With
  // |reload| set, the cache is passed over and then filled anew.
  return ReadThroughCache(sessions_lock_, sessions_loaded_, sessions_, reload, [&](std::vector<SessionInfo>& rows) {
    if (!db_) return false;
    CachedStmt stmt = getCachedStmt(SQL_SELECT_SESSIONS, ReadConnection());
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "failed to get cached statement for SQL_SELECT_SESSIONS";
      return false;
    }
    sqlite3_stmt* s = stmt.get();
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Guards against a column list and a reader that no longer fit together. Returning false
      // here keeps the rows out of the cache.
      if (sqlite3_column_count(s) != 20) {
        RTC_LOG(LS_ERROR) << "columns returned for sessions was not 20, got " << sqlite3_column_count(s);
        return false;
      }
      rows.push_back(ReadSessionRow(s));
    }
    return true;
  });
}

// Hands all sessions to |visit| in pages, so that a long history is not held in memory at once.
// Paging goes by the last row id seen and not by an offset, so rows deleted between two pages do
// not shift the ones still to come. False means that the visit broke off, possibly after some
// pages.
bool KelvaronDb::VisitSessionPages(const std::function<void(const std::vector<SessionInfo>&)>& visit) {
  if (!db_) return false;
  // Starts below any row id in practice, so the first page begins with the oldest row.
  int64_t after = std::numeric_limits<int64_t>::min();
  std::vector<SessionInfo> page;
  page.reserve(kSessionPageRows);
  while (true) {
    page.clear();
    {
      // The statement is reset before the page is handed on: no read stays
      // open on the file while the caller works.
      CachedStmt stmt = getCachedStmt(kSelectSessionPage, ReadConnection());
      if (!stmt) {
        RTC_LOG(LS_ERROR) << "failed to get cached statement for the session page";
        return false;
      }
      sqlite3_stmt* s = stmt.get();
      if (sqlite3_bind_int64(s, 1, after) != SQLITE_OK ||
          sqlite3_bind_int64(s, 2, static_cast<int64_t>(kSessionPageRows)) != SQLITE_OK) {
        RTC_LOG(LS_ERROR) << "failed to bind values";
        return false;
      }
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        page.push_back(ReadSessionRow(s));
        // Index 20 is the row id, which the page query adds after the 20 record columns. After the
        // loop this holds the id of the page's last row, where the next page continues.
        after = sqlite3_column_int64(s, 20);
      }
      // The loop also ends on an error, and only SQLITE_DONE means that the page is complete. A
      // partial page is not handed on.
      if (step != SQLITE_DONE) {
        RTC_LOG(LS_ERROR) << "failed to read the session page : " << sqlite3_errmsg(ReadConnection());
        return false;
      }
    }
    if (page.empty()) return true;
    visit(page);
    // A short page was the last one. If the number of rows is an exact multiple of the page size,
    // one more query returns an empty page and ends the loop above.
    if (page.size() < kSessionPageRows) return true;
  }
}

std::vector<StreamingInfo> KelvaronDb::getStreamingInfo(bool reload) {
  return ReadThroughCache(
      streaming_lock_, streaming_loaded_, streaming_, reload, [&](std::vector<StreamingInfo>& rows) {
        if (!db_) return false;
        CachedStmt stmt = getCachedStmt(kSelectStreaming, ReadConnection());
        if (!stmt) {
          RTC_LOG(LS_ERROR) << "failed to make prepared statement for getStreamingInfo";
          return false;
        }
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
          if (sqlite3_column_count(stmt.get()) != 3) {
            RTC_LOG(LS_ERROR) << "columns returned for streaming_stats was not 3, got "
                              << sqlite3_column_count(stmt.get());
            return false;
          }
          // A flow id or start time that is negative in the file becomes 0, as the record holds
          // unsigned numbers.
          rows.push_back({NonNegative(sqlite3_column_int64(stmt.get(), 0)),
                          NonNegative(sqlite3_column_int64(stmt.get(), 1)), ColumnText(stmt.get(), 2)});
        }
        return true;
      });
}

std::vector<OverallStreamingInfo> KelvaronDb::getOverallStreamingInfo(bool reload) {
  return ReadThroughCache(overall_lock_, overall_loaded_, overall_, reload,
                          [&](std::vector<OverallStreamingInfo>& rows) {
                            if (!db_) return false;
                            CachedStmt stmt = getCachedStmt(SQL_SELECT_OVERALL_STREAMING_INFO, ReadConnection());
                            if (!stmt) {
                              RTC_LOG(LS_ERROR) << "failed to get cached statement for "
                                                   "SQL_SELECT_OVERALL_STREAMING_INFO";
                              return false;
                            }
                            sqlite3_stmt* s = stmt.get();
                            while (sqlite3_step(s) == SQLITE_ROW) {
                              if (sqlite3_column_count(s) != 7) {
                                RTC_LOG(LS_ERROR) << "columns returned for overall_streaming_stats "
                                                     "was not 7, got "
                                                  << sqlite3_column_count(s);
                                return false;
                              }
                              OverallStreamingInfo info;
                              info.stream_start = ClampU32(sqlite3_column_int64(s, 0));
                              info.stream_end = ClampU32(sqlite3_column_int64(s, 1));
                              info.total_streams = ClampU32(sqlite3_column_int64(s, 2));
                              info.unique_saves = ClampU32(sqlite3_column_int64(s, 3));
                              info.total_speed_saves = ClampU32(sqlite3_column_int64(s, 4));
                              info.total_redundant_saves = ClampU32(sqlite3_column_int64(s, 5));
                              info.total_failover_saves = ClampU32(sqlite3_column_int64(s, 6));
                              rows.push_back(info);
                            }
                            return true;
                          });
}

int64_t KelvaronDb::getMostRecentSessionId() {
  if (!db_) return 0;
  CachedStmt stmt = getCachedStmt(kNewestSessionId, ReadConnection());
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getMostRecentSessionId";
    return 0;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
  // On an empty table MAX gives one row with NULL, which reads as 0. The caller thus sees 0 both
  // for "no session" and for a failure.
  return std::max<int64_t>(0, sqlite3_column_int64(stmt.get(), 0));
}

std::string KelvaronDb::getMostRecentSessionUuid() {
  // Also called on the "db" thread, where the main connection sees the
  // writes of an open transaction.
  if (!db_) return std::string();
  CachedStmt stmt = getCachedStmt(kNewestSessionUuid, thread_ && thread_->IsCurrent() ? db_ : ReadConnection());
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getMostRecentSessionUuid";
    return std::string();
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::string();
  // Empty when there is no session or when the newest one has a NULL uuid.
  return ColumnText(stmt.get(), 1);
}

// Lists the finished sessions with an id above |id|, so a caller can pass the last id it has seen
// and get just the newer ones. Errors shorten the list and are visible only in the log.
Json::Value KelvaronDb::getDisconnectReportsSince(int id) {
  Json::Value reports(Json::arrayValue);
  if (!db_) return reports;
  CachedStmt stmt = getCachedStmt(kDisconnectReports, ReadConnection());
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getDisconnectReportsSince";
    return reports;
  }
  if (!BindInt64(stmt.get(), 1, id)) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return reports;
  }
  sqlite3_stmt* s = stmt.get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (sqlite3_column_count(s) != 8) {
      RTC_LOG(LS_ERROR) << "unexpected column count: " << sqlite3_column_count(s);
      break;
    }
    Json::Value report(Json::objectValue);
    report["id"] = Json::UInt64(NonNegative(sqlite3_column_int64(s, 0)));
    report["sessionUUID"] = ColumnText(s, 1);
    // The query leaves out a newest session that has no reason, so a NULL here belongs to a
    // session that ended without one being recorded.
    report["disconnectReason"] = IsNull(s, 2) ? std::string("UNKNOWN") : ColumnText(s, 2);
    // Absent values are given as JSON null, so the key is present in every report.
    report["extendedDisconnectReason"] = IsNull(s, 7) ? Json::Value() : Json::Value(ColumnText(s, 7));
    report["sessionStart"] = ClampU32(sqlite3_column_int64(s, 3));
    report["sessionEnd"] = ClampU32(sqlite3_column_int64(s, 4));
    report["server"] = IsNull(s, 5) ? Json::Value() : Json::Value(ColumnText(s, 5));
    std::string type = ColumnText(s, 6);
    // Changes ASCII letters only and leaves other bytes alone, independent of the locale: "udp"
    // becomes "UDP". A NULL type stays an empty string.
    for (char& c : type) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    report["tunnel_type"] = type;
    reports.append(report);
  }
  return reports;
}

Json::Value KelvaronDb::getDisconnectReason(const std::string& uuid) {
  Json::Value reason(Json::objectValue);
  // The defaults make up the answer for all early returns: no database, a failed query or no
  // matching session. The given uuid is then passed back as it came.
  reason["sessionUUID"] = uuid;
  reason["disconnectReason"] = "NONE";
  reason["extendedDisconnectReason"] = Json::Value();
  reason["sessionLength"] = 0;
  reason["sessionEnd"] = 0;
  if (!db_) return reason;
  // An empty uuid asks for the newest finished session. That statement has no parameter, so the
  // bind below is left out for it.
  CachedStmt stmt = getCachedStmt(uuid.empty() ? kNewestFinished : kDisconnectByUuid, ReadConnection());
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getDisconnectReason";
    return reason;
  }
  if (!uuid.empty() && !BindText(stmt.get(), 1, uuid)) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return reason;
  }
  sqlite3_stmt* s = stmt.get();
  if (sqlite3_step(s) != SQLITE_ROW) return reason;
  // A session that is found but has no reason keeps "NONE", while its length and end are filled in
  // from the row.
  if (!IsNull(s, 0)) reason["disconnectReason"] = ColumnText(s, 0);
  reason["sessionLength"] = ClampU32(sqlite3_column_int64(s, 1));
  reason["sessionEnd"] = ClampU32(sqlite3_column_int64(s, 2));
  // Replaces the empty uuid of the request with that of the session found.
  if (!IsNull(s, 3)) reason["sessionUUID"] = ColumnText(s, 3);
  if (!IsNull(s, 4)) reason["extendedDisconnectReason"] = ColumnText(s, 4);
  return reason;
}

Json::Value KelvaronDb::getSpeedtestResultsSince(uint16_t count) {
  // |count| limits the number of rows and is not a time: the query returns the newest results
  // first and stops after that many.
  Json::Value results(Json::arrayValue);
  if (!db_) return results;
  CachedStmt stmt = getCachedStmt(kSpeedtests, ReadConnection());
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getSpeedtestResultsSince";
    return results;
  }
  if (!BindInt64(stmt.get(), 1, count)) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return results;
  }
  sqlite3_stmt* s = stmt.get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (sqlite3_column_count(s) != 2) {
      RTC_LOG(LS_ERROR) << "columns returned for speedtest_results was not 2, got " << sqlite3_column_count(s);
      break;
    }
    const std::string text = ColumnText(s, 1);
    Json::Value result;
    // Text that does not parse or is not an object is passed over without a log line, so the list
    // can be shorter than |count| although there are more rows.
    if (rtc::ParseJson(text, &result) && result.isObject()) {
      results.append(result);
    }
  }
  return results;
}

uint64_t KelvaronDb::getPeerUsageData(const std::string& prefix, int day) {
  CachedStmt stmt = getCachedStmt(kPeerUsageSum, ReadConnection());
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare usage table query for getPeerUsageData";
    return 0;
  }
  // |day| is the first day that counts. As day codes are positive, 0 takes in everything that is
  // stored.
  if (!BindText(stmt.get(), 1, LiteralPrefixPattern(prefix)) || !BindInt64(stmt.get(), 2, day)) {
    RTC_LOG(LS_ERROR) << "failed to bind values";
    return 0;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
  if (sqlite3_column_count(stmt.get()) != 1) {
    RTC_LOG(LS_ERROR) << "columns returned was not 1";
    return 0;
  }
  return NonNegative(sqlite3_column_int64(stmt.get(), 0));
}

// The sums are read without holding the lock, which is taken once to look into the cache and again
// to store the result. The entry is dropped when usage of one of the peer's networks is written or
// when the peer is removed.
Json::Value KelvaronDb::getPeerUsageJson(const std::string& peerId) {
  {
    std::lock_guard<std::mutex> lock(usage_lock_);
    auto found = peer_usage_cache_.find(peerId);
    if (found != peer_usage_cache_.end()) return found->second;
  }
  const int64_t now = WallSeconds();
  const std::string prefix = MakeNetworkId(peerId, "");
  Json::Value usage(Json::objectValue);
  Json::Value& host = usage["peer_as_host"];
  // The four spans overlap, and the total includes the others. The bounds are calendar days:
  // 604800 seconds are seven days and 2592000 are thirty, so on 1240315 the week runs from 1240308
  // up to and including today. Without a database all four are 0.
  host["today"] = Json::UInt64(db_ ? getPeerUsageData(prefix, DayCode(now)) : 0);
  host["week"] = Json::UInt64(db_ ? getPeerUsageData(prefix, DayCode(now - 604800)) : 0);
  host["month"] = Json::UInt64(db_ ? getPeerUsageData(prefix, DayCode(now - 2592000)) : 0);
  host["total"] = Json::UInt64(db_ ? getPeerUsageData(prefix, 0) : 0);
  std::lock_guard<std::mutex> lock(usage_lock_);
  peer_usage_cache_[peerId] = usage;
  return usage;
}

}  // namespace kelvaron

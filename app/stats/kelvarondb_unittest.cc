#include "app/stats/kelvarondb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "rtc/fake_clock.h"
#include "tests/support/child_process.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

using testing_util::FileExists;
using testing_util::ScopedTempFolder;
using testing_util::WriteFile;

// Noon local time on the given day, so day codes do not depend on the zone.
int64_t LocalNoon(int year, int month, int day) { return testing_util::LocalTime(year, month, day); }

// Plain SQLite access to a database file, beside the one under test.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~RawDb() { sqlite3_close(db_); }
  bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The first column of the first row as text; "" when there is none.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0)) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return text;
  }
  int64_t Int(const std::string& sql) { return std::atoll(Text(sql).c_str()); }

 private:
  sqlite3* db_ = nullptr;
};

// The oldest schema, from which the upgrade steps build every later one.
void BuildVersion(const std::string& path, int version, bool withApplications = true) {
  RawDb raw(path);
  ASSERT_TRUE(
      raw.Exec("CREATE TABLE dbversion (`name` VARCHAR(255) PRIMARY KEY NOT "
               "NULL, `version` INTEGER);"
               "CREATE TABLE `interface` (`id` INTEGER PRIMARY KEY "
               "AUTOINCREMENT NOT NULL UNIQUE, `guid` TEXT NOT NULL UNIQUE,"
               " `name` TEXT DEFAULT NULL, `type` INTEGER DEFAULT 0, "
               "`lastSeen` INTEGER DEFAULT 0);"
               "CREATE TABLE `intf_netw_stats` (`interface_id` INTEGER NOT "
               "NULL, `network_id` INTEGER NOT NULL, `day` INTEGER,"
               " `usage` INTEGER DEFAULT 0, `ignore_date` INTEGER DEFAULT 0, "
               "PRIMARY KEY (`interface_id`,`network_id`,`day`));"
               "CREATE TABLE `network` (`id` INTEGER PRIMARY KEY NOT NULL, "
               "`mac` TEXT NOT NULL UNIQUE, `name` TEXT,"
               " `lastSeen` INTEGER DEFAULT 0);"
               "CREATE TABLE `limits` (`interface_id` INTEGER NOT NULL, "
               "`network_id` INTEGER NOT NULL, `usage_limit` INTEGER"
               " DEFAULT 0, `reset_day` INTEGER DEFAULT 0, PRIMARY KEY "
               "(`interface_id`,`network_id`));"));
  if (withApplications) {
    ASSERT_TRUE(
        raw.Exec("CREATE TABLE `applications` (`id` INTEGER PRIMARY "
                 "KEY AUTOINCREMENT NOT NULL, `path` TEXT);"));
  }
  for (int v = 1; v < version && v < KelvaronDb::kSchemaVersion; ++v) {
    ASSERT_TRUE(raw.Exec(KelvaronDb::UpgradeStep(v))) << "step " << v;
  }
  // One network with a limit and two days of usage.
  ASSERT_TRUE(
      raw.Exec("INSERT INTO `interface` (`guid`) VALUES ('{wifi}');"
               "INSERT INTO `limits` (`interface_id`, `network_id`, "
               "`usage_limit`, `reset_day`) VALUES (1, 0, 5000, 1);"
               "INSERT INTO `intf_netw_stats` (`interface_id`, `network_id`, "
               "`day`, `usage`) VALUES (1, 0, 1261211, 300);"
               "INSERT INTO `intf_netw_stats` (`interface_id`, `network_id`, "
               "`day`, `usage`) VALUES (1, 0, 1261212, 400);"));
  ASSERT_TRUE(raw.Exec("REPLACE INTO dbversion VALUES ('kelvaron', " + std::to_string(version) + ")"));
}

class KelvaronDbTest : public ::testing::Test {
 protected:
  KelvaronDbTest() { KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, 12)); }
  ~KelvaronDbTest() override { KelvaronDb::SetNowForTesting(0); }

  std::string Path(const std::string& name = "sql.db") const { return folder_.File(name); }
  std::unique_ptr<KelvaronDb> Open() {
    return std::make_unique<KelvaronDb>(PathName(folder_.path() + "/", "sql.db"), PathName());
  }

  ScopedTempFolder folder_;
  ::testing_support::LogCapture log_;
};

TEST_F(KelvaronDbTest, OlderVersionsUpgradeInPlaceKeepingLimitsAndUsage) {
  for (int version : {1, 8, 15, 21, 22}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    log_.Clear();
    BuildVersion(Path(), version);
    {
      auto db = Open();
      ASSERT_TRUE(db->is_open());
      EXPECT_EQ(log_.Count("upgrading kelvaron db from version "), static_cast<size_t>(22 - version));
      if (version < 22) {
        EXPECT_TRUE(log_.Has("upgrading kelvaron db from version " + std::to_string(version) + " to version " +
                             std::to_string(version + 1)));
      }
      EXPECT_FALSE(log_.Has("initializing database"));
      const UsageLimit usage = db->getUsageLimitFor("{wifi}");
      EXPECT_EQ(usage.monthly_limit, 5000u);
      EXPECT_EQ(usage.reset_day, 1);
      EXPECT_EQ(usage.monthly_usage, 700u);
      EXPECT_EQ(usage.daily_usage, 400u);
      // The newest columns are there and writable.
      SessionInfo* info = new SessionInfo();
      info->uuid = "u";
      info->session_start = 100;
      db->addSessionInfo(info);
      db->setDisconnectReason("u", "USER", "x");
      db->FlushForTesting();
      EXPECT_EQ(db->getDisconnectReason("u")["extendedDisconnectReason"].asString(), "x");
    }
    EXPECT_EQ(RawDb(Path()).Int("select version from dbversion where name='kelvaron'"), 22);
    EXPECT_EQ(RawDb(Path()).Text("PRAGMA journal_mode"), "wal");
  }
}

// A file this version cannot use gets a fresh database, but never at the
// cost of the user's records: the old file is set aside first.
TEST_F(KelvaronDbTest, UnusableFilesAreSetAsideBeforeARebuild) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* log_line;
    int64_t kept_limit;  // the limit in the file set aside; -1: unreadable
  };
  const Case cases[] = {
      {"version 8 without applications", [](const std::string& p) { BuildVersion(p, 8, false); },
       "could not upgrade kelvaron database", 5000},
      {"newer version", [](const std::string& p) { BuildVersion(p, 23); }, "current db version is 23", 5000},
      {"version 0", [](const std::string& p) { BuildVersion(p, 0); }, "current db version is 0", 5000},
      {"garbage bytes", [](const std::string& p) { WriteFile(p, std::string(8192, '\x5a')); },
       "deleting database and reiniting", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    log_.Clear();
    c.make(Path());
    {
      auto db = Open();
      ASSERT_TRUE(db->is_open());
      EXPECT_TRUE(log_.Has(c.log_line));
      EXPECT_TRUE(log_.Has("initialized db tables"));
      EXPECT_EQ(db->getUsageLimitFor("{wifi}").monthly_limit,
                0u);  // a fresh database
      db->updateLimitFor("{wifi}", 77, 3);
      db->FlushForTesting();
      EXPECT_EQ(db->getUsageLimitFor("{wifi}").monthly_limit, 77u);
    }
    ASSERT_TRUE(FileExists(Path("sql.db.damaged")));
    if (c.kept_limit >= 0) {
      RawDb aside(Path("sql.db.damaged"));
      EXPECT_EQ(aside.Int("select usage_limit from limits"), c.kept_limit);
      EXPECT_EQ(aside.Int("select sum(usage) from intf_netw_stats"), 700);
    }
    EXPECT_EQ(RawDb(Path()).Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(RawDb(Path()).Int("select version from dbversion where name='kelvaron'"), KelvaronDb::kSchemaVersion);
  }
}

// A new file is not a damaged one: the first start and the next set
// nothing aside, and the next reads what the first wrote.
TEST_F(KelvaronDbTest, AFirstStartSetsNothingAside) {
  {
    auto db = Open();
    ASSERT_TRUE(db->is_open());
    db->updateLimitFor("{wifi}", 77, 3);
    db->FlushForTesting();
  }
  EXPECT_EQ(Open()->getUsageLimitFor("{wifi}").monthly_limit, 77u);
  EXPECT_FALSE(FileExists(Path("sql.db.damaged")));
  EXPECT_FALSE(log_.Has("aside"));
}

// An upgrade step that fails half way is rolled back with its version: the
// file set aside is the old version as it was, not a half-changed one.
TEST_F(KelvaronDbTest, AFailedUpgradeStepLeavesNoHalfOfIt) {
  BuildVersion(Path(), 15);
  // The step to 16 adds two columns; the second is there already.
  ASSERT_TRUE(RawDb(Path()).Exec("ALTER TABLE `sessions` ADD COLUMN `disconnect_reason` TEXT"));
  {
    auto db = Open();
    ASSERT_TRUE(db->is_open());
    EXPECT_TRUE(log_.Has("could not upgrade kelvaron database"));
  }
  RawDb aside(Path("sql.db.damaged"));
  EXPECT_EQ(aside.Int("select version from dbversion where name='kelvaron'"), 15);
  EXPECT_EQ(aside.Int("select count(*) from pragma_table_info('sessions') where name='uuid'"), 0);
  EXPECT_EQ(aside.Int("select usage_limit from limits"), 5000);
}

// The persistent file follows the working copy on a timer, not only after
// limit changes and at a clean exit, and each copy is one whole database.
TEST_F(KelvaronDbTest, UsageReachesThePersistentFileOnTheTimer) {
  rtc::ScopedFakeClock clock;
  ScopedTempFolder temp;
  KelvaronDb db(PathName(folder_.path() + "/", "sql.db"), PathName(temp.path() + "/", "sql.db"));
  for (int tick = 1; tick <= 2; ++tick) {
    db.updateUsageFor("{cell}", 1000);
    db.FlushForTesting();
    clock.AdvanceTime(KelvaronDb::kPersistIntervalMs);
    db.FlushForTesting();
    ASSERT_TRUE(FileExists(Path())) << "tick " << tick;
    EXPECT_FALSE(FileExists(Path("sql.db-wal")));
    RawDb raw(Path());
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.Int("select sum(usage) from intf_netw_stats"), 1000 * tick);
  }
  // Nothing new: no copy.
  log_.Clear();
  clock.AdvanceTime(KelvaronDb::kPersistIntervalMs);
  db.FlushForTesting();
  EXPECT_EQ(log_.Count("copying temp database to persistent location"), 0u);
  // A tick inside an open transaction takes none of it; the copy follows
  // the commit.
  {
    Transaction transaction = db.StartTransaction();
    db.updateUsageFor("{cell}", 5);
    db.FlushForTesting();
    clock.AdvanceTime(KelvaronDb::kPersistIntervalMs);
    db.FlushForTesting();
    EXPECT_EQ(RawDb(Path()).Int("select sum(usage) from intf_netw_stats"), 2000);
  }
  db.FlushForTesting();
  clock.AdvanceTime(KelvaronDb::kCopyDelayMs);
  db.FlushForTesting();
  EXPECT_EQ(RawDb(Path()).Int("select sum(usage) from intf_netw_stats"), 2005);
}

TEST_F(KelvaronDbTest, StaleCompanionsNeverReachTheWorkingCopy) {
  ScopedTempFolder temp;
  const std::string persistent = Path();
  {
    KelvaronDb db(PathName(folder_.path() + "/", "sql.db"), PathName());
    db.updateLimitFor("{eth}", 1234, 0);
  }
  // Leftovers of some other database in the temporary folder, without their
  // main file.
  WriteFile(temp.File("sql.db-wal"), std::string(4096, '\x11'));
  WriteFile(temp.File("sql.db-shm"), std::string(32768, '\x22'));
  // And a garbage log beside the persistent file.
  WriteFile(persistent + "-wal", std::string(4096, '\x33'));
  {
    KelvaronDb db(PathName(folder_.path() + "/", "sql.db"), PathName(temp.path() + "/", "sql.db"));
    EXPECT_EQ(db.working_path().FullPath(), temp.File("sql.db"));
    ASSERT_TRUE(db.is_open());
    EXPECT_EQ(db.getUsageLimitFor("{eth}").monthly_limit, 1234u);
    db.updateUsageFor("{eth}", 10);
  }
  // Closing copied the working copy back.
  RawDb raw(persistent);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.Int("select usage from intf_netw_stats"), 10);
}

TEST_F(KelvaronDbTest, LimitChangesInsideTheWindowMakeOneCopy) {
  rtc::ScopedFakeClock clock;
  ScopedTempFolder temp;
  KelvaronDb db(PathName(folder_.path() + "/", "sql.db"), PathName(temp.path() + "/", "sql.db"));
  const char kCopy[] = "copying temp database to persistent location";
  for (int i = 1; i <= 5; ++i) {
    db.updateLimitFor("{cell}", 1000 * i, 1);
    db.FlushForTesting();  // handled now, 100 ms apart
    clock.AdvanceTime(100);
  }
  // 120 usage updates schedule nothing.
  for (int i = 0; i < 120; ++i) db.updateUsageFor("{cell}", 1);
  db.FlushForTesting();
  clock.AdvanceTime(KelvaronDb::kCopyDelayMs - 101);
  EXPECT_EQ(log_.Count(kCopy), 0u);
  clock.AdvanceTime(1);
  EXPECT_EQ(log_.Count(kCopy), 1u);
  EXPECT_EQ(RawDb(Path()).Int("select usage_limit from limits"), 5000);
  clock.AdvanceTime(10 * KelvaronDb::kCopyDelayMs);
  EXPECT_EQ(log_.Count(kCopy), 1u);
}

TEST_F(KelvaronDbTest, MonthlyPeriodStarts) {
  EXPECT_EQ(KelvaronDb::DayCode(LocalNoon(2026, 12, 12)), 1261212);
  struct Case {
    int today;
    bool limits;
    int reset;
    int start;
  };
  const Case cases[] = {
      {1261212, true, 15, 1261115},                                // before the reset day: last month's
      {1261215, true, 15, 1261215},                                // on it: this month's
      {1270105, true, 20, 1261220},                                // across the year
      {1261212, false, 0, 1261113},                                // no limits: the rolling month
      {1261212, true, 0, 1261113},                                 // no reset day: the rolling month
      {1270110, false, 0, 1261211},
      // A reset day the month lacks falls on its last day, once a month.
      {1261212, true, 31, 1261130},
      {1270301, true, 31, 1270228},
      {1270330, true, 31, 1270228},
      {1270331, true, 31, 1270331},
      {1270228, true, 30, 1270228},
      {1280229, true, 30, 1280229},
      {1280228, true, 30, 1280130},
      {1270105, true, 31, 1261231},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KelvaronDb::PeriodStart(c.today, c.limits, c.reset), c.start) << c.today << " reset " << c.reset;
  }
}

// A first limit's reset day counts at once, before its row is written:
// the month is read from that day, not as the rolling month.
TEST_F(KelvaronDbTest, AFirstLimitIsReadWithItsResetDay) {
  auto db = Open();
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 11, 14));
  db->updateUsageFor("{lte}", 500);  // in the rolling month, before the 15th
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, 12));
  db->updateUsageFor("{lte}", 100);
  db->FlushForTesting();
  EXPECT_EQ(db->getUsageLimitFor("{lte}").monthly_usage, 600u);
  const UsageLimit usage = db->getUsageLimitFor("{lte}", 15);
  EXPECT_EQ(usage.monthly_usage, 100u);
  EXPECT_EQ(usage.reset_day, 15);
}

TEST_F(KelvaronDbTest, UsageLimitsBoostsAndIgnoreMarks) {
  auto db = Open();
  const std::string guid = "{wifi}";
  // Unknown: a zero record, and the row comes.
  UsageLimit usage = db->getUsageLimitFor(guid);
  EXPECT_EQ(usage.today, 1261212);
  EXPECT_EQ(usage.monthly_usage, 0u);
  db->FlushForTesting();
  EXPECT_GE(db->getAdapterId(guid, false, nullptr), 0);

  db->updateLimitFor(guid, 10000, 15);
  db->updateDailyLimitFor(guid, 2000);
  for (int i = 0; i < 3; ++i) db->addDailyLimitBoostFor(guid, 100);
  db->ignoreLimitFor(guid);
  db->updateUsageFor(guid, 600);
  db->updateUsageFor(guid, 600);
  // The day is the one on which the database thread handles the update.
  db->FlushForTesting();
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 11, 20));
  db->updateUsageFor(guid, 50);  // inside the period that began on 15 November
  db->FlushForTesting();
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 11, 10));
  db->updateUsageFor(guid, 7);  // before it
  db->FlushForTesting();
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, 12));
  usage = db->getUsageLimitFor(guid);
  EXPECT_EQ(usage.monthly_limit, 10000u);
  EXPECT_EQ(usage.daily_limit, 2000u);
  EXPECT_EQ(usage.reset_day, 15);
  EXPECT_EQ(usage.monthly_usage, 1250u);
  EXPECT_EQ(usage.daily_usage, 1200u);
  EXPECT_EQ(usage.daily_boost, 300u);
  EXPECT_TRUE(usage.ignored);
  // Another reset day bypasses the cache and moves the period.
  EXPECT_EQ(db->getUsageLimitFor(guid, 1).monthly_usage, 1200u);
  const Json::Value json = usage.ToJson();
  EXPECT_EQ(json["boostDaily"].asUInt64(), 300u);
  EXPECT_TRUE(json["notified"]["daily"].isMember("u100"));

  // A new limit clears the mark; the next day has no boost.
  db->updateDailyLimitFor(guid, 3000);
  db->FlushForTesting();
  EXPECT_FALSE(db->getUsageLimitFor(guid).ignored);
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, 13));
  db->updateUsageFor(guid, 1);
  db->FlushForTesting();
  usage = db->getUsageLimitFor(guid);
  EXPECT_EQ(usage.daily_boost, 0u);
  EXPECT_EQ(usage.daily_usage, 1u);

  // The sum saturates instead of wrapping.
  db->updateUsageFor(guid, std::numeric_limits<uint64_t>::max() - 5);
  db->updateUsageFor(guid, 100);
  db->FlushForTesting();
  EXPECT_EQ(db->getUsageLimitFor(guid).daily_usage, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));

  // Reset keeps limits; removal takes everything and the id.
  const int id = db->getAdapterId(guid, false, nullptr);
  db->resetAdapterUsage(guid);
  db->FlushForTesting();
  usage = db->getUsageLimitFor(guid);
  EXPECT_EQ(usage.monthly_usage, 0u);
  EXPECT_EQ(usage.daily_limit, 3000u);
  db->removeAdapter(guid);
  db->updateTypeFor(guid, 2);
  db->FlushForTesting();
  EXPECT_NE(db->getAdapterId(guid, false, nullptr), id);
  EXPECT_EQ(db->getUsageLimitFor(guid).monthly_limit, 0u);
  EXPECT_EQ(RawDb(Path()).Int("select type from interface"), 2);
}

SessionInfo* Session(const std::string& uuid, int64_t start, uint64_t bytes, bool recorded, const char* type = "udp") {
  auto* info = new SessionInfo();
  info->uuid = uuid;
  info->session_start = start;
  info->session_end = start + 60;
  info->bytes_received = bytes;
  info->recorded = recorded;
  info->session_type = type;
  info->server = "us-nyc";
  return info;
}

// A history of many sessions is read a bounded page at a time, in row
// order, straight from the file, and the statistics history sums it all.
TEST_F(KelvaronDbTest, LongSessionHistoryIsReadInBoundedPages) {
  Open().reset();  // the schema
  constexpr int64_t kRows = 20000;
  {
    RawDb raw(Path());
    ASSERT_TRUE(raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(kRows) +
                         ") INSERT INTO `sessions` (`session_start`, `session_end`, `bytes_recv`, `server`) "
                         "SELECT 1000000 + i * 10, 1000000 + i * 10 + 5, i, 'us-nyc' FROM n;"
                         // Gaps in the row ids: pages follow the ids, not a count.
                         "DELETE FROM `sessions` WHERE rowid % 7 = 0;"));
  }
  const int64_t kept = kRows - kRows / 7;
  int64_t kept_sum = 0;
  for (int64_t i = 1; i <= kRows; ++i) kept_sum += i % 7 ? i : 0;

  auto db = Open();
  size_t largest = 0;
  int64_t rows = 0;
  int64_t sum = 0;
  int64_t last_start = 0;
  bool ordered = true;
  EXPECT_TRUE(db->VisitSessionPages([&](const std::vector<SessionInfo>& page) {
    largest = std::max(largest, page.size());
    for (const SessionInfo& row : page) {
      ordered &= row.session_start > last_start;
      last_start = row.session_start;
      sum += static_cast<int64_t>(row.bytes_received);
      ++rows;
    }
  }));
  EXPECT_EQ(rows, kept);
  EXPECT_EQ(sum, kept_sum);
  EXPECT_TRUE(ordered);
  EXPECT_LE(largest, StatsHistoryDatabase::kSessionPageRows);

  const Json::Value history = BuildStatisticsHistory(3000000, 0, kSessionHistoryKind, {kAllTimePeriod}, *db);
  EXPECT_EQ(history["-1"]["num_sessions"].asInt64(), kept);
  EXPECT_EQ(history["-1"]["bytes_recv"].asInt64(), kept_sum);
}

TEST_F(KelvaronDbTest, SessionsKeepOneRowEachAndTheirReasons) {
  auto db = Open();
  EXPECT_TRUE(db->getSessions(false).empty());  // loads the cache
  db->addSessionInfo(Session("a", 1000, 1, false));
  db->addSessionInfo(Session("a", 1000, 2, true));
  db->setDisconnectReason("a", "NETWORK", "");
  db->addSessionInfo(Session("a", 1000, 3, true));
  // A second session starts before the first one's last save arrives; that
  // save must still land on the first session's row.
  db->addSessionInfo(Session("b", 2000, 10, false, "tcp"));
  db->addSessionInfo(Session("a", 1000, 4, true));
  db->FlushForTesting();

  for (bool reload : {false, true}) {
    const std::vector<SessionInfo> sessions = db->getSessions(reload);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].bytes_received, 4u);
    EXPECT_EQ(sessions[1].bytes_received, 10u);
  }
  EXPECT_EQ(db->getMostRecentSessionUuid(), "b");
  EXPECT_EQ(db->getMostRecentSessionId(), 2);

  // The running session (newest, no reason) is not reported yet.
  Json::Value reports = db->getDisconnectReportsSince(0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["sessionUUID"].asString(), "a");
  EXPECT_EQ(reports[0]["disconnectReason"].asString(), "NETWORK");
  EXPECT_TRUE(reports[0]["extendedDisconnectReason"].isNull());
  EXPECT_EQ(reports[0]["tunnel_type"].asString(), "UDP");
  EXPECT_EQ(db->getDisconnectReason("")["sessionUUID"].asString(), "a");

  // An empty uuid names the newest session, only while it has no reason.
  db->setDisconnectReason("", "USER", "quit");
  db->setDisconnectReason("", "LATER", "");
  db->FlushForTesting();
  reports = db->getDisconnectReportsSince(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["disconnectReason"].asString(), "USER");
  EXPECT_EQ(reports[0]["tunnel_type"].asString(), "TCP");
  EXPECT_EQ(db->getDisconnectReason("b")["extendedDisconnectReason"].asString(), "quit");

  const Json::Value unknown = db->getDisconnectReason("nope");
  EXPECT_EQ(unknown["disconnectReason"].asString(), "NONE");
  EXPECT_TRUE(unknown["extendedDisconnectReason"].isNull());
  EXPECT_EQ(unknown["sessionLength"].asInt(), 0);
}

TEST_F(KelvaronDbTest, StreamingSpeedTestsAndTransactions) {
  auto db = Open();
  EXPECT_TRUE(db->getStreamingInfo(false).empty());
  auto* flows = new StreamingInfoList();
  for (uint64_t i = 1; i <= 400; ++i) flows->items.push_back({i, i * 10, "{\"id\":" + std::to_string(i) + "}"});
  db->addStreamingInfo(flows);
  db->addStreamingInfo(new StreamingInfoList());  // nothing to post
  db->FlushForTesting();
  EXPECT_EQ(db->getStreamingInfo(false).size(), KelvaronDb::kMaxStreamingRowsPerSave);
  EXPECT_EQ(db->getStreamingInfo(true).size(), KelvaronDb::kMaxStreamingRowsPerSave);
  db->clearStreamingInfo(1000);  // keeps the flows that started at 1000 or later
  db->FlushForTesting();
  EXPECT_EQ(db->getStreamingInfo(false).size(), 234u);
  EXPECT_EQ(db->getStreamingInfo(true).front().startTime, 1000u);
  db->clearStreamingInfo(0);
  db->FlushForTesting();
  EXPECT_TRUE(db->getStreamingInfo(false).empty());

  for (int i = 1; i <= 8; ++i) {
    KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, i));
    Json::Value result;
    result["download"] = i;
    db->addSpeedtestResult(result);
  }
  db->FlushForTesting();
  const Json::Value results = db->getSpeedtestResultsSince(5);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["download"].asInt(), 8);
  EXPECT_EQ(results[4]["download"].asInt(), 4);

  // Writes inside a transaction are seen by readers only once it commits,
  // and it commits once.
  {
    Transaction transaction = db->StartTransaction();
    auto* totals = new OverallStreamingInfo();
    totals->stream_start = 5;
    totals->total_streams = 3;
    db->addOverallStreamingInfo(totals);
    db->FlushForTesting();
    EXPECT_TRUE(db->getOverallStreamingInfo(true).empty());
    transaction.commit();
    db->FlushForTesting();
    EXPECT_EQ(db->getOverallStreamingInfo(true).size(), 1u);
  }
  db->FlushForTesting();
  EXPECT_FALSE(log_.Has("failed to commit transaction"));
  EXPECT_FALSE(log_.Has("failed to"));
}

TEST_F(KelvaronDbTest, PeerUsageMatchesThePeerIdLiterally) {
  auto db = Open();
  const char* const guids[] = {"P/a", "P/b", "PQ/c", "P_x/d", "%/f", "Px/g", "P"};
  for (const char* guid : guids) db->updateUsageFor(guid, 100);
  db->FlushForTesting();
  struct Case {
    const char* peer;
    uint64_t total;
  };
  const Case cases[] = {{"P", 200}, {"P_", 0}, {"P_x", 100}, {"%", 100}, {"Q", 0}};
  for (const Case& c : cases) {
    const Json::Value usage = db->getPeerUsageJson(c.peer)["peer_as_host"];
    EXPECT_EQ(usage["total"].asUInt64(), c.total) << c.peer;
    EXPECT_EQ(usage["today"].asUInt64(), c.total) << c.peer;
  }
  // A usage write drops the cached answer of its peer.
  db->updateUsageFor("P/a", 50);
  db->FlushForTesting();
  EXPECT_EQ(db->getPeerUsageJson("P")["peer_as_host"]["month"].asUInt64(), 250u);

  // Removing a peer takes its own rows and no one else's.
  db->removePeerUsageData("%");
  db->removePeerUsageData("P");
  db->FlushForTesting();
  RawDb raw(Path());
  EXPECT_EQ(raw.Int("select count(*) from interface"), 3);
  EXPECT_EQ(raw.Text("select group_concat(guid, ' ') from (select guid from "
                     "interface order by guid)"),
            "PQ/c P_x/d Px/g");
  EXPECT_EQ(db->getPeerUsageJson("P")["peer_as_host"]["total"].asUInt64(), 0u);
}

TEST_F(KelvaronDbTest, WithoutADatabaseEverythingIsQuiet) {
  // A folder where the file should be: opening fails twice.
  std::filesystem::create_directories(Path());
  auto db = Open();
  EXPECT_FALSE(db->is_open());
  EXPECT_TRUE(log_.Has("could not open database file"));
  db->updateUsageFor("x", 1);
  db->addSessionInfo(Session("a", 1, 1, false));
  { Transaction transaction = db->StartTransaction(); }
  db->FlushForTesting();
  EXPECT_TRUE(log_.Has("could not prepare begin transaction query for MSG_BEGIN_TRANSACTION"));
  EXPECT_EQ(db->getUsageLimitFor("x").monthly_usage, 0u);
  EXPECT_TRUE(db->getSessions(true).empty());
  EXPECT_EQ(db->getDisconnectReportsSince(0).size(), 0u);
}

// A writer killed at any point loses at most its open transaction, and the
// file always opens again.
TEST_F(KelvaronDbTest, KilledWriterLeavesAConsistentFile) {
  std::mt19937 random(12345);
  // Memory-backed when the machine has it: a killed process leaves its
  // written pages in the page cache either way, and 200 rounds of opening
  // and closing should not wait for a disk.
  std::string shm_folder = "/dev/shm/kelvarondb_XXXXXX";
  const bool in_memory = mkdtemp(shm_folder.data()) != nullptr;
  const std::string folder = in_memory ? shm_folder : folder_.path();
  const std::string path = folder + "/sql.db";
  auto open = [&] { return std::make_unique<KelvaronDb>(PathName(folder + "/", "sql.db"), PathName()); };
  for (int round = 0; round < 200; ++round) {
    int64_t before = 0;
    if (FileExists(path)) before = RawDb(path).Int("select count(*) from sessions");
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const pid_t child = testing_support::StartChild([&] {
      close(reports[0]);
      KelvaronDb db(PathName(folder + "/", "sql.db"), PathName());
      for (uint32_t i = 0;; ++i) {
        {
          Transaction transaction = db.StartTransaction();
          db.updateUsageFor("net-" + std::to_string(i % 5), 1500);
          db.addSessionInfo(Session("s" + std::to_string(i), 1000 + i, i, false));
          db.updateLimitFor("net-" + std::to_string(i % 3), i, 1);
        }
        db.FlushForTesting();
        if (write(reports[1], &i, sizeof(i)) != sizeof(i)) return 1;
      }
    });
    close(reports[1]);
    // Let the child commit a random number of transactions (none: it is
    // still opening the file), then kill it a random moment later, most
    // often in the middle of its next transaction.
    const int wait_for = static_cast<int>(random() % 3);
    int committed = 0;
    uint32_t index = 0;
    while (committed < wait_for && read(reports[0], &index, sizeof(index)) == sizeof(index)) ++committed;
    usleep(static_cast<useconds_t>(random() % 3000));
    kill(child, SIGKILL);
    testing_support::WaitForChild(child);
    while (read(reports[0], &index, sizeof(index)) == sizeof(index)) ++committed;
    close(reports[0]);

    auto db = open();
    ASSERT_TRUE(db->is_open()) << "round " << round;
    db.reset();
    RawDb raw(path);
    ASSERT_EQ(raw.Text("PRAGMA integrity_check"), "ok") << "round " << round;
    ASSERT_GE(raw.Int("select count(*) from sessions"), before + committed) << "round " << round;
  }
  if (in_memory) std::filesystem::remove_all(shm_folder);
}

}  // namespace
}  // namespace kelvaron

/*
 * Checks DatabaseNetworkRecords against a real database file, first called directly and then as
 * the record store behind a KelvaronNetworkManager. The fixture runs on a date set by hand, and
 * Carry puts the same bytes in the manager and the database, so a test can compare what the
 * manager decides with what is stored. Overlimit signals gather in a list that Reports empties.
 * Writes are queued, so a test flushes them before reading the database back.
 */
#include "app/stats/networkrecords.h"

#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/stats/kelvarondb.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

using testing_util::LocalTime;

TEST(DatabaseNetworkRecordsTest, TheMonitorReadsAndWritesItsRecordsThroughTheDatabase) {
  DatabaseNetworkRecords records;
  EXPECT_FALSE(records.GetUsage("{lan}"));  // no database yet: nothing
  records.RemoveAdapter("{lan}");

  testing_util::ScopedTempFolder folder;
  auto db = std::make_unique<KelvaronDb>(PathName(folder.path() + "/", "sql.db"), PathName());
  // The records find the database only through this instance pointer. The local db still owns it,
  // so the pointer is cleared at the end before db is destroyed.
  KelvaronDb::SetInstance(db.get());
  db->updateLimitFor("{lan}", 5000, 12);
  db->updateUsageFor("{lan}", 700);
  records.UpdateTypesFor({{"{lan}", 1}, {"{wifi}", 2}});
  db->FlushForTesting();

  std::optional<StoredNetworkUsage> usage = records.GetUsage("{lan}");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->limit.monthly_limit, 5000u);
  EXPECT_EQ(usage->limit.monthly_usage, 700u);
  EXPECT_EQ(usage->reset_day, 12);
  // {wifi} was named only in the type update, so an id of 0 or more shows that UpdateTypesFor
  // reached its second entry.
  EXPECT_GE(db->getAdapterId("{wifi}", false, nullptr), 0);

  records.RemoveAdapter("{lan}");
  db->FlushForTesting();
  EXPECT_EQ(records.GetUsage("{lan}")->limit.monthly_limit, 0u);
  KelvaronDb::SetInstance(nullptr);
}

// The network monitor's limits on a real statistics database: what it
// decides, what the database keeps, and how both move with the calendar.
class UsageLimitsTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  UsageLimitsTest() {
    SetChannelSettingsAccess(nullptr);
    KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 12, 12, 0, 0));
    OpenDb();
    Make();
  }
  ~UsageLimitsTest() override {
    // The manager goes first because it works through records_; then the instance pointer is
    // cleared before the database it points to is destroyed.
    manager_.reset();
    KelvaronDb::SetInstance(nullptr);
    db_.reset();
    KelvaronDb::SetNowForTesting(0);
    SetChannelSettingsAccess(nullptr);
  }

  void OpenDb() {
    db_ = std::make_unique<KelvaronDb>(PathName(folder_.path() + "/", "sql.db"), PathName());
    KelvaronDb::SetInstance(db_.get());
  }
  void Make() {
    NetworkMonitorPlatform platform;
    platform.records = &records_;
    manager_ = std::make_unique<KelvaronNetworkManager>(platform);
    manager_->SignalOverlimit.connect(this, &UsageLimitsTest::OnOverlimit);
  }
  void OnOverlimit(const std::string& guid, bool over) { overlimit_.push_back(over ? 1 : 0); }
  // Traffic as the connections report it, handled by the database.
  void Carry(uint64_t bytes) {
    // Changing the manager's record in place raises no signal; a later limit change or daily
    // refresh does the comparing.
    UsageLimit* usage = manager_->GetUsageLimit(kGuid);
    usage->monthly_usage += bytes;
    usage->daily_usage += bytes;
    db_->updateUsageFor(kGuid, bytes);
    db_->FlushForTesting();
  }
  std::vector<int> Reports() {
    std::vector<int> out;
    out.swap(overlimit_);
    return out;
  }

  static constexpr char kGuid[] = "{lan}";
  testing_util::ScopedTempFolder folder_;
  DatabaseNetworkRecords records_;
  std::unique_ptr<KelvaronDb> db_;
  std::unique_ptr<KelvaronNetworkManager> manager_;
  std::vector<int> overlimit_;
};

TEST_F(UsageLimitsTest, LimitChangesReportCrossingsOnly) {
  Carry(1500);
  struct Step {
    const char* what;
    std::function<void(KelvaronNetworkManager*)> change;
    // The exact signals the change must raise: 1 for going over, 0 for coming back, none when the
    // state stays as it was.
    std::vector<int> reports;
  };
  // The steps build on one another with usage fixed at 1500, so reordering them can change what
  // later ones expect. The boosts show it: 100 + 1450 = 1550 is enough, 60 less gives 1490 and is
  // not, and taking back 5000 stops at 0, which is still over and so raises nothing.
  const Step steps[] = {
      {"limit 1000 under usage 1500", [](auto* m) { m->SetNetworkLimit(kGuid, 1000, 0); }, {1}},
      {"raised to 2000", [](auto* m) { m->SetNetworkLimit(kGuid, 2000, 0); }, {0}},
      {"lowered to 1600, still above", [](auto* m) { m->SetNetworkLimit(kGuid, 1600, 0); }, {}},
      {"lowered to 1200", [](auto* m) { m->SetNetworkLimit(kGuid, 1200, 0); }, {1}},
      {"no limit", [](auto* m) { m->SetNetworkLimit(kGuid, 0, 0); }, {0}},
      {"negative refused", [](auto* m) { m->SetNetworkLimit(kGuid, -5, 0); }, {}},
      {"daily 100 under 1500", [](auto* m) { m->SetNetworkDailyLimit(kGuid, 100); }, {1}},
      {"boost 1450: 1500 is not above 1550", [](auto* m) { m->AddNetworkDailyLimitBoost(kGuid, 1450); }, {0}},
      {"boost taken back by 60", [](auto* m) { m->AddNetworkDailyLimitBoost(kGuid, -60); }, {1}},
      {"boost taken back by more than it has", [](auto* m) { m->AddNetworkDailyLimitBoost(kGuid, -5000); }, {}},
      {"ignored for today", [](auto* m) { m->IgnoreNetworkLimit(kGuid); }, {0}},
      {"a boost on an ignored record", [](auto* m) { m->AddNetworkDailyLimitBoost(kGuid, -1); }, {}},
      {"a new daily limit ends the ignore", [](auto* m) { m->SetNetworkDailyLimit(kGuid, 200); }, {1}},
  };
  for (const Step& step : steps) {
    step.change(manager_.get());
    EXPECT_EQ(Reports(), step.reports) << step.what;
  }
  EXPECT_EQ(manager_->GetNetworkPriority(kGuid, true), NEVER);
  EXPECT_EQ(manager_->GetUsageLimit(kGuid)->daily_boost, 0u);

  // What the database keeps agrees with the record after a restart,
  // the boost taken back below 0 included.
  db_->FlushForTesting();
  // Only the file in folder_ survives this, so the new manager's figures must come from the
  // database.
  manager_.reset();
  KelvaronDb::SetInstance(nullptr);
  db_.reset();
  OpenDb();
  Make();
  const UsageLimit* usage = manager_->GetUsageLimit(kGuid);
  EXPECT_EQ(usage->monthly_usage, 1500u);
  EXPECT_EQ(usage->daily_usage, 1500u);
  EXPECT_EQ(usage->daily_limit, 200u);
  EXPECT_EQ(usage->daily_boost, 0u);
  EXPECT_FALSE(usage->ignored);
  // Without a floor the boosts would add up to 1450 - 60 - 5000 = -3610, and 50 more would not
  // show; reading exactly 50 proves that no debt was kept.
  manager_->AddNetworkDailyLimitBoost(kGuid, 50);
  db_->FlushForTesting();
  EXPECT_EQ(db_->getUsageLimitFor(kGuid).daily_boost, 50u);

  // The networks report shows usage and limits.
  Json::Value limits = manager_->usage_cache()->GetUsage(kGuid)->ToJson();
  EXPECT_EQ(limits["usage"].asUInt64(), 1500u);
  EXPECT_EQ(limits["maxDaily"].asUInt64(), 200u);
}

TEST_F(UsageLimitsTest, TheCalendarBringsNetworksBack) {
  // Over the daily limit with no traffic since: the next day's refresh
  // finds it below, though nothing was written for that day.
  manager_->SetNetworkDailyLimit(kGuid, 100);
  Carry(150);
  // Carry raised the usage to 150 without a check, so the same limit is set again to have it
  // compared. Reports then throws that signal away.
  manager_->SetNetworkDailyLimit(kGuid, 100);
  Reports();
  ASSERT_TRUE(manager_->IsNetworkOverlimit(kGuid));
  manager_->CheckDailyUpdate();
  EXPECT_TRUE(Reports().empty()) << "same day: nothing to refresh";
  KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 13, 0, 0, 1));
  manager_->CheckDailyUpdate();
  EXPECT_EQ(Reports(), std::vector<int>{0});
  EXPECT_FALSE(manager_->IsNetworkOverlimit(kGuid));
  EXPECT_EQ(manager_->GetUsageLimit(kGuid)->monthly_usage, 150u);
  manager_->SetNetworkDailyLimit(kGuid, 0);

  // Bytes carried a moment before midnight count for that day, even when
  // the database gets to them after it.
  KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 13, 23, 59, 59));
  db_->updateUsageFor(kGuid, 70);
  KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 14, 0, 0, 0));
  db_->FlushForTesting();
  EXPECT_EQ(db_->getUsageLimitFor(kGuid).daily_usage, 0u);
  // Turning the clock back shows the 70 bytes filed under the day they were carried, not the day
  // of the flush.
  KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 13, 23, 59, 59));
  EXPECT_EQ(db_->getUsageLimitFor(kGuid).daily_usage, 70u);

  // Over the monthly limit of a month that starts on the 15th: back on
  // the 15th.
  KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 14, 12, 0, 0));
  manager_->CheckDailyUpdate();
  // The month runs from 15 November and holds 150 + 70 = 220 bytes, above 200, though the 70 went
  // to the database alone and not through Carry.
  manager_->SetNetworkLimit(kGuid, 200, 15);
  db_->FlushForTesting();
  EXPECT_EQ(Reports(), std::vector<int>{1});
  EXPECT_EQ(manager_->GetNetworkPriority(kGuid, true), NEVER);
  KelvaronDb::SetNowForTesting(LocalTime(2026, 12, 15, 0, 0, 1));
  manager_->CheckDailyUpdate();
  EXPECT_EQ(Reports(), std::vector<int>{0});
  EXPECT_EQ(manager_->GetUsageLimit(kGuid)->monthly_usage, 0u);
  EXPECT_EQ(manager_->GetNetworkPriority(kGuid, true), ALWAYS);

  // Changing only the reset day counts the month again from the new day.
  manager_->SetNetworkLimit(kGuid, 200, 1);
  EXPECT_EQ(manager_->GetUsageLimit(kGuid)->monthly_usage, 220u);
  EXPECT_EQ(Reports(), std::vector<int>{1});
}

}  // namespace
}  // namespace kelvaron

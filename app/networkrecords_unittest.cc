#include "app/networkrecords.h"

#include <gtest/gtest.h>

#include "app/apptestutil.h"
#include "app/kelvarondb.h"

namespace kelvaron {
namespace {

TEST(DatabaseNetworkRecordsTest, TheMonitorReadsAndWritesItsRecordsThroughTheDatabase) {
  DatabaseNetworkRecords records;
  EXPECT_FALSE(records.GetUsage("{lan}"));  // no database yet: nothing
  records.RemoveAdapter("{lan}");

  testing_util::ScopedTempFolder folder;
  auto db = std::make_unique<KelvaronDb>(PathName(folder.path() + "/", "sql.db"), PathName());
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
  EXPECT_GE(db->getAdapterId("{wifi}", false, nullptr), 0);

  records.RemoveAdapter("{lan}");
  db->FlushForTesting();
  EXPECT_EQ(records.GetUsage("{lan}")->limit.monthly_limit, 0u);
  KelvaronDb::SetInstance(nullptr);
}

}  // namespace
}  // namespace kelvaron

#include "app/serviceapi/deferredreports.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/apptestutil.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

DeferredReportStore::Entry MakeEntry(uint32_t message, const std::string& token) {
  DeferredReportStore::Entry entry;
  entry.message = message;
  entry.report["client-disconnects"] = Json::Value(Json::arrayValue);
  entry.email = "user@example.com";
  entry.token = token;
  return entry;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What one run keeps, the next run gets back whole, in order and once;
// what was finished is gone; the oldest give way beyond the limit.
TEST(DeferredReportStoreTest, KeepsReportsForTheNextRunOnce) {
  testing_util::ScopedTempFolder folder;
  const std::string path = folder.File(DeferredReportStore::kFileName);
  {
    DeferredReportStore store(path);
    const uint64_t first = store.Add(MakeEntry(213, "token-a"));
    const uint64_t second = store.Add(MakeEntry(214, "token-b"));
    store.Add(MakeEntry(207, ""));
    EXPECT_NE(first, second);
    store.Remove(second);
    // Nothing was left by an earlier run.
    EXPECT_TRUE(store.TakeLeftOver().empty());
  }
  EXPECT_EQ(ReadText(path).find("token-a"), std::string::npos);

  DeferredReportStore next(path);
  const uint64_t added = next.Add(MakeEntry(214, "token-c"));
  const auto left = next.TakeLeftOver();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].message, 213u);
  EXPECT_EQ(left[0].token, "token-a");
  EXPECT_EQ(left[0].email, "user@example.com");
  EXPECT_EQ(left[0].report, MakeEntry(213, "").report);
  EXPECT_EQ(left[1].message, 207u);
  EXPECT_EQ(left[1].token, "");
  EXPECT_NE(added, left[0].key);
  EXPECT_NE(added, left[1].key);
  EXPECT_TRUE(next.TakeLeftOver().empty());

  for (size_t i = 0; i < DeferredReportStore::kMaxEntries; ++i) next.Add(MakeEntry(213, "t" + std::to_string(i)));
  const auto kept = DeferredReportStore(path).TakeLeftOver();
  ASSERT_EQ(kept.size(), DeferredReportStore::kMaxEntries);
  EXPECT_EQ(kept.front().token, "t0");
  EXPECT_EQ(kept.back().token, "t" + std::to_string(DeferredReportStore::kMaxEntries - 1));
}

// A damaged file gives nothing back and is replaced by the next change; a
// store without a path keeps nothing.
TEST(DeferredReportStoreTest, DamagedFileOrNoFolderKeepsNothing) {
  testing_util::ScopedTempFolder folder;
  const std::string path = folder.File(DeferredReportStore::kFileName);
  testing_support::LogCapture log;
  for (const char* text : {"{not json", "[]", R"({"version": 9, "reports": []})"}) {
    SCOPED_TRACE(text);
    std::ofstream(path) << text;
    DeferredReportStore store(path);
    EXPECT_TRUE(store.TakeLeftOver().empty());
    EXPECT_NE(store.Add(MakeEntry(213, "t")), 0u);
    EXPECT_EQ(DeferredReportStore(path).TakeLeftOver().size(), 1u);
  }
  EXPECT_TRUE(log.Has("Ignoring unreadable deferred reports file"));

  DeferredReportStore nowhere("");
  EXPECT_EQ(nowhere.Add(MakeEntry(213, "t")), 0u);
  EXPECT_TRUE(nowhere.TakeLeftOver().empty());
}

}  // namespace
}  // namespace kelvaron

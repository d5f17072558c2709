/*
 * Checks when, where and with what content the settings copies are written, by driving a real
 * store and saver under a fake clock. A hook in the store notes each file about to be put in
 * place, and the fixture turns those notes into pairs of path and milliseconds since a movable
 * start. Tests change the document, ask the store to save, advance the clock to just before and
 * then onto a deadline, and compare the notes. The last test needs no store or clock: it feeds a
 * literal document to the scrubbing function and compares the result member by member.
 */
#include "app/settings/settingssaver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/settings/settingskeys.h"
#include "platform/fake_dataprotection.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using testing_util::FileExists;
using testing_util::ScopedTempFolder;

namespace keys = settings_keys;

class SettingsSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(data_.path().empty());
    ASSERT_FALSE(temp_.path().empty());
    primary_ = data_.File(SettingsStore::kSettingsFileName);
    secondary_ = temp_.File(SettingsStore::kSettingsFileName);
    // The hook goes in before the store exists and captures the fixture, so TearDown has to clear
    // it. It fires before the rename, when only the temporary name is known; cutting its last four
    // characters gives the path of the copy being replaced.
    SettingsStore::SetWriteHookForTesting([this](SettingsStore::WriteStep step, const std::string& tmp) {
      if (step != SettingsStore::WriteStep::kBeforeRename) return;
      std::lock_guard<std::mutex> guard(mutex_);
      writes_.push_back({rtc::TimeMillis() - start_, tmp.substr(0, tmp.size() - 4)});
    });
    store_ = SettingsStore::GetInstance(primary_, secondary_);
    Change("initial");
    // Times count from here, after the first change. A test that begins a new measurement sets
    // this again, so its expected times start at 0.
    start_ = rtc::TimeMillis();
  }
  void TearDown() override {
    // The saver goes first because it holds a pointer to the store. The hook is cleared before the
    // store is destroyed, so the copies the store writes on its way out never reach the fixture.
    saver_.reset();
    SettingsStore::SetWriteHookForTesting(nullptr);
    SettingsStore::DestroyInstance();
  }

  // Only edits the document, under the store's lock; nothing is scheduled until the test calls
  // Save.
  void Change(const std::string& tag) {
    rtc::CritScope cs(store_->lock());
    (*store_)["tag"] = tag;
  }

  // Equality lets a whole vector of writes be compared at once, order included, and PrintTo makes
  // a mismatch readable in the test output.
  struct Write {
    int64_t at_ms;
    std::string path;
    bool operator==(const Write& other) const { return at_ms == other.at_ms && path == other.path; }
    friend void PrintTo(const Write& w, std::ostream* os) { *os << w.path << " at " << w.at_ms << " ms"; }
  };
  // Hands over the writes since the previous call and forgets them, companions included, so each
  // expectation covers just the stretch of time before it.
  std::vector<Write> TakeWrites() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Write> writes;
    for (const Write& w : writes_) {
      // Only the copies themselves: companions follow each checked write.
      if (w.path == primary_ || w.path == secondary_) writes.push_back(w);
    }
    writes_.clear();
    return writes;
  }

  platform::FakeDataProtection protection_;
  platform::ScopedDefaultDataProtection scoped_protection_{&protection_};
  // Declared before the thread so that the fake time is in place when the thread is built and
  // still there when it is destroyed, members being destroyed in reverse order.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_thread_;
  ScopedTempFolder data_;
  ScopedTempFolder temp_;
  std::string primary_;
  std::string secondary_;
  SettingsStore* store_ = nullptr;
  std::unique_ptr<SettingsSaver> saver_;
  int64_t start_ = 0;
  std::mutex mutex_;
  std::vector<Write> writes_;
};

TEST_F(SettingsSaverTest, SaveRhythm) {
  saver_ = std::make_unique<SettingsSaver>(store_, main_thread_.thread(), temp_.path());
  saver_->Install();

  // A change of the service's own: the secondary copy after 3 s, the
  // primary after 10 minutes.
  Change("own");
  EXPECT_TRUE(store_->Save(false));
  clock_.AdvanceTime(2999);
  EXPECT_TRUE(TakeWrites().empty());
  clock_.AdvanceTime(1);
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{3000, secondary_}}));
  // 3,000 ms have passed, so this step of 596,999 ends at 599,999, one millisecond short of the
  // primary copy's deadline.
  clock_.AdvanceTime(600000 - 3000 - 1);
  EXPECT_TRUE(TakeWrites().empty());
  clock_.AdvanceTime(1);
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{600000, primary_}}));

  // A change requested through the local API: both copies after 3 s.
  start_ = rtc::TimeMillis();
  saver_->SetHandlingApiRequest(true);
  Change("api");
  EXPECT_TRUE(store_->Save(false));
  // Cleared before the clock moves: the short delay is settled when Save is called, not when the
  // write runs.
  saver_->SetHandlingApiRequest(false);
  clock_.AdvanceTime(3000);
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{3000, secondary_}, {3000, primary_}}));
  // Runs past the ten-minute mark to show that the quick primary write stands in place of the slow
  // one, not in addition to it.
  clock_.AdvanceTime(600000);
  EXPECT_TRUE(TakeWrites().empty());

  // Immediate: both copies before Save returns, and nothing pending after.
  start_ = rtc::TimeMillis();
  Change("pending");
  EXPECT_TRUE(store_->Save(false));
  Change("immediate");
  EXPECT_TRUE(store_->Save(true));
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{0, secondary_}, {0, primary_}}));
  // The first Save had left writes due at 3,000 and 600,000 ms. Finding none after both times
  // shows that the immediate save took them off the queue.
  clock_.AdvanceTime(600000);
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_)["tag"], "immediate");
}

TEST_F(SettingsSaverTest, LaterChangesDoNotPostponePendingWrites) {
  saver_ = std::make_unique<SettingsSaver>(store_, main_thread_.thread(), temp_.path());
  saver_->Install();
  // Changes come at 0, 1,000, 2,000, 3,000 and 4,000 ms. The first schedules the write at 3,000
  // and the next two join it; the one at 3,000 arrives after that write has run and schedules
  // another for 6,000, which the last one joins. The loop ends at 5,000, hence the extra second
  // below.
  for (int i = 0; i < 5; ++i) {
    Change("burst " + std::to_string(i));
    EXPECT_TRUE(store_->Save(false));
    clock_.AdvanceTime(1000);
  }
  // Written at 3 s and 6 s although a change came every second; the last
  // write holds the last change.
  clock_.AdvanceTime(1000);
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{3000, secondary_}, {6000, secondary_}}));
  EXPECT_EQ(SettingsStore::ReadSettingsFile(secondary_)["tag"], "burst 4");

  // An API request shortens the wait for the primary copy.
  start_ = rtc::TimeMillis();
  saver_->SetHandlingApiRequest(true);
  Change("api");
  EXPECT_TRUE(store_->Save(false));
  saver_->SetHandlingApiRequest(false);
  clock_.AdvanceTime(3000);
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{3000, secondary_}, {3000, primary_}}));
  // The burst's primary write was due 594,000 ms after the new start. This step passes that time,
  // so an empty result shows the API request replaced it.
  clock_.AdvanceTime(600000);
  EXPECT_TRUE(TakeWrites().empty());
}

TEST_F(SettingsSaverTest, WithoutAMainThreadSavesAreRefused) {
  saver_ = std::make_unique<SettingsSaver>(store_, nullptr, temp_.path());
  saver_->Install();
  EXPECT_FALSE(store_->Save(false));
  EXPECT_FALSE(store_->Save(true));
  saver_->Uninstall();
  EXPECT_TRUE(store_->Save(false));  // the store's own default again
}

TEST_F(SettingsSaverTest, LastUsedSettingsAreScrubbed) {
  saver_ = std::make_unique<SettingsSaver>(store_, main_thread_.thread(), temp_.path());
  saver_->Install();
  {
    rtc::CritScope cs(store_->lock());
    (*store_)[keys::kConnectionSettings][keys::connection::kPacketAggregation] = true;
    (*store_)[keys::kSecureStorage]["kelvaron_password"] = "sealed secret";
    (*store_)[keys::kAccounting]["userId"] = "someone";
    (*store_)[keys::kGeoipLocationCache]["latitude"] = "48.1";
    (*store_)[keys::kNetworkSharingSettings][keys::network_sharing::kHostConnectCode] = "123456";
    (*store_)[keys::kNetworkSharingSettings][keys::network_sharing::kDisplayName] = "laptop";
    (*store_)["member_added_later"] = "unknown";
  }
  const std::string last_used = temp_.File(SettingsSaver::kLastUsedSettingsFileName);
  EXPECT_TRUE(store_->Save(true));
  // Written on the main thread, not by the saving caller.
  EXPECT_FALSE(FileExists(last_used));
  // Moves no time, but lets the main thread handle the message that the save posted.
  clock_.AdvanceTime(0);
  ASSERT_TRUE(FileExists(last_used));

  const Json::Value written = testing_util::ParseJsonText(testing_util::ReadFile(last_used));
  EXPECT_TRUE(written[keys::kConnectionSettings][keys::connection::kPacketAggregation].asBool());
  EXPECT_EQ(written[keys::kNetworkSharingSettings][keys::network_sharing::kDisplayName], "laptop");
  EXPECT_FALSE(written[keys::kNetworkSharingSettings].isMember(keys::network_sharing::kHostConnectCode));
  for (const char* hidden : {keys::kSecureStorage, keys::kAccounting, keys::kGeoipLocationCache, "member_added_later"}) {
    EXPECT_FALSE(written.isMember(hidden)) << hidden;
  }

  // While exiting the main thread's queue is about to go: written at once.
  std::remove(last_used.c_str());
  saver_->SetExiting(true);
  Change("exit");
  EXPECT_TRUE(store_->Save(true));
  EXPECT_TRUE(FileExists(last_used));
}

TEST_F(SettingsSaverTest, LastUsedSettingsCanBeWrittenOnAnotherThread) {
  std::unique_ptr<rtc::Thread> writer = rtc::Thread::Create();
  ASSERT_TRUE(writer->Start());
  saver_ = std::make_unique<SettingsSaver>(store_, main_thread_.thread(), temp_.path());
  saver_->Install();
  saver_->SetWriterThread(writer.get());
  const std::string last_used = temp_.File(SettingsSaver::kLastUsedSettingsFileName);
  EXPECT_TRUE(store_->Save(true));
  // The writer handles its queue in order, so this empty call returns only once the write posted
  // before it has finished. It replaces a sleep or a polling loop.
  writer->BlockingCall([] {});
  EXPECT_TRUE(FileExists(last_used));
  // Uninstalled before the writer stops, since the thread has to outlive the installation and is a
  // local that is gone before TearDown runs.
  saver_->Uninstall();
  writer->Stop();
}

TEST(ScrubSettingsForLogTest, KeepsTheShapeWithoutTheUsersData) {
  const Json::Value document = testing_util::ParseJsonText(R"({
      "directory_domain": "dir.example.com",
      "server_settings": {"connect_to_best_method": "country",
                          "last_server": {"longName": "New York 1", "torrent": "yes", "ip": "203.0.113.7"}},
      "local_proxy_settings_v3": {"enabled": true, "domain_watchlist": [
          {"title": "News", "proxiedDomains": ["a.example"], "watchedDomains": ["b.example"],
           "proxiedApplications": ["browser"]}]},
      "default_kelvaron_settings": {"sqsGeneralReporting": {"url": "u"}, "eventLogReporting": {"url": "v"},
                                    "killswitch": {"locked": false, "value": true}},
      "app_lookup_enabled": true,
      "data_cache": {"kept": "in the clear"}})");

  const Json::Value scrubbed = ScrubSettingsForLog(document, Json::Value("sealed"));
  EXPECT_EQ(scrubbed[keys::kDirectoryDomain], true);
  EXPECT_EQ(scrubbed[keys::kDirectoryGatewayUri], false);  // written even when absent
  // Compared as a whole object, so a member that slipped through, such as the address in the
  // input, would fail the test. The watch-list below is checked the same way.
  EXPECT_EQ(scrubbed[keys::kServerSettings][keys::server::kLastServer],
            testing_util::ParseJsonText(R"({"longName": "New York 1", "torrent": "yes"})"));
  EXPECT_EQ(scrubbed[keys::kServerSettings]["connect_to_best_method"], "country");
  EXPECT_EQ(scrubbed[keys::kLocalProxySettingsV3][keys::local_proxy::kDomainWatchlist],
            testing_util::ParseJsonText(R"([{"title": "News"}])"));
  EXPECT_EQ(scrubbed[keys::kDefaultKelvaronSettings].getMemberNames(), std::vector<std::string>{"killswitch"});
  EXPECT_FALSE(scrubbed.isMember(keys::kAppLookupEnabled));
  EXPECT_EQ(scrubbed[keys::kDataCache], "sealed");

  // Without a cache, or without the sealed text: false, never the cache.
  EXPECT_EQ(ScrubSettingsForLog(Json::Value(Json::objectValue), Json::Value("sealed"))[keys::kDataCache], false);
  EXPECT_EQ(ScrubSettingsForLog(document, Json::Value())[keys::kDataCache], false);
}

}  // namespace
}  // namespace kelvaron

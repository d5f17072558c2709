/*
 * Drives a LocationManager against a real settings store whose saves are only counted, with a fake
 * clock that moves when a test advances it. A Listener records the reports and look-up requests
 * the manager emits, and the tests compare them with the manager's answers and with the cache in
 * the document. Make stands for a program start: it drops the cache unless told to keep it, then
 * connects the listener.
 */
#include "app/settings/location.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/apptestutil.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/timeutils.h"
#include "platform/fake_dataprotection.h"
#include "rtc/fake_clock.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;

// A null |country| or |radius| leaves its member out. The radius is a JSON value so that a test
// can pass text or a number beyond the integer range.
Json::Value Place(double latitude, double longitude, const char* country, Json::Value radius = Json::Value()) {
  Json::Value place(Json::objectValue);
  place["latitude"] = latitude;
  place["longitude"] = longitude;
  if (country) place["countryCode"] = country;
  if (!radius.isNull()) place["accuracyRadius"] = radius;
  return place;
}

// Keeps a copy of every report, since the reference it receives need not outlive the call. The
// manager under test must not outlive the listener's use, so tests hold managers as locals.
class Listener : public sigslot::has_slots<> {
 public:
  void OnChanged(const Json::Value& report) { reports.push_back(report); }
  void OnRequested() { ++requests; }
  std::vector<Json::Value> reports;
  int requests = 0;
};

class LocationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // Saves are counted, not written: the cache is checked in the document.
    SettingsStore::SetSaveHandler([this](bool) {
      ++saves_;
      return true;
    });
    // One instance serves the process, so TearDown destroys it and the next test starts with a new
    // one.
    store_ = SettingsStore::GetInstance(folder_.File("settings.txt"), "");
    rtc::CritScope cs(store_->lock());
    (*store_)[settings_keys::kSettingsVersion] = 5;
  }
  // Runs before the fixture's members are destroyed, so the temporary folder and the fake
  // protection are still there when the store goes.
  void TearDown() override {
    SettingsStore::SetSaveHandler(nullptr);
    SettingsStore::DestroyInstance();
  }

  // A manager as at start-up; without |keep_cache| nothing was cached.
  std::unique_ptr<LocationManager> Make(bool keep_cache = false) {
    if (!keep_cache) store_->RemoveMember(settings_keys::kGeoipLocationCache);
    auto manager = std::make_unique<LocationManager>(store_);
    // Connected after construction, so the report emitted while the cache is restored is not
    // recorded.
    manager->SignalLocationChanged.connect(&listener_, &Listener::OnChanged);
    manager->SignalLocationRequested.connect(&listener_, &Listener::OnRequested);
    return manager;
  }

  Json::Value Cache() {
    rtc::CritScope cs(store_->lock());
    // Returned by value, so the result stays as it was when later saves change the document.
    return (*store_)[settings_keys::kGeoipLocationCache];
  }

  // The store writes both copies when it goes: never with the machine's key.
  platform::FakeDataProtection protection_;
  // Declared after protection_, so it is destroyed first and the default never refers to a fake
  // that is gone.
  platform::ScopedDefaultDataProtection scoped_protection_{&protection_};
  rtc::ScopedFakeClock clock_;
  testing_util::ScopedTempFolder folder_;
  SettingsStore* store_ = nullptr;
  std::atomic<int> saves_{0};
  Listener listener_;
};

TEST_F(LocationManagerTest, GeoipAnswerAcceptanceTable) {
  // Held: 20 km radius at 0,0 in the US. One degree of longitude on the
  // equator is 111 km.
  const Json::Value held = Place(0, 0, "US", 20);
  struct Case {
    const char* name;
    Json::Value answer;
    bool accepted;
  };
  // At about 111.19 km per degree, 2.7 degrees are 300 km, inside a radius of 500, while 5.4
  // degrees are 600 km, outside it, which leaves the decision to the countries. Sixty degrees are
  // about 6671 km, still inside the default radius of 10000, so that answer is refused although
  // its country differs.
  const Case cases[] = {
      {"vague, 300 km away, same country", Place(0, 2.7, "us", 500), false},
      {"vague, 600 km away, same country", Place(0, 5.4, "US", 500), false},
      {"vague, 600 km away, other country", Place(0, 5.4, "MX", 500), true},
      {"vague, 600 km away, no countries", Place(0, 5.4, nullptr, 500), true},
      {"radius 50 is always taken", Place(0, 0.1, "US", 50), true},
      {"radius 51 nearby", Place(0, 0.1, "US", 51), false},
      {"no radius counts as 10000", Place(0, 60, "CA"), false},
      {"more precise than held", Place(0, 60, "US", 10), true},
      {"radius beyond any integer", Place(0, 60, "FR", 1e12), false},
      {"text coordinates", ParseJsonText(R"({"latitude": "0", "longitude": "9", "accuracyRadius": 5})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, so an answer accepted in one is not the held location of the
    // next.
    auto manager = Make();
    manager->OnGeoipLocation(held, LocationManager::kSourceGeoip);
    // Drops the report caused by taking |held|, leaving only what the answer under test causes.
    listener_.reports.clear();
    manager->OnGeoipLocation(c.answer, LocationManager::kSourceGeoip);
    Json::Value expected = c.accepted ? c.answer : held;
    // The manager adds the source to whatever it keeps, and both calls name the same one.
    expected["locationSource"] = "geoip";
    EXPECT_EQ(manager->GetLocation(), expected);
    // Accepted or not, listeners hear of the current state once.
    ASSERT_EQ(listener_.reports.size(), 1u);
    EXPECT_EQ(listener_.reports[0]["geoipLocation"], expected);
  }

  // An answer without coordinates changes nothing and says nothing.
  auto manager = Make();
  listener_.reports.clear();
  // The longitude is missing, which alone makes the answer unusable.
  manager->OnGeoipLocation(ParseJsonText(R"({"latitude": 1})"), LocationManager::kSourceGeoip);
  manager->OnGeoipLocation(Json::Value(), LocationManager::kSourceGeoip);
  EXPECT_TRUE(listener_.reports.empty());
  EXPECT_TRUE(manager->GetLocation().isNull());
}

TEST_F(LocationManagerTest, LookupsArePaced) {
  auto manager = Make();
  // Nothing known: a look-up at once, then wait for it.
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationPending);
  EXPECT_EQ(listener_.requests, 1);
  // The first call left the look-up pending, so this one answers without a new request.
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationPending);
  EXPECT_EQ(listener_.requests, 1);

  // The look-up failed: nothing until a minute has passed.
  manager->OnGeoipLocation(Json::Value(), LocationManager::kSourceGeoip);
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationUnavailable);
  // Exactly the interval is not yet more than the interval; the extra millisecond below makes the
  // look-up due.
  clock_.AdvanceTime(60000);
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationUnavailable);
  EXPECT_EQ(listener_.requests, 1);
  clock_.AdvanceTime(1);
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationPending);
  EXPECT_EQ(listener_.requests, 2);

  // With a geo-IP location: available, and asked again only after an hour.
  manager->OnGeoipLocation(Place(10, 10, "DE", 20), LocationManager::kSourceGeoip);
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationAvailable);
  // The hour runs from the accepted answer, which sets the look-up time anew, not from the
  // request.
  clock_.AdvanceTime(3600000);
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationAvailable);
  EXPECT_EQ(listener_.requests, 2);
  clock_.AdvanceTime(1);
  // The location held stays usable while the new look-up runs, so the answer is not pending.
  EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationAvailable);
  EXPECT_EQ(listener_.requests, 3);

  // An override is used without ever asking.
  auto overridden = Make();
  // Make dropped the cache, so a look-up would be due at once if the override were not tested
  // first.
  overridden->SetOverrideLocation(Place(1, 1, "FR"), LocationManager::kSourceFake);
  EXPECT_EQ(overridden->hasUserLocation(), LocationManager::kLocationAvailable);
  EXPECT_EQ(listener_.requests, 3);

  // The directory's location is usable while a look-up runs; logging out
  // forgets a look-up that never answered.
  auto directory = Make();
  directory->SetSecondaryLocation(Place(2, 2, "IT"), LocationManager::kSourceDirectory);
  EXPECT_EQ(directory->hasUserLocation(), LocationManager::kLocationAvailable);
  EXPECT_EQ(listener_.requests, 4);
  auto waiting = Make();
  EXPECT_EQ(waiting->hasUserLocation(), LocationManager::kLocationPending);
  waiting->ClearRequestPending();
  // The request has already set the look-up time, so with the wait cleared no new one is due and
  // nothing is known.
  EXPECT_EQ(waiting->hasUserLocation(), LocationManager::kLocationUnavailable);
}

TEST_F(LocationManagerTest, CacheSurvivesARestartButNotAReboot) {
  {
    auto manager = Make();
    // Accepting the answer saves it; the manager's destructor writes nothing.
    manager->OnGeoipLocation(Place(10, 10, "DE", 20), LocationManager::kSourceGeoip);
  }
  const Json::Value cache = Cache();
  EXPECT_EQ(cache["latitude"], 10.0);
  EXPECT_EQ(cache["lastRequest"].asInt64(), rtc::TimeMillis());
  EXPECT_GT(saves_, 0);

  // Same boot: the cached answer is the location and the last look-up
  // counts, so none is due yet.
  clock_.AdvanceTime(1000);
  {
    auto manager = Make(true);
    // The restored answer carries the cache's source name in place of "geoip".
    EXPECT_EQ(manager->GetLocation()["locationSource"], "geoipCache");
    EXPECT_FALSE(manager->GetLocation().isMember(LocationManager::kBootTimeMember));
    EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationAvailable);
    // One second has passed of the hour allowed with a geo-IP location, and the stored time was
    // accepted.
    EXPECT_EQ(listener_.requests, 0);
  }

  // Written during an earlier boot, or stamped later than now: the time of
  // the last look-up is no use, a look-up is due at once.
  for (const auto& [boot_shift, request_shift] : {std::pair<int64_t, int64_t>{-3600000, 0}, {0, 5000000}}) {
    {
      rtc::CritScope cs(store_->lock());
      Json::Value& stored = (*store_)[settings_keys::kGeoipLocationCache];
      // The manager of the round before has saved its own times, so each round starts again from
      // the copy taken above.
      stored = cache;
      stored[LocationManager::kBootTimeMember] = Json::Int64(BootTimeUtcMillis() + boot_shift);
      stored["lastRequest"] = Json::Int64(rtc::TimeMillis() + request_shift);
    }
    listener_.requests = 0;
    auto manager = Make(true);
    // Only the time is refused: the cached coordinates still serve as the location.
    EXPECT_EQ(manager->hasUserLocation(), LocationManager::kLocationAvailable);
    EXPECT_EQ(listener_.requests, 1);
  }
}

TEST_F(LocationManagerTest, ReportAndCountryCode) {
  auto manager = Make();
  // Compared as a whole, so with no location held the report must have these three members and no
  // others.
  EXPECT_EQ(manager->BuildLocationReport(),
            ParseJsonText(R"({"geoipLocation": null, "secondaryLocation": null, "countryCode": ""})"));

  manager->SetSecondaryLocation(ParseJsonText(R"({"latitude": 1, "longitude": 2, "country_code": "se"})"),
                                LocationManager::kSourceDirectory);
  // Read from the alternative member name, with its case left as given.
  EXPECT_EQ(manager->GetCountryCode(), "se");
  manager->OnGeoipLocation(Place(3, 4, "NO", 5), LocationManager::kSourceGeoip);
  EXPECT_EQ(manager->GetCountryCode(), "NO");
  manager->SetOverrideLocation(Place(5, 6, nullptr), LocationManager::kSourceFake);
  // The override names no country, and the country of the geo-IP location is not borrowed for it.
  EXPECT_EQ(manager->GetCountryCode(), "");
  const Json::Value report = manager->BuildLocationReport();
  EXPECT_EQ(report["locationSource"], "fake");
  EXPECT_EQ(report["geoipLocation"]["countryCode"], "NO");
  EXPECT_EQ(report["secondaryLocation"]["locationSource"], "directory");

  listener_.reports.clear();
  // Without the recheck this only emits the current report and asks for no look-up.
  manager->NotifyLocation(false);
  ASSERT_EQ(listener_.reports.size(), 1u);
  EXPECT_EQ(listener_.reports[0], report);
}

TEST(LocationDistanceTest, GreatCircleKilometres) {
  struct Case {
    Json::Value a, b;
    uint32_t km;
  };
  // Half the equator is 180 × 111.19, cut to 20014. Text is read up to the first character that
  // does not fit, so "1.0abc" is 1 degree; coordinates that give no finite number count as 0,
  // which puts both points at 0,0.
  const Case cases[] = {
      {Place(0, 0, nullptr), Place(0, 1, nullptr), 111},
      // Identical points, where rounding could leave arccos without a value.
      {Place(47.3769, 8.5417, nullptr), Place(47.3769, 8.5417, nullptr), 0},
      {Place(0, 0, nullptr), Place(0, 180, nullptr), 20014},
      {ParseJsonText(R"({"latitude": "0", "longitude": "1.0abc"})"), Place(0, 0, nullptr), 111},
      {ParseJsonText(R"({"latitude": "north", "longitude": [1]})"), Place(0, 0, nullptr), 0},
      {ParseJsonText(R"({"latitude": "nan", "longitude": "inf"})"), Place(0, 0, nullptr), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LocationManager::DistanceKm(c.a, c.b), c.km) << c.a << c.b;

  // A missing radius counts as 10000, so 10 is more precise here and 10000 is equal below.
  EXPECT_EQ(LocationManager::CompareAccuracy(Place(0, 0, nullptr, 10), Place(0, 0, nullptr)), -1);
  EXPECT_EQ(LocationManager::CompareAccuracy(Place(0, 0, nullptr, 10000), Place(0, 0, nullptr)), 0);
  // Text is not converted for a radius, unlike for coordinates.
  EXPECT_EQ(LocationManager::GetAccuracyRadius(Place(0, 0, nullptr, "20")), 10000);
  EXPECT_EQ(LocationManager::GetAccuracyRadius(Place(0, 0, nullptr, 20.9)), 20);
}

}  // namespace
}  // namespace kelvaron

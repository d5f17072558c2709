#include "base/timeutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "rtc/fake_clock.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

// Sets an environment variable for the scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* const name_;
  std::optional<std::string> old_;
};

// The wrapping stamps follow the monotonic (test) clock.
TEST(TimeUtilsTest, WrappingStampsFollowTheMonotonicClock) {
  rtc::ScopedFakeClock clock;
  EXPECT_EQ(NowMonotonicMillis(), rtc::TimeMillis());
  const uint16_t before16 = NowMillis16();
  const uint32_t before32 = NowMillis32();
  clock.AdvanceTime(70000);
  EXPECT_EQ(static_cast<uint16_t>(NowMillis16() - before16), 4464);  // 70000 mod 65536
  EXPECT_EQ(NowMillis32() - before32, 70000u);

  clock.AdvanceTime(65535 - NowMillis16());
  EXPECT_EQ(NowMillis16(), 65535);
  clock.AdvanceTime(1);
  EXPECT_EQ(NowMillis16(), 0);
}

TEST(TimeUtilsTest, Iso8601Utc) {
  const struct {
    int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {9, "1970-01-01T00:00:00.009Z"},
      {1751634309045, "2025-07-04T13:05:09.045Z"},
      {1751634309999, "2025-07-04T13:05:09.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Iso8601Utc(c.millis), c.text) << c.millis;
  EXPECT_EQ(Iso8601UtcNow().size(), std::string("2025-07-04T13:05:09.045Z").size());
}

TEST(TimeUtilsTest, ParseIso8601Seconds) {
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:10", 10},
      {"2025-07-04T13:05:09", 1751634309},
      {"2025-07-04T13:05:09.045Z", 1751634309},  // the rest is ignored
      {"1970-01-01 00:00:10", 0},                // no 'T'
      {"2025-07-04", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIso8601Seconds(c.text), c.seconds) << c.text;
}

TEST(TimeUtilsTest, LocalUtcOffsetHours) {
  const struct {
    const char* zone;
    time_t when;
    int hours;
  } cases[] = {
      {"UTC", 1740831000, 0},
      {"Etc/GMT-2", 1740871800, 2},          // UTC+2 at 23:30 UTC: the local date is a day ahead
      {"America/New_York", 1735696800, -5},  // 2025-01-01 02:00 UTC is still 2024 there
      {"Asia/Kolkata", 1740831000, 5},       // +5:30 at 12:10 UTC
      {"Asia/Kolkata", 1740832800, 5},       // and at 12:40 UTC
      {"America/St_Johns", 1740831000, -3},  // -3:30
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.zone);
    EXPECT_EQ(LocalUtcOffsetHours(c.when), c.hours) << c.zone;
  }
}

TEST(TimeUtilsTest, FormatCurrentTime) {
  const std::string year = FormatCurrentTime("%Y", true);
  EXPECT_EQ(year.size(), 4u);
  EXPECT_EQ(FormatCurrentTime("", false), "");
  EXPECT_EQ(FormatCurrentTime(std::string(255, 'x').c_str(), true), std::string(255, 'x'));
  EXPECT_EQ(FormatCurrentTime(std::string(256, 'x').c_str(), true), "");  // does not fit
  const std::string stamp = DateStampUtc();
  ASSERT_EQ(stamp.size(), 6u);
  EXPECT_EQ(stamp.substr(4), year.substr(2));
}

TEST(TimeUtilsTest, DohDebugFlagFromEnvironment) {
  const struct {
    const char* value;  // nullptr: unset
    bool set;
  } cases[] = {
      {nullptr, false}, {"0", false}, {"", false},    {"abc", false},
      {"1", true},      {"12abc", true}, {" -3", true}, {"99999999999999999999", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kDohDebugEnv, c.value);
    bool flag = !c.set;
    EXPECT_EQ(ReadDohDebugEnv(flag), c.set) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(flag, c.set);
  }
  EXPECT_EQ(&GetDohDebugFlag(), &GetDohDebugFlag());
}

}  // namespace
}  // namespace kelvaron

/*
 * Chooses the user's location from the held candidates and paces geo-IP look-ups. Answers enter
 * through OnGeoipLocation, which weighs them against the one held, announces the result and saves
 * an accepted look-up; hasUserLocation decides when the next one is asked for. The constructor
 * sends the cached answer down the same path under its own source name, so that it is not taken
 * for a fresh look-up. Methods call one another with the lock held, which works only because the
 * lock is re-entrant.
 */
#include "app/settings/location.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/stringhelpers.h"
#include "base/timeutils.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

constexpr char kLatitude[] = "latitude";
constexpr char kLongitude[] = "longitude";
constexpr char kAccuracyRadius[] = "accuracyRadius";
constexpr char kCountryCode[] = "countryCode";
constexpr char kCountryCodeAlternative[] = "country_code";
constexpr char kLocationSource[] = "locationSource";
constexpr char kLastRequest[] = "lastRequest";

// Degrees as the C library reads them; what is no number counts as 0.
double Degrees(const Json::Value& location, const char* member) {
  double value = 0;
  // Text such as "nan" can read as a double. A NaN would spread through the sines to the integer
  // cast in DistanceKm, which has no defined result for it.
  if (!rtc::GetDoubleFromJsonObject(location, member, &value) || !std::isfinite(value)) return 0;
  return value;
}

std::string Text(const Json::Value& location, const char* member) {
  std::string text;
  // The object test must come first: isMember does not accept numbers, texts or arrays.
  if (!location.isObject() || !location.isMember(member)) return std::string();
  rtc::GetStringFromJsonObject(location, member, &text);
  return text;
}

}  // namespace

LocationManager::LocationManager(SettingsStore* store) : store_(store), boot_time_(BootTimeUtcMillis()) {
  Json::Value cache;
  {
    // Released before lock_ is taken below, which keeps the order of lock_ first and the store's
    // lock second.
    rtc::CritScope cs(store_->lock());
    if (store_->IsMember(settings_keys::kGeoipLocationCache)) cache = (*store_)[settings_keys::kGeoipLocationCache];
  }
  if (cache.isObject()) {
    const Json::Value& last = cache[kLastRequest];
    const Json::Value& boot = cache[kBootTimeMember];
    // A stamp later than the monotonic clock cannot come from this boot. Boot times 90000 ms apart
    // still count as one boot, 130000 ms apart do not. When the stamp is refused,
    // has_last_request_ stays false and the first look-up is due at once.
    if (last.isInt64() && last.asInt64() <= rtc::TimeMillis() && boot.isInt64() &&
        std::llabs(boot.asInt64() - boot_time_) <= kSameBootToleranceMs) {
      rtc::CritScope cs(&lock_);
      last_request_ = last.asInt64();
      has_last_request_ = true;
    }
    // The boot time belongs to the cache alone; left in, it would show up in GetLocation and in
    // the reports.
    cache.removeMember(kBootTimeMember);
  }
  // With nothing cached this passes null, which leaves geoip_ null.
  OnGeoipLocation(cache, kSourceGeoipCache);
}

LocationManager::~LocationManager() {
  SignalLocationChanged.disconnect_all();
  SignalLocationRequested.disconnect_all();
}

bool LocationManager::HasCoordinates(const Json::Value& location) {
  // A missing member reads as null, so absent and explicit null are alike. The type is not
  // checked: coordinates given as text pass and are read by Degrees.
  return location.isObject() && !location[kLatitude].isNull() && !location[kLongitude].isNull();
}

int LocationManager::GetAccuracyRadius(const Json::Value& location) {
  // A radius given as text, such as "20", is not numeric and yields the default.
  if (!location.isObject() || !location[kAccuracyRadius].isNumeric()) return kDefaultAccuracyRadiusKm;
  // Numbers beyond the integer range would make the conversion throw; they
  // are as vague as the largest radius.
  const double radius = location[kAccuracyRadius].asDouble();
  if (radius >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (radius <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  // Drops the fraction: 20.9 becomes 20.
  return static_cast<int>(radius);
}

int LocationManager::CompareAccuracy(const Json::Value& a, const Json::Value& b) {
  const int ra = GetAccuracyRadius(a);
  const int rb = GetAccuracyRadius(b);
  return ra < rb ? -1 : ra > rb ? 1 : 0;
}

uint32_t LocationManager::DistanceKm(const Json::Value& a, const Json::Value& b) {
  constexpr double kRadiansPerDegree = M_PI / 180.0;
  const double lat1 = Degrees(a, kLatitude) * kRadiansPerDegree;
  const double lat2 = Degrees(b, kLatitude) * kRadiansPerDegree;
  const double dlon = (Degrees(a, kLongitude) - Degrees(b, kLongitude)) * kRadiansPerDegree;
  double cosine = std::sin(lat1) * std::sin(lat2) + std::cos(lat1) * std::cos(lat2) * std::cos(dlon);
  // Rounding can push the cosine of identical or opposite points just past
  // ±1, where arccos has no value.
  cosine = std::fmax(-1.0, std::fmin(1.0, cosine));
  const double degrees = std::acos(cosine) / kRadiansPerDegree;
  // The factors come to about 111.19 km per degree of arc, and the cast drops the fraction: 1
  // degree gives 111, 180 degrees give 20014.
  return static_cast<uint32_t>(degrees * 60 * 1.1515 * 1.609344);
}

void LocationManager::OnGeoipLocation(const Json::Value& location, const std::string& source) {
  {
    rtc::CritScope cs(&lock_);
    // Cleared for failed look-ups too, or hasUserLocation would go on answering that one is
    // pending.
    request_pending_ = false;
    if (!HasCoordinates(location)) return;

    const int radius = GetAccuracyRadius(location);
    // Only a vague answer that is strictly less precise than the one held can be refused; equal
    // radii replace it.
    if (radius > kAlwaysAcceptedRadiusKm && HasCoordinates(geoip_) && CompareAccuracy(geoip_, location) == -1) {
      // Countries match only when both answers name one.
      const std::string held_country = ToLowerAscii(Text(geoip_, kCountryCode));
      const bool same_country = !held_country.empty() && held_country == ToLowerAscii(Text(location, kCountryCode));
      // With 20 km held, an answer of radius 500 is refused at 300 km because its circle covers
      // the held point. At 600 km it is refused only if the countries match. The radius is above
      // 50 here, so the cast cannot wrap a negative number.
      if (DistanceKm(geoip_, location) < static_cast<uint32_t>(radius) || same_country) {
        SignalLocationChanged(BuildLocationReport());
        return;
      }
    }
    geoip_ = location;
    geoip_[kLocationSource] = source;
    // A cached answer is no look-up: the time restored by the constructor must stand, and there is
    // nothing new to save.
    if (source == kSourceGeoipCache) {
      SignalLocationChanged(BuildLocationReport());
      return;
    }
    last_request_ = rtc::TimeMillis();
    has_last_request_ = true;
    SignalLocationChanged(BuildLocationReport());
  }
  SaveLastRequest();
}

// |slot| is a member guarded by lock_. Nothing is weighed or saved here, because only the geo-IP
// location goes into the cache.
void LocationManager::SetLocation(Json::Value* slot, const Json::Value& location, const std::string& source) {
  rtc::CritScope cs(&lock_);
  if (!HasCoordinates(location)) return;
  *slot = location;
  (*slot)[kLocationSource] = source;
  SignalLocationChanged(BuildLocationReport());
}

void LocationManager::SetSecondaryLocation(const Json::Value& location, const std::string& source) {
  SetLocation(&secondary_, location, source);
}

void LocationManager::SetOverrideLocation(const Json::Value& location, const std::string& source) {
  SetLocation(&override_, location, source);
}

Json::Value LocationManager::GetLocation() {
  rtc::CritScope cs(&lock_);
  if (HasCoordinates(override_)) return override_;
  if (HasCoordinates(geoip_)) return geoip_;
  return secondary_;
}

std::string LocationManager::GetCountryCode() {
  const Json::Value location = GetLocation();
  // The presence of the first name decides, so an empty "countryCode" is returned as it is and
  // "country_code" is not tried.
  if (location.isObject() && location.isMember(kCountryCode)) return Text(location, kCountryCode);
  return Text(location, kCountryCodeAlternative);
}

Json::Value LocationManager::BuildLocationReport() {
  rtc::CritScope cs(&lock_);
  Json::Value report = GetLocation();
  if (!report.isObject()) report = Json::Value(Json::objectValue);
  report["geoipLocation"] = geoip_;
  report["secondaryLocation"] = secondary_;
  // Replaces the copied member, so a location that has only "country_code" is still reported under
  // the usual name.
  report["countryCode"] = GetCountryCode();
  return report;
}

int LocationManager::hasUserLocation() {
  rtc::CritScope cs(&lock_);
  if (HasCoordinates(override_)) return kLocationAvailable;
  // While an answer is awaited no second look-up is asked for.
  if (request_pending_) return kLocationPending;

  const bool have_geoip = HasCoordinates(geoip_);
  const int64_t interval = have_geoip ? kLookupIntervalMs : kLookupIntervalWithoutLocationMs;
  const int64_t now = rtc::TimeMillis();
  // The comparison is strict: with no geo-IP location, a look-up is not due at 60000 ms but at
  // 60001.
  if (!has_last_request_ || now - last_request_ > interval) {
    // Stamped before the signal, so a slot that calls back into this method does not ask again.
    last_request_ = now;
    has_last_request_ = true;
    SaveLastRequest();
    SignalLocationRequested();
    // A secondary location can be used meanwhile, so callers are told to wait only when there is
    // nothing at all.
    if (!have_geoip && !HasCoordinates(secondary_)) {
      request_pending_ = true;
      return kLocationPending;
    }
  }
  // Reached when a look-up failed or was forgotten and the interval has not yet passed.
  if (!have_geoip && !HasCoordinates(secondary_)) {
    RTC_LOG(LS_ERROR) << "got through hasUserLocation without a location";
    return kLocationUnavailable;
  }
  return kLocationAvailable;
}

void LocationManager::NotifyLocation(bool recheck) {
  // Called for its side effect of asking for a look-up when one is due; the result is not needed.
  if (recheck) hasUserLocation();
  SignalLocationChanged(BuildLocationReport());
}

void LocationManager::ClearRequestPending() {
  rtc::CritScope cs(&lock_);
  request_pending_ = false;
}

void LocationManager::SaveLastRequest() {
  rtc::CritScope cs(&lock_);
  // Without a geo-IP location the times are still stored, so the pacing after a failed look-up
  // survives a restart.
  Json::Value cache = geoip_.isObject() ? geoip_ : Json::Value(Json::objectValue);
  cache[kLastRequest] = Json::Int64(last_request_);
  cache[kBootTimeMember] = Json::Int64(boot_time_);
  rtc::CritScope settings(store_->lock());
  Json::Value& stored = (*store_)[settings_keys::kGeoipLocationCache];
  // Can match only because boot_time_ is taken once; a newly derived one could differ at each
  // save.
  if (stored == cache) return;
  stored = cache;
  store_->Save(false);
}

}  // namespace kelvaron

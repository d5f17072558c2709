#ifndef APP_SETTINGS_LOCATION_H_
#define APP_SETTINGS_LOCATION_H_

#include <json/json.h>

#include <cstdint>
#include <string>

#include "rtc/critical_section.h"
#include "rtc/sigslot.h"

namespace kelvaron {

class SettingsStore;

// Where the service believes the user is: up to three candidate locations
// (the directory's "secondary" one, the geo-IP answer and a user-set
// override), the choice between them, the pacing of geo-IP look-ups, and
// the geo-IP answer cached in the settings across restarts.
//
// A location is a JSON object with "latitude" and "longitude" (numbers or
// numeric texts), optionally "accuracyRadius" (km), "countryCode" (or
// "country_code") and "locationSource".
//
// Threads: any; every operation takes the manager's re-entrant lock, and the
// settings store's lock only after it. SignalLocationChanged is emitted with
// the lock held (except from NotifyLocation) and SignalLocationRequested
// always with it held: slots must not wait for threads that need the
// location.
class LocationManager {
 public:
  static constexpr char kSourceGeoipCache[] = "geoipCache";
  static constexpr char kSourceGeoip[] = "geoip";
  static constexpr char kSourceDirectory[] = "directory";
  static constexpr char kSourceFake[] = "fake";

  // A geo-IP answer at least this precise (km) is always taken.
  static constexpr int kAlwaysAcceptedRadiusKm = 50;
  // The radius of an answer that gives none, or none that reads as a number.
  static constexpr int kDefaultAccuracyRadiusKm = 10000;
  // Look-ups are asked for at most this often (ms): with no geo-IP
  // location held, and with one.
  static constexpr int64_t kLookupIntervalWithoutLocationMs = 60000;
  static constexpr int64_t kLookupIntervalMs = 3600000;
  // A cached look-up time counts only when the cache was written during
  // this boot of the machine: its monotonic clock starts again at every
  // boot. Boot times derived from the wall clock drift apart slowly.
  static constexpr int64_t kSameBootToleranceMs = 120000;
  // Member of the settings cache that says when the machine booted.
  static constexpr char kBootTimeMember[] = "lastRequestBootTime";

  // Values of hasUserLocation.
  static constexpr int kLocationAvailable = 0;
  static constexpr int kLocationPending = 1;
  static constexpr int kLocationUnavailable = 2;

  // Restores the cached geo-IP answer from |store|, which must outlive the
  // manager; no slot is connected yet, so nothing is delivered.
  explicit LocationManager(SettingsStore* store);
  ~LocationManager();
  LocationManager(const LocationManager&) = delete;
  LocationManager& operator=(const LocationManager&) = delete;

  // Offers a geo-IP answer (null when a look-up failed).
  void OnGeoipLocation(const Json::Value& location, const std::string& source);
  // A location with coordinates replaces the one held; others change
  // nothing. An override stays for the life of the manager.
  void SetSecondaryLocation(const Json::Value& location, const std::string& source);
  void SetOverrideLocation(const Json::Value& location, const std::string& source);

  // The override, else the geo-IP location, else the secondary one (which
  // may be null).
  Json::Value GetLocation();
  std::string GetCountryCode();
  // GetLocation (an empty object for none) with "geoipLocation",
  // "secondaryLocation" and "countryCode" added.
  Json::Value BuildLocationReport();

  // 0: a location can be used now; 1: a look-up is under way and nothing is
  // known yet, wait; 2: nothing is known and nothing is expected. Asks for
  // a look-up (SignalLocationRequested) when one is due.
  int hasUserLocation();
  void NotifyLocation(bool recheck);
  void ClearRequestPending();
  // Writes the geo-IP location and the time of the last look-up to the
  // settings when they changed.
  void SaveLastRequest();

  // Great-circle distance in whole kilometres.
  static uint32_t DistanceKm(const Json::Value& a, const Json::Value& b);
  // -1, 0 or 1 as |a|'s accuracy radius is smaller than, equal to or larger
  // than |b|'s.
  static int CompareAccuracy(const Json::Value& a, const Json::Value& b);
  static int GetAccuracyRadius(const Json::Value& location);
  static bool HasCoordinates(const Json::Value& location);

  sigslot::signal<const Json::Value&> SignalLocationChanged;
  sigslot::signal<> SignalLocationRequested;

 private:
  void SetLocation(Json::Value* slot, const Json::Value& location, const std::string& source);

  SettingsStore* const store_;
  // When this boot of the machine began (wall-clock ms), taken once so the
  // cache written with it does not change from one save to the next.
  const int64_t boot_time_;
  rtc::RecursiveCriticalSection lock_;
  Json::Value secondary_;
  Json::Value geoip_;
  Json::Value override_;
  bool request_pending_ = false;
  // Monotonic ms of the last look-up; none yet makes the first one due at
  // once, however soon after the machine's start.
  bool has_last_request_ = false;
  int64_t last_request_ = 0;
};

}  // namespace kelvaron

#endif  // APP_SETTINGS_LOCATION_H_

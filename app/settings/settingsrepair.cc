/*
 * Keeps settings values of the wrong JSON kind from reaching code that would fail on them.
 * RepairSettingsKinds goes over the whole document by two tables, first the groups and then their
 * members, and removes what does not fit. RepairSettingKind puts a given default in place of one
 * member instead. The Setting... readers check again at the moment of reading, but leave the
 * document and the repair count as they are. They all judge by SettingFitsKind, which takes a
 * sample value and looks at its type, not its content.
 */
#include "app/settings/settingsrepair.h"

#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace keys = settings_keys;
namespace {

// kNumber takes any number, kCount a whole number of 0 or more: 2.5 and -1 fit the first but not
// the second.
enum class Kind { kText, kNumber, kCount, kFlag, kObject };

const Json::Value& Example(Kind kind) {
  // Only the types of these samples matter. The count must be built from Json::UInt, since a plain
  // 0 would be an intValue and let negative numbers through. They are static because a reference
  // to them is returned.
  static const Json::Value text(Json::stringValue), number(0.0), count(Json::UInt(0)), flag(false),
      object(Json::objectValue);
  switch (kind) {
    case Kind::kText:
      return text;
    case Kind::kNumber:
      return number;
    case Kind::kCount:
      return count;
    case Kind::kFlag:
      return flag;
    case Kind::kObject:
      break;
  }
  return object;
}

// Members the code reads as one kind before (or without) writing a default:
// one of the wrong kind is dropped, so that the reader's own default holds.
// A null group names a top-level member.
struct Expected {
  const char* group;
  const char* member;
  Kind kind;
};
// The kDataCache row must stay ahead of the row for its "data" member. That group is not in
// kGroups, so its own row is what settles that it is an object before its member is looked up.
constexpr Expected kExpected[] = {
    {nullptr, keys::kDirectoryGatewayUri, Kind::kText},
    {nullptr, keys::kDirectoryDomain, Kind::kText},
    {nullptr, keys::kDeviceRole, Kind::kText},
    {nullptr, keys::kDeviceRoleNatural, Kind::kText},
    {nullptr, keys::kDeviceRoleOverride, Kind::kText},
    {nullptr, keys::kDataCache, Kind::kObject},
    // Members of older layouts that the migrations read as text.
    {nullptr, "reporting_data", Kind::kText},
    {nullptr, "remote_config", Kind::kText},
    {nullptr, "directory_url", Kind::kText},
    {"login_settings", "username", Kind::kText},
    {"login_settings", "password", Kind::kText},
    {"login_settings", "login_oauth_token", Kind::kText},
    {keys::kDataCache, "data", Kind::kText},
    {keys::kConnectionSettings, keys::connection::kAlgorithm, Kind::kText},
    {keys::kConnectionSettings, keys::connection::kTransportMode, Kind::kText},
    {keys::kConnectionSettings, keys::connection::kSecondarySpeedActivation, Kind::kNumber},
    {keys::kConnectionSettings, keys::connection::kPriorityOverflowThreshold, Kind::kNumber},
    {keys::kConnectionSettings, keys::connection::kMaxRedundant, Kind::kCount},
    {keys::kConnectionSettings, keys::connection::kFixedDelay, Kind::kCount},
    {keys::kConnectionSettings, keys::connection::kNumTargetConnections, Kind::kObject},
    {keys::kConnectionSettings, keys::connection::kHeaderCompress, Kind::kFlag},
    {keys::kConnectionSettings, keys::connection::kParallelSockets, Kind::kObject},
    {keys::kServerSettings, keys::server::kLastServer, Kind::kObject},
    {keys::kDevSettings, keys::dev::kBondingFilter, Kind::kFlag},
    {keys::kDevSettings, keys::dev::kUseDevServer, Kind::kFlag},
    {keys::kNetworkSharingSettings, keys::network_sharing::kNetworkSharingUuid, Kind::kText},
};

// Drops |group|'s |member| when it is there and not of |kind|.
void DropWrongKind(Json::Value& group, const char* member, Kind kind) {
  const Json::Value& have = rtc::JsonMember(group, member);
  // Null counts as unset and stays, so it raises neither a warning nor the count.
  if (have.isNull() || SettingFitsKind(have, Example(kind))) return;
  // The warning has to come before the removal, because |have| refers into |group| and is gone
  // afterwards.
  RTC_LOG(LS_WARNING) << "setting " << member << " has a value of the wrong type (" << rtc::JsonToCompactString(have)
                      << "); using its default";
  ++SettingsRepairCount();
  group.removeMember(member);
}

// Every top-level member the code reads into: an object, or nothing.
constexpr const char* kGroups[] = {
    keys::kServerSettings, keys::kConnectionSettings, keys::kPrioritySettings, keys::kNetworkDirectionalSettings,
    keys::kDevSettings, keys::kPrivacySettings, keys::kOptimizationSettings, keys::kLocalProxySettingsV3,
    keys::kVendorRemoteSettings, keys::kVendorLocalSettings, keys::kFirewallSettings, keys::kEventLogSettings,
    keys::kDisconnectTracking, keys::kLogSettings, keys::kStreamingSettings, keys::kNetworkSharingSettings,
    keys::kDscpSettings, keys::kPellmoreSettings, keys::kRateLimit, keys::kOverlimitRateLimit,
    keys::kEncryptedSettings, keys::kAccounting, keys::kSecureStorage, keys::kFeatureFlags, keys::kAppDetails,
    keys::kCachedDynamicNetworkData, keys::kGeoipLocationCache,
    // Groups of older layouts that the migrations read.
    "login_settings", "ui_settings", "sqs_general_settings", "notification_settings"};

// |group|'s |member| when it is of the kind |want| describes, else null
// (with a warning when something of another kind is there).
const Json::Value& Checked(const Json::Value& group, const char* member, const Json::Value& want) {
  // Static, so that the returned reference outlives the call. The result is this null or a
  // reference into |group|, never |want|, which lets the readers below pass a temporary for it.
  static const Json::Value kNull;
  const Json::Value& have = rtc::JsonMember(group, member);
  if (have.isNull() || SettingFitsKind(have, want)) return have;
  RTC_LOG(LS_WARNING) << "setting " << member << " has a value of the wrong type (" << rtc::JsonToCompactString(have)
                      << "); using " << rtc::JsonToCompactString(want);
  return kNull;
}

}  // namespace

bool SettingBool(const Json::Value& group, const char* member, bool fallback) {
  const Json::Value& v = Checked(group, member, fallback);
  return v.isNull() ? fallback : v.asBool();
}

int32_t SettingInt(const Json::Value& group, const char* member, int32_t fallback) {
  // The signed sample asks for a whole number that fits 32 bits: -5 is returned as it is,
  // 3000000000 gives the fallback.
  const Json::Value& v = Checked(group, member, Json::Value(Json::Int(fallback)));
  return v.isNull() ? fallback : v.asInt();
}

uint32_t SettingUInt(const Json::Value& group, const char* member, uint32_t fallback) {
  const Json::Value& v = Checked(group, member, Json::Value(Json::UInt(fallback)));
  // The kind check accepts up to 64 bits, so the narrower range is tested here. 5000000000 passes
  // Checked but not isUInt and gives the fallback, where asUInt would throw. Null fails isUInt
  // too.
  return v.isUInt() ? v.asUInt() : fallback;
}

double SettingDouble(const Json::Value& group, const char* member, double fallback) {
  // A whole number fits a real sample, so a stored 3 is read as 3.0.
  const Json::Value& v = Checked(group, member, Json::Value(fallback));
  return v.isNull() ? fallback : v.asDouble();
}

std::string SettingString(const Json::Value& group, const char* member, const std::string& fallback) {
  const Json::Value& v = Checked(group, member, Json::Value(fallback));
  return v.isNull() ? fallback : v.asString();
}

// Returned by reference so that the repairs can raise it and a caller can set it back to 0.
int& SettingsRepairCount() {
  static int count = 0;
  return count;
}

bool SettingFitsKind(const Json::Value& have, const Json::Value& want) {
  switch (want.type()) {
    case Json::booleanValue:
      return have.isBool();
    case Json::stringValue:
      return have.isString();
    case Json::arrayValue:
      return have.isArray();
    case Json::objectValue:
      return have.isObject();
    // Signed defaults are held to 32 bits, unlike the unsigned ones below, so the sign of the
    // sample's type also decides the range.
    case Json::intValue:
      return have.isInt();
    case Json::uintValue:
      // Counts, ids and times in milliseconds alike: any number of 0 or
      // more that fits 64 bits.
      return have.isUInt64();
    case Json::realValue:
      return have.isNumeric();
    // A null default names no kind, so whatever is there fits and stays.
    case Json::nullValue:
      return true;
  }
  return false;
}

void RepairSettingKind(Json::Value& group, const char* member, const Json::Value& value) {
  // This operator[] adds a null member when there is none, so an absent member exists as null
  // after the call. |group| has to be an object or null.
  const Json::Value& have = group[member];
  if (have.isNull() || SettingFitsKind(have, value)) return;
  RTC_LOG(LS_WARNING) << "setting " << member << " has a value of the wrong type (" << rtc::JsonToCompactString(have)
                      << "); using " << rtc::JsonToCompactString(value);
  ++SettingsRepairCount();
  group[member] = value;
}

// The document's groups and the members read without a default of their
// own, each of the kind its readers take.
void RepairSettingsKinds(SettingsStore& doc) {
  // Groups come first, so that the member pass below finds an object or null in each group listed
  // here.
  for (const char* group : kGroups) {
    // The IsMember test comes first so that the lookups run only for a group that is there.
    if (!doc.IsMember(group) || doc[group].isObject() || doc[group].isNull()) continue;
    RTC_LOG(LS_WARNING) << "settings group " << group << " is not an object; using its defaults";
    ++SettingsRepairCount();
    doc.RemoveMember(group);
  }
  for (const Expected& e : kExpected) {
    if (!e.group) {
      if (!doc.IsMember(e.member) || doc[e.member].isNull() || SettingFitsKind(doc[e.member], Example(e.kind))) {
        continue;
      }
      RTC_LOG(LS_WARNING) << "setting " << e.member << " has a value of the wrong type; using its default";
      ++SettingsRepairCount();
      doc.RemoveMember(e.member);
    } else if (doc.IsMember(e.group)) {
      // A top-level row is handled above on the store itself. This one works inside the group,
      // which the IsMember test keeps from being created just to be checked.
      DropWrongKind(doc[e.group], e.member, e.kind);
    }
  }
  if (!doc.IsMember(keys::kConnectionSettings)) return;
  Json::Value& c = doc[keys::kConnectionSettings];
  // The table has already dropped a value here that is not an object. The test keeps c[...] from
  // adding an empty member when the targets are absent.
  if (c.isMember(keys::connection::kNumTargetConnections)) {
    Json::Value& targets = c[keys::connection::kNumTargetConnections];
    DropWrongKind(targets, "upload", Kind::kCount);
    DropWrongKind(targets, "download", Kind::kCount);
  }
  // A negative cap on the wait between attempts would retry at once,
  // without end.
  const Json::Value& cap = rtc::JsonMember(c, keys::connection::kMaximumConnectRetry);
  // A cap of -5 becomes 0, which stands for no cap. A value that is not a whole number within 32
  // bits is not touched here.
  if (cap.isInt() && cap.asInt() < 0) {
    RTC_LOG(LS_WARNING) << "setting " << keys::connection::kMaximumConnectRetry << " is negative (" << cap.asInt()
                        << "); using no cap";
    ++SettingsRepairCount();
    c[keys::connection::kMaximumConnectRetry] = 0;
  }
}

}  // namespace kelvaron

// The controller's handling of the settings requests: a user's change (or a
// default the service applies) is tested against the settings locks,
// validated, written into the settings document, handed to the component
// that uses it, saved, and reported to every client. A refused value leaves
// the document, the components and the session as they were.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/directorysettings.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "base/logginghelpers.h"
#include "base/messagetemplates.h"
#include "base/packetpoolmanager.h"
#include "base/paths.h"
#include "base/stringmessagedata.h"
#include "net/tcp_cca.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tun/tunmanager.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {


// Inclusive upper bound: 1000 is accepted and 1001 refused. It also has to stay within 16 bits,
// because HandleFixedDelay narrows the accepted value to uint16_t for the channel.
constexpr uint16_t kMaxFixedDelayMs = 1000;
// A larger request is lowered to this count rather than refused, unlike the fixed delay above.
constexpr uint32_t kMaxRedundantSends = 255;
// Lower bound for both file counts in the daemon log settings, per run and in total: a count of 1
// is ignored, 2 is stored.
constexpr int kMinLogFiles = 2;

// Decides two things in ValueOf: which message record the data must be, and which JSON type ends
// up in the document. String and JSON settings have records of their own; the numeric and boolean
// kinds share ValueMessageData.
enum class Kind { kBool, kUInt, kInt, kDouble, kString, kJson };
// Which settings report follows the write. It is chosen apart from the group a setting is stored
// in, so a member of one group can be announced with the report of another.
enum class Report { kNone, kConnection, kPrivacy, kServer };

// A setting whose request writes one member as it comes; what it applies
// runs in ApplyPlainSetting.
struct PlainSetting {
  uint32_t id;
  const char* group;  // null: a top-level member
  const char* key;
  Kind kind;
  Report report;
};

// A row is enough to have an id accepted, stored, saved and reported. Any further effect belongs
// in the switches of HandlePlainSetting, before or after the report. Rows carry no range, so a
// value that has to be checked or clamped needs a handler of its own. Group and report may differ:
// the private IP exclusion is stored with the local proxy settings but announced with the
// connection settings.
constexpr PlainSetting kPlainSettings[] = {
    {MSG_SET_RESTRICT_TO_PRIVATE, keys::kServerSettings, keys::server::kRestrictToPrivate, Kind::kBool, Report::kNone},
    {MSG_SET_CONNECTION_ALGORITHM, keys::kConnectionSettings, keys::connection::kAlgorithm, Kind::kString,
     Report::kConnection},
    {MSG_SET_STARTUP_CONNECT, keys::kConnectionSettings, keys::connection::kStartupConnect, Kind::kBool,
     Report::kConnection},
    {MSG_SET_DISCONNECT_ON_EXIT, keys::kConnectionSettings, keys::connection::kDisconnectOnExit, Kind::kBool,
     Report::kConnection},
    {MSG_SET_GLOBAL_RETRANSMISSION, keys::kConnectionSettings, keys::connection::kRetransmissionEnabled, Kind::kBool,
     Report::kConnection},
    {MSG_SET_OVERFLOW_THRESHOLD, keys::kConnectionSettings, keys::connection::kSecondarySpeedActivation, Kind::kDouble,
     Report::kConnection},
    {MSG_SET_PRIORITY_OVERFLOW_THRESHOLD, keys::kConnectionSettings, keys::connection::kPriorityOverflowThreshold,
     Kind::kDouble, Report::kConnection},
    {MSG_SET_CONNECTION_TRANSPORT, keys::kConnectionSettings, keys::connection::kTransportMode, Kind::kString,
     Report::kConnection},
    {MSG_SET_HEADER_COMPRESSION, keys::kConnectionSettings, keys::connection::kHeaderCompress, Kind::kBool,
     Report::kConnection},
    {MSG_SET_DEV_JUMBO_PACKETS, keys::kConnectionSettings, keys::connection::kJumboPackets, Kind::kBool,
     Report::kConnection},
    {MSG_SET_CONNECTION_EXCLUDE_PRIVATE_IP, keys::kLocalProxySettingsV3, keys::local_proxy::kProxyPrivateIp, Kind::kBool,
     Report::kConnection},
    {MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, keys::kConnectionSettings, keys::connection::kCustomExcludeIpRanges, Kind::kJson,
     Report::kConnection},
    {MSG_SET_ALLOW_CHACHA_ENCRYPTION, keys::kConnectionSettings, keys::connection::kAllowChachaEncryption, Kind::kBool,
     Report::kConnection},
    {MSG_SET_PACKET_AGGREGATION, keys::kConnectionSettings, keys::connection::kPacketAggregation, Kind::kBool,
     Report::kConnection},
    {MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, keys::kConnectionSettings, keys::connection::kEnableDefaultRoute, Kind::kBool,
     Report::kConnection},
    {MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, keys::kConnectionSettings, keys::connection::kEnableAutomaticPriority, Kind::kBool,
     Report::kNone},
    {MSG_SET_MAXIMUM_CONNECT_RETRY, keys::kConnectionSettings, keys::connection::kMaximumConnectRetry, Kind::kUInt,
     Report::kConnection},
    {MSG_SET_MAXIMUM_TRANSPORT_RETRY, keys::kConnectionSettings, keys::connection::kMaximumTransportRetry, Kind::kUInt,
     Report::kConnection},
    {MSG_SET_TRANSPORT_ROTATION_MINUTES, keys::kConnectionSettings, keys::connection::kTransportRotationMinutes,
     Kind::kUInt, Report::kConnection},
    {MSG_SET_PRIVACY_CRASH, keys::kPrivacySettings, keys::privacy::kCrashReports, Kind::kBool, Report::kPrivacy},
    {MSG_SET_PRIVACY_DNSLEAK, keys::kPrivacySettings, keys::privacy::kDnsleak, Kind::kBool, Report::kPrivacy},
    {MSG_SET_PRIVACY_IPLEAK, keys::kPrivacySettings, keys::privacy::kIpleak, Kind::kBool, Report::kPrivacy},
    {MSG_SET_PRIVACY_ONDEMAND, keys::kPrivacySettings, keys::privacy::kOndemand, Kind::kBool, Report::kPrivacy},
    {MSG_SET_PRIVACY_API_PROTECTION, keys::kPrivacySettings, keys::privacy::kApiProtection, Kind::kBool,
     Report::kPrivacy},
    {MSG_SET_PRIVACY_APP_ANALYTICS, keys::kPrivacySettings, keys::privacy::kAppAnalytics, Kind::kBool, Report::kPrivacy},
    {MSG_SET_REQUEST_TO_DISABLE_DOH, keys::kPrivacySettings, keys::privacy::kRequestDisableDoh, Kind::kBool,
     Report::kPrivacy},
    {MSG_SET_APP_LOOKUP_ENABLED, nullptr, keys::kAppLookupEnabled, Kind::kBool, Report::kNone},
    {MSG_SET_EVENT_LOG_RETENTION, keys::kEventLogSettings, keys::event_log::kRetentionDays, Kind::kUInt, Report::kNone},
    {MSG_SET_VENDOR_USER_DATA, nullptr, keys::kVendorUserData, Kind::kString, Report::kNone},
    {MSG_SET_DSCP_QUEUES, keys::kDscpSettings, keys::dscp::kQueues, Kind::kJson, Report::kNone},
};

// Linear scan in which the first match wins, so an id should have one row. The returned pointer
// refers to the constant table and stays valid for the life of the program. Null tells
// HandleSettingsRequest that the id is not a plain setting.
const PlainSetting* FindPlainSetting(uint32_t id) {
  for (const PlainSetting& row : kPlainSettings) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The message's value as the member's JSON type; null when the data is
// missing or of another record.
Json::Value ValueOf(const rtc::MessageData* data, Kind kind) {
  if (!data) return Json::Value();
  // Strings and JSON are settled before the switch below, because they arrive in other records
  // than the boolean and numeric kinds.
  if (kind == Kind::kString) {
    auto* text = dynamic_cast<const StringMessageData*>(data);
    return text ? Json::Value(text->data()) : Json::Value();
  }
  if (kind == Kind::kJson) {
    auto* json = dynamic_cast<const JsonMessageData*>(data);
    return json ? json->json : Json::Value();
  }
  // The dynamic cast turns a record of another type into a null value instead of a misread one;
  // HandlePlainSetting takes that null as a sign to write nothing for these kinds.
  auto* value = dynamic_cast<const ValueMessageData*>(data);
  if (!value) return Json::Value();
  // The row's kind alone selects the accessor, and with it the JSON type that later readers find.
  // A row with the wrong kind would store the same input as another type.
  switch (kind) {
    case Kind::kBool:
      return value->bool_value();
    case Kind::kUInt:
      return value->uint_value();
    case Kind::kInt:
      return value->int_value();
    case Kind::kDouble:
      return value->double_value();
    default:
      return Json::Value();
  }
}

// A JSON number that fits a signed 32-bit integer.
bool IsInt32(const Json::Value& value) { return value.isInt(); }

// Exact, case-sensitive match: "warn" passes, while "WARN" and "warning" do not. The type is
// tested first because asString cannot convert arrays or objects.
bool IsLogLevel(const Json::Value& value) {
  if (!value.isString()) return false;
  const std::string level = value.asString();
  return level == "verbose" || level == "info" || level == "warn" || level == "error";
}

// Tells the local API's clients of a refused settings request; the lock
// codes and texts come from the settings locks.
class ControllerLockDelegate : public SettingsLockDelegate {
 public:
  // The controller is borrowed, not owned. It holds this delegate as a member itself, so the
  // pointer is good for as long as the delegate is used from there.
  explicit ControllerLockDelegate(Kelvaron* controller) : controller_(controller) {}
  std::vector<std::string> GetNetworkGuidsOfType(int type_bits) override {
    KelvaronNetworkManager* manager = controller_->network_manager();
    // Without a network manager no network can be named, so the list is empty.
    return manager ? manager->GetNetworkGuidsOfType(type_bits) : std::vector<std::string>();
  }
  int GetNetworkType(const std::string& network_id) override {
    KelvaronNetworkManager* manager = controller_->network_manager();
    // Without a network manager the type is 0, the same value HandleSettingsRequest passes for
    // requests that concern no particular network.
    return manager ? manager->GetNetworkType(network_id) : 0;
  }
  void ReportSettingsError(const std::string& setting, int type, const std::string& msg) override {
    controller_->ReportSettingsError(setting, type, msg);
  }
  void ReportDefaultKelvaronSettings() override { controller_->ReportDefaultKelvaronSettings(); }

 private:
  Kelvaron* const controller_;
};

}  // namespace

// Built on first use and then reused. The delegate is created before the lock because the lock
// receives it as a raw pointer; the controller owns both and has to keep the delegate alive as
// long as the lock.
SettingsLock* Kelvaron::settings_lock() {
  if (!settings_lock_) {
    settings_lock_delegate_ = std::make_unique<ControllerLockDelegate>(this);
    settings_lock_ = std::make_unique<SettingsLock>(store_, main_thread_, this, settings_lock_delegate_.get());
  }
  return settings_lock_.get();
}

void Kelvaron::ReportSettingsError(const std::string& setting, int type, const std::string& msg) {
  // With no local API there is nobody to tell, and the error is dropped.
  if (api_) api_->ReportSettingsError(setting, type, msg);
}

// The settings are copied while the document is locked and sent after the lock is released, so the
// send does not hold up other users of the document.
void Kelvaron::ReportDscpSettings() {
  Json::Value copy;
  {
    rtc::CritScope lock(&store_->GetLock());
    copy = store_->document()[keys::kDscpSettings];
  }
  if (api_) api_->ReportDscpSettings(copy);
}

// Returns true when the caller must stop: the refusal has then already been logged and reported to
// the clients under the request's name. The type bits let a lock apply to some kinds of network
// only; 0 stands for no particular network.
bool Kelvaron::RefusedByLock(const rtc::Message& msg, const std::string& request, int type_bits) {
  const int code = settings_lock()->CheckSettingLock(msg, type_bits);
  if (code == SettingsLock::kNotLocked) return false;
  RTC_LOG(LS_INFO) << "Refused locked setting " << request << " (" << code << ")";
  settings_lock()->ReportSettingLocked(request, code);
  return true;
}

// Returns false only for an id that is no settings request, leaving the message to the caller.
// True means the message is dealt with, which includes refused and empty ones. Control runs in a
// fixed order: reports and internal notices first, then the lock test, the test for data, the test
// for share devices, and last the table row or the handler.
bool Kelvaron::HandleSettingsRequest(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  rtc::MessageData* data = msg->pdata;
  switch (id) {
    // The cases of this first switch return before the lock test. They report stored state or
    // carry notices, rather than a user's change to a lockable setting.
    case MSG_REQUEST_SERVER_SETTINGS:
      ReportServerSettings();
      return true;
    case MSG_REQUEST_CONNECTION_SETTINGS:
      ReportConnectionSettings();
      return true;
    case MSG_REQUEST_PRIVACY_SETTINGS:
      ReportPrivacySettings(false);
      return true;
    case MSG_REQUEST_LOG_SETTINGS:
      ReportLogSettings();
      return true;
    case MSG_REQUEST_NON_VPN_APPS:
      ReportNonVpnApps();
      return true;
    case MSG_REQUEST_DEFAULT_KELVARON_SETTINGS:
      ReportDefaultKelvaronSettings();
      return true;
    case MSG_REQUEST_VENDOR_LOCAL_SETTINGS:
      ReportVendorLocalSettings();
      return true;
    case MSG_REQUEST_VENDOR_REMOTE_SETTINGS:
      ReportVendorRemoteSettings();
      return true;
    case MSG_REQUEST_VENDOR_USER_DATA:
      ReportVendorUserData();
      return true;
    case MSG_REQUEST_DSCP_SETTINGS:
      ReportDscpSettings();
      return true;
    case MSG_GDPR_RESULT:
      HandlePolicyConfirmed();
      return true;
    case MSG_DEFAULT_SETTINGS_DONE:
      if (api_) api_->ReportDefaultKelvaronSettingsDone();
      return true;
    case MSG_SET_ALLOW_CONNECT:
      HandleAllowConnect();
      return true;
    case MSG_SET_BASE_ANALYTICS:
      // The clients' analytics join the service's own; the device
      // identifier is settled with them and completed by the uuid message.
      if (auto* json = dynamic_cast<JsonMessageData*>(data)) {
        SetAnalyticsData(json->json, true);
        // Posted only when the analytics record was of the right type, and after the data has been
        // set, so the uuid step works on the joined data.
        PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_UUID, nullptr, 0);
      }
      return true;
    default:
      break;
  }
  // Null for a request the locks do not cover; the lock test below is then skipped.
  const char* locked_name = SettingsLock::LockedRequestName(id);
  const PlainSetting* plain = FindPlainSetting(id);
  // Must name the same ids as the second switch below. An id handled there but absent here, and
  // without a table row, would return false before reaching its case; one listed here without a
  // case would be swallowed as handled.
  const bool special = id == MSG_SET_SERVER_CONNECTBEST || id == MSG_SET_ENCRYPTION_ENABLED ||
                       id == MSG_SET_NETWORK_ENCRYPTION_ENABLED || id == MSG_SET_TCP_CCA ||
                       id == MSG_SET_PRIVACY_KILLSWITCH || id == MSG_SET_DAEMON_LOG_SETTINGS || id == MSG_SET_DNS_SERVERS ||
                       id == MSG_SET_VENDOR_LOCAL_SETTINGS || id == MSG_SET_DEFAULT_KELVARON_SETTINGS ||
                       id == MSG_SET_MAX_REDUNDANT_SENDS || id == MSG_SET_PACKET_POOL_SIZE || id == MSG_SET_FIXED_DELAY ||
                       id == MSG_SET_NON_VPN_APPS || id == MSG_SET_PRIVACY_ACCEPTED_POLICY || id == MSG_SET_NETWORK_PARALLEL_SOCKETS ||
                       id == MSG_SET_LANGUAGE || id == MSG_SET_APP_NAME || id == MSG_SET_TARGET_NUM_CONNECTIONS ||
                       id == MSG_SET_DRIVER;
  if (!plain && !special) return false;
  // A network's own encryption choice may be locked for its kind of
  // network only, and a network-share device has none.
  const auto* network = id == MSG_SET_NETWORK_ENCRYPTION_ENABLED ? dynamic_cast<StringBoolMessageData*>(data) : nullptr;
  // Stays 0 for other requests, for a record of another type and when there is no network manager,
  // so the lock is then tested without regard to a kind of network.
  const int type_bits = network && network_manager() ? network_manager()->GetNetworkType(network->text) : 0;
  // Comes before the test for data, so a locked setting is reported as locked even if its message
  // is empty, and before any handler, so a refused value reaches neither the document nor a
  // component.
  if (locked_name && RefusedByLock(*msg, locked_name, type_bits)) return true;
  // Beyond the lock test a message without its data does nothing.
  if (!data && id != MSG_SET_PACKET_POOL_SIZE) return true;
  // Runs only for a network's own encryption choice, whose record was recognised above; the global
  // choice never gets here.
  if (network && RefusedForShareDevice(id, type_bits, 0)) return true;
  // A table row takes precedence: an id that also had a case below would never reach it.
  if (plain) {
    HandlePlainSetting(id, data);
    return true;
  }
  // The cases that read the data cast it by message id alone. The code that posts a message must
  // therefore pair the id with the record type used here, and a change of record has to be made on
  // both sides.
  switch (id) {
    case MSG_SET_SERVER_CONNECTBEST:
      // The connect road keeps the server choice; the lock test is ours.
      HandleSetServerConnectBest(msg);
      break;
    case MSG_SET_ENCRYPTION_ENABLED:
    case MSG_SET_NETWORK_ENCRYPTION_ENABLED:
      HandleEncryption(static_cast<StringBoolMessageData*>(data));
      break;
    case MSG_SET_TCP_CCA:
      HandleTcpCca(static_cast<StringMessageData*>(data)->data());
      break;
    case MSG_SET_PRIVACY_KILLSWITCH:
      HandleKillswitch(static_cast<ValueMessageData*>(data)->bool_value());
      break;
    case MSG_SET_DAEMON_LOG_SETTINGS:
      HandleDaemonLogSettings(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_SET_DNS_SERVERS:
      HandleDnsServers(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_SET_VENDOR_LOCAL_SETTINGS: {
      auto* merge = static_cast<JsonMergeMessageData*>(data);
      HandleVendorLocalSettings(merge->settings, merge->merge);
      break;
    }
    // The whole JSON goes to the settings locks, which take it from there; this method neither
    // writes the document nor sends a report for it.
    case MSG_SET_DEFAULT_KELVARON_SETTINGS:
      settings_lock()->ApplyTeamSettings(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_SET_MAX_REDUNDANT_SENDS:
      HandleMaxRedundantSends(static_cast<ValueMessageData*>(data)->uint_value());
      break;
    case MSG_SET_PACKET_POOL_SIZE:
      // The one request here that may come without data; it is then handled as an empty size.
      HandlePacketPoolSize(data ? static_cast<StringMessageData*>(data)->data() : std::string());
      break;
    case MSG_SET_FIXED_DELAY:
      HandleFixedDelay(static_cast<ValueMessageData*>(data)->uint_value());
      break;
    case MSG_SET_NON_VPN_APPS: {
      // The list is wrapped in an object under the same key the document uses. A payload that is
      // no object, or lacks the key, stores null and so clears the earlier list.
      const Json::Value& payload = static_cast<JsonMessageData*>(data)->json;
      {
        rtc::CritScope lock(&store_->GetLock());
        (*store_)[keys::kNonVpnApps] = payload.isObject() ? payload[keys::kNonVpnApps] : Json::Value();
        store_->Save(false);
      }
      ReportNonVpnApps();
      break;
    }
    case MSG_SET_PRIVACY_ACCEPTED_POLICY:
      HandleAcceptedPolicy(static_cast<StringMessageData*>(data)->data());
      break;
    case MSG_SET_NETWORK_PARALLEL_SOCKETS: {
      auto* sockets = static_cast<NetworkIntMessageData*>(data);
      RTC_LOG(LS_INFO) << "Updated parallel sockets for " << sockets->network_id << " to " << sockets->value;
      {
        // Kept per network id, so the counts of other networks stay as they are. The report below
        // is sent after the lock is released.
        rtc::CritScope lock(&store_->GetLock());
        (*store_)[keys::kConnectionSettings][keys::connection::kParallelSockets][sockets->network_id] =
            static_cast<Json::UInt>(sockets->value);
        store_->Save(false);
      }
      ReportConnectionSettings();
      break;
    }
    case MSG_SET_LANGUAGE: {
      auto* pair = static_cast<StringPairMessageData*>(data);
      HandleLanguage(pair->first, pair->second);
      break;
    }
    case MSG_SET_APP_NAME:
      HandleAppName(static_cast<StringMessageData*>(data)->data());
      break;
    case MSG_SET_TARGET_NUM_CONNECTIONS: {
      auto* counts = static_cast<UIntPairMessageData*>(data);
      // The channel uses at least one of each; the document keeps what was
      // asked for.
      if (channel_) {
        // For a request of 0 upload and 4 download connections the channel is given 1 and 4, while
        // the document below stores 0 and 4.
        channel_->SetNumTargetConnections(static_cast<int>(std::max<uint32_t>(counts->first, 1)),
                                          static_cast<int>(std::max<uint32_t>(counts->second, 1)));
      }
      {
        rtc::CritScope lock(&store_->GetLock());
        Json::Value& target = (*store_)[keys::kConnectionSettings][keys::connection::kNumTargetConnections];
        target["upload"] = counts->first;
        target["download"] = counts->second;
        store_->Save(false);
      }
      ReportConnectionSettings();
      break;
    }
    case MSG_SET_DRIVER:
      HandleDriver(static_cast<ValueMessageData*>(data)->uint_value());
      break;
    default:
      break;
  }
  return true;
}

// Works in a fixed order: convert, write and save under the lock, update the components that come
// first, report, then update the components that come last. A new side effect has to be put on the
// right side of the report.
void Kelvaron::HandlePlainSetting(uint32_t id, rtc::MessageData* data) {
  // Dereferenced without a test: the id must have a table row, which HandleSettingsRequest has
  // established before calling.
  const PlainSetting& setting = *FindPlainSetting(id);
  const Json::Value value = ValueOf(data, setting.kind);
  // A record of another kind is a fault of the poster, never a user's
  // value: nothing is written.
  if (value.isNull() && setting.kind != Kind::kJson) {
    RTC_LOG(LS_ERROR) << "Setting message " << setting.id << " without its value";
    return;
  }
  if (setting.id == MSG_SET_CONNECTION_TRANSPORT) RTC_LOG(LS_INFO) << "Setting transport to " << value.asString();
  if (setting.id == MSG_SET_PRIVACY_IPLEAK) {
    RTC_LOG(LS_INFO) << "STEALTH: set_privacy_ipleak=" << (value.asBool() ? "true" : "false");
  }
  {
    // The write comes before the component calls because several of them, such as
    // UpdateGlobalRetransmission and UpdatePreferredProtocol, are not handed the value. Whatever
    // they learn of the change has to come from state set beforehand.
    rtc::CritScope lock(&store_->GetLock());
    if (setting.group) {
      (*store_)[setting.group][setting.key] = value;
    } else {
      (*store_)[setting.key] = value;
    }
    if (setting.id == MSG_SET_PRIVACY_API_PROTECTION) {
      RTC_LOG(LS_INFO) << "API protection set to " << (value.asBool() ? 1 : 0);
    }
    store_->Save(false);
  }
  // Components that take the value before the clients hear of it.
  switch (setting.id) {
    case MSG_SET_CONNECTION_ALGORITHM:
      // Without a channel the choice is simply stored. The same holds for the other channel calls
      // in this switch.
      if (channel_) channel_->SetConnectionChooserType(value.asString());
      break;
    case MSG_SET_GLOBAL_RETRANSMISSION:
      if (channel_) channel_->UpdateGlobalRetransmission();
      break;
    case MSG_SET_OVERFLOW_THRESHOLD:
      if (channel_) channel_->setOverflowThreshold(value.asDouble());
      break;
    case MSG_SET_PRIORITY_OVERFLOW_THRESHOLD:
      if (channel_) channel_->setPriorityOverflowThreshold(value.asDouble());
      break;
    case MSG_SET_CONNECTION_TRANSPORT:
      if (channel_) channel_->UpdatePreferredProtocol();
      break;
    case MSG_SET_PACKET_AGGREGATION:
      if (channel_) channel_->SetPacketAggregationEnabled(value.asBool());
      break;
    case MSG_SET_RESTRICT_TO_PRIVATE:
      ApplyStoredDirectoryCache();
      break;
    case MSG_SET_DSCP_QUEUES:
      RTC_LOG(LS_INFO) << "Setting DSCP queues: " << value.toStyledString();
      // The table row asks for no report, since none of the report kinds covers these settings;
      // their own report is sent here, still ahead of ApplyDscpSettings below.
      ReportDscpSettings();
      break;
    default:
      break;
  }
  switch (setting.report) {
    case Report::kConnection:
      ReportConnectionSettings();
      break;
    case Report::kPrivacy:
      // API protection reaches every client before the server's checks
      // change, so none is cut off without hearing why.
      ReportPrivacySettings(setting.id == MSG_SET_PRIVACY_API_PROTECTION);
      break;
    case Report::kServer:
      ReportServerSettings();
      break;
    case Report::kNone:
      break;
  }
  // Components that act on the value after the report.
  switch (setting.id) {
    case MSG_SET_HEADER_COMPRESSION:
      ApplyHeaderCompressionSetting();
      break;
    case MSG_SET_DEV_JUMBO_PACKETS:
      SetTunMtu(0);
      break;
    case MSG_SET_PRIVACY_DNSLEAK:
    case MSG_SET_PRIVACY_IPLEAK:
    case MSG_SET_PRIVACY_ONDEMAND:
      ReapplyTunSettings(tun_manager_);
      break;
    case MSG_SET_PRIVACY_API_PROTECTION:
      // Gets the value directly and only now, after the forced privacy report above; moving it up
      // would change the server's checks before the clients were told.
      if (api_server_) api_server_->SetApiProtection(value.asBool());
      break;
    case MSG_SET_DSCP_QUEUES:
      ApplyDscpSettings();
      break;
    case MSG_SET_APP_LOOKUP_ENABLED:
    case MSG_SET_REQUEST_TO_DISABLE_DOH:
      ApplyAppBlockerSettings();
      break;
    case MSG_SET_CUSTOM_EXCLUDE_IP_RANGES:
      // The tunnel comes up again with the new ranges.
      if (state() >= CONNECTED) PostToMainThread(RTC_FROM_HERE, nullptr, MSG_RECONNECT, nullptr, 0);
      break;
    case MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE:
      // Needs both a connection and a tunnel; otherwise the choice is only stored.
      if (state() >= CONNECTED && tun_manager_) tun_manager_->SetTunIp();
      break;
    case MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY:
      // The manager may be absent, but the proxy networks are updated either way.
      if (KelvaronNetworkManager* manager = network_manager()) manager->SetAutomaticPriorityEnabled(value.asBool());
      UpdateProxyNetworks();
      break;
    default:
      break;
  }
}

// One handler for both encryption messages. Empty text selects the global branch and any other
// text is the id of one network.
void Kelvaron::HandleEncryption(StringBoolMessageData* data) {
  // An empty guid addresses every connection, and a global choice drops
  // every per-network one.
  if (channel_) channel_->SetEncryptionMode(data->text, data->value ? 1 : 0);
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& connection = (*store_)[keys::kConnectionSettings];
    // The flag and the map are changed together. After a global choice the flag is false and the
    // map null; after a choice for one network the flag is true, that network's entry is set, and
    // the global value and the other entries are left alone.
    if (data->text.empty()) {
      connection[keys::connection::kEncrypted] = data->value;
      connection[keys::connection::kPerconnEncryption] = false;
      connection[keys::connection::kPerconnEncryptionSettings] = Json::Value();
    } else {
      connection[keys::connection::kPerconnEncryption] = true;
      connection[keys::connection::kPerconnEncryptionSettings][data->text] = data->value;
    }
    store_->Save(false);
  }
  ReportConnectionSettings();
}

// The choice is tried on the open sockets before it is stored. An unknown name, or a failure on
// every socket, therefore ends with an error report and an unchanged document.
void Kelvaron::HandleTcpCca(const std::string& text) {
  const auto [choice, known] = ParseTcpCca(text);
  if (!known) {
    RTC_LOG(LS_WARNING) << "Ignoring unknown tcp_cca value: " << text;
    ReportSettingsError("set_tcp_cca", INVALID_ARGUMENT, "Unknown congestion control algorithm value: " + text);
    return;
  }
  // The name is derived from the parsed choice, so the document gets the service's own spelling
  // and not the text the client sent.
  const std::string name = TcpCcaName(static_cast<uint32_t>(choice));
  RTC_LOG(LS_INFO) << "Setting tcp_cca to " << name;
  KelvaronTransportChannel::CcaSummary summary;
  if (channel_) summary = channel_->ApplyTcpCca(static_cast<int>(choice));
  // The first test matters because 0 failed of 0 tried would otherwise count as total failure.
  // With no socket open the choice is accepted and stored. With 3 tried and 1 failed it is also
  // kept, and logged below as applied to 2/3.
  if (summary.tried > 0 && summary.failed == summary.tried) {
    const std::string error = "Could not apply congestion control algorithm \"" + name + "\" to any of " +
                              std::to_string(summary.tried) + " transport socket(s) (err " +
                              std::to_string(summary.last_error) + ", " + std::strerror(summary.last_error) + ")";
    RTC_LOG(LS_ERROR) << "set_tcp_cca failed: " << error;
    ReportSettingsError("set_tcp_cca", INVALID_ARGUMENT, error);
    return;
  }
  if (summary.tried > 0) {
    RTC_LOG(LS_INFO) << "Applied tcp_cca=" << name << " to " << (summary.tried - summary.failed) << "/"
                     << summary.tried << " transport socket(s)";
  }
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kConnectionSettings][keys::connection::kTcpCca] = name;
    store_->Save(false);
  }
  ReportConnectionSettings();
}

// The lock is held to the end, so no other thread that takes it can find the kill switch on while
// the startup connection is still off.
void Kelvaron::HandleKillswitch(bool on) {
  rtc::CritScope lock(&store_->GetLock());
  (*store_)[keys::kPrivacySettings][keys::privacy::kKillswitch] = on;
  RTC_LOG(LS_INFO) << "Kill switch set to " << (on ? 1 : 0);
  // A kill switch blocks traffic until the tunnel is up, so the service
  // must bring the tunnel up at start; turning it off leaves that choice.
  if (on) {
    (*store_)[keys::kConnectionSettings][keys::connection::kStartupConnect] = true;
    // Sent only when turning on, since turning off changes no connection setting.
    ReportConnectionSettings();
  }
  store_->Save(false);
  ReportPrivacySettings(false);
  // Comes last, when the document already holds the new state and the clients have been told.
  ReapplyTunSettings(tun_manager_);
}

// Each field is judged by itself: a missing or invalid one keeps its stored value while the valid
// ones are still taken. With a file size of 0 and a level of "info", only the level changes. The
// result is saved and reported in any case, so a client sees what was really kept.
void Kelvaron::HandleDaemonLogSettings(const Json::Value& daemon) {
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& stored = (*store_)[keys::kLogSettings][keys::log::kDaemon];
  // Reading members by name is valid only on an object or null, hence the test before the fields
  // are looked up.
  if (daemon.isObject()) {
    const Json::Value& size = daemon[keys::log::kFileSize];
    if (IsInt32(size) && size.asInt() > 0) stored[keys::log::kFileSize] = size;
    const Json::Value& per_run = daemon[keys::log::kFilesPerDaemon];
    if (IsInt32(per_run) && per_run.asInt() >= kMinLogFiles) stored[keys::log::kFilesPerDaemon] = per_run;
    const Json::Value& total = daemon[keys::log::kTotalFiles];
    if (IsInt32(total) && total.asInt() >= kMinLogFiles) {
      stored[keys::log::kTotalFiles] = total;
      // A new total takes effect at once: log files are pruned to it here, without waiting for the
      // next run.
      PruneLogFiles(GetTempPath(), "kelvaron", "log", total.asInt());
    }
    const Json::Value& level = daemon[keys::log::kLogLevel];
    if (IsLogLevel(level)) stored[keys::log::kLogLevel] = level;
  }
  store_->Save(false);
  ReportLogSettings();
}

// Anything but a list is ignored with a warning and without a report. An empty list is still a
// list and goes through.
void Kelvaron::HandleDnsServers(const Json::Value& list) {
  if (!list.isArray()) {
    RTC_LOG(LS_WARNING) << "set_dns_servers without a list, ignored";
    return;
  }
  // Declared outside the lock's scope so that the channel can be given the same sanitized list
  // after the lock is released; the client's raw list is neither stored nor passed on.
  Json::Value stored;
  {
    rtc::CritScope lock(&store_->GetLock());
    stored = SanitizeDnsAddresses(list);
    (*store_)[keys::kPrivacySettings][keys::privacy::kDnsAddresses] = stored;
    store_->Save(false);
    ReportPrivacySettings(false);
  }
  if (channel_) channel_->SetDnsServers(stored);
  UpdateProxyNetworks();
}

// Anything but an object leaves the stored settings alone, yet the report is still sent, so the
// client learns the current state.
void Kelvaron::HandleVendorLocalSettings(const Json::Value& settings, bool merge) {
  rtc::CritScope lock(&store_->GetLock());
  if (settings.isObject()) {
    Json::Value& stored = (*store_)[keys::kVendorLocalSettings];
    if (merge) {
      // Members can only be added to an object or to null, so a stored value of another type is
      // discarded first.
      if (!stored.isObject()) stored = Json::Value();
      // Merges the top level only: a nested object is replaced whole. Stored {"a":1,"b":{"x":1}}
      // merged with {"b":{"y":2}} becomes {"a":1,"b":{"y":2}}. Members the request does not name
      // stay, so a merge cannot remove one.
      for (const std::string& name : settings.getMemberNames()) stored[name] = settings[name];
    } else {
      stored = settings;
    }
    store_->Save(false);
  }
  ReportVendorLocalSettings();
}

void Kelvaron::HandleMaxRedundantSends(uint32_t requested) {
  // Compared unsigned, so a negative count becomes the largest.
  const uint32_t count = std::min(requested, kMaxRedundantSends);
  RTC_LOG(LS_INFO) << "Updated max redundant sends to " << count;
  if (channel_) channel_->SetMaxRedundantSends(count);
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kConnectionSettings][keys::connection::kMaxRedundant] = count;
    store_->Save(false);
  }
  ReportConnectionSettings();
}

void Kelvaron::HandlePacketPoolSize(const std::string& requested) {
  // The service always runs the default pools; other sizes are only noted.
  if (PacketPoolSizeFromString(requested) == kPacketPoolSizeDefault) {
    RTC_LOG(LS_INFO) << "Setting packet pool size to default";
  } else {
    RTC_LOG(LS_INFO) << "Requested packet pool size " << requested << ", used size default";
  }
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  // Follows the pool setup, so the tunnel's read queue limit is updated with the pools already in
  // place.
  if (tun_manager_) tun_manager_->UpdateReadQueueLimit();
  ReportConnectionSettings();
}

// Out of range is refused, not clamped: the client gets an error, and the document and the channel
// keep the old delay. The test has to come before the casts below, which could otherwise cut a
// large value down to one that looks valid.
void Kelvaron::HandleFixedDelay(uint32_t delay) {
  if (delay > kMaxFixedDelayMs) {
    ReportSettingsError("set_fixed_delay", INVALID_ARGUMENT, "{{SETTINGERROR.FIXED_DELAY_OUT_OF_RANGE}}");
    return;
  }
  rtc::CritScope lock(&store_->GetLock());
  (*store_)[keys::kConnectionSettings][keys::connection::kFixedDelay] = static_cast<int>(delay);
  store_->Save(false);
  if (channel_) channel_->SetFixedDelay(static_cast<uint16_t>(delay));
  ReportConnectionSettings();
}

void Kelvaron::HandleDriver(uint32_t requested) {
  // 0 lets the adapter choose its back end; unknown values fall back to it.
  const int driver = requested <= 2 ? static_cast<int>(requested) : 0;
  bool changed;
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& connection = (*store_)[keys::kConnectionSettings];
    const Json::Value& stored = connection[keys::connection::kDriver];
    // Must be worked out before the assignment below, because the reference points at the very
    // member that is overwritten. A missing or non-integer member counts as changed.
    changed = !stored.isInt() || stored.asInt() != driver;
    RTC_LOG(LS_INFO) << "Setting driver to " << driver << ", changed: " << (changed ? 1 : 0);
    connection[keys::connection::kDriver] = driver;
    store_->Save(false);
  }
  ReportConnectionSettings();
  // Going from 1 to 2 while connected posts a reconnect. Choosing 2 again does not, and neither
  // does going from 2 to 0: that choice is stored and the running connection is left alone.
  if (driver != 0 && changed && state() >= CONNECTED) {
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_RECONNECT, nullptr, 0);
  }
}

void Kelvaron::HandleAcceptedPolicy(const std::string& policy) {
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& privacy = (*store_)[keys::kPrivacySettings];
    privacy[keys::privacy::kAcceptedPolicy] = policy;
    // Reset together with the new policy, so that an earlier confirmation is not taken for one of
    // this policy.
    privacy[keys::privacy::kPolicyReported] = false;
    store_->Save(false);
    ReportPrivacySettings(false);
  }
  // Sending the policy to the service's servers belongs to the account
  // data handling; until it confirms, "policy_reported" stays false.
}

void Kelvaron::HandlePolicyConfirmed() {
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& privacy = (*store_)[keys::kPrivacySettings];
  const Json::Value& accepted = privacy[keys::privacy::kAcceptedPolicy];
  // Besides false, this member can hold text: on confirmation it receives the accepted policy
  // itself, not true. Readers have to expect both types. If no policy is stored as a string, an
  // empty string is written.
  privacy[keys::privacy::kPolicyReported] = accepted.isString() ? accepted.asString() : std::string();
  store_->Save(false);
  ReportPrivacySettings(false);
}

void Kelvaron::HandleAllowConnect() {
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& allow = (*store_)[keys::kAllowConnect];
  // Already allowed means nothing to write, which spares a save on repeated requests. The type is
  // tested first, so a stored value that is not a boolean is replaced.
  if (allow.isBool() && allow.asBool()) return;
  allow = true;
  store_->Save(false);
}

void Kelvaron::HandleLanguage(const std::string& language, const std::string& system_language) {
  // Keeps the first two characters, so "en-US" and "EN" both become "en". Shorter text is taken as
  // it is, since substr from position 0 is valid even on an empty string.
  std::string code = language.substr(0, 2);
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  // An unsupported code changes nothing, not even the system language that came with it; the
  // report below still goes out and shows the language in force.
  if (hasLanguage(code)) {
    RTC_LOG(LS_INFO) << "language set to " << code;
    {
      rtc::CritScope lock(&store_->GetLock());
      Json::Value& connection = (*store_)[keys::kConnectionSettings];
      connection[keys::connection::kLanguage] = code;
      connection[keys::connection::kSystemLanguage] = system_language;
      store_->Save(false);
    }
    setLanguage(code);
    URLFetcher::SetAcceptLanguage(code);
  }
  ReportConnectionSettings();
}

void Kelvaron::HandleAppName(const std::string& name) {
  if (name.empty()) return;
  // The product name keeps the client's spelling and is set on every non-empty request, even if
  // the stored name turns out to be the same. Only the stored copy is lowercased: "MyApp" is set
  // as "MyApp" and stored as "myapp".
  setProductName(name);
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& details = (*store_)[keys::kAppDetails];
  const Json::Value& stored = details[keys::app_details::kAppName];
  // Compared in lower case, so a name that differs only in case causes no save.
  if (stored.isString() && stored.asString() == lower) return;
  RTC_LOG(LS_INFO) << "app name set to " << lower;
  details[keys::app_details::kAppName] = lower;
  store_->Save(false);
}

}  // namespace kelvaron

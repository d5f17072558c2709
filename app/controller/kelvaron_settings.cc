// The settings at start: schema migration and defaults, the start-up load
// that hands the stored settings to the components, and the settings
// reports.

#include <ctime>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/directorysettings.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingsrepair.h"
#include "app/settings/streamingdomains.h"
#include "base/crypto.h"
#include "base/packetpoolmanager.h"
#include "base/statskeynames.h"
#include "base/stringmessagedata.h"
#include "base/systemdata.h"
#include "datapath/packethandler.h"
#include "net/base/dscprules.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/trafficrulefilter.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/ip_address.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// Members of older layouts that the migrations recognise and remove.
namespace old_keys {
// The strings below are matched against members of documents already on disk, so their spelling is
// fixed. Changing one would leave the old member unrecognised, neither migrated nor removed.
constexpr char kLoginSettings[] = "login_settings";
constexpr char kLoginUsername[] = "username";
constexpr char kLoginPassword[] = "password";
constexpr char kLoginOauthToken[] = "login_oauth_token";
constexpr char kReportingData[] = "reporting_data";
constexpr char kRemoteConfig[] = "remote_config";
constexpr char kEventLogReportingUrl[] = "event_log_reporting_url";
constexpr char kEventLogReportingAccessKey[] = "event_log_reporting_access_key";
constexpr char kEventLogReportingSecretKey[] = "event_log_reporting_secret_key";
constexpr char kSqsGeneralSettings[] = "sqs_general_settings";
// This sits inside the data cache group, not at the top level, and holds JSON as encrypted text.
constexpr char kDataCacheData[] = "data";
constexpr char kUiSettings[] = "ui_settings";
constexpr char kNotificationSettings[] = "notification_settings";
constexpr char kDirectoryUrl[] = "directory_url";
constexpr char kHeaderCompression[] = "header_compression";
constexpr char kLastSystemUptime[] = "last_system_uptime";
constexpr char kSameUserAutoPair[] = "same_user_auto_pair";
constexpr char kRequestToDisableDoh[] = "request_to_disable_doh";
}  // namespace old_keys

constexpr char kHttpsPrefix[] = "https://";

// Writes |value| into group[member] when that reads as null or holds a
// value of another kind.
void Default(Json::Value& group, const char* member, const Json::Value& value) {
  RepairSettingKind(group, member, value);
  // A stored value of the right kind is left alone, so this can run at each start without undoing
  // a user's choice. With a default of 7, an absent member becomes 7, while a stored 30 stays 30.
  if (group[member].isNull()) group[member] = value;
}

// The match is exact and case-sensitive, and an empty word matches nothing in the lists used here.
bool IsOneOf(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

// Text that doesn't parse gives null, the same result as the text "null", so callers treat both as
// having no value.
Json::Value ParseJsonText(const std::string& text) {
  Json::Value parsed;
  if (!rtc::ParseJson(text, &parsed)) return Json::Value();
  return parsed;
}

}  // namespace

// The result is an array whatever the input is, since anything but an array gives an empty one.
// Entries keep their order and duplicates are not merged. From an array holding an IPv4 literal,
// the number 5, "" and "abc", the literal alone comes back.
Json::Value SanitizeDnsAddresses(const Json::Value& list) {
  Json::Value cleaned(Json::arrayValue);
  if (!list.isArray()) return cleaned;
  for (const Json::Value& entry : list) {
    if (!entry.isString()) continue;
    const std::string text = entry.asString();
    if (text.empty()) continue;
    // Searching backwards from position 0 can match nowhere but at the start, so this is a
    // starts-with test. It comes before the address parse because a URL would fail there and be
    // dropped.
    if (text.rfind(kHttpsPrefix, 0) == 0) {
      cleaned.append(text);
      continue;
    }
    rtc::IPAddress address;
    if (rtc::IPFromString(text, &address) && (address.family() == AF_INET || address.family() == AF_INET6)) {
      cleaned.append(text);
    }
  }
  return cleaned;
}

// Any word other than the two named gives 0. That includes "ask", the default that
// initializeSettings writes.
int PairRequestBehaviorFromString(const std::string& word) {
  if (word == "accept") return 1;
  if (word == "reject") return 2;
  return 0;
}

// The fallback is the last value here, not 0 as it is for pair requests. "manual", which the
// migration can write, gives 2, and so does an unknown or empty word, so a bad value never selects
// one of the automatic modes.
int AutoPairBehaviorFromString(const std::string& word) {
  if (word == "auto_user_team") return 0;
  if (word == "auto_user") return 1;
  return 2;
}

// Moves lists that used to live in the document to the main thread, one message per list. |ids| is
// matched to kLists by position, so callers must pass the message ids in the order domains, IPv4,
// IPv6, ports. It takes no lock itself, and initializeSettings calls it with the settings lock
// held.
void Kelvaron::MigrateListMembers(const char* group_name, const uint32_t ids[4]) {
  static constexpr const char* kLists[] = {keys::kDomains, keys::kIpv4, keys::kIpv6, keys::kPorts};
  Json::Value& group = (*store_)[group_name];
  if (!group.isObject()) return;
  for (int i = 0; i < 4; ++i) {
    if (!group.isMember(kLists[i])) continue;
    const Json::Value& list = group[kLists[i]];
    if (list.isArray() && !list.empty()) {
      PostToMainThread(RTC_FROM_HERE, nullptr, ids[i], new JsonMessageData(list), 0);
    }
    // Empty lists and values that aren't arrays are removed too, without a message. Once the
    // member is gone the next start skips it, so a list is not sent again.
    group.removeMember(kLists[i]);
  }
}

// Brings the stored document to the current layout in one pass under the settings lock: old
// members are moved or dropped, gaps are filled, and then the reports go out and the document is
// saved. Later blocks read what earlier ones wrote, so the order of the blocks matters.
void Kelvaron::initializeSettings() {
  // Held to the end of the method. ApplyDscpSettings and several reports take the same lock again
  // on this thread, so it has to stay re-entrant.
  rtc::CritScope lock(&store_->GetLock());
  SettingsStore& doc = *store_;
  // Reads that must not add a null member for an absent key.
  auto Read = [this](const char* key) -> const Json::Value& { return store_->document()[key]; };

  if (doc[keys::kSettingsInitializationTime].isNull()) {
    // std::time returns -1 on failure. Then the member stays null and the next start tries again,
    // while a time once stored is not replaced.
    const std::time_t now = std::time(nullptr);
    if (now > 0) doc[keys::kSettingsInitializationTime] = Json::Int64(now);
  }
  // The old version must be read before the next line overwrites it, because the routing mode
  // further down is reset on an upgrade. A missing version, or one that isn't an integer, counts
  // as 0.
  const int old_version = doc[keys::kSettingsVersion].isInt() ? doc[keys::kSettingsVersion].asInt() : 0;
  doc[keys::kSettingsVersion] = kSettingsVersion;

  // Secrets that older versions kept in the document, hidden only by the
  // key built into the program, move into sealed storage. The old entry
  // goes only once its secrets are sealed: when sealing fails it stays, so
  // the login, reporting key and configuration are not lost, and the next
  // start tries again.
  if (doc.IsMember(old_keys::kLoginSettings)) {
    const Json::Value login = doc[old_keys::kLoginSettings];
    // The results are gathered with &=, which doesn't short-circuit, so a failure on one secret
    // doesn't stop the attempts on the others. A retry at the next start writes them all again.
    bool sealed = true;
    if (login.isMember(old_keys::kLoginUsername)) {
      // The name was stored as plain text, so unlike the password and the token it isn't decrypted
      // first.
      sealed &= WriteSecret(keys::secure_storage::kUsername, login[old_keys::kLoginUsername].asString());
    }
    if (login.isMember(old_keys::kLoginPassword)) {
      sealed &= WriteSecret(keys::secure_storage::kPassword,
                            decryptStringDefaultKey(login[old_keys::kLoginPassword].asString()));
    }
    if (login.isMember(old_keys::kLoginOauthToken)) {
      // The token goes straight to the entry of the default directory, with the host as suffix,
      // because tokens are kept per directory.
      sealed &= WriteSecret(std::string(keys::secure_storage::kOauthToken) + "_" + kDefaultDirectoryHost,
                            decryptStringDefaultKey(login[old_keys::kLoginOauthToken].asString()));
    }
    if (sealed) doc.RemoveMember(old_keys::kLoginSettings);
  }
  // The test for the member comes first, so nothing is written when it is absent, and the removal
  // runs only after a successful write.
  if (doc.IsMember(old_keys::kReportingData) &&
      WriteSecret(keys::secure_storage::kReportingKey,
                  decryptStringDefaultKey(doc[old_keys::kReportingData].asString()))) {
    doc.RemoveMember(old_keys::kReportingData);
  }
  if (doc.IsMember(old_keys::kRemoteConfig) &&
      WriteSecret(keys::secure_storage::kRemoteConfig, decryptStringDefaultKey(doc[old_keys::kRemoteConfig].asString()))) {
    doc.RemoveMember(old_keys::kRemoteConfig);
  }

  // The URL stands for the whole group of three: when it is present, the two keys go with it.
  if (doc[keys::kEventLogSettings].isMember(old_keys::kEventLogReportingUrl)) {
    Json::Value& group = doc[keys::kEventLogSettings];
    group.removeMember(old_keys::kEventLogReportingUrl);
    group.removeMember(old_keys::kEventLogReportingAccessKey);
    group.removeMember(old_keys::kEventLogReportingSecretKey);
  }
  doc.RemoveMember(old_keys::kSqsGeneralSettings);

  if (Read(keys::kDataCache).isObject() && Read(keys::kDataCache).isMember(old_keys::kDataCacheData)) {
    // The text is decrypted and parsed into a separate value first, since the assignment below
    // replaces the very object that holds it. Text that doesn't parse leaves the cache null, and
    // the analytics step further down then skips it.
    const Json::Value parsed =
        ParseJsonText(decryptStringDefaultKey(doc[keys::kDataCache][old_keys::kDataCacheData].asString()));
    doc[keys::kDataCache] = parsed;
  }

  Default(doc[keys::kEventLogSettings], keys::event_log::kRetentionDays, 7);
  if (doc[keys::kRegionRestricted].isNull()) doc[keys::kRegionRestricted] = false;
  {
    Json::Value& c = doc[keys::kConnectionSettings];
    Default(c, keys::connection::kRetransmissionEnabled, true);
    Default(c, keys::connection::kEnableDefaultRoute, true);
    // This isn't done through Default because the main thread must also be told. The message goes
    // out only when the value was missing, so a stored choice is neither changed nor announced
    // here.
    if (c[keys::connection::kEnableAutomaticPriority].isNull()) {
      c[keys::connection::kEnableAutomaticPriority] = true;
      PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, new ValueMessageData(true),
                       0);
    }
    Default(c, keys::connection::kMaximumConnectRetry, 0);
    Default(c, keys::connection::kMaximumTransportRetry, 0);
    Default(c, keys::connection::kTransportRotationMinutes, 10);
    Default(c, keys::connection::kPacketPoolSize, "default");
  }
  Default(doc[keys::kPrivacySettings], keys::privacy::kResidentialProxyEnabled, true);
  if (doc.IsMember(old_keys::kUiSettings)) {
    // The members move one by one into the vendor's local settings, replacing any of the same name
    // already there. A value that isn't an object has no members to move and is simply dropped.
    const Json::Value ui = doc[old_keys::kUiSettings];
    if (ui.isObject()) {
      for (const std::string& name : ui.getMemberNames()) doc[keys::kVendorLocalSettings][name] = ui[name];
    }
    doc.RemoveMember(old_keys::kUiSettings);
  }

  {
    Json::Value& c = doc[keys::kConnectionSettings];
    Default(c, keys::connection::kLanguage, "en");
    // Runs after the default is in place, so a first start passes "en" and not an empty string.
    setLanguage(c[keys::connection::kLanguage].asString());
    const Json::Value& algorithm = c[keys::connection::kAlgorithm];
    // "VMM" is replaced as if nothing had been stored. Other names are kept and reach the channel
    // in loadSettings.
    if (algorithm.isNull() || algorithm.asString() == "VMM") c[keys::connection::kAlgorithm] = "STR";
    Default(c, keys::connection::kStartupConnect, true);
    Default(c, keys::connection::kDisconnectOnExit, true);
    // Null becomes "auto" and the older word "websocket" becomes "https". Any other stored mode is
    // left as it is.
    const Json::Value& mode = c[keys::connection::kTransportMode];
    if (mode.isNull()) {
      c[keys::connection::kTransportMode] = "auto";
    } else if (mode.isString() && mode.asString() == "websocket") {
      c[keys::connection::kTransportMode] = "https";
    }
    Default(c, keys::connection::kTcpCca, "auto");

    // "none" used to mean no connection at start, which is now a setting of its own. It therefore
    // becomes "user" with the start-up connect switched off. The next start finds "user" and
    // doesn't come here again, so a later choice to connect at start is kept.
    Json::Value& method = doc[keys::kServerSettings][keys::server::kConnectToBestMethod];
    const std::string word = method.isString() ? method.asString() : std::string();
    if (word == "none") {
      method = "user";
      c[keys::connection::kStartupConnect] = false;
    } else if (!IsOneOf(word, {"user", "country", "exact", "p2p", "userprivate", "userpublic", "proxy"})) {
      method = "user";
    }
  }

  {
    const Json::Value& last = Read(keys::kServerSettings)[keys::server::kLastServer];
    // The stored server is a fallback: it is used only while the current server has no id, so a
    // server already chosen is not overwritten.
    if (!last.isNull() && server_request_->GetCurrentServer().get("id", "").asString().empty()) {
      server_request_->SetCurrentServer(last);
    }
    Default(doc[keys::kServerSettings], keys::server::kRestrictToPrivate, false);
  }

  {
    if (doc[keys::kDirectoryGatewayUri].isNull()) doc[keys::kDirectoryGatewayUri] = "";
    const std::string gateway = doc[keys::kDirectoryGatewayUri].asString();
    if (doc.IsMember(old_keys::kDirectoryUrl)) {
      // The old URL wins over a domain stored under the new name. It is then removed, so this
      // happens once.
      doc[keys::kDirectoryDomain] = doc[old_keys::kDirectoryUrl];
      doc.RemoveMember(old_keys::kDirectoryUrl);
    }
    if (doc[keys::kDirectoryDomain].isNull()) doc[keys::kDirectoryDomain] = "";
    const std::string domain = doc[keys::kDirectoryDomain].asString();
    // The state lock is taken inside the settings lock. That order has to be the same everywhere,
    // or two threads could each wait for the other.
    rtc::CritScope state_lock(&state_lock_);
    // Empty strings leave the members as they were, so a document without an override doesn't
    // clear a directory set in another way.
    if (!gateway.empty()) directory_gateway_uri_ = gateway;
    if (!domain.empty()) directory_domain_ = domain;
  }

  {
    // Tokens stored under the bare name move to a name ending in "_" and the credentials
    // directory, so logins for different directories don't share an entry. The bare entry is then
    // blanked, and a blank one is skipped at the next start.
    const std::string suffix = std::string("_").append(GetCredentialsDirectory());
    const std::string token = ReadSecret(keys::secure_storage::kOauthToken);
    if (!token.empty()) {
      WriteSecret(keys::secure_storage::kOauthToken + suffix, token);
      WriteSecret(keys::secure_storage::kOauthToken, std::string());
    }
    const std::string refresh = ReadSecret(keys::secure_storage::kOauthRefreshToken);
    if (!refresh.empty()) {
      WriteSecret(keys::secure_storage::kOauthRefreshToken + suffix, refresh);
      WriteSecret(keys::secure_storage::kOauthRefreshToken, std::string());
    }
  }
  // Queued after the directory members are set, because the decision depends on whether they are
  // empty.
  if (main_thread_) main_thread_->PostTask([this] { UpdateRemoteConfigEnabled(); }, RTC_FROM_HERE);
  if (doc.IsMember(keys::kDirectoryCache)) ApplyStoredDirectoryCache();

  {
    Json::Value& log = doc[keys::kLogSettings];
    // The daemon group is filled as a whole or not at all. If it exists but lacks one of the
    // members, that member isn't added here.
    if (log[keys::log::kDaemon].isNull()) {
      Json::Value daemon(Json::objectValue);
      daemon[keys::log::kFileSize] = 3145728;
      daemon[keys::log::kFilesPerDaemon] = 7;
      daemon[keys::log::kTotalFiles] = 9;
      daemon[keys::log::kLogLevel] = "info";
      log[keys::log::kDaemon] = daemon;
    }
    Json::Value& dev = doc[keys::kDevSettings];
    Default(dev, keys::dev::kUseDevServer, false);
    Default(dev, keys::dev::kRequestImage, "version");
    Default(dev, keys::dev::kLimitSingleConnections, true);
    // The setting is phrased as a limit and the channel call as an allowance, so the sense is
    // reversed: true gives 0 and false gives 1.
    channel_->SetAllowOpenWindow(dev[keys::dev::kLimitSingleConnections].asBool() ? 0 : 1);

    Json::Value& c = doc[keys::kConnectionSettings];
    Default(c, keys::connection::kEncrypted, true);
    Default(c, keys::connection::kJumboPackets, true);
    Default(c, keys::connection::kAllowChachaEncryption, true);
    Default(c, keys::connection::kPacketAggregation, true);
    // The old member's value is not carried over: a document that has just the old name starts
    // with compression on. Whether it is really used also depends on
    // ApplyHeaderCompressionSetting.
    if (!c.isMember(keys::connection::kHeaderCompress)) {
      c[keys::connection::kHeaderCompress] = true;
      c.removeMember(old_keys::kHeaderCompression);
    }
    Default(c, keys::connection::kForwardPorts, Json::Value(Json::arrayValue));
    Default(c, keys::connection::kDownstreamSubnets, Json::Value(Json::arrayValue));
    Default(c, keys::connection::kUlpReportIntervalSeconds, Json::UInt(900));
    Default(c, keys::connection::kUlpReportBatchingCount, Json::UInt(0));
    if (doc[keys::kTrafficRules].isNull()) {
      doc[keys::kTrafficRules] = packetfiltering::DefaultFixedDelayRules();
    } else {
      // The refused rules' text stays in the file kept aside below.
      SettingsRepairCount() += RefuseUnsoundStoredRules();
    }
  }

  {
    // Each table follows the order of kLists in MigrateListMembers: domains, IPv4, IPv6, ports.
    // Swapping two entries would send a list to the wrong setting.
    static constexpr uint32_t kLocalProxyLists[] = {MSG_SET_LOCALPROXY_DOMAINS, MSG_SET_LOCALPROXY_IPV4,
                                                    MSG_SET_LOCALPROXY_IPV6, MSG_SET_LOCALPROXY_PORTS};
    static constexpr uint32_t kFirewallLists[] = {MSG_SET_FIREWALL_DOMAINS, MSG_SET_FIREWALL_IPV4,
                                                  MSG_SET_FIREWALL_IPV6, MSG_SET_FIREWALL_PORTS};
    static constexpr uint32_t kStreamingLists[] = {MSG_SET_STREAMING_DOMAINS, MSG_SET_STREAMING_IPV4,
                                                   MSG_SET_STREAMING_IPV6, MSG_SET_STREAMING_PORTS};
    Json::Value& proxy = doc[keys::kLocalProxySettingsV3];
    Default(proxy, keys::local_proxy::kWatchlistEnabled, true);
    MigrateListMembers(keys::kLocalProxySettingsV3, kLocalProxyLists);
    Json::Value& proxy_group = doc[keys::kLocalProxySettingsV3];
    Default(proxy_group, keys::local_proxy::kApplications, Json::Value(Json::arrayValue));
    Default(proxy_group, keys::local_proxy::kDomainWatchlist, Json::Value(Json::arrayValue));
    // The default above guarantees that there is an array here to add the built-in services to.
    AddBuiltinStreamingServices(proxy_group[keys::local_proxy::kDomainWatchlist]);
    Json::Value& match = proxy_group[keys::local_proxy::kMatchMode];
    // The older words are rewritten to the current ones, and a missing mode becomes "allowlist".
    // The firewall mode below is translated in the same way, except that a missing one becomes
    // "off".
    if (match.isNull() || (match.isString() && match.asString() == "whitelist")) {
      match = "allowlist";
    } else if (match.isString() && match.asString() == "blacklist") {
      match = "denylist";
    }
    Default(proxy_group, keys::local_proxy::kProxyPrivateIp, true);
    Default(proxy_group, keys::local_proxy::kEnabled, true);

    MigrateListMembers(keys::kFirewallSettings, kFirewallLists);
    Json::Value& firewall_mode = doc[keys::kFirewallSettings][keys::firewall::kMode];
    if (firewall_mode.isNull()) {
      firewall_mode = "off";
    } else if (firewall_mode.isString() && firewall_mode.asString() == "whitelist") {
      firewall_mode = "allowlist";
    } else if (firewall_mode.isString() && firewall_mode.asString() == "blacklist") {
      firewall_mode = "denylist";
    }
    MigrateListMembers(keys::kStreamingSettings, kStreamingLists);
  }

  if (doc[keys::kAppLookupEnabled].isNull()) doc[keys::kAppLookupEnabled] = true;
  ApplyAppBlockerSettings();
  Default(doc[keys::kDisconnectTracking], keys::disconnect_tracking::kLastSystemBootTime, Json::UInt64(0));
  doc[keys::kDisconnectTracking].removeMember(old_keys::kLastSystemUptime);

  // Without stored queues the DSCP rules are not touched at start.
  if (doc.IsMember(keys::kDscpSettings) && doc[keys::kDscpSettings].isMember(keys::dscp::kQueues)) {
    ApplyDscpSettings();
  }
  if (!Read(keys::kDataCache).isNull()) SetAnalyticsData(Read(keys::kDataCache), false);

  {
    // This has to be worked out before the next line, because taking a reference with [] adds the
    // member and the group would then seem to have existed.
    const bool existed = doc.IsMember(keys::kNetworkSharingSettings) && doc[keys::kNetworkSharingSettings].isObject();
    Json::Value& share = doc[keys::kNetworkSharingSettings];
    if (existed) {
      if (!share.isMember(keys::network_sharing::kNetworkSharingUuid)) {
        // A group from an earlier run that has no identifier takes the device's own, while a new
        // group gets a freshly generated one.
        share[keys::network_sharing::kNetworkSharingUuid] = GetDeviceUuid();
      }
    } else {
      share = Json::Value(Json::objectValue);
      share[keys::network_sharing::kNetworkSharingUuid] = GenerateUuid();
    }
    // Catches a stored empty identifier, and also an empty one from the device, so the group
    // doesn't leave this block with a blank.
    if (share[keys::network_sharing::kNetworkSharingUuid].asString().empty()) {
      share[keys::network_sharing::kNetworkSharingUuid] = GenerateUuid();
    }
    Default(share, keys::network_sharing::kP2pEnabled, false);
    Default(share, keys::network_sharing::kAllowCrossDirectory, true);
    // Hosting is not carried over a restart. The code and the switch are reset whatever was
    // stored, unlike the client switch below, which keeps its value.
    share[keys::network_sharing::kHostConnectCode] = "";
    share[keys::network_sharing::kHostEnabled] = false;
    Default(share, keys::network_sharing::kClientEnabled, false);
    Default(share, keys::network_sharing::kPairRequestBehavior, "ask");
    // The old yes/no switch overrides any stored behaviour: true becomes "auto_user_team" and
    // false becomes "manual", which AutoPairBehaviorFromString later turns into 0 and 2.
    if (share.isMember(old_keys::kSameUserAutoPair)) {
      share[keys::network_sharing::kAutoPairBehavior] =
          share[old_keys::kSameUserAutoPair].asBool() ? "auto_user_team" : "manual";
      share.removeMember(old_keys::kSameUserAutoPair);
    } else {
      Default(share, keys::network_sharing::kAutoPairBehavior, "auto_user_team");
    }
    Default(share, keys::network_sharing::kAlwaysOnDiscovery, true);
  }

  // The interface and its gateway differ in the last octet alone, so they share one network under
  // this mask. A change to the prefix of one has to be made to the other as well.
  tun_ipv4_ = "10.202.0.2";
  tun_gateway_ipv4_ = "10.202.0.1";
  tun_netmask_ipv4_ = "255.255.255.0";
  tun_ipv6_ = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";

  {
    Json::Value& p = doc[keys::kPrivacySettings];
    Default(p, keys::privacy::kCrashReports, true);
    Default(p, keys::privacy::kDnsleak, true);
    Default(p, keys::privacy::kOndemand, false);
    Default(p, keys::privacy::kAdvancedIspStats, true);
    Default(p, keys::privacy::kIpleak, true);
    Default(p, keys::privacy::kApiProtection, true);
    Default(p, keys::privacy::kAppAnalytics, false);
    Default(p, keys::privacy::kKillswitch, false);
    Default(p, keys::privacy::kAcceptedPolicy, "");
    // The list is filtered at each start, not just when it is set, so an unusable entry written
    // into the file by hand is dropped here.
    p[keys::privacy::kDnsAddresses] = p[keys::privacy::kDnsAddresses].isNull()
                                          ? Json::Value(Json::arrayValue)
                                          : SanitizeDnsAddresses(p[keys::privacy::kDnsAddresses]);
    Default(p, keys::privacy::kDoNotStoreCredentials, false);
    p.removeMember(keys::feature_flags::kSentrySettings);
    p.removeMember(old_keys::kRequestToDisableDoh);
    // The old member was removed without its value being carried over, so this starts as true
    // unless the new member is already stored.
    Default(p, keys::privacy::kRequestDisableDoh, true);
  }
  if (doc.IsMember(old_keys::kNotificationSettings)) {
    // Moved in the same way as the old UI settings. As this runs later, a notification member
    // replaces a UI member of the same name.
    const Json::Value notes = doc[old_keys::kNotificationSettings];
    if (notes.isObject()) {
      for (const std::string& name : notes.getMemberNames()) doc[keys::kVendorLocalSettings][name] = notes[name];
    }
    doc.RemoveMember(old_keys::kNotificationSettings);
  }
  if (doc[keys::kNonVpnApps].isNull()) doc[keys::kNonVpnApps] = Json::Value(Json::arrayValue);
  if (doc[keys::kAllowConnect].isNull()) doc[keys::kAllowConnect] = false;
  // Stored login details override a stored false.
  if (HasLoginDetails()) doc[keys::kAllowConnect] = true;

  {
    Json::Value& t = doc[keys::kDisconnectTracking];
    Default(t, keys::disconnect_tracking::kDtReportingEnabled, true);
    Default(t, keys::disconnect_tracking::kCtReportingEnabled, true);
    // The starting mark is the newest session in the database, not 0.
    Default(t, keys::disconnect_tracking::kLastReportedSessionId, Json::UInt64(database_->GetMostRecentSessionId()));
    // The default applies only when the whole group is missing or null. An existing group without
    // this member is left as it is.
    if (!doc.IsMember(keys::kOptimizationSettings) || doc[keys::kOptimizationSettings].isNull()) {
      doc[keys::kOptimizationSettings][keys::optimization::kWinEnableRwinAutoTuning] = true;
    }
  }
  {
    Json::Value& pellmore = doc[keys::kPellmoreSettings];
    // The routing mode goes back to mode 0 on each rise of the settings version, even if another
    // was stored. With an equal version a stored mode is kept.
    if (old_version < kSettingsVersion || pellmore[keys::pellmore::kRoutingMode].isNull()) {
      pellmore[keys::pellmore::kRoutingMode] = proxyproto::routingModeToString(0);
    }
    Default(pellmore, keys::pellmore::kMonitoringPingDestination, kDefaultPingDestination);
  }
  if (doc.IsMember(keys::kDeviceRole)) {
    // The stored role seeds both the natural and the override role, each only where it is still
    // missing, so values set later are not replaced.
    const Json::Value role = doc[keys::kDeviceRole];
    if (!doc.IsMember(keys::kDeviceRoleNatural)) doc[keys::kDeviceRoleNatural] = role.asString();
    if (!doc.IsMember(keys::kDeviceRoleOverride)) doc[keys::kDeviceRoleOverride] = role.asString();
  }
  if (int& repaired = SettingsRepairCount(); repaired > 0) {
    // The repaired document is written over the file at the next save:
    // the file as it was stays beside it.
    store_->KeepLoadedFileAside("held " + std::to_string(repaired) + " value(s) of the wrong type");
    // The count outlives this call, so it is cleared. Otherwise loading the settings again would
    // set the file aside a second time for the same repairs.
    repaired = 0;
    store_->Save(false);
  }

  // The reports come after the defaults and migrations, so they show completed groups. Connection
  // and server settings are left to loadSettings, which first fills some values from the channel.
  ReportPrivacySettings(false);
  ReportDevSettings();
  ReportNonVpnApps();
  ReportLogSettings();
  ReportFeatureFlags();
  ReportFirewallSettings();
  ReportStreamingSettings();
  ReportVendorLocalSettings();
  ReportVendorRemoteSettings();
  ReportVendorUserData();
  ReportDefaultKelvaronSettings();
  ReportDirectorySettings();
  ReportPellmoreSettings();
  ReportNetworksharingSettings();

  store_->Save(false);
}

// |startup_login| is only ever set to true here, so the caller must initialise it to false.
void Kelvaron::loadSettings(bool* startup_login) {
  // Not under the controller lock: the settings lock comes first (see
  // state_lock_), and the steps below take each lock where they need it.
  initializeSettings();
  checkForDisconnectEvent();

  {
    rtc::CritScope lock(&store_->GetLock());
    remote_config_->SetDefaults(BuildDefaultDirectorySettings(), true);
  }

  const std::string user = GetValue(keys::secure_storage::kUsername);
  bool local_only_user = false;
  if (!user.empty()) {
    server_request_->SetEmail(user);
    event_logger_.SetCommonField(kStatsKeys.user, user);
    // The local-only account has no password to check, so its name alone is enough for a login at
    // start.
    local_only_user = user == kLocalOnlyAccountName;
  }
  const std::string token = GetValue(GetOauthTokenKey());
  if (!token.empty()) server_request_->SetToken(token);
  const std::string password = GetValue(keys::secure_storage::kPassword);
  if (!password.empty()) server_request_->SetPassword(password);
  ReportLoginParams();
  // A token is enough by itself. Without one, a user name is needed together with a password,
  // unless it is the local-only name. A password alone doesn't count.
  if (!token.empty() || (!user.empty() && (!password.empty() || local_only_user))) *startup_login = true;

  // Called before the lock below is taken, as it takes and releases the settings lock itself.
  applyDeviceRole(GetDeviceRole(false));

  rtc::CritScope lock(&store_->GetLock());
  SettingsStore& doc = *store_;
  const Json::Value& dev_server = doc[keys::kDevSettings][keys::dev::kUseDevServer];
  if (dev_server.isBool()) {
    const bool on = dev_server.asBool();
    if (on) {
      rtc::CritScope state_lock(&state_lock_);
      // Development mode replaces the directory in memory only. The domain in the document stays,
      // so it is used again at a start with the mode off.
      directory_domain_ = kDevDirectoryHost;
    }
    SetDnsCacheDebugLogging(on);
    server_request_->SetDevMode(on);
  }

  {
    Json::Value& c = doc[keys::kConnectionSettings];
    channel_->SetConnectionChooserType(c[keys::connection::kAlgorithm].asString());
    // Here and in the similar blocks below, a missing value is filled from the channel and a
    // stored one is pushed to it. Either way the document and the channel agree before
    // ReportConnectionSettings runs.
    if (c[keys::connection::kSecondarySpeedActivation].isNull()) {
      c[keys::connection::kSecondarySpeedActivation] = channel_->GetOverflowSpeed();
    } else {
      channel_->setOverflowThreshold(c[keys::connection::kSecondarySpeedActivation].asDouble());
    }
    if (c[keys::connection::kPriorityOverflowThreshold].isNull()) {
      c[keys::connection::kPriorityOverflowThreshold] = channel_->getPriorityOverflowThreshold();
    } else {
      channel_->setPriorityOverflowThreshold(c[keys::connection::kPriorityOverflowThreshold].asDouble());
    }
    if (c[keys::connection::kMaxRedundant].isNull()) {
      c[keys::connection::kMaxRedundant] = Json::UInt(channel_->GetMaxRedundantSends());
    } else {
      channel_->SetMaxRedundantSends(c[keys::connection::kMaxRedundant].asUInt());
    }
    // The const view makes [] return null for an absent member instead of adding one. The targets
    // are applied only as a pair: an object with just "upload" changes nothing.
    const Json::Value& targets = static_cast<const Json::Value&>(c)[keys::connection::kNumTargetConnections];
    if (targets.isObject() && targets.isMember("upload") && targets.isMember("download")) {
      channel_->SetNumTargetConnections(targets["upload"].asUInt(), targets["download"].asUInt());
    }
    if (c[keys::connection::kFixedDelay].isNull()) {
      c[keys::connection::kFixedDelay] = Json::UInt(channel_->GetFixedDelay());
    } else {
      channel_->SetFixedDelay(static_cast<uint16_t>(c[keys::connection::kFixedDelay].asUInt()));
    }
    ApplyHeaderCompressionSetting();
    channel_->SetPacketAggregationEnabled(c[keys::connection::kPacketAggregation].asBool());
  }

  PacketPoolManager::Instance().Initialize(true, 1);
  tun_manager_->UpdateReadQueueLimit();
  // One trim chain, however often the settings are loaded.
  ClearMessages(nullptr, MSG_TRIM_PACKET_POOLS);
  PostToMainThread(RTC_FROM_HERE, nullptr, MSG_TRIM_PACKET_POOLS, nullptr, kTrimPacketPoolsDelayMs);

  // Without this member the filter keeps its present state instead of being switched off.
  if (doc[keys::kDevSettings].isMember(keys::dev::kBondingFilter)) {
    SetBondingFilterEnabled(doc[keys::kDevSettings][keys::dev::kBondingFilter].asBool());
  }

  // Later on the main thread: the settings lock held here must be free
  // before network sharing hears of it.
  if (main_thread_) main_thread_->PostTask([this] { UpdateShareUserData(); }, RTC_FROM_HERE);
  if (sharing_) {
    const Json::Value& share = doc[keys::kNetworkSharingSettings];
    sharing_->SetClientEnabled(share[keys::network_sharing::kClientEnabled].asBool());
    // The document keeps words and the sharing object takes numbers. The default "ask" arrives as
    // 0, and the default "auto_user_team" below also as 0.
    sharing_->SetPairRequestBehavior(
        PairRequestBehaviorFromString(share[keys::network_sharing::kPairRequestBehavior].asString()));
    sharing_->SetAutoPairBehavior(
        AutoPairBehaviorFromString(share[keys::network_sharing::kAutoPairBehavior].asString()));
    sharing_->SetAlwaysOnDiscovery(share[keys::network_sharing::kAlwaysOnDiscovery].asBool());
  }

  // Some of these were already reported by initializeSettings. They go out again once loading is
  // done, now together with the connection settings, which include the values taken from the
  // channel.
  ReportDevSettings();
  ReportConnectionSettings();
  ReportServerSettings();
  ReportPrivacySettings(false);
  ApplyPellmoreRoutingMode();
  CreateDefaultStreamingRules();

  if (!token.empty() && !store_->document()[keys::kAccounting].isNull()) {
    RTC_LOG(LS_INFO) << "Have token and saved accounting data, consider us logged in";
    // The flag is held false while the state changes, so that becoming logged in here doesn't
    // itself count as a wish to connect. It is then put back as it was.
    const bool remembered = should_auto_connect_;
    should_auto_connect_ = false;
    UpdateCurrentState(LOGGED_IN);
    should_auto_connect_ = remembered;
  }
}

// Returns true only when the role really changed. The same role again returns false before
// anything is saved or posted, so repeated calls cost little.
bool Kelvaron::applyDeviceRole(const std::string& role) {
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& stored = store_->document()[keys::kDeviceRole];
    if (stored.isString() && stored.asString() == role) return false;
    (*store_)[keys::kDeviceRole] = role;
    store_->Save(false);
  }
  // Asked after the new role is stored. The router settings are posted as messages, as if set from
  // outside, and not written here. Another role posts nothing, so leaving the router role doesn't
  // put these settings back.
  if (IsRouterRole()) {
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_STARTUP_CONNECT, new ValueMessageData(true), 0);
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_APP_LOOKUP_ENABLED, new ValueMessageData(false), 0);
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR,
                     new StringMessageData("accept"), 0);
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, new ValueMessageData(true), 0);
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_NETWORKSHARING_CLIENT_ENABLED, new ValueMessageData(true), 0);
  }
  server_request_->ClearActivationCodeRequest();
  SetAnalyticsData(BuildEnvironmentJson(), true);
  return true;
}

void Kelvaron::ApplyHeaderCompressionSetting() {
  bool on;
  {
    rtc::CritScope lock(&store_->GetLock());
    on = (*store_)[keys::kConnectionSettings][keys::connection::kHeaderCompress].asBool();
  }
  // Both the user's setting and the permission must be true. The stored setting isn't altered when
  // permission is lacking, so calling this again once it is granted turns compression on.
  channel_->SetPacketHeaderCompressionEnabled(on && header_compression_allowed_);
}

void Kelvaron::ApplyDscpSettings() {
  Json::Value queues;
  {
    rtc::CritScope lock(&store_->GetLock());
    // Copied out so that the parsing and the calls below work on a stable value without needing
    // the lock.
    queues = (*store_)[keys::kDscpSettings][keys::dscp::kQueues];
  }
  DscpRuleMap priority, replication, retransmission;
  ParseDscpRules("priority", queues, &priority);
  ParseDscpRules("replication", queues, &replication);
  ParseDscpRules("retransmission_attempts", queues, &retransmission);
  // The blocker takes a map with int values, so the parsed priorities are copied into one entry by
  // entry.
  std::map<uint8_t, int> priorities(priority.begin(), priority.end());
  packetfiltering::AppBlocker::Get().SetDscpPriorities(priorities);
  channel_->SetDscpRules(replication, false);
  channel_->SetDscpRetransmissionRules(retransmission, true);
}

void Kelvaron::ApplyStoredDirectoryCache() {
  // The server directory is applied by the server choice, which takes the
  // cache from the document when it first needs a directory.
}

void Kelvaron::UpdateRemoteConfigEnabled() {
  bool overridden;
  {
    rtc::CritScope lock(&state_lock_);
    // Either a domain or a gateway counts as an override and turns the remote configuration off.
    // Development mode sets the domain too, so it has the same effect when this runs afterwards.
    overridden = !directory_domain_.empty() || !directory_gateway_uri_.empty();
  }
  remote_config_->SetEnabled(!local_only_ && !overridden);
}

// ---- reports ----

namespace {

// A copy of the document's member |key|; null when absent, which is not
// added to the document.
Json::Value CopyOf(SettingsStore* store, const char* key) {
  // The returned copy is made before the lock is released, so the reports can use it while other
  // threads change the document.
  rtc::CritScope lock(&store->GetLock());
  return store->document()[key];
}

}  // namespace

void Kelvaron::ReportPrivacySettings(bool immediate) {
  // SendReport takes the opposite sense as its last argument, so the false passed at start arrives
  // as true.
  SendReport("report_privacy_settings", CopyOf(store_, keys::kPrivacySettings), !immediate);
}

void Kelvaron::ReportDevSettings() { SendReport("report_dev_settings", CopyOf(store_, keys::kDevSettings), true); }

void Kelvaron::ReportNonVpnApps() {
  // The list is wrapped in an object under its own key, so the payload is not a bare array.
  Json::Value payload(Json::objectValue);
  payload[keys::kNonVpnApps] = CopyOf(store_, keys::kNonVpnApps);
  SendReport("report_non_vpn_apps", payload, false);
}

void Kelvaron::ReportLogSettings() { SendReport("report_log_settings", CopyOf(store_, keys::kLogSettings), true); }

void Kelvaron::ReportFeatureFlags() {
  Json::Value flags;
  bool dev;
  {
    rtc::CritScope lock(&store_->GetLock());
    flags = store_->document()[keys::kFeatureFlags];
    dev = SettingBool((*store_)[keys::kDevSettings], keys::dev::kUseDevServer, false);
  }
  // Stored flags that are missing or not an object are replaced in this copy, since the next line
  // needs an object to write into.
  if (!flags.isObject()) flags = Json::Value(Json::objectValue);
  // The environment is added to the report alone and doesn't reach the document. If the
  // development switch is missing, it reads as false and gives "production".
  flags[keys::feature_flags::kSentrySettings]["environment"] = dev ? "staging" : "production";
  SendReport("report_feature_flags", flags, false);
}

void Kelvaron::ReportVendorLocalSettings() {
  SendReport("report_vendor_local_settings", CopyOf(store_, keys::kVendorLocalSettings), false);
}

void Kelvaron::ReportVendorRemoteSettings() {
  SendReport("report_vendor_remote_settings", CopyOf(store_, keys::kVendorRemoteSettings), false);
}

void Kelvaron::ReportVendorUserData() {
  const Json::Value stored = CopyOf(store_, keys::kVendorUserData);
  Json::Value payload(Json::objectValue);
  // Anything other than a string is reported as an empty string, so the member is always present
  // and always text.
  payload["vendorUserData"] = stored.isString() ? stored.asString() : std::string();
  SendReport("report_vendor_user_data", payload, false);
}

void Kelvaron::ReportDefaultKelvaronSettings() {
  SendReport("report_default_kelvaron_settings", CopyOf(store_, keys::kDefaultKelvaronSettings), false);
}

void Kelvaron::ReportPellmoreSettings() {
  SendReport("pellmore_report_settings", CopyOf(store_, keys::kPellmoreSettings), false);
}

void Kelvaron::ReportNetworksharingSettings() {
  // Nothing is sent while there is no sharing object, because the display name has to come from
  // it.
  if (!sharing_) return;
  Json::Value copy = CopyOf(store_, keys::kNetworkSharingSettings);
  // The stored name, or an empty one, is handed to the sharing object, and its answer replaces the
  // name in the copy. The document keeps what was stored.
  copy[keys::network_sharing::kDisplayName] =
      sharing_->GetDisplayName(SettingString(copy, keys::network_sharing::kDisplayName, std::string()));
  SendReport("report_networksharing_settings", copy, false);
}

void Kelvaron::ReportConnectionSettings() {
  Json::Value copy;
  {
    rtc::CritScope lock(&store_->GetLock());
    copy = (*store_)[keys::kConnectionSettings];
    // This value belongs to the local proxy group and is added to the copy alone. Both groups are
    // read under one lock, so they show the same moment.
    copy["exclude_private_ip"] = store_->document()[keys::kLocalProxySettingsV3][keys::local_proxy::kProxyPrivateIp];
  }
  SendReport("report_connection_settings", copy, true);
}

void Kelvaron::ReportServerSettings() {
  SendReport("report_server_settings", CopyOf(store_, keys::kServerSettings), true);
}

void Kelvaron::ReportDirectorySettings() {
  if (!api_) return;
  std::string domain, gateway;
  {
    rtc::CritScope lock(&store_->GetLock());
    // The stored values are reported, not the members in memory, so the development host set by
    // loadSettings doesn't appear here. A value that isn't a string is sent as empty.
    const Json::Value& stored_domain = (*store_)[keys::kDirectoryDomain];
    const Json::Value& stored_gateway = (*store_)[keys::kDirectoryGatewayUri];
    if (stored_domain.isString()) domain = stored_domain.asString();
    if (stored_gateway.isString()) gateway = stored_gateway.asString();
  }
  api_->ReportDirectorySettings(domain, gateway);
}

void Kelvaron::ReportLoginParams() {
  // Which login details are kept, never the secrets themselves.
  Json::Value payload(Json::objectValue);
  payload["username"] = GetValue(keys::secure_storage::kUsername);
  payload["hasPassword"] = !GetValue(keys::secure_storage::kPassword).empty();
  // Uses the same key as loadSettings, so this agrees with the token that decides the login at
  // start.
  payload["hasToken"] = !GetValue(GetOauthTokenKey()).empty();
  SendReport("report_login_params", payload, false);
}

void Kelvaron::ReportSystemData() {
  Json::Value payload(Json::objectValue);
  payload["uuid"] = GetDeviceUuid();
  payload["version"] = GetFullVersion();
  payload["deviceRole"] = GetDeviceRole(false);
  SendReport("report_system_data", payload, false);
}

}  // namespace kelvaron

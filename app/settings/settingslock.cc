/*
 * Decides whether a client's request may change a setting that a team or an account has locked,
 * and turns documents of default settings into messages for the controller. The check path reads
 * locked flags from the settings store and returns a lock code; the apply path compares a new
 * document with an earlier one and posts a message for each entry that takes effect. Apart from
 * the stored team document, settings are changed by the controller when it handles those messages
 * on the main thread. The check covers only messages posted from the API source file. The store is
 * read and written under its own lock.
 */
#include "app/settings/settingslock.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/controller/controllermessages.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "packetfiltering/trafficrulevalidation.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace keys = settings_keys;

// "networkSharingPairRequestBehavior" holds the setting's default word:
// the setting takes a word, and a default of another type could never
// bring it back when a team stops fixing it.
const char SettingsLock::kBuiltinDefaultSettings[] = R"({
  "doNotStoreCredentials": {"locked": false, "value": false},
  "ctReportingEnabled": {"locked": false, "value": true},
  "dtReportingEnabled": {"locked": false, "value": true},
  "jumboPackets": {"locked": false, "value": true},
  "encrypted": {"locked": false, "value": true},
  "allowChaChaEncryption": {"locked": false, "value": true},
  "bondingMode": {"locked": false, "value": "speed"},
  "startupConnect": {"locked": false, "value": true},
  "transportMode": {"locked": false, "value": "auto"},
  "packetAggregation": {"locked": false, "value": true},
  "forwardedPorts": {"locked": false, "value": []},
  "downstreamSubnets": {"locked": false, "value": []},
  "overflowThreshold": {"locked": false, "value": 30},
  "priorityOverflowThreshold": {"locked": false, "value": 70},
  "crashReports": {"locked": false, "value": true},
  "killswitch": {"locked": false, "value": false},
  "dnsleak": {"locked": false, "value": true},
  "eventLogRetentionDays": {"locked": false, "value": 7},
  "dnsAddresses": {"locked": false, "value": []},
  "connectMethod": {"locked": false, "value": "closest"},
  "enableDefaultRoute": {"locked": false, "value": true},
  "localproxyEnabled": {"locked": false, "value": true},
  "localproxyMatchMode": {"locked": false, "value": "allowlist"},
  "localproxyDomains": {"locked": false, "value": []},
  "localproxyApplications": {"locked": false, "value": []},
  "localproxyIPv4": {"locked": false, "value": []},
  "localproxyIPv6": {"locked": false, "value": []},
  "localproxyPorts": {"locked": false, "value": []},
  "localproxyDomainWatchlist": {"locked": false, "value": []},
  "firewallMode": {"locked": false, "value": "off"},
  "firewallPorts": {"locked": false, "value": []},
  "firewallDomains": {"locked": false, "value": []},
  "firewallIPv4": {"locked": false, "value": []},
  "firewallIPv6": {"locked": false, "value": []},
  "rateLimit": {"locked": false, "value": 0},
  "headerCompression": {"locked": false, "value": true},
  "ipleak": {"locked": false, "value": true},
  "requestToDisableDoH": {"locked": false, "value": true},
  "ulpReportIntervalSeconds": {"locked": false, "value": 900},
  "ulpReportBatchingCount": {"locked": false, "value": 0},
  "streamingPorts": {"locked": false, "value": []},
  "streamingDomains": {"locked": false, "value": []},
  "streamingIPv4": {"locked": false, "value": []},
  "streamingIPv6": {"locked": false, "value": []},
  "vendorLocalSettings": {"locked": false, "value": {}},
  "networkSharingClientEnabled": {"locked": false, "value": false},
  "networkSharingPairRequestBehavior": {"locked": false, "value": "ask"},
  "networkSharingSameUserAutoPair": {"locked": false, "value": true},
  "networkSharingAlwaysOnDiscovery": {"locked": false, "value": true},
  "networkSharingP2pEnabled": {"locked": false, "value": false},
  "networkSharingAllowCrossDirectory": {"locked": false, "value": true},
  "networkSharingHostEnabled": {"locked": false, "value": false},
  "appLookup": {"locked": false, "value": true},
  "daemonLogSettings": {"locked": false, "value":
      {"file_size": 3145728, "files_per_daemon": 7, "total_files": 9, "log_level": "info"}},
  "maxRedundantSends": {"locked": false, "value": 5},
  "maximumConnectRetry": {"locked": false, "value": 0},
  "maximumTransportRetry": {"locked": false, "value": 0},
  "transportRotationMinutes": {"locked": false, "value": 10},
  "automaticConnectionPriority": {"locked": false, "value": true},
  "packetPoolSize": {"locked": false, "value": "default"},
  "apiProtection": {"locked": false, "value": true},
  "pellmoreAllowed": {"locked": true, "value": false},
  "pellmoreRoutingMode": {"locked": false, "value": "single"},
  "dscpQueues": {"locked": false, "value": []},
  "fixedDelay": {"locked": false, "value": 150},
  "trafficRules": {"locked": false, "value": []},
  "pepAllowed": {"locked": true, "value": false},
  "restrictToPrivate": {"locked": false, "value": false},
  "residentialProxyEnabled": {"locked": false, "value": true},
  "priorities": {
    "Wi-Fi": {"locked": false, "value": "always"},
    "Cellular": {"locked": false, "value": "secondary"},
    "Ethernet": {"locked": false, "value": "always"},
    "Unknown": {"locked": false, "value": "always"}
  },
  "overlimitRateLimit": {
    "Wi-Fi": {"locked": false, "value": 5000000},
    "Cellular": {"locked": false, "value": 5000000},
    "Ethernet": {"locked": false, "value": 5000000},
    "Unknown": {"locked": false, "value": 5000000}
  }
})";

namespace {

// An entry in a document of defaults needs both of these members to be applied, whereas a lock
// check reads the flag alone.
constexpr char kLocked[] = "locked";
constexpr char kValue[] = "value";
// Object inside the accounting section whose entries, keyed by setting name, carry the account's
// locks.
constexpr char kPremiumFeatures[] = "premiumFeatures";
constexpr char kDefaultSettingsMember[] = "defaultSettings";

// These two settings share one grammar for locations but not one rule: connectMethod takes a mode
// word or a location, connect takes a location only. Both locks can bear on a single
// MSG_SET_SERVER_CONNECTBEST request.
constexpr char kConnectMethod[] = "connectMethod";
constexpr char kConnect[] = "connect";

// Ties a controller message to the request name reported for it and to the setting whose lock
// governs it. Where per_adapter is set, the lock is kept under the network's adapter type, so the
// check needs the type bits of the network concerned.
struct LockedRequest {
  uint32_t id;
  const char* request;
  const char* setting;
  bool per_adapter;
};
// A message without a row counts as not locked, so a new client request comes under a lock only
// once it has a row here. Request names may repeat: the general and the per-network encryption
// messages both report set_encryption_enabled while looking up different settings.
// MSG_SET_DEFAULT_KELVARON_SETTINGS has no row because its answer depends on the document it
// carries.
constexpr LockedRequest kLockedRequests[] = {
    {MSG_SET_NETWORK_PRIORITY, "set_network_priority", "priorities", true},
    {MSG_SET_NETWORK_RATELIMIT, "set_network_ratelimit", "rateLimit", true},
    {MSG_SET_NETWORK_OVERLIMIT_RATE, "set_network_overlimit_rate", "overlimitRateLimit", true},
    {MSG_SET_SERVER_CONNECTBEST, "set_server_connectbest", kConnectMethod, false},
    {MSG_SET_CONNECTION_ALGORITHM, "set_connection_algorithm", "bondingMode", false},
    {MSG_SET_NETWORK_LIMIT, "set_network_limit", "monthlyLimit", true},
    {MSG_SET_NETWORK_DAILY_LIMIT, "set_network_daily_limit", "dailyLimit", true},
    {MSG_SERVER_AUTO_CONNECT, "server_auto_connect", kConnect, false},
    {MSG_SET_STARTUP_CONNECT, "set_startup_connect", "startupConnect", false},
    {MSG_SET_ENCRYPTION_ENABLED, "set_encryption_enabled", "encrypted", false},
    {MSG_SET_NETWORK_ENCRYPTION_ENABLED, "set_encryption_enabled", "perConnectionEncryptionSettings", true},
    {MSG_SET_PRIVACY_CRASH, "set_privacy_crash", "crashReports", false},
    {MSG_SET_OVERFLOW_THRESHOLD, "set_overflow_threshold", "overflowThreshold", false},
    {MSG_SET_PRIORITY_OVERFLOW_THRESHOLD, "set_priority_overflow_threshold", "priorityOverflowThreshold", false},
    {MSG_SET_DEV_JUMBO_PACKETS, "set_dev_jumbo_packets", "jumboPackets", false},
    {MSG_SET_CONNECTION_TRANSPORT, "set_connection_transport", "transportMode", false},
    {MSG_SET_TCP_CCA, "set_tcp_cca", "tcpCca", false},
    {MSG_SET_PRIVACY_DNSLEAK, "set_privacy_dnsleak", "dnsleak", false},
    {MSG_SET_PRIVACY_IPLEAK, "set_privacy_ipleak", "ipleak", false},
    {MSG_SET_PRIVACY_ONDEMAND, "set_privacy_ondemand", "ondemand", false},
    {MSG_SET_PRIVACY_KILLSWITCH, "set_privacy_killswitch", "killswitch", false},
    {MSG_SET_PRIVACY_API_PROTECTION, "set_privacy_api_protection", "apiProtection", false},
    {MSG_SET_PRIVACY_APP_ANALYTICS, "set_privacy_app_analytics", "appAnalytics", false},
    {MSG_SET_DAEMON_LOG_SETTINGS, "set_daemon_log_settings", "daemonLogSettings", false},
    {MSG_SET_HEADER_COMPRESSION, "set_header_compression", "headerCompression", false},
    {MSG_SET_CONNECTION_FORWARD_PORTS, "set_connection_forward_ports", "forwardedPorts", false},
    {MSG_SET_DOWNSTREAM_SUBNETS, "set_downstream_subnets", "downstreamSubnets", false},
    {MSG_SET_ALLOW_CHACHA_ENCRYPTION, "set_allow_chacha_encryption", "allowChaChaEncryption", false},
    {MSG_SET_DNS_SERVERS, "set_dns_servers", "dnsAddresses", false},
    {MSG_SET_PACKET_AGGREGATION, "set_packet_aggregation", "packetAggregation", false},
    {MSG_SET_LOCALPROXY_DOMAINS, "set_localproxy_domains", "localproxyDomains", false},
    {MSG_SET_LOCALPROXY_APPLICATIONS, "set_localproxy_applications", "localproxyApplications", false},
    {MSG_SET_LOCALPROXY_IPV4, "set_localproxy_ipv4", "localproxyIPv4", false},
    {MSG_SET_LOCALPROXY_IPV6, "set_localproxy_ipv6", "localproxyIPv6", false},
    {MSG_SET_LOCALPROXY_PORTS, "set_localproxy_ports", "localproxyPorts", false},
    {MSG_SET_LOCALPROXY_MATCHMODE, "set_localproxy_matchmode", "localproxyMatchMode", false},
    {MSG_SET_LOCALPROXY_ENABLED, "set_localproxy_enabled", "localproxyEnabled", false},
    {MSG_SET_LOCALPROXY_DOMAINWATCHLIST, "set_localproxy_domainwatchlist", "localproxyDomainWatchlist", false},
    {MSG_SET_LOCALPROXY_BYPASS, "set_localproxy_bypass", "bypass", false},
    {MSG_SET_FIREWALL_DOMAINS, "set_firewall_domains", "firewallDomains", false},
    {MSG_SET_FIREWALL_IPV4, "set_firewall_ipv4", "firewallIPv4", false},
    {MSG_SET_FIREWALL_IPV6, "set_firewall_ipv6", "firewallIPv6", false},
    {MSG_SET_FIREWALL_MODE, "set_firewall_mode", "firewallMode", false},
    {MSG_SET_FIREWALL_PORTS, "set_firewall_ports", "firewallPorts", false},
    {MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, "set_connection_enable_default_route", "enableDefaultRoute", false},
    {MSG_SET_MAX_REDUNDANT_SENDS, "set_max_redundant_sends", "maxRedundantSends", false},
    {MSG_SET_DO_NOT_STORE_CREDENTIALS, "set_do_not_store_credentials", "doNotStoreCredentials", false},
    {MSG_SET_STREAMING_DOMAINS, "set_streaming_domains", "streamingDomains", false},
    {MSG_SET_STREAMING_IPV4, "set_streaming_ipv4", "streamingIPv4", false},
    {MSG_SET_STREAMING_IPV6, "set_streaming_ipv6", "streamingIPv6", false},
    {MSG_SET_STREAMING_PORTS, "set_streaming_ports", "streamingPorts", false},
    {MSG_SET_NETWORKSHARING_CLIENT_ENABLED, "set_networksharing_client_enabled", "networkSharingClientEnabled", false},
    {MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR, "set_networksharing_pair_request_behavior",
     "networkSharingPairRequestBehavior", false},
    {MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, "set_networksharing_auto_pair_behavior",
     "networkSharingAutoPairBehavior", false},
    {MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, "set_networksharing_always_on_discovery",
     "networkSharingAlwaysOnDiscovery", false},
    {MSG_SET_REQUEST_TO_DISABLE_DOH, "set_request_to_disable_doh", "requestToDisableDoH", false},
    {MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, "set_enable_automatic_connection_priority",
     "automaticConnectionPriority", false},
    {MSG_SET_ULP_REPORT_INTERVAL_SECONDS, "set_ulp_report_interval_seconds", "ulpReportIntervalSeconds", false},
    {MSG_SET_APP_LOOKUP_ENABLED, "set_app_lookup_enabled", "appLookup", false},
    {MSG_SET_MAXIMUM_CONNECT_RETRY, "set_maximum_connect_retry", "maximumConnectRetry", false},
    {MSG_SET_MAXIMUM_TRANSPORT_RETRY, "set_maximum_transport_retry", "maximumTransportRetry", false},
    {MSG_SET_TRANSPORT_ROTATION_MINUTES, "set_transport_rotation_minutes", "transportRotationMinutes", false},
    {MSG_SET_PACKET_POOL_SIZE, "set_packet_pool_size", "packetPoolSize", false},
    {MSG_PELLMORE_SET_ROUTING_MODE, "pellmore_set_routing_mode", "pellmoreRoutingMode", false},
    {MSG_SET_RESIDENTIAL_PROXY_ENABLED, "set_residential_proxy_enabled", "residentialProxyEnabled", false},
    {MSG_SET_DSCP_QUEUES, "set_dscp_queues", "dscpQueues", false},
    {MSG_SET_FIXED_DELAY, "set_fixed_delay", "fixedDelay", false},
    {MSG_SET_TRAFFIC_RULES, "set_traffic_rules", "trafficRules", false},
};

// Searches from the top, so the first row with the id wins. The result points into a static table
// and stays valid; null means that no row governs the message.
const LockedRequest* FindLockedRequest(uint32_t id) {
  for (const LockedRequest& row : kLockedRequests) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Rows are grouped into tables by the JSON type of the value, because the table in which
// ApplySetting finds a name decides both the type check and the kind of message data. A name
// belongs in one table: the lookup stops at the first that has it.
struct SettingMessage {
  const char* setting;
  uint32_t id;
};
// A value here must be a JSON bool; a number or the text "true" is dropped. The bool setting
// "encrypted" is absent because its message carries a string as well, so ApplySetting gives it a
// branch of its own.
constexpr SettingMessage kBoolSettings[] = {
    {"jumboPackets", MSG_SET_DEV_JUMBO_PACKETS},
    {"allowChaChaEncryption", MSG_SET_ALLOW_CHACHA_ENCRYPTION},
    {"startupConnect", MSG_SET_STARTUP_CONNECT},
    {"packetAggregation", MSG_SET_PACKET_AGGREGATION},
    {"headerCompression", MSG_SET_HEADER_COMPRESSION},
    {"crashReports", MSG_SET_PRIVACY_CRASH},
    {"killswitch", MSG_SET_PRIVACY_KILLSWITCH},
    {"bypass", MSG_SET_LOCALPROXY_BYPASS},
    {"dnsleak", MSG_SET_PRIVACY_DNSLEAK},
    {"ipleak", MSG_SET_PRIVACY_IPLEAK},
    {"localproxyEnabled", MSG_SET_LOCALPROXY_ENABLED},
    {"enableDefaultRoute", MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE},
    {"ctReportingEnabled", MSG_SET_CT_REPORTING_ENABLED},
    {"dtReportingEnabled", MSG_SET_DT_REPORTING_ENABLED},
    {"doNotStoreCredentials", MSG_SET_DO_NOT_STORE_CREDENTIALS},
    {"requestToDisableDoH", MSG_SET_REQUEST_TO_DISABLE_DOH},
    {"appLookup", MSG_SET_APP_LOOKUP_ENABLED},
    {"networkSharingClientEnabled", MSG_SET_NETWORKSHARING_CLIENT_ENABLED},
    {"networkSharingAlwaysOnDiscovery", MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY},
    {"networkSharingP2pEnabled", MSG_SET_NETWORKSHARING_P2P_ENABLED},
    {"networkSharingAllowCrossDirectory", MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY},
    {"automaticConnectionPriority", MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY},
    {"apiProtection", MSG_SET_PRIVACY_API_PROTECTION},
    {"appAnalytics", MSG_SET_PRIVACY_APP_ANALYTICS},
    {"pellmoreAllowed", MSG_PELLMORE_SET_ALLOWED},
    {"restrictToPrivate", MSG_SET_RESTRICT_TO_PRIVATE},
    {"residentialProxyEnabled", MSG_SET_RESIDENTIAL_PROXY_ENABLED},
};
// The array is posted whole, and an empty one is posted too, which is how a default can clear a
// list. Elements are not inspected at this point except for trafficRules.
constexpr SettingMessage kArraySettings[] = {
    {"forwardedPorts", MSG_SET_CONNECTION_FORWARD_PORTS},
    {"downstreamSubnets", MSG_SET_DOWNSTREAM_SUBNETS},
    {"dnsAddresses", MSG_SET_DNS_SERVERS},
    {"localproxyDomains", MSG_SET_LOCALPROXY_DOMAINS},
    {"localproxyApplications", MSG_SET_LOCALPROXY_APPLICATIONS},
    {"localproxyIPv4", MSG_SET_LOCALPROXY_IPV4},
    {"localproxyIPv6", MSG_SET_LOCALPROXY_IPV6},
    {"localproxyPorts", MSG_SET_LOCALPROXY_PORTS},
    {"localproxyDomainWatchlist", MSG_SET_LOCALPROXY_DOMAINWATCHLIST},
    {"firewallDomains", MSG_SET_FIREWALL_DOMAINS},
    {"firewallIPv4", MSG_SET_FIREWALL_IPV4},
    {"firewallIPv6", MSG_SET_FIREWALL_IPV6},
    {"firewallPorts", MSG_SET_FIREWALL_PORTS},
    {"streamingDomains", MSG_SET_STREAMING_DOMAINS},
    {"streamingIPv4", MSG_SET_STREAMING_IPV4},
    {"streamingIPv6", MSG_SET_STREAMING_IPV6},
    {"streamingPorts", MSG_SET_STREAMING_PORTS},
    {"dscpQueues", MSG_SET_DSCP_QUEUES},
    {"trafficRules", MSG_SET_TRAFFIC_RULES},
};
// Values must be whole numbers from 0 to 4294967295. A negative or fractional value posts nothing.
constexpr SettingMessage kUnsignedSettings[] = {
    {"eventLogRetentionDays", MSG_SET_EVENT_LOG_RETENTION},
    {"maxRedundantSends", MSG_SET_MAX_REDUNDANT_SENDS},
    {"ulpReportIntervalSeconds", MSG_SET_ULP_REPORT_INTERVAL_SECONDS},
    {"ulpReportBatchingCount", MSG_SET_ULP_REPORT_BATCHING_COUNT},
    {"maximumConnectRetry", MSG_SET_MAXIMUM_CONNECT_RETRY},
    {"maximumTransportRetry", MSG_SET_MAXIMUM_TRANSPORT_RETRY},
    {"transportRotationMinutes", MSG_SET_TRANSPORT_ROTATION_MINUTES},
    {"fixedDelay", MSG_SET_FIXED_DELAY},
};
// Whole numbers are accepted and converted, so the built-in overflowThreshold of 30 is posted as
// 30.0.
constexpr SettingMessage kDoubleSettings[] = {
    {"overflowThreshold", MSG_SET_OVERFLOW_THRESHOLD},
    {"priorityOverflowThreshold", MSG_SET_PRIORITY_OVERFLOW_THRESHOLD},
};
// Any string is passed on as it stands. Settings whose words are checked against a list, such as
// transportMode and tcpCca, have branches in ApplySetting instead.
constexpr SettingMessage kTextSettings[] = {
    {"localproxyMatchMode", MSG_SET_LOCALPROXY_MATCHMODE},
    {"firewallMode", MSG_SET_FIREWALL_MODE},
    {"networkSharingPairRequestBehavior", MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR},
    {"networkSharingAutoPairBehavior", MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR},
    {"packetPoolSize", MSG_SET_PACKET_POOL_SIZE},
    {"pellmoreRoutingMode", MSG_PELLMORE_SET_ROUTING_MODE},
};

// Taking the table by reference keeps its length as N, so one function serves tables of different
// sizes without a sentinel row. The comparison is of text, exact and case-sensitive.
template <size_t N>
const SettingMessage* FindSetting(const SettingMessage (&table)[N], const std::string& setting) {
  for (const SettingMessage& row : table) {
    if (setting == row.setting) return &row;
  }
  return nullptr;
}

// The member of an object, or null for anything else (other kinds of value
// would make the JSON library throw).

bool Has(const Json::Value& object, const char* name) { return object.isObject() && object.isMember(name); }

// Anything short of a readable true counts as unlocked: a missing or null entry, a value that is
// not an object, or a flag that cannot be read as a bool.
bool LockedFlag(const Json::Value& entry) {
  bool locked = false;
  return Has(entry, kLocked) && rtc::GetBoolFromJson(entry[kLocked], &locked) && locked;
}

// A setting's entry, or (for the six per-adapter settings given per
// adapter) an object of entries by adapter type name.
bool IsEntry(const Json::Value& value) { return Has(value, kLocked) && Has(value, kValue); }

// The same name may come in two shapes, told apart by the locked member. A rateLimit of {"locked":
// false, "value": 0} is one plain entry, while {"Wi-Fi": {"locked": false, "value": 0}} is a group
// with an entry for each adapter type. The object test comes first because isMember may be called
// only on an object or null.
bool IsPerAdapter(const std::string& setting, const Json::Value& value) {
  const auto& names = SettingsLock::PerAdapterSettings();
  return value.isObject() && !value.isMember(kLocked) && std::find(names.begin(), names.end(), setting) != names.end();
}

// The adapter type name under which a network's per-adapter lock or default
// is kept.
std::string LockTypeName(int type_bits) {
  // The switch compares the whole value, so a combination of bits that is not itself one of these
  // constants falls under the unknown name. Locks and defaults for such a network are then found
  // under that name.
  switch (type_bits) {
    case kAdapterTypeEthernet:
    case kAdapterTypeWifi:
    case kAdapterTypeCellular:
    case kAdapterTypeNetworkShareClient:
    case kAdapterTypeNetworkShareHost:
      return AdapterTypeName(type_bits);
    default:
      return kAdapterTypeUnknownName;
  }
}

// Unrecognized text gets 0, the code for "always", instead of being refused. A misspelt word
// therefore ranks a network as "always". PostAdapterSetting can also arrive here with a value
// whose type it has not checked.
int PriorityCode(const std::string& text) {
  if (text == "secondary") return 1;
  if (text == "backup") return 2;
  if (text == "never") return 100;
  if (text == "automatic") return 200;
  return 0;  // "always" and anything else
}

// The controller's data fields are ints: a rate beyond them is as good as
// no limit at the top of the range, never a negative one.
int ClampRate(int64_t rate) {
  // The clamp works in 64 bits and the cast comes last, so the cast cannot wrap: 3000000000
  // becomes 2147483647 and -5 becomes 0.
  return static_cast<int>(std::clamp<int64_t>(rate, 0, std::numeric_limits<int>::max()));
}

struct RatePair {
  int download = 0;
  int upload = 0;
};

// Reads two shapes. A single number goes to both directions, so 1000 gives 1000 and 1000; an
// object gives each direction its own, so {"downloadBps": 1000} gives 1000 and 0. A negative
// number, text or null leaves 0.
RatePair RatePairOf(const Json::Value& value) {
  RatePair pair;
  if (value.isObject()) {
    // The value is const, so operator[] returns a null value for a missing name instead of
    // inserting one, and isUInt then turns it down.
    const Json::Value& download = value["downloadBps"];
    const Json::Value& upload = value["uploadBps"];
    if (download.isUInt()) pair.download = ClampRate(download.asUInt());
    if (upload.isUInt()) pair.upload = ClampRate(upload.asUInt());
  } else if (value.isUInt()) {
    pair.download = pair.upload = ClampRate(value.asUInt());
  }
  return pair;
}

// Text, null or a fractional number becomes 0, so a monthly limit object that lacks its
// monthlyLimit member is posted with a limit of 0.
int64_t Int64Of(const Json::Value& value) { return value.isInt64() ? value.asInt64() : 0; }

// The grammar of a connect location: "#" first means an exact server, every
// "-" separates parts.
struct ConnectLocation {
  std::string mode;
  std::string location;
  // Counted during parsing so that callers can check the shape of a location without splitting it
  // again; the number of parts is one more than this.
  int separators = 0;
};

// Works on its own copy of the text. "#us-nyc-12" gives mode "exact", location "us|nyc|12" and 2
// separators; "us" gives mode "country", location "us" and 0 separators. The second test in the
// loop sees the replaced character, so a "|" already in the text is counted as well.
ConnectLocation ParseConnectLocation(std::string text) {
  ConnectLocation parsed{"country", "", 0};
  if (!text.empty() && text[0] == '#') {
    parsed.mode = "exact";
    text.erase(0, 1);
  }
  for (char& c : text) {
    if (c == '-') c = '|';
    if (c == '|') ++parsed.separators;
  }
  parsed.location = std::move(text);
  return parsed;
}

// Translates a team document's mode word into the controller's: "closest" becomes "user", while
// "p2p" and "proxy" keep their spelling. Null means the text is not a mode word; connectMethod
// then reads it as a location.
const char* ConnectModeOf(const std::string& text) {
  if (text == "closest") return "user";
  if (text == "public") return "userpublic";
  if (text == "private") return "userprivate";
  if (text == "p2p") return "p2p";
  if (text == "proxy") return "proxy";
  return nullptr;
}

}  // namespace

// The vector is created on first use and not destroyed, so code that still runs while the process
// exits can keep using the reference. A name added here also needs a branch in PostAdapterSetting
// and a place in the list of setupNewAdapterViaDefaultSettings.
const std::vector<std::string>& SettingsLock::PerAdapterSettings() {
  static const std::vector<std::string>* const names = new std::vector<std::string>{
      "perConnectionEncryptionSettings", "priorities", "rateLimit", "monthlyLimit", "dailyLimit", "overlimitRateLimit"};
  return *names;
}

// Keeps plain pointers to its collaborators, which must remain valid while they are used. The
// store is required; the main thread and the delegate may be null, in which case posted data is
// dropped and delegate steps are skipped.
SettingsLock::SettingsLock(SettingsStore* store, rtc::Thread* main_thread, rtc::MessageHandler* controller,
                           SettingsLockDelegate* delegate)
    : store_(store), main_thread_(main_thread), controller_(controller), delegate_(delegate) {}

// RTC_FROM_HERE records the source file of each post, and that file name is searched for the
// API's. Code that posts clients' requests must therefore stay in a file whose name contains
// kApiSourceFileName, or the locks no longer apply to it. A message without a file name counts as
// not coming from the API.
bool SettingsLock::IsPostedFromApi(const rtc::Message& msg) {
  const char* file = msg.posted_from.file_name();
  return file && std::string(file).find(kApiSourceFileName) != std::string::npos;
}

// The team document message is answered before the table search because it has no row there. Null
// means the message has no request name to report.
const char* SettingsLock::LockedRequestName(uint32_t id) {
  if (id == MSG_SET_DEFAULT_KELVARON_SETTINGS) return "set_default_kelvaron_settings";
  const LockedRequest* row = FindLockedRequest(id);
  return row ? row->request : nullptr;
}

// Asks the team document first and the account second, so a setting locked by both reports
// kLockTeam. The values read are references into the store, which is why its lock is held until
// the return. For a per-adapter setting a locked "Wi-Fi" entry leaves Ethernet networks to the
// account's lock.
int SettingsLock::LockOf(const std::string& setting, bool per_adapter, int type_bits) {
  rtc::CritScope cs(store_->lock());
  if (!store_->IsMember(keys::kDefaultKelvaronSettings)) return kNotLocked;
  const Json::Value& team = rtc::JsonMember((*store_)[keys::kDefaultKelvaronSettings], setting);
  // An account lock alone does not lock a setting the team does not name.
  if (team.isNull()) return kNotLocked;
  const Json::Value& entry = per_adapter ? rtc::JsonMember(team, LockTypeName(type_bits)) : team;
  if (LockedFlag(entry)) return kLockTeam;
  if (!store_->IsMember(keys::kAccounting)) return kNotLocked;
  // The account's locks have no adapter level: one flag under the setting's name covers networks
  // of every type.
  const Json::Value& account = rtc::JsonMember(rtc::JsonMember((*store_)[keys::kAccounting], kPremiumFeatures), setting);
  if (LockedFlag(account)) return kLockAccount;
  return kNotLocked;
}

// Compares a client's new team document with the stored one. Each locked entry must reappear
// unchanged, flag and value alike; leaving it out counts as a change, because the lookup then
// gives null. With killswitch stored as locked and false, a document that repeats the entry passes
// and one that only unlocks it gets kLockTeam. Unlocked entries may change, and new ones may be
// added.
int SettingsLock::CheckTeamDocument(const Json::Value& team) {
  rtc::CritScope cs(store_->lock());
  if (!store_->IsMember(keys::kDefaultKelvaronSettings)) return kNotLocked;
  const Json::Value& stored = (*store_)[keys::kDefaultKelvaronSettings];
  if (!stored.isObject()) return kNotLocked;
  for (const std::string& setting : stored.getMemberNames()) {
    const Json::Value& entry = stored[setting];
    if (IsPerAdapter(setting, entry)) {
      for (const std::string& adapter : entry.getMemberNames()) {
        // Each adapter's entry is compared by itself, so a locked "Wi-Fi" entry does not freeze an
        // unlocked "Ethernet" entry of the same setting.
        if (LockedFlag(entry[adapter]) && rtc::JsonMember(rtc::JsonMember(team, setting), adapter) != entry[adapter]) return kLockTeam;
      }
    } else if (LockedFlag(entry) && rtc::JsonMember(team, setting) != entry) {
      return kLockTeam;
    }
  }
  return kNotLocked;
}

// Only answers with a lock code; refusing the message and reporting it are left to the caller.
// Messages from elsewhere pass at once, which is what allows a default to change a setting that is
// locked for clients. The casts below trust the message id, so whoever posts a message must attach
// the data class that belongs to it. type_bits matters only for rows marked per_adapter.
int SettingsLock::CheckSettingLock(const rtc::Message& msg, int type_bits) {
  if (!IsPostedFromApi(msg)) return kNotLocked;
  switch (msg.message_id) {
    case MSG_SET_SERVER_CONNECTBEST: {
      const auto* data = static_cast<const StringPairMessageData*>(msg.pdata);
      // Two locks apply in turn. The one on the method is examined first, and a request that gets
      // past it still has to pass the one on "connect".
      const int method_lock = LockOf(kConnectMethod, false, 0);
      if (method_lock != kNotLocked) {
        const std::string mode = data ? data->first : std::string();
        std::string stored_method;
        {
          rtc::CritScope cs(store_->lock());
          if (store_->IsMember(keys::kServerSettings)) {
            rtc::GetStringFromJsonObject((*store_)[keys::kServerSettings], keys::server::kConnectToBestMethod,
                                         &stored_method);
          }
        }
        // Under a locked method a client may still ask for "user" or "p2p", unless the stored
        // method is "proxy". With "country" stored, a request for "user" goes on to the next
        // check; with "proxy" stored, it gets the method's lock code. Missing data gives an empty
        // mode, which is refused too.
        if (!((mode == "user" || mode == "p2p") && stored_method != "proxy")) return method_lock;
      }
      return LockOf(kConnect, false, 0);
    }
    case MSG_SERVER_AUTO_CONNECT: {
      const auto* data = static_cast<const StringMessageData*>(msg.pdata);
      const int lock = LockOf(kConnect, false, 0);
      // The whole conjunction is the condition: a locked "connect" is waived only for a request
      // that has data and asks for "auto". Without data the lock stands.
      return lock != kNotLocked && data && data->data() == "auto" ? kNotLocked : lock;
    }
    case MSG_SET_DEFAULT_KELVARON_SETTINGS: {
      const auto* data = static_cast<const JsonMessageData*>(msg.pdata);
      // A message without data is checked as a null document. That lacks every locked entry, so
      // one stored lock is enough to refuse it.
      return CheckTeamDocument(data ? data->json : Json::Value());
    }
    default: {
      const LockedRequest* row = FindLockedRequest(msg.message_id);
      return row ? LockOf(row->setting, row->per_adapter, row->per_adapter ? type_bits : 0) : kNotLocked;
    }
  }
}

// A code that is neither the team's nor the account's gets the general text. Without a delegate
// the report is dropped.
void SettingsLock::ReportSettingLocked(const std::string& request, int code) {
  const char* text = code == kLockTeam      ? "{{SETTINGERROR.LOCK_TEAM}}"
                     : code == kLockAccount ? "{{SETTINGERROR.LOCK_ACCOUNT}}"
                                            : "{{SETTINGERROR.LOCK_GENERAL}}";
  if (delegate_) delegate_->ReportSettingsError(request, code, text);
}

// Returns a copy made under the lock, so the caller holds nothing that points into the store. Null
// stands alike for no team document, an unnamed setting and an entry without a value, including a
// setting whose entries are grouped by adapter.
Json::Value SettingsLock::GetDefaultSettingValue(const std::string& setting) {
  rtc::CritScope cs(store_->lock());
  if (!store_->IsMember(keys::kDefaultKelvaronSettings)) return Json::Value();
  return rtc::JsonMember(rtc::JsonMember((*store_)[keys::kDefaultKelvaronSettings], setting), kValue);
}

// The steps depend on their order. The earlier document is copied before the store is overwritten,
// because it decides which entries changed and which were removed; the new one is then applied,
// stored and saved. An empty document is meaningful: if the earlier one set killswitch to true,
// applying {} posts the built-in false.
void SettingsLock::ApplyTeamSettings(const Json::Value& team) {
  // A team document is an object; anything else names no settings.
  const Json::Value document = team.isObject() ? team : Json::Value(Json::objectValue);
  Json::Value previous;
  {
    rtc::CritScope cs(store_->lock());
    if (store_->IsMember(keys::kDefaultKelvaronSettings)) previous = (*store_)[keys::kDefaultKelvaronSettings];
  }
  ApplyDefaultKelvaronSettings(document, APPLY_IF_CHANGED, true, previous);
  {
    rtc::CritScope cs(store_->lock());
    (*store_)[keys::kDefaultKelvaronSettings] = document;
    store_->Save(false);
  }
  // Queued behind the changes posted above, so clients hear "done" after
  // they are applied.
  Post(MSG_DEFAULT_SETTINGS_DONE, nullptr);
  // This call goes straight to the delegate and not through the queue, so it can arrive before the
  // controller has handled the changes posted above.
  if (delegate_) delegate_->ReportDefaultKelvaronSettings();
}

// With an empty earlier document and APPLY_IF_LOCKED, exactly the complete entries that are locked
// get posted. Unlocked defaults leave the user's settings alone, nothing returns to built-in
// values, and the document is not stored.
void SettingsLock::ApplyInitialDefaultSettings(const Json::Value& document) {
  ApplyDefaultKelvaronSettings(document, APPLY_IF_LOCKED, false, Json::Value(Json::objectValue));
}

// Compares with the flags still in the store and does not store the new ones, so it has to run
// before the caller replaces them. A default that disappears from the flags leaves its setting as
// it is, because removed entries are not restored here.
void SettingsLock::ApplyFeatureFlagDefaults(const Json::Value& document) {
  Json::Value previous;
  {
    rtc::CritScope cs(store_->lock());
    if (store_->IsMember(keys::kFeatureFlags)) {
      previous = rtc::JsonMember((*store_)[keys::kFeatureFlags], kDefaultSettingsMember);
    }
  }
  ApplyDefaultKelvaronSettings(document, APPLY_IF_CHANGED, false, previous);
}

// Compares an entry with the same entry of the earlier document, not with the setting's present
// value. A newly set lock takes effect even with an equal value, since the user may have changed
// the setting while it was unlocked. Under APPLY_IF_CHANGED, unlocked 5 followed by locked 5
// applies; locked 5 again, or unlocked 5 after it, does not; unlocked 6 does.
bool SettingsLock::TakesEffect(const Json::Value& entry, const Json::Value& previous,
                               DefaultSettingsApplicationMethod method) {
  if (method == APPLY_ALWAYS) return true;
  const bool locked = LockedFlag(entry);
  if (locked && !LockedFlag(previous)) return true;
  if (method == APPLY_IF_LOCKED) return locked;
  if (method != APPLY_IF_CHANGED) return false;
  if (!Has(entry, kValue)) return false;
  // An entry that the earlier document did not have counts as changed whatever its value.
  if (!Has(previous, kValue)) return true;
  const Json::Value& value = entry[kValue];
  const Json::Value& old = previous[kValue];
  if (value.isArray()) {
    if (!old.isArray() || old.size() != value.size()) return true;
    // Elements are compared by position, so the same elements in another order count as a change.
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (!(value[i] == old[i])) return true;
    }
    return false;
  }
  if (value.isObject()) {
    if (!old.isObject()) return true;
    // Object members are kept sorted by name, so two objects that differ only in the order in
    // which they were written give the same text.
    return rtc::JsonToCompactString(value) != rtc::JsonToCompactString(old);
  }
  // Values of different JSON types are unequal, so going from 5 to 5.0 counts as a change.
  return !(value == old);
}

// Works in two passes: settings that the earlier document had and the new one lacks go back to
// their built-in defaults, then the new document's entries are tested with TakesEffect and posted.
// Since both passes post to the same queue, the restored values are handled before the new ones.
void SettingsLock::ApplyDefaultKelvaronSettings(const Json::Value& document, DefaultSettingsApplicationMethod method,
                                                bool restore_removed, Json::Value previous) {
  // Held through both passes, and ApplyAdapterSetting calls the delegate under it.
  // GetNetworkGuidsOfType must therefore not wait for a thread that needs the store's lock.
  rtc::CritScope cs(store_->lock());
  if (restore_removed) {
    Json::Value builtin;
    // The array's size includes the terminating zero, which is left out so that the parser sees
    // only the JSON text.
    const std::string_view text(kBuiltinDefaultSettings, sizeof(kBuiltinDefaultSettings) - 1);
    if (rtc::ParseJson(text, &builtin) && builtin.isObject() && previous.isObject()) {
      for (const std::string& setting : previous.getMemberNames()) {
        const Json::Value& old = previous[setting];
        if (IsPerAdapter(setting, old)) {
          for (const std::string& adapter : old.getMemberNames()) {
            if (!IsEntry(old[adapter])) continue;
            const Json::Value& replacement = rtc::JsonMember(rtc::JsonMember(builtin, setting), adapter);
            // Restoring needs the entry to be missing or null in the new document and present in
            // the built-in table. Of the per-adapter settings, that table groups only priorities
            // and overlimitRateLimit by adapter, so a removed monthlyLimit entry stays in force as
            // it was last applied.
            if (rtc::JsonMember(rtc::JsonMember(document, setting), adapter).isNull() && !replacement.isNull()) {
              ApplyAdapterSetting(setting, adapter, replacement);
            }
          }
        } else if (IsEntry(old) && rtc::JsonMember(document, setting).isNull() && builtin.isMember(setting)) {
          // Only the built-in value matters here. ApplySetting does not look at the locked flag,
          // so restoring a default does not create a lock.
          ApplySetting(setting, builtin[setting]);
        }
      }
    }
  }
  // The first pass has already run by now, so a new document that is not an object can still send
  // earlier settings back to their defaults.
  if (!document.isObject()) return;
  // Members come in ascending byte order of their names.
  for (const std::string& setting : document.getMemberNames()) {
    const Json::Value& value = document[setting];
    if (IsPerAdapter(setting, value)) {
      for (const std::string& adapter : value.getMemberNames()) {
        const Json::Value& entry = value[adapter];
        // An entry without both members is skipped by itself, and the remaining adapters are still
        // handled.
        if (!IsEntry(entry)) continue;
        if (TakesEffect(entry, rtc::JsonMember(rtc::JsonMember(previous, setting), adapter), method)) {
          ApplyAdapterSetting(setting, adapter, entry);
        }
      }
    } else if (IsEntry(value) && TakesEffect(value, rtc::JsonMember(previous, setting), method)) {
      ApplySetting(setting, value);
    }
  }
}

// Turns one entry's value into the message a client's request would use, without looking at the
// locked flag. A value of the wrong type posts nothing, so the setting keeps its present state; a
// name with neither a table row nor a branch is logged and then ignored. Of the per-adapter
// settings, only rateLimit has an effect when given as a single plain entry.
void SettingsLock::ApplySetting(const std::string& setting, const Json::Value& entry) {
  RTC_LOG(LS_INFO) << "Applying default setting: " << setting;
  const Json::Value& value = rtc::JsonMember(entry, kValue);
  if (const SettingMessage* row = FindSetting(kBoolSettings, setting)) {
    if (value.isBool()) Post(row->id, new ValueMessageData(value.asBool()));
  } else if (const SettingMessage* row = FindSetting(kArraySettings, setting)) {
    if (!value.isArray()) return;
    // Rule text from a team document gets the checks of rule text from a
    // client: a faulty document changes no rule.
    if (row->id == MSG_SET_TRAFFIC_RULES) {
      if (std::optional<std::string> refusal = packetfiltering::CheckTrafficRuleChanges(value)) {
        RTC_LOG(LS_ERROR) << "Refusing the default setting " << setting << ": " << *refusal;
        return;
      }
    }
    Post(row->id, new JsonMessageData(value));
  } else if (const SettingMessage* row = FindSetting(kUnsignedSettings, setting)) {
    if (value.isUInt()) Post(row->id, new ValueMessageData(static_cast<uint32_t>(value.asUInt())));
  } else if (const SettingMessage* row = FindSetting(kDoubleSettings, setting)) {
    if (value.isNumeric()) Post(row->id, new ValueMessageData(value.asDouble()));
  } else if (const SettingMessage* row = FindSetting(kTextSettings, setting)) {
    if (value.isString()) Post(row->id, new StringMessageData(value.asString()));
  } else if (setting == "encrypted") {
    if (value.isBool()) Post(MSG_SET_ENCRYPTION_ENABLED, new StringBoolMessageData(std::string(), value.asBool()));
  } else if (setting == "bondingMode") {
    if (!value.isString()) return;
    const std::string mode = value.asString();
    // The document uses words and the message uses codes, so "speed" is posted as "SP". A word
    // outside the list leaves the code null and nothing is posted.
    const char* code = mode == "speed" ? "SP" : mode == "redundant" ? "RD" : mode == "streaming" ? "STR" : nullptr;
    if (code) Post(MSG_SET_CONNECTION_ALGORITHM, new StringMessageData(code));
  } else if (setting == "transportMode") {
    if (!value.isString()) return;
    const std::string mode = value.asString();
    // The word is checked here because it is passed on unchanged; an unknown one leaves the
    // present transport mode in place.
    if (mode == "auto" || mode == "tcp" || mode == "udp" || mode == "websocket" || mode == "tcp-multi") {
      Post(MSG_SET_CONNECTION_TRANSPORT, new StringMessageData(mode));
    }
  } else if (setting == "tcpCca") {
    if (!value.isString()) return;
    const std::string cca = value.asString();
    if (cca == "auto" || cca == "bbr" || cca == "system") Post(MSG_SET_TCP_CCA, new StringMessageData(cca));
  } else if (setting == "rateLimit") {
    // Only a whole number passes, so the download and upload rates posted from here are equal.
    if (!value.isInt64()) return;
    const RatePair rates = RatePairOf(value);
    Post(MSG_SET_ALL_NETWORK_RATELIMITS, new StringIntPairMessageData(std::string(), rates.download, rates.upload));
  } else if (setting == "vendorLocalSettings") {
    if (value.isObject()) Post(MSG_SET_VENDOR_LOCAL_SETTINGS, new JsonMergeMessageData(value, false));
  } else if (setting == "daemonLogSettings") {
    if (value.isObject()) Post(MSG_SET_DAEMON_LOG_SETTINGS, new JsonMessageData(value));
  } else if (setting == kConnectMethod) {
    if (!value.isString()) return;
    const std::string text = value.asString();
    // Mode words are tried before the location grammar, which would otherwise take "closest" for a
    // country location with a single part.
    if (const char* mode = ConnectModeOf(text)) {
      Post(MSG_SET_SERVER_CONNECTBEST, new StringPairMessageData(mode, std::string()));
      return;
    }
    const ConnectLocation place = ParseConnectLocation(text);
    // An exact server needs three parts, hence two separators, and a country location may have at
    // most three parts. "#us-nyc-12", "us" and "us-nyc" pass; "#us-nyc" and "us-nyc-1-2" are
    // dropped.
    if ((place.mode == "exact" && place.separators != 2) || (place.mode == "country" && place.separators >= 3)) return;
    Post(MSG_SET_SERVER_CONNECTBEST, new StringPairMessageData(place.mode, place.location));
  } else if (setting == kConnect) {
    if (!value.isString()) return;
    const std::string text = value.asString();
    if (ConnectModeOf(text)) return;
    const ConnectLocation place = ParseConnectLocation(text);
    // Stricter than connectMethod: a country location needs exactly two parts here. "us-nyc" is
    // posted as "us|nyc", while "us" and "us-nyc-1" are dropped. Only the location is sent,
    // without the mode that was parsed.
    if ((place.mode == "country" && place.separators == 1) || (place.mode == "exact" && place.separators == 2)) {
      Post(MSG_SERVER_AUTO_CONNECT, new StringMessageData(place.location));
    }
  }
}

// Spreads one adapter type's entry over the networks that the delegate lists for that type, with a
// message for each. If it lists none, nothing is posted; a network that turns up later gets its
// defaults through setupNewAdapterViaDefaultSettings. Values are checked strictly, so one of the
// wrong type changes no network.
void SettingsLock::ApplyAdapterSetting(const std::string& setting, const std::string& adapter,
                                       const Json::Value& entry) {
  RTC_LOG(LS_INFO) << "Applying default setting: " << setting << " " << adapter;
  const Json::Value& value = rtc::JsonMember(entry, kValue);
  if (!delegate_) return;
  for (const std::string& network : delegate_->GetNetworkGuidsOfType(AdapterTypeFromName(adapter))) {
    PostAdapterSetting(setting, network, value, true);
  }
}

// The strict flag separates the two callers. When a document is applied, a value of the wrong type
// posts nothing. When a new network is set up, it is posted as a fallback instead: a null value
// gives encryption off, priority 0 or a limit of 0. The rateLimit branch does not consult the
// flag, so an unreadable rate is posted as 0 and 0 in both cases.
void SettingsLock::PostAdapterSetting(const std::string& setting, const std::string& network_id,
                                      const Json::Value& value, bool strict) {
  if (setting == "perConnectionEncryptionSettings") {
    if (strict && !value.isBool()) return;
    bool enabled = false;
    rtc::GetBoolFromJson(value, &enabled);
    Post(MSG_SET_NETWORK_ENCRYPTION_ENABLED, new StringBoolMessageData(network_id, enabled));
  } else if (setting == "priorities") {
    if (strict && !value.isString()) return;
    std::string text;
    rtc::GetStringFromJson(value, &text);
    Post(MSG_SET_NETWORK_PRIORITY, new NetworkIntMessageData(network_id, PriorityCode(text)));
  } else if (setting == "rateLimit") {
    const RatePair rates = RatePairOf(value);
    Post(MSG_SET_NETWORK_RATELIMIT, new StringIntPairMessageData(network_id, rates.download, rates.upload));
  } else if (setting == "monthlyLimit") {
    if (strict && !value.isObject()) return;
    // Stays 0 when the document names no reset day.
    int32_t reset_day = 0;
    if (Has(value, "monthlyResetDay")) rtc::GetIntFromJson(value["monthlyResetDay"], &reset_day);
    Post(MSG_SET_NETWORK_LIMIT,
         new NetworkLimitMessageData(network_id, Int64Of(rtc::JsonMember(value, "monthlyLimit")), reset_day));
  } else if (setting == "dailyLimit") {
    if (strict && !value.isInt64()) return;
    // Shares its data class with the monthly limit; a daily limit has no reset day, so 0 is passed
    // in that place.
    Post(MSG_SET_NETWORK_DAILY_LIMIT, new NetworkLimitMessageData(network_id, Int64Of(value), 0));
  } else if (setting == "overlimitRateLimit") {
    if (strict && !value.isInt64()) return;
    // This setting has a single number for both directions, so 5000000 is posted as download and
    // upload alike.
    const int rate = ClampRate(Int64Of(value));
    Post(MSG_SET_NETWORK_OVERLIMIT_RATE, new StringIntPairMessageData(network_id, rate, rate));
  }
}

// Gives a newly seen network the stored team defaults for its adapter type, using the same type
// naming as LockOf so that a default and its lock are found under one name. With a team priority
// of "secondary" under "Wi-Fi", a new Wi-Fi network is posted priority 1. Built-in defaults play
// no part: without a team document nothing is posted.
void SettingsLock::setupNewAdapterViaDefaultSettings(const std::string& network_id) {
  if (!delegate_) return;
  const std::string type_name = LockTypeName(delegate_->GetNetworkType(network_id));
  Json::Value team;
  {
    // Copies the document so that the posts below run without the store's lock.
    rtc::CritScope cs(store_->lock());
    if (store_->IsMember(keys::kDefaultKelvaronSettings)) team = (*store_)[keys::kDefaultKelvaronSettings];
  }
  // Locks are not consulted: a new network always gets the team's defaults.
  for (const char* setting : {"priorities", "perConnectionEncryptionSettings", "rateLimit", "monthlyLimit",
                              "dailyLimit", "overlimitRateLimit"}) {
    const Json::Value& entry = rtc::JsonMember(rtc::JsonMember(team, setting), type_name);
    // Tests whether the adapter type is named at all, not whether it has a value. An entry without
    // a value still goes on and is posted with the fallback of the lenient mode.
    if (!Has(rtc::JsonMember(team, setting), type_name.c_str())) continue;
    PostAdapterSetting(setting, network_id, rtc::JsonMember(entry, kValue), false);
  }
}

// Takes over the data in either case: without a main thread it is deleted here, otherwise it
// travels with the message. Posting only queues, and messages are handled in the order posted,
// which ApplyTeamSettings needs for its closing "done" message. RTC_FROM_HERE marks this file as
// the origin, the mark that IsPostedFromApi examines.
void SettingsLock::Post(uint32_t id, rtc::MessageData* data) {
  if (!main_thread_) {
    delete data;
    return;
  }
  main_thread_->Post(RTC_FROM_HERE, controller_, id, data);
}

}  // namespace kelvaron

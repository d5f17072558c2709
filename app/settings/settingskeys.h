/*
 * Fixes the exact strings under which members of the settings document are looked up, so that a
 * mistyped identifier fails to compile where a mistyped literal would silently name an absent
 * member. Code that walks the document takes a top-level name to reach a section, then a name from
 * that section's namespace to reach a value inside it, as the settings lock does with
 * server_settings and connect_to_best_method. Being inline constexpr arrays, the constants have
 * one definition across all translation units and need no start-up initialization. The strings are
 * the stored format: identifiers can be renamed, but a changed string leaves values saved under
 * the old one unread.
 */
#ifndef APP_SETTINGS_SETTINGSKEYS_H_
#define APP_SETTINGS_SETTINGSKEYS_H_

// The names of the settings document's members, defined once here and used
// everywhere: nobody spells a key in place. Sections come first, then each
// section's members in a namespace of its own. "domains", "ipv4", "ipv6" and
// "ports" are shared by the local-proxy, firewall and streaming sections.
//
// Constants only: any thread may read them at any time.
namespace kelvaron {
namespace settings_keys {

// Top-level members, in the order of the key set.
inline constexpr char kSettingsInitializationTime[] = "settings_initialization_time";
inline constexpr char kSettingsVersion[] = "settings_version";
inline constexpr char kDirectoryDomain[] = "directory_domain";
// The settings lock reads connect_to_best_method from this section. A stored "proxy" there takes
// away the exemption that lets a client ask for "user" or "p2p" while the connect method is
// locked.
inline constexpr char kServerSettings[] = "server_settings";
inline constexpr char kRegionRestricted[] = "region_restricted";
inline constexpr char kConnectionSettings[] = "connection_settings";
inline constexpr char kPrioritySettings[] = "priority_settings";
inline constexpr char kNetworkDirectionalSettings[] = "network_directional_settings";
inline constexpr char kCachedNetworks[] = "cached_networks";
inline constexpr char kCachedDynamicNetworkData[] = "cached_dynamic_network_data";
// Besides the member named in the accounting namespace, this section can hold a premiumFeatures
// object. Its entries carry account-level locks under the same setting names that the team
// document uses.
inline constexpr char kAccounting[] = "accounting";
inline constexpr char kDevSettings[] = "dev_settings";
inline constexpr char kDataCache[] = "data_cache";
// Not interchangeable with "rateLimit", the camelCase name under which the team document gives
// this kind of default and under which the settings lock looks it up.
inline constexpr char kRateLimit[] = "rate_limit";
inline constexpr char kOverlimitRateLimit[] = "overlimit_rate_limit";
inline constexpr char kEncryptedSettings[] = "encrypted_settings";
inline constexpr char kPrivacySettings[] = "privacy_settings";
inline constexpr char kSuccessfulDirIp[] = "successful_dir_ip";
inline constexpr char kOptimizationSettings[] = "optimization_settings";
inline constexpr char kNonVpnApps[] = "non_vpn_apps";
inline constexpr char kGeoipLocationCache[] = "geoip_location_cache";
// The suffix belongs to the stored name, so a section saved under a name without it is not found
// through this constant.
inline constexpr char kLocalProxySettingsV3[] = "local_proxy_settings_v3";
// Holds the team document as last applied: entries with a locked flag and a value, or, for
// per-adapter settings, such entries grouped by adapter type name. The settings lock compares the
// next team document with this one, so it may be replaced only after that comparison.
inline constexpr char kDefaultKelvaronSettings[] = "default_kelvaron_settings";
inline constexpr char kVendorRemoteSettings[] = "vendor_remote_settings";
inline constexpr char kVendorLocalSettings[] = "vendor_local_settings";
inline constexpr char kVendorUserData[] = "vendor_user_data";
inline constexpr char kAllowConnect[] = "allow_connect";
inline constexpr char kFirewallSettings[] = "firewall_settings";
inline constexpr char kEventLogSettings[] = "event_log_settings";
inline constexpr char kDisconnectTracking[] = "disconnect_tracking";
inline constexpr char kLogSettings[] = "log_settings";
inline constexpr char kDirectoryGatewayUri[] = "directory_gateway_uri";
inline constexpr char kStreamingSettings[] = "streaming_settings";
inline constexpr char kAppDetails[] = "app_details";
inline constexpr char kSecureStorage[] = "secure_storage";
inline constexpr char kNetworkSharingSettings[] = "network_sharing_settings";
inline constexpr char kNetworkSharingPeers[] = "network_sharing_peers";
inline constexpr char kAppLookupEnabled[] = "app_lookup_enabled";
// The settings lock compares new feature-flag defaults with this section's "defaultSettings"
// member but does not write it. New flags therefore have to be stored after their defaults are
// applied; stored first, they would be compared with themselves and nothing would count as
// changed.
inline constexpr char kFeatureFlags[] = "feature_flags";
inline constexpr char kDeviceRoleNatural[] = "device_role_natural";
inline constexpr char kDeviceRoleOverride[] = "device_role_override";
inline constexpr char kDeviceRole[] = "device_role";
inline constexpr char kDscpSettings[] = "dscp_settings";
inline constexpr char kDirectoryCache[] = "directory_cache";
inline constexpr char kTrafficRules[] = "traffic_rules";
inline constexpr char kPellmoreSettings[] = "pellmore_settings";
inline constexpr char kActivationCodeRequest[] = "activation_code_request";
// {"user", "password"}: the service's shared API login, sent when a request
// to the service holds no account token.
inline constexpr char kServiceApiCredentials[] = "service_api_credentials";

// Members shared by "local_proxy_settings_v3", "firewall_settings" and
// "streaming_settings".
inline constexpr char kDomains[] = "domains";
inline constexpr char kIpv4[] = "ipv4";
inline constexpr char kIpv6[] = "ipv6";
inline constexpr char kPorts[] = "ports";

namespace connection {
inline constexpr char kAlgorithm[] = "algorithm";
inline constexpr char kStartupConnect[] = "startup_connect";
inline constexpr char kDisconnectOnExit[] = "disconnect_on_exit";
inline constexpr char kEncrypted[] = "encrypted";
// This member and the next differ only in the _settings suffix. Using one for the other compiles
// and reads the wrong member.
inline constexpr char kPerconnEncryption[] = "perconn_encryption";
inline constexpr char kPerconnEncryptionSettings[] = "perconn_encryption_settings";
inline constexpr char kParallelSockets[] = "parallel_sockets";
inline constexpr char kMaxRedundant[] = "max_redundant";
inline constexpr char kTransportMode[] = "transport_mode";
inline constexpr char kTcpCca[] = "tcp_cca";
inline constexpr char kDriver[] = "driver";
inline constexpr char kJumboPackets[] = "jumbo_packets";
inline constexpr char kRetransmissionEnabled[] = "retransmission_enabled";
// The string has a connection_ prefix that the identifier drops, so the key cannot be worked out
// from the constant's name.
inline constexpr char kSecondarySpeedActivation[] = "connection_secondary_speed_activation";
// Spelled so in every stored document.
inline constexpr char kPriorityOverflowThreshold[] = "connection_priority_overflow_treshold";
inline constexpr char kHeaderCompress[] = "header_compress";
inline constexpr char kForwardPorts[] = "forward_ports";
inline constexpr char kDownstreamSubnets[] = "downstream_subnets";
inline constexpr char kFixedDelay[] = "fixed_delay";
inline constexpr char kCustomExcludeIpRanges[] = "custom_exclude_ip_ranges";
inline constexpr char kAllowChachaEncryption[] = "allow_chacha_encryption";
inline constexpr char kPacketAggregation[] = "packet_aggregation";
inline constexpr char kEnableDefaultRoute[] = "enable_default_route";
inline constexpr char kLanguage[] = "language";
inline constexpr char kSystemLanguage[] = "system_language";
inline constexpr char kEnableAutomaticPriority[] = "enable_automatic_priority";
// The unit is part of the name. The team setting ulpReportIntervalSeconds has 900 as its built-in
// default, which is 15 minutes.
inline constexpr char kUlpReportIntervalSeconds[] = "ulp_report_interval_seconds";
inline constexpr char kUlpReportBatchingCount[] = "ulp_report_batching_count";
inline constexpr char kMaximumConnectRetry[] = "maximum_connect_retry";
inline constexpr char kMaximumTransportRetry[] = "maximum_transport_retry";
inline constexpr char kTransportRotationMinutes[] = "transport_rotation_minutes";
// The team setting packetPoolSize is a word, not a number: its built-in value is "default" and it
// is posted as text.
inline constexpr char kPacketPoolSize[] = "packet_pool_size";
inline constexpr char kNumTargetConnections[] = "num_target_connections";
}  // namespace connection

namespace privacy {
// feature_flags has a constant with this same identifier but another string,
// residentialProxyEnabled. Keep the namespace in front of the name, since using directives for
// both would make the bare name ambiguous.
inline constexpr char kResidentialProxyEnabled[] = "residential_proxy_enabled";
inline constexpr char kCrashReports[] = "crash_reports";
inline constexpr char kDnsleak[] = "dnsleak";
inline constexpr char kIpleak[] = "ipleak";
inline constexpr char kKillswitch[] = "killswitch";
inline constexpr char kOndemand[] = "ondemand";
inline constexpr char kAcceptedPolicy[] = "accepted_policy";
inline constexpr char kPolicyReported[] = "policy_reported";
inline constexpr char kDnsAddresses[] = "dns_addresses";
inline constexpr char kDoNotStoreCredentials[] = "do_not_store_credentials";
inline constexpr char kRequestDisableDoh[] = "request_disable_doh";
inline constexpr char kApiProtection[] = "api_protection";
inline constexpr char kAppAnalytics[] = "app_analytics";
inline constexpr char kAdvancedIspStats[] = "advanced_isp_stats";
}  // namespace privacy

namespace server {
// Holds the connect mode as text. The mode words are not those of the team document: what that
// document calls "closest" is posted to the controller as "user".
inline constexpr char kConnectToBestMethod[] = "connect_to_best_method";
inline constexpr char kLastServer[] = "last_server";
inline constexpr char kConnectCountry[] = "connect_country";
inline constexpr char kRestrictToPrivate[] = "restrict_to_private";
}  // namespace server

namespace local_proxy {
inline constexpr char kEnabled[] = "enabled";
// A camelCase key among snake_case neighbours. Member lookup is case-sensitive, so "match_mode"
// would name a different member.
inline constexpr char kMatchMode[] = "matchMode";
inline constexpr char kApplications[] = "applications";
inline constexpr char kDomainWatchlist[] = "domain_watchlist";
inline constexpr char kWatchlistEnabled[] = "watchlist_enabled";
inline constexpr char kProxyPrivateIp[] = "proxy_private_ip";
inline constexpr char kRemoteBypassListLastUpdate[] = "remote_bypass_list_last_update";
inline constexpr char kRemoteBypassListLastUpdateUrl[] = "remote_bypass_list_last_update_url";
}  // namespace local_proxy

namespace firewall {
// The section's lists have no names here because they use the shared kDomains, kIpv4, kIpv6 and
// kPorts of the enclosing namespace. For the same reason streaming_settings gets by without a
// namespace.
inline constexpr char kMode[] = "mode";
}  // namespace firewall

namespace network_sharing {
inline constexpr char kClientEnabled[] = "client_enabled";
inline constexpr char kHostEnabled[] = "host_enabled";
inline constexpr char kHostConnectCode[] = "host_connect_code";
inline constexpr char kDisplayName[] = "display_name";
inline constexpr char kPairRequestBehavior[] = "pair_request_behavior";
inline constexpr char kAutoPairBehavior[] = "auto_pair_behavior";
inline constexpr char kAlwaysOnDiscovery[] = "always_on_discovery";
inline constexpr char kP2pEnabled[] = "p2p_enabled";
inline constexpr char kNetworkSharingUuid[] = "network_sharing_uuid";
inline constexpr char kAllowCrossDirectory[] = "allow_cross_directory";
}  // namespace network_sharing

namespace dev {
inline constexpr char kUseDevServer[] = "use_dev_server";
inline constexpr char kRequestImage[] = "request_image";
inline constexpr char kLimitSingleConnections[] = "limit_single_connections";
inline constexpr char kBondingFilter[] = "bonding_filter";
}  // namespace dev

namespace disconnect_tracking {
inline constexpr char kLastVersion[] = "last_version";
inline constexpr char kLastSystemBootTime[] = "last_system_boot_time";
inline constexpr char kActiveSessionUuid[] = "active_session_uuid";
inline constexpr char kCleanServiceExit[] = "clean_service_exit";
inline constexpr char kLastReportedSessionId[] = "last_reported_session_id";
// This key and the next are spelled exactly like the team settings ctReportingEnabled and
// dtReportingEnabled, unlike the snake_case members above them.
inline constexpr char kCtReportingEnabled[] = "ctReportingEnabled";
inline constexpr char kDtReportingEnabled[] = "dtReportingEnabled";
}  // namespace disconnect_tracking

namespace event_log {
// The strings in this namespace repeat the event_log_ prefix that the identifiers leave to the
// namespace: the member is event_log_retention_days, not retention_days.
inline constexpr char kRetentionDays[] = "event_log_retention_days";
inline constexpr char kSuccessfulUploads[] = "event_log_successful_uploads";
}  // namespace event_log

namespace log {
// Names an object inside log_settings, so a file size is reached in three steps: log_settings,
// daemon, file_size. The team setting daemonLogSettings uses the same four inner names, with
// built-in values 3145728, 7, 9 and "info".
inline constexpr char kDaemon[] = "daemon";
// Members of "daemon".
inline constexpr char kFileSize[] = "file_size";
inline constexpr char kFilesPerDaemon[] = "files_per_daemon";
inline constexpr char kTotalFiles[] = "total_files";
inline constexpr char kLogLevel[] = "log_level";
}  // namespace log

namespace feature_flags {
inline constexpr char kSentrySettings[] = "sentrySettings";
inline constexpr char kLogSubmissionSettings[] = "logSubmissionSettings";
inline constexpr char kUrl[] = "url";  // member of "logSubmissionSettings"
inline constexpr char kDisableAutoaccount[] = "disableAutoaccount";
inline constexpr char kResidentialProxyEnabled[] = "residentialProxyEnabled";
inline constexpr char kResidentialProxyAllowedPorts[] = "residentialProxyAllowedPorts";
// settingslock.cc reads the earlier feature-flag defaults through a constant of its own with this
// same string, so a change here has to be made there too.
inline constexpr char kDefaultSettings[] = "defaultSettings";
}  // namespace feature_flags

namespace vendor_remote {
// Base address of the remote bypass list.
inline constexpr char kBypassListUrl[] = "bypassListUrl";
}  // namespace vendor_remote

namespace accounting {
// Notices the user dismissed that the service has not yet accepted.
inline constexpr char kSuppressedUserMessageIds[] = "suppressedUserMessageIds";
}  // namespace accounting

namespace pellmore {
inline constexpr char kAllowed[] = "allowed";
inline constexpr char kRoutingMode[] = "routing_mode";
inline constexpr char kMonitoringPingDestination[] = "monitoring_ping_destination";
}  // namespace pellmore

namespace optimization {
inline constexpr char kWinEnableRwinAutoTuning[] = "win_enable_rwin_auto_tuning";
}  // namespace optimization

namespace app_details {
inline constexpr char kAppName[] = "app_name";
}  // namespace app_details

namespace dscp {
inline constexpr char kQueues[] = "queues";
}  // namespace dscp

// Names of the items that the controller's secure storage keeps, encrypted,
// inside "secure_storage".
namespace secure_storage {
// The kelvaron_ prefix is part of each item's name. An item saved under another spelling is not
// found through these constants.
inline constexpr char kUsername[] = "kelvaron_username";
inline constexpr char kPassword[] = "kelvaron_password";
inline constexpr char kOauthToken[] = "kelvaron_oauth_token";
inline constexpr char kOauthRefreshToken[] = "kelvaron_oauth_refresh_token";
inline constexpr char kReportingKey[] = "kelvaron_reporting_key";
inline constexpr char kSafebroInitSettings[] = "kelvaron_safebro_init_settings";
inline constexpr char kRemoteConfig[] = "kelvaron_remote_config";
}  // namespace secure_storage

}  // namespace settings_keys
}  // namespace kelvaron

#endif  // APP_SETTINGS_SETTINGSKEYS_H_

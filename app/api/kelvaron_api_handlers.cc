#include "app/api/kelvaron_api_handlers.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "app/api/apireportcatalogue.h"
#include "app/api/apireportwriter.h"
#include "app/api/eventprotocol.h"
#include "app/api/requestlimits.h"
#include "app/appmonitor.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "base/stringmessagedata.h"
#include "rtc/json.h"
#include "rtc/location.h"
#include "rtc/logging.h"
#include "rtc/message_handler.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

// How one record field is read, and what it may hold.
enum class Kind : uint8_t {
  kNone,
  kString,
  kInt,
  kUInt,
  kUIntAsInt,         // read unsigned, kept in a signed 32-bit field
  kUInt16,            // read unsigned, kept in an unsigned 16-bit field
  kBool,
  kDouble,
  kInt64FromDouble,   // a byte count given as a number, whole part kept
  kUInt64FromDouble,  // a time in ms given as a number, whole part kept
  kInt64Text,         // a signed 64-bit number written as text
  kValue,             // any JSON value, null included
  kArray,             // an array; missing or null is an empty one
  kPayload,           // the whole payload, unread (null when there is none)
  kConstTrue,
  kConstFalse,
  kConstEmpty,
  kConstZero,
};

struct Field {
  const char* member = nullptr;
  Kind kind = Kind::kNone;
  bool optional = false;
  const char* fallback = nullptr;  // a text's default; "true" for a flag that is on unless said
  const char* choices = nullptr;   // the words a text may be, "|" between them; null: any text
};

// Required members.
constexpr Field S(const char* m) { return {m, Kind::kString}; }
constexpr Field B(const char* m) { return {m, Kind::kBool}; }
constexpr Field I(const char* m) { return {m, Kind::kInt}; }
constexpr Field U(const char* m) { return {m, Kind::kUInt}; }
constexpr Field UI(const char* m) { return {m, Kind::kUIntAsInt}; }
constexpr Field D(const char* m) { return {m, Kind::kDouble}; }
constexpr Field V(const char* m) { return {m, Kind::kValue}; }
constexpr Field L(const char* m) { return {m, Kind::kInt64FromDouble}; }
// A required word out of a fixed set.
constexpr Field W(const char* m, const char* choices) { return {m, Kind::kString, false, nullptr, choices}; }
// Optional members, with their defaults.
constexpr Field So(const char* m, const char* fallback = nullptr) { return {m, Kind::kString, true, fallback}; }
constexpr Field Bo(const char* m, bool on = false) { return {m, Kind::kBool, true, on ? "true" : nullptr}; }
constexpr Field Io(const char* m) { return {m, Kind::kInt, true}; }
constexpr Field Vo(const char* m) { return {m, Kind::kValue, true}; }
constexpr Field A(const char* m) { return {m, Kind::kArray, true}; }
// Fixed values.
constexpr Field kTrue{nullptr, Kind::kConstTrue};
constexpr Field kFalse{nullptr, Kind::kConstFalse};
constexpr Field kEmpty{nullptr, Kind::kConstEmpty};
constexpr Field kZero{nullptr, Kind::kConstZero};
constexpr Field kPayload{nullptr, Kind::kPayload};

// The record a request posts, filled from its fields in order.
enum class Rec : uint8_t {
  kNone,
  kValue,  // ValueMessageData of the first field's type
  kBoolPair,
  kUIntPair,
  kString,
  kStringBool,
  kStringPair,
  kStringTriple,
  kIntString,
  kNetworkInt,
  kNetworkLimit,
  kStringIntPair,
  kJson,
  kJsonMerge,
  kLogReport,
  kStatSubscribe,
  kLogin,  // without a directory: user, password, automatic account, OAuth, login
  kAccount,
  kIspAction,
  kStringJson,
  kNetworkHandle,
};

// Requests that do more than read, fill and post.
enum class Special : uint8_t {
  kNone,
  kExit,               // stops the service; posts nothing
  kLogin,              // a "directory" member, whatever its value, picks the directory form
  kLoginAuto,          // posts "allow_auto_account" first
  kServerDisconnect,   // no record without a reason
  kServerAutoConnect,  // logs the sender the client library adds
  kEncryption,         // one network (381) or all (380)
  kCplogin,            // enable (435 with the network) or disable (436)
  kIspAction,          // needs a device and an action
  kStarlink,           // posts an object of its two flags
};

// The report that answers a refused request: the one its family uses for
// errors.
enum class Refusal : uint8_t { kSettings, kLogin, kConnect, kAccountCheck, kAccountCreate, kLogResult, kActivation };

struct Request {
  const char* name;
  const char* handler;  // the posting location's function
  uint32_t id;
  Rec rec = Rec::kNone;
  std::array<Field, 5> fields = {};
  Special special = Special::kNone;
  Refusal refusal = Refusal::kSettings;
};

using F = std::array<Field, 5>;
constexpr auto kSet = Refusal::kSettings;

// One row per request, in registration order.
constexpr Request kRequests[] = {
    {"request_current_state", "ws_state_cb", 302},
    {"login", "login_cb", 384, Rec::kLogin, F{So("username"), So("password"), kFalse}, Special::kLogin,
     Refusal::kLogin},
    {"logout", "logout_cb", 305, Rec::kValue, F{kTrue}},
    {"server_disconnect", "disconnect_cb", 346, Rec::kString, F{So("extendedDisconnectReason")},
     Special::kServerDisconnect, Refusal::kConnect},
    {"request_connection_stats", "conn_stat_cb", 311},
    {"request_debug_stats", "debug_stats_cb", 312},
    {"request_historic_connection_stats", "historic_conn_stat_cb", 345, Rec::kValue,
     F{Field{"dataSince", Kind::kUInt64FromDouble, true}}},
    {"request_directory", "dir_req_cb", 322, Rec::kValue, F{Bo("ignore_cache")}},
    {"request_networks", "net_request_cb", 313},
    {"request_login_params", "login_param_request_cb", 328},
    {"request_accounting_data", "accounting_cb", 318, Rec::kValue, F{Bo("refresh")}},
    {"request_version_data", "version_cb", 319},
    {"request_system_data", "systemdata_cb", 320},
    {"request_referrer_data", "referrer_cb", 321},
    {"handle_overlimit", "handle_overlimit_cb", 353, Rec::kString, F{S("guid")}},
    {"handle_newadapter", "handle_newadapter_cb", 354, Rec::kString, F{S("guid")}},
    {"set_network_priority", "set_net_priority_cb", 314, Rec::kNetworkInt, F{S("network"), UI("priority")}},
    {"set_network_directional_modes", "set_net_directional_modes_cb", 561, Rec::kStringTriple,
     F{S("network"), S("upload"), S("download")}},
    {"set_network_ratelimit", "set_net_rate_limit_cb", 315, Rec::kStringIntPair,
     F{S("network"), UI("downloadBps"), UI("uploadBps")}},
    {"set_network_limit", "set_net_limit_cb", 335, Rec::kNetworkLimit, F{S("network"), L("max"), Io("resetDay")}},
    {"set_network_daily_limit", "set_net_daily_limit_cb", 336, Rec::kNetworkLimit, F{S("network"), L("max"), kZero}},
    {"add_net_daily_limit_boost", "add_net_daily_limit_boost_cb", 337, Rec::kNetworkLimit,
     F{S("network"), L("value"), kZero}},
    {"report_tun_fd", "tunfd_cb", 323, Rec::kStringPair, F{So("tunfd"), So("error")}},
    {"report_network_handle", "networkhandle_cb", 325, Rec::kNetworkHandle,
     F{So("ifname"), So("type"), Field{"handle", Kind::kInt64Text}}},
    {"tun_closed", "tun_closed_cb", 355},
    {"request_server_settings", "req_server_settings_cb", 329},
    {"set_server_connectbest", "set_server_connectbest_cb", 330, Rec::kStringPair,
     F{S("connect_to_best_method"), So("countryCode")}},
    {"request_connection_settings", "req_connection_settings_cb", 332},
    {"set_connection_algorithm", "set_connection_algorithm_cb", 333, Rec::kString,
     F{W("algorithm", "RR|LL|MM|VMM|RD|SP|STR")}},
    {"request_connected_server", "request_connected_server_cb", 334},
    {"dev_mode", "dev_mode_cb", 338, Rec::kValue, F{B("enable")}},
    {"dev_request_image", "dev_request_image_cb", 339, Rec::kString, F{So("request_image", "latest")}},
    {"request_dev_settings", "req_dev_settings_cb", 340},
    {"stat_subscribe", "stat_sub_cb", 342, Rec::kStatSubscribe, F{B("enable"), Vo("periods")}},
    {"server_auto_connect", "server_auto_connect_cb", 348, Rec::kString, F{So("server")},
     Special::kServerAutoConnect, Refusal::kConnect},
    {"set_fake_location", "set_fake_location_cb", 349, Rec::kJson, F{kPayload}},
    {"request_user_location", "request_user_location_cb", 350},
    {"ignore_overlimit", "ignore_overlimit_cb", 352, Rec::kString, F{S("guid")}},
    {"wifi_low_signal", "wifi_low_signal_cb", 356, Rec::kValue, F{Bo("low_signal")}},
    {"report_wifi_ssid", "wifi_ssid_cb", 357, Rec::kStringTriple, F{So("ssid"), So("bssid"), So("adapter", "*")}},
    {"report_cell_network", "cell_network_cb", 358, Rec::kIntString, F{Bo("enabled", true), So("network")}},
    {"set_accounting_data", "set_accounting_data_cb", 359, Rec::kJson, F{V("userData")}},
    {"handle_nag", "handle_nag_cb", 360, Rec::kString, F{S("type")}},
    {"account_check", "account_check_cb", 371, Rec::kAccount, F{S("username"), kEmpty, kEmpty, kFalse},
     Special::kNone, Refusal::kAccountCheck},
    {"account_link", "account_link_cb", 372, Rec::kAccount, F{S("username"), S("password"), kEmpty, Bo("create")},
     Special::kNone, Refusal::kAccountCreate},
    {"account_create", "account_create_cb", 362, Rec::kAccount, F{S("username"), S("password"), kEmpty, kFalse},
     Special::kNone, Refusal::kAccountCreate},
    {"remove_adapter", "remove_adapter_cb", 363, Rec::kString, F{S("guid")}},
    {"reset_network_usage", "reset_network_usage_cb", 364, Rec::kString, F{S("guid")}},
    {"request_system_error", "request_system_error_cb", 365},
    {"set_startup_connect", "set_startup_connect_cb", 368, Rec::kValue, F{B("connect")}},
    {"set_disconnect_on_exit", "set_disconnect_on_exit_cb", 369, Rec::kValue, F{B("disconnect")}},
    {"set_base_analytics", "set_base_analytics_cb", 370, Rec::kJson, F{V("json")}},
    {"allow_auto_account", "allow_auto_account_cb", 430, Rec::kValue, F{Bo("allowCheck")}, Special::kNone,
     Refusal::kLogin},
    {"login_auto", "login_auto_cb", 377, Rec::kLogin, F{kEmpty, kEmpty, kTrue, kFalse, kTrue}, Special::kLoginAuto,
     Refusal::kLogin},
    {"login_local_only", "login_local_only_cb", 482},
    {"login_oauth", "login_oauth_cb", 384, Rec::kLogin, F{So("refresh_token"), So("oauth"), kTrue}, Special::kLogin,
     Refusal::kLogin},
    {"update_oauth", "update_oauth_cb", 535, Rec::kLogin, F{kEmpty, S("oauth"), kFalse, kTrue, kFalse},
     Special::kNone, Refusal::kLogin},
    {"set_encryption_enabled", "set_encryption_enabled_cb", 380, Rec::kStringBool, F{So("guid"), B("enable")},
     Special::kEncryption},
    {"set_privacy_crash", "set_privacy_crash_cb", 386, Rec::kValue, F{B("crash_reports")}},
    {"set_privacy_dnsleak", "set_privacy_dnsleak_cb", 404, Rec::kValue, F{B("dnsleak")}},
    {"set_privacy_ipleak", "set_privacy_ipleak_cb", 405, Rec::kValue, F{B("ipleak")}},
    {"set_privacy_ondemand", "set_privacy_ondemand_cb", 406, Rec::kValue, F{B("ondemand")}},
    {"set_privacy_killswitch", "set_privacy_killswitch_cb", 407, Rec::kValue, F{B("killswitch")}},
    {"set_privacy_api_protection", "set_privacy_api_protection_cb", 408, Rec::kValue, F{B("api_protection")}},
    {"set_privacy_app_analytics", "set_privacy_app_analytics_cb", 409, Rec::kValue, F{B("app_analytics")}},
    {"set_localproxy_reset_bypass", "set_localproxy_reset_bypass_cb", 459},
    {"set_localproxy_bypass", "set_localproxy_bypass_cb", 458, Rec::kValue, F{B("watchlistEnabled")}},
    {"request_privacy_settings", "req_privacy_settings_cb", 387},
    {"set_share_facebooklike", "set_share_facebooklike_cb", 390},
    {"set_user_messagehandled", "set_user_messagehandled_cb", 388, Rec::kString, F{S("message_id")}},
    {"set_global_retransmission", "set_global_retransmission_cb", 392, Rec::kValue, F{B("enable")}},
    {"request_session_stats", "request_session_stats_cb", 393},
    {"request_streaming_stats", "request_streaming_stats_cb", 394},
    {"clear_streaming_stats", "clear_streaming_stats_cb", 395},
    {"set_directory_domain", "set_directory_domain_cb", 396, Rec::kStringBool, F{So("domain"), kTrue}},
    {"set_directory_gateway_uri", "set_directory_gateway_uri", 397, Rec::kStringBool, F{So("url"), kTrue}},
    {"request_directory_url", "request_directory_override_url", 431},
    {"set_overflow_threshold", "set_overflow_threshold_cb", 399, Rec::kValue, F{D("speed")}},
    {"set_priority_overflow_threshold", "set_priority_overflow_threshold_cb", 400, Rec::kValue, F{D("speed")}},
    {"set_dev_jumbo_packets", "set_dev_jumbo_packets_cb", 401, Rec::kValue, F{B("enable")}},
    {"set_connection_transport", "set_connection_transport_cb", 402, Rec::kString,
     F{W("transport_mode", "auto|tcp|tcp-multi|udp|https")}},
    {"set_tcp_cca", "set_tcp_cca_cb", 403, Rec::kString, F{S("tcp_cca")}},
    {"set_residential_proxy_enabled", "set_residential_proxy_enabled_cb", 566, Rec::kValue, F{B("enable")}},
    {"set_driver", "set_driver_cb", 565, Rec::kValue, F{I("driver")}},
    {"request_log_settings", "request_log_settings_cb", 410},
    {"set_daemon_log_settings", "daemon_log_settings_cb", 411, Rec::kJson, F{V("daemon")}},
    {"set_header_compression", "enable_headercompression_cb", 412, Rec::kValue, F{B("enable")}},
    {"set_dev_limit_single_conn", "set_dev_limit_single_conn_cb", 416, Rec::kValue, F{B("enable")}},
    {"set_connection_exclude_private_ip", "set_connection_exclude_private_ip_cb", 418, Rec::kValue, F{B("exclude")}},
    {"set_custom_exclude_ip_ranges", "set_custom_exclude_ip_ranges_cb", 419, Rec::kJson, F{A("exclude_ranges")}},
    {"set_advanced_isp_stats", "set_advanced_isp_stats_cb", 574, Rec::kValue, F{B("enable")}},
    {"set_isp_stats_fast_poll", "set_isp_stats_fast_poll_cb", 575, Rec::kValue, F{B("enable")}},
    {"set_obstruction_map_interest", "set_obstruction_map_interest_cb", 579},
    {"get_isp_actions", "get_isp_actions_cb", 577, Rec::kString, F{S("guid")}},
    {"perform_isp_action", "perform_isp_action_cb", 578, Rec::kIspAction, F{S("guid"), S("action_id"), Vo("value")},
     Special::kIspAction},
    {"set_connection_forward_ports", "set_connection_forward_ports_cb", 413, Rec::kJson, F{V("forward_ports")}},
    {"set_downstream_subnets", "set_downstream_subnets_cb", 414, Rec::kJson, F{V("downstream_subnets")}},
    {"set_allow_chacha_encryption", "set_chacha_encryption_allowed_cb", 420, Rec::kValue, F{B("enable")}},
    {"set_network_overlimit_rate", "set_network_overlimit_rate_cb", 317, Rec::kStringIntPair,
     F{S("network"), UI("bps"), UI("bps")}},
    {"set_cplogin_enable", "set_cplogin_enable_cb", 436, Rec::kString, F{So("network"), Bo("enable")},
     Special::kCplogin},
    {"erase_all_log_files", "erase_all_log_files_cb", 480},
    {"dev_crash", "dev_crash_cb", 417, Rec::kString, F{So("value")}},
    {"set_reporting_key", "set_reporting_key_cb", 423, Rec::kString, F{S("key128")}},
    {"set_privacy_accepted_policy", "set_privacy_accepted_policy_cb", 425, Rec::kString, F{S("accepted_policy")}},
    {"set_bonding_filter_enabled", "set_bonding_filter_enabled_cb", 428, Rec::kValue, F{B("enable")}},
    {"set_dns_servers", "set_dns_servers_cb", 429, Rec::kJson, F{A("dns_addresses")}},
    {"request_non_vpn_apps", "request_non_vpn_apps_cb", 432},
    {"set_non_vpn_apps", "set_non_vpn_apps_cb", 433, Rec::kJson, F{kPayload}},
    {"set_packet_aggregation", "set_packet_aggregation_cb", 434, Rec::kValue, F{B("enable")}},
    {"request_proxied_network", "request_proxied_network_cb", 437},
    {"check_captive_networks", "check_captive_networks_cb", 438},
    {"set_localproxy_enabled", "set_localproxy_enabled_cb", 455, Rec::kValue, F{B("enabled")}},
    {"set_localproxy_matchmode", "set_localproxy_matchmode_cb", 454, Rec::kString, F{S("matchMode")}},
    {"set_localproxy_domains", "set_localproxy_domains_cb", 449, Rec::kJson, F{V("domains")}},
    {"set_localproxy_applications", "set_localproxy_applications_cb", 450, Rec::kJson, F{V("applications")}},
    {"set_localproxy_ipv4", "set_localproxy_ipv4_cb", 451, Rec::kJson, F{V("ipv4")}},
    {"set_localproxy_ipv6", "set_localproxy_ipv6_cb", 452, Rec::kJson, F{V("ipv6")}},
    {"set_localproxy_ports", "set_localproxy_ports_cb", 453, Rec::kJson, F{V("ports")}},
    {"set_localproxy_domainwatchlist", "set_localproxy_domainwatchlist_cb", 456, Rec::kJson,
     F{V("domain_watchlist")}},
    {"set_localproxy_domainwatchlist_enable", "set_localproxy_domainwatchlist_enable_cb", 457, Rec::kStringBool,
     F{So("title"), B("enabled")}},
    {"request_localproxy_settings", "request_localproxy_settings_cb", 448},
    {"request_default_kelvaron_settings", "request_default_kelvaron_settings_cb", 441},
    {"request_vendor_remote_settings", "request_vendor_remote_settings_cb", 443},
    {"request_vendor_local_settings", "request_vendor_local_settings_cb", 442},
    {"set_vendor_local_settings", "set_vendor_local_settings_cb", 444, Rec::kJsonMerge,
     F{V("settings"), Bo("merge", true)}},
    {"request_vendor_user_data", "request_vendor_user_data_cb", 472},
    {"set_vendor_user_data", "set_vendor_user_data_cb", 473, Rec::kString, F{S("vendorUserData")}},
    {"set_default_kelvaron_settings", "set_default_kelvaron_settings_cb", 445, Rec::kJson, F{kPayload}},
    {"set_allow_connect", "set_allow_connect_cb", 447},
    {"set_firewall_mode", "set_firewall_mode_cb", 464, Rec::kString, F{S("mode")}},
    {"set_firewall_domains", "set_firewall_domains_cb", 461, Rec::kJson, F{V("domains")}},
    {"set_firewall_ipv4", "set_firewall_ipv4_cb", 462, Rec::kJson, F{V("ipv4")}},
    {"set_firewall_ipv6", "set_firewall_ipv6_cb", 463, Rec::kJson, F{V("ipv6")}},
    {"set_firewall_ports", "set_firewall_ports_cb", 465, Rec::kJson, F{V("ports")}},
    {"request_firewall_settings", "request_firewall_settings_cb", 460},
    {"set_streaming_domains", "set_streaming_domains_cb", 484, Rec::kJson, F{V("domains")}},
    {"set_streaming_ipv4", "set_streaming_ipv4_cb", 485, Rec::kJson, F{V("ipv4")}},
    {"set_streaming_ipv6", "set_streaming_ipv6_cb", 486, Rec::kJson, F{V("ipv6")}},
    {"set_streaming_ports", "set_streaming_ports_cb", 487, Rec::kJson, F{V("ports")}},
    {"request_streaming_settings", "request_streaming_settings_cb", 483},
    {"set_connection_enable_default_route", "set_connection_enable_default_route_cb", 466, Rec::kValue,
     F{B("enabled")}},
    {"report_external_disconnect_events", "report_external_disconnect_events_cb", 475, Rec::kJson, F{kPayload}},
    {"request_disconnect_reason", "request_disconnect_reason_cb", 476, Rec::kString, F{So("sessionUUID")}},
    {"set_do_not_store_credentials", "set_do_not_store_credentials_cb", 479, Rec::kValue,
     F{B("do_not_store_credentials")}},
    {"set_network_parallel_sockets", "set_network_parallel_sockets_cb", 470, Rec::kNetworkInt,
     F{S("guid"), UI("conns")}},
    {"set_max_redundant_sends", "set_max_redundant_sends_cb", 471, Rec::kValue, F{U("max_redundant")}},
    {"set_language", "set_language_cb", 488, Rec::kStringPair, F{S("language"), So("system_language")}},
    {"speedtest", "start_speedtest_cb", 490, Rec::kIntString, F{kFalse, So("guid")}},
    {"streamtest", "start_streamtest_cb", 490, Rec::kIntString, F{kTrue, So("guid")}},
    {"cancel_speedtest", "cancel_speedtest_cb", 491},
    {"request_speedtest_results", "request_speedtest_results_cb", 492},
    {"report_ext_speedtest_result", "report_ext_speedtest_result_cb", 493, Rec::kJson, F{kPayload}},
    {"set_allowed_ip_versions", "set_allowed_ip_versions_cb", 495, Rec::kBoolPair,
     F{Bo("ipv4", true), Bo("ipv6", true)}},
    {"handle_url_scheme", "handle_url_scheme_cb", 496, Rec::kString, F{S("url")}},
    {"set_app_name", "set_app_name_cb", 498, Rec::kString, F{S("name")}},
    {"request_account_deletion", "request_account_deletion_cb", 499},
    {"set_request_to_disable_doh", "set_request_to_disable_doh_cb", 530, Rec::kValue,
     F{B("request_to_disable_doh")}},
    {"set_enable_automatic_connection_priority", "set_enable_automatic_connection_priority_cb", 531, Rec::kValue,
     F{B("enable_automatic_priority")}},
    {"set_ulp_report_interval_seconds", "set_ulp_report_interval_seconds_cb", 536, Rec::kValue, F{U("interval")}},
    {"exit", "exit_cb", 0, Rec::kNone, F{}, Special::kExit},
    {"signal_power_state", "signal_power_state_cb", 538, Rec::kValue, F{B("pluggedIn")}},
    {"request_activation_code", "request_activation_code_cb", 539, Rec::kString, F{So("role")}, Special::kNone,
     Refusal::kActivation},
    {"set_app_lookup_enabled", "set_app_lookup_enabled_cb", 540, Rec::kValue, F{B("enabled")}},
    {"request_feature_flags", "request_feature_flags_cb", 541},
    {"report_network_share", "report_network_share_cb", 506, Rec::kJson, F{kPayload}},
    {"set_networksharing_display_name", "set_networksharing_display_name_cb", 503, Rec::kString,
     F{S("display_name")}},
    {"set_networksharing_client_enabled", "set_networksharing_client_enabled_cb", 501, Rec::kValue,
     F{B("client_enabled")}},
    {"set_networksharing_p2p_enabled", "set_networksharing_p2p_enabled_cb", 528, Rec::kValue, F{B("p2p_enabled")}},
    {"request_networksharing_settings", "request_networksharing_settings_cb", 504},
    {"start_networksharing_discovery", "start_networksharing_discovery_cb", 505},
    {"get_networksharing_discovery", "get_networksharing_discovery_cb", 514},
    {"connect_to_networkshare_connectcode", "connect_to_networkshare_connectcode_cb", 511, Rec::kStringPair,
     F{S("connect_code"), kEmpty}},
    {"reconnect_to_networkshare", "reconnect_to_networkshare_cb", 512, Rec::kStringPair, F{S("uuid"), kEmpty}},
    {"request_networksharing_sharesavailable", "request_networksharing_sharesavailable_cb", 513},
    {"set_networksharing_peer_auto_reconnect", "set_networksharing_peer_auto_reconnect_cb", 515, Rec::kStringBool,
     F{S("uuid"), B("allow")}},
    {"set_networksharing_peer_allow_as_host", "set_networksharing_peer_allow_as_host_cb", 516, Rec::kStringBool,
     F{S("uuid"), B("allow")}},
    {"set_networksharing_peer_allow_as_client", "set_networksharing_peer_allow_as_client_cb", 517, Rec::kStringBool,
     F{S("uuid"), B("allow")}},
    {"unpair_networksharing_peer", "unpair_networksharing_peer_cb", 518, Rec::kString, F{S("uuid")}},
    {"request_networksharing_pair", "request_networksharing_pair_cb", 521, Rec::kString, F{S("uuid")}},
    {"allow_networksharing_pair", "allow_networksharing_pair_cb", 522, Rec::kStringBool, F{S("uuid"), Bo("allow")}},
    {"set_networksharing_pair_request_behavior", "set_networksharing_pair_request_behavior_cb", 523, Rec::kString,
     F{W("pair_request_behavior", "ask|accept|reject")}},
    {"set_networksharing_auto_pair_behavior", "set_networksharing_auto_pair_behavior_cb", 526, Rec::kString,
     F{W("auto_pair_behavior", "auto_user_team|auto_user|manual")}},
    {"set_networksharing_always_on_discovery", "set_networksharing_always_on_discovery_cb", 527, Rec::kValue,
     F{B("always_on_discovery")}},
    {"set_dummy_starlink_stats", "set_dummy_starlink_stats_cb", 543, Rec::kJson, F{Bo("enable"), Bo("show_error")},
     Special::kStarlink},
    {"set_maximum_connect_retry", "set_maximum_connect_retry_cb", 542, Rec::kValue, F{U("value")}},
    {"set_maximum_transport_retry", "set_maximum_transport_retry_cb", 544, Rec::kValue, F{U("value")}},
    {"set_transport_rotation_minutes", "set_transport_rotation_minutes_cb", 545, Rec::kValue, F{U("value")}},
    {"set_ulp_context_data", "set_ulp_context_data_cb", 546, Rec::kJson, F{V("context_data")}},
    {"start_new_ulp_report", "start_new_ulp_report_cb", 547, Rec::kValue, F{Bo("trigger_immediate_send")}},
    {"send_feedback", "send_feedback_cb", 548, Rec::kString, F{S("feedback")}},
    {"send_log_report", "send_log_report_cb", 552, Rec::kLogReport,
     F{So("email"), So("message"), So("filename"), kEmpty}, Special::kNone, Refusal::kLogResult},
    {"set_packet_pool_size", "set_packet_pool_size_cb", 553, Rec::kString, F{S("value")}},
    {"pellmore_set_routing_mode", "operator()", 556, Rec::kString, F{S("routing_mode")}},
    {"pellmore_refresh_settings", "operator()", 557},
    {"pellmore_refresh_stats", "operator()", 558},
    {"pellmore_set_monitoring_ping_destination", "operator()", 559, Rec::kString,
     F{S("monitoring_ping_destination")}},
    {"post_message", "post_message_cb", 560, Rec::kStringJson, F{S("cmd"), Vo("data")}},
    {"set_target_num_connections", "set_target_num_connections_cb", 562, Rec::kUIntPair,
     F{U("upload"), U("download")}},
    {"set_dscp_queues", "set_dscp_queues_cb", 568, Rec::kJson, F{V("queues")}},
    {"set_dscp_monitoring_tags", "set_dscp_monitoring_tags_cb", 569, Rec::kJson, F{A("dscp")}},
    {"request_dscp_settings", "request_dscp_settings_cb", 567},
    {"set_fixed_delay", "set_fixed_delay_cb", 570, Rec::kValue, F{Field{"delay", Kind::kUInt16}}},
    {"set_traffic_rules", "set_traffic_rules_cb", 573, Rec::kJson, F{V("rules")}},
    {"request_traffic_rules", "request_traffic_rules_cb", 572},
    {"set_device_role", "set_device_role_cb", 576, Rec::kString, F{S("role")}},
};

constexpr uint32_t kAllowAutoAccountId = 430;
constexpr uint32_t kNetworkEncryptionId = 381;
constexpr uint32_t kCaptivePortalSingleInterfaceId = 435;

// ---- reading ----

std::string Quoted(const char* member) { return std::string("\"") + member + "\""; }

bool IsOneOf(const std::string& word, std::string_view choices) {
  while (!choices.empty()) {
    const size_t bar = choices.find('|');
    if (choices.substr(0, bar) == word) return true;
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return false;
}

// "a|b" as "a, b", for the refusal's text.
std::string Listed(const char* choices) {
  std::string text = choices;
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', bar)) text.replace(bar, 1, ", ");
  return text;
}

// The number a whole text stands for, as the C library reads it (leading
// space and a sign allowed); nothing when anything else follows or the
// value does not fit.
bool ParseInteger(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
  *out = value;
  return true;
}

bool ParseReal(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

bool IsNumberKind(Kind kind) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kUInt:
    case Kind::kUIntAsInt:
    case Kind::kUInt16:
    case Kind::kDouble:
    case Kind::kInt64FromDouble:
    case Kind::kUInt64FromDouble:
      return true;
    default:
      return false;
  }
}

Json::Value DefaultOf(const Field& field) {
  switch (field.kind) {
    case Kind::kString:
      return field.fallback ? field.fallback : "";
    case Kind::kBool:
      return field.fallback != nullptr;
    case Kind::kInt:
    case Kind::kUIntAsInt:
      return 0;
    case Kind::kUInt:
    case Kind::kUInt16:
      return 0u;
    case Kind::kDouble:
      return 0.0;
    case Kind::kInt64FromDouble:
      return Json::Int64(0);
    case Kind::kUInt64FromDouble:
      return Json::UInt64(0);
    case Kind::kArray:
      return Json::Value(Json::arrayValue);
    default:
      return Json::Value();
  }
}

// Reads one present member; false with |why| when it is refused.
bool ReadPresent(const Field& field, const Json::Value& given, Json::Value* out, std::string* why) {
  const std::string wrong = Quoted(field.member) + " has the wrong type";
  const std::string range = Quoted(field.member) + " is out of range";
  switch (field.kind) {
    case Kind::kValue:
      *out = given;
      return true;
    case Kind::kArray:
      if (!given.isArray()) break;
      *out = given;
      return true;
    case Kind::kString: {
      std::string text;
      if (!rtc::GetStringFromJson(given, &text)) break;
      if (field.choices && !IsOneOf(text, field.choices)) {
        *why = Quoted(field.member) + " is not one of " + Listed(field.choices);
        return false;
      }
      *out = text;
      return true;
    }
    case Kind::kInt64Text: {
      std::string text;
      int64_t number = 0;
      if (!rtc::GetStringFromJson(given, &text) || !ParseInteger(text, &number)) break;
      *out = Json::Int64(number);
      return true;
    }
    case Kind::kBool: {
      bool flag = false;
      // A null is no answer: it must not switch off what is on by default.
      if (given.isNull() || !rtc::GetBoolFromJson(given, &flag)) break;
      *out = flag;
      return true;
    }
    default:
      break;
  }
  if (!IsNumberKind(field.kind)) {
    *why = wrong;
    return false;
  }

  // Numbers: a text must be one number as a whole ("7x" is not seven), and
  // the value must fit the record's field.
  if (given.isNull() || given.isArray() || given.isObject()) {
    *why = wrong;
    return false;
  }
  Json::Value number = given;
  if (given.isString()) {
    int64_t whole = 0;
    double real = 0;
    if (ParseInteger(given.asString(), &whole)) {
      number = Json::Int64(whole);
    } else if (ParseReal(given.asString(), &real)) {
      number = real;
    } else {
      *why = wrong;
      return false;
    }
  }
  switch (field.kind) {
    case Kind::kInt: {
      int32_t value = 0;
      if (!rtc::GetIntFromJson(number, &value)) break;
      *out = value;
      return true;
    }
    case Kind::kUInt:
    case Kind::kUIntAsInt:
    case Kind::kUInt16: {
      uint32_t value = 0;
      if (!rtc::GetUIntFromJson(number, &value)) break;
      if (field.kind == Kind::kUIntAsInt && value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) break;
      if (field.kind == Kind::kUInt16 && value > std::numeric_limits<uint16_t>::max()) break;
      if (field.kind == Kind::kUIntAsInt) {
        *out = static_cast<int32_t>(value);
      } else {
        *out = value;
      }
      return true;
    }
    case Kind::kDouble:
    case Kind::kInt64FromDouble:
    case Kind::kUInt64FromDouble: {
      double value = 0;
      if (!rtc::GetDoubleFromJson(number, &value) || !std::isfinite(value)) break;
      if (field.kind == Kind::kDouble) {
        *out = value;
        return true;
      }
      // 2^63 and 2^64 are exact as doubles; a value at or past them has no
      // whole counterpart in the field.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (field.kind == Kind::kInt64FromDouble) {
        if (!(value > -kTwo63 && value < kTwo63)) break;
        *out = Json::Int64(static_cast<int64_t>(value));
      } else {
        if (!(value >= 0 && value < 2 * kTwo63)) break;
        *out = Json::UInt64(static_cast<uint64_t>(value));
      }
      return true;
    }
    default:
      break;
  }
  *why = given.isBool() || given.isNumeric() || given.isString() ? range : wrong;
  return false;
}

bool ReadField(const Field& field, const Json::Value& payload, Json::Value* out, std::string* why) {
  switch (field.kind) {
    case Kind::kNone:
      return true;
    case Kind::kConstTrue:
      *out = true;
      return true;
    case Kind::kConstFalse:
      *out = false;
      return true;
    case Kind::kConstEmpty:
      *out = "";
      return true;
    case Kind::kConstZero:
      *out = 0;
      return true;
    case Kind::kPayload:
      *out = payload;
      return true;
    default:
      break;
  }
  const Json::Value* given = payload.isObject() ? payload.find(field.member, field.member + strlen(field.member))
                                                : nullptr;
  if (!given || (field.kind == Kind::kArray && given->isNull())) {
    if (!field.optional) {
      *why = "missing " + Quoted(field.member);
      return false;
    }
    *out = DefaultOf(field);
    return true;
  }
  return ReadPresent(field, *given, out, why);
}

bool ReadsMembers(const Request& row) {
  for (const Field& field : row.fields) {
    if (field.member) return true;
  }
  return false;
}

using Values = std::array<Json::Value, 5>;

bool ReadAll(const Request& row, const Json::Value& payload, Values* values, std::string* why) {
  if (ReadsMembers(row) && !payload.isNull() && !payload.isObject()) {
    *why = "the payload is not an object";
    return false;
  }
  for (size_t i = 0; i < row.fields.size(); ++i) {
    if (!ReadField(row.fields[i], payload, &(*values)[i], why)) return false;
  }
  return true;
}

// ---- records ----

rtc::MessageData* MakeValue(Kind kind, const Json::Value& v) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kUIntAsInt:
      return new ValueMessageData(static_cast<int32_t>(v.asInt()));
    case Kind::kUInt:
      return new ValueMessageData(static_cast<uint32_t>(v.asUInt()));
    case Kind::kUInt16:
      return new ValueMessageData(static_cast<uint16_t>(v.asUInt()));
    case Kind::kDouble:
      return new ValueMessageData(v.asDouble());
    case Kind::kUInt64FromDouble:
      return new ValueMessageData(static_cast<uint64_t>(v.asUInt64()));
    default:
      return new ValueMessageData(v.asBool());
  }
}

rtc::MessageData* MakeRecord(const Request& row, const Values& v) {
  switch (row.rec) {
    case Rec::kNone:
      return nullptr;
    case Rec::kValue:
      return MakeValue(row.fields[0].kind, v[0]);
    case Rec::kBoolPair:
      return new BoolPairMessageData(v[0].asBool(), v[1].asBool());
    case Rec::kUIntPair:
      return new UIntPairMessageData(v[0].asUInt(), v[1].asUInt());
    case Rec::kString:
      return new StringMessageData(v[0].asString());
    case Rec::kStringBool:
      return new StringBoolMessageData(v[0].asString(), v[1].asBool());
    case Rec::kStringPair:
      return new StringPairMessageData(v[0].asString(), v[1].asString());
    case Rec::kStringTriple:
      return new StringTripleMessageData(v[0].asString(), v[1].asString(), v[2].asString());
    case Rec::kIntString:
      return new IntStringMessageData(v[0].asBool(), v[1].asString());
    case Rec::kNetworkInt:
      return new NetworkIntMessageData(v[0].asString(), v[1].asInt());
    case Rec::kNetworkLimit:
      return new NetworkLimitMessageData(v[0].asString(), v[1].asInt64(), v[2].asInt());
    case Rec::kStringIntPair:
      return new StringIntPairMessageData(v[0].asString(), v[1].asInt(), v[2].asInt());
    case Rec::kJson:
      return new JsonMessageData(v[0]);
    case Rec::kJsonMerge:
      return new JsonMergeMessageData(v[0], v[1].asBool());
    case Rec::kLogReport:
      return new LogReportMessageData(v[0].asString(), v[1].asString(), v[2].asString(), v[3].asString());
    case Rec::kStatSubscribe:
      return new StatSubscribeMessageData(v[0].asBool(), v[1]);
    case Rec::kLogin:
      return new LoginMessageData(v[0].asString(), v[1].asString(), v[2].asBool(), v[3].asBool(), v[4].asBool());
    case Rec::kAccount:
      return new AccountRequestMessageData(v[0].asString(), v[1].asString(), v[2].asString(), v[3].asBool());
    case Rec::kIspAction:
      return new IspActionMessageData(v[0].asString(), v[1].asString(), v[2]);
    case Rec::kStringJson:
      return new StringJsonMessageData(v[0].asString(), v[1]);
    case Rec::kNetworkHandle:
      return new NetworkHandleMessageData(v[0].asString(), v[1].asString(), static_cast<uint64_t>(v[2].asInt64()));
  }
  return nullptr;
}

// ---- posting and refusing ----

std::mutex& ObserverMutex() {
  static std::mutex mutex;
  return mutex;
}

ApiRequestPostObserver& Observer() {
  static ApiRequestPostObserver observer;
  return observer;
}

struct Post {
  uint32_t id;
  rtc::MessageData* data;
};

// Follows a request's posts through the main thread's queue: it is
// destroyed once everything posted before it has been handled, or with the
// queue when the message is dropped, and so gives the request's place back.
class InFlightMark : public rtc::MessageData {
 public:
  explicit InFlightMark(uint64_t client) : client_(client) {}
  ~InFlightMark() override { InFlightRequests::Get().Remove(client_); }

 private:
  const uint64_t client_;
};

class InFlightSink : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override {}
};

rtc::MessageHandler* InFlightHandler() {
  static auto* sink = new InFlightSink;  // messages to it may outlive any owner
  return sink;
}

// False, with the posts' records freed, when the controller has more of the
// clients' requests waiting than it may be given.
bool MayPost(const Request& row, std::array<Post, 2>& posts, size_t count) {
  if (InFlightRequests::Get().TryAdd(CurrentRequestClient())) return true;
  for (size_t i = 0; i < count; ++i) delete posts[i].data;
  static std::mutex log_mutex;
  static ThrottledLog drop_log(kDropLogIntervalMs);
  std::lock_guard<std::mutex> lock(log_mutex);
  int held_back = 0;
  if (drop_log.Due(rtc::TimeMillis(), &held_back)) {
    RTC_LOG(LS_WARNING) << "Dropped request " << row.name << ": too many requests wait for the controller ("
                        << held_back << " more dropped since the last line)";
  }
  return false;
}

void PostAll(const Request& row, std::array<Post, 2> posts, size_t count) {
  if (!MayPost(row, posts, count)) return;
  for (size_t i = 0; i < count; ++i) {
    const rtc::Location from(row.handler, __FILE__, __LINE__);
    {
      std::lock_guard<std::mutex> lock(ObserverMutex());
      if (Observer()) Observer()(from, posts[i].id, posts[i].data);
    }
    Kelvaron::PostToMainThread(from, nullptr, posts[i].id, posts[i].data, 0);
  }
  Kelvaron::PostToMainThread(RTC_FROM_HERE, InFlightHandler(), 0, new InFlightMark(CurrentRequestClient()), 0);
}

// Writes a refusal straight to the clients: a handler has no controller
// state to go through, and the answer must reach the client that asked.
class DirectReports : public ApiReportWriter {
 public:
  void QueueEvent(const std::string& name, const Json::Value& payload) override {
    ::kelvaron::QueueEvent(FormatApiEvent(name, payload));
  }
  void DebounceEvent(const std::string& name, const Json::Value& payload) override { QueueEvent(name, payload); }
};

// The refusal of |row| with the text |msg|, written to |reports|.
void WriteRefusal(ApiReportWriter& reports, const Request& row, const std::string& msg) {
  switch (row.refusal) {
    case Refusal::kSettings:
      reports.ReportSettingsError(row.name, kInvalidArgumentError, msg);
      break;
    case Refusal::kLogin:
      reports.ReportLoginError(kInvalidArgumentError, msg);
      break;
    case Refusal::kConnect:
      reports.ReportConnectError(kInvalidArgumentError, msg);
      break;
    case Refusal::kAccountCheck:
      reports.ReportAccountCheckResult(kInvalidArgumentError, msg, "");
      break;
    case Refusal::kAccountCreate:
      reports.ReportAccountCreateResult(kInvalidArgumentError, msg, "");
      break;
    case Refusal::kLogResult:
      reports.ReportLogResult(kInvalidArgumentError, msg, "");
      break;
    case Refusal::kActivation:
      reports.ReportActivationCode(kInvalidArgumentError, msg, "", "");
      break;
  }
}

void Refuse(const Request& row, const std::string& why) {
  RTC_LOG(LS_WARNING) << "Refused request " << row.name << ": " << why;
  const std::string msg = "Invalid request " + std::string(row.name) + ": " + why;
  DirectReports reports;
  WriteRefusal(reports, row, msg);
}

const Request& FindRow(const char* name) {
  for (const Request& row : kRequests) {
    if (std::string_view(row.name) == name) return row;
  }
  return kRequests[0];
}

void Run(const Request& row, const Json::Value& message) {
  if (row.special == Special::kExit) {
    AppMonitor::StopInstance();
    return;
  }
  const Json::Value payload = message.size() >= 2 ? message[1] : Json::Value();
  Values values;
  std::string why;
  if (!ReadAll(row, payload, &values, &why)) return Refuse(row, why);

  std::array<Post, 2> posts{};
  size_t count = 0;
  switch (row.special) {
    case Special::kLogin: {
      static constexpr char kDirectory[] = "directory";
      const Json::Value* directory =
          payload.isObject() ? payload.find(kDirectory, kDirectory + sizeof(kDirectory) - 1) : nullptr;
      if (directory) {
        std::string text;
        if (!directory->isNull() && !rtc::GetStringFromJson(*directory, &text)) {
          return Refuse(row, Quoted("directory") + " has the wrong type");
        }
        posts[count++] = {row.id, new LoginMessageData(values[0].asString(), values[1].asString(), text,
                                                       values[2].asBool(), true)};
      } else {
        posts[count++] = {row.id, new LoginMessageData(values[0].asString(), values[1].asString(), false,
                                                       values[2].asBool(), true)};
      }
      break;
    }
    case Special::kLoginAuto: {
      const Request& allow = FindRow("allow_auto_account");
      Values allow_values;
      if (!ReadAll(allow, payload, &allow_values, &why)) return Refuse(row, why);
      posts[count++] = {kAllowAutoAccountId, MakeRecord(allow, allow_values)};
      posts[count++] = {row.id, MakeRecord(row, values)};
      break;
    }
    case Special::kServerDisconnect:
      posts[count++] = {row.id, values[0].asString().empty() ? nullptr : MakeRecord(row, values)};
      break;
    case Special::kServerAutoConnect:
      if (message.size() == 3 && message[2].isString()) {
        RTC_LOG(LS_INFO) << "received server_auto_connect from " << message[2].asString();
      }
      posts[count++] = {row.id, MakeRecord(row, values)};
      break;
    case Special::kEncryption:
      posts[count++] = {values[0].asString().empty() ? row.id : kNetworkEncryptionId, MakeRecord(row, values)};
      break;
    case Special::kCplogin:
      if (values[1].asBool()) {
        posts[count++] = {kCaptivePortalSingleInterfaceId, MakeRecord(row, values)};
      } else {
        posts[count++] = {row.id, nullptr};
      }
      break;
    case Special::kIspAction:
      // An action needs the device and the action it names.
      if (values[0].asString().empty()) return Refuse(row, Quoted("guid") + " is empty");
      if (values[1].asString().empty()) return Refuse(row, Quoted("action_id") + " is empty");
      posts[count++] = {row.id, MakeRecord(row, values)};
      break;
    case Special::kStarlink: {
      Json::Value flags(Json::objectValue);
      flags["enable"] = values[0];
      flags["show_error"] = values[1];
      RTC_LOG(LS_INFO) << "set_dummy_starlink_stats " << JsonToStyledString(flags);
      posts[count++] = {row.id, new JsonMessageData(flags)};
      break;
    }
    default:
      posts[count++] = {row.id, MakeRecord(row, values)};
      break;
  }
  PostAll(row, posts, count);
}

// One handler per request: the registry calls a plain function, and each
// knows its own row.
template <size_t Index>
void Handle(Json::Value message) {
  Run(kRequests[Index], message);
}

template <size_t... Index>
constexpr std::array<EventHandler, sizeof...(Index)> MakeHandlers(std::index_sequence<Index...>) {
  return {&Handle<Index>...};
}

constexpr auto kHandlers = MakeHandlers(std::make_index_sequence<std::size(kRequests)>());

// The name of the report that answers a refusal of |row|: the one the
// refusal writes, caught instead of sent.
std::string RefusalReportName(const Request& row) {
  class NameOnly : public ApiReportWriter {
   public:
    void QueueEvent(const std::string& name, const Json::Value&) override {
      if (first.empty()) first = name;
    }
    void DebounceEvent(const std::string& name, const Json::Value& payload) override { QueueEvent(name, payload); }
    std::string first;
  } reports;
  WriteRefusal(reports, row, "");
  return reports.first;
}

const char* KindText(const Field& field) {
  switch (field.kind) {
    case Kind::kString: return "string";
    case Kind::kInt: return "integer";
    case Kind::kUInt: return "unsigned integer";
    case Kind::kUIntAsInt: return "unsigned integer (at most 2147483647)";
    case Kind::kUInt16: return "unsigned integer (at most 65535)";
    case Kind::kBool: return "boolean";
    case Kind::kDouble: return "number";
    case Kind::kInt64FromDouble: return "number of bytes (whole part kept)";
    case Kind::kUInt64FromDouble: return "time in milliseconds (whole part kept)";
    case Kind::kInt64Text: return "string holding a signed 64-bit integer";
    case Kind::kValue: return "any JSON value";
    case Kind::kArray: return "array (missing or null: empty)";
    default: return nullptr;
  }
}

const char* SpecialText(Special special) {
  switch (special) {
    case Special::kExit: return "Stops the service.";
    case Special::kLogin: return "A \"directory\" member, whatever its value, logs in against that directory.";
    case Special::kLoginAuto: return "Allows an automatic account first.";
    case Special::kServerDisconnect: return "Without a reason nothing is posted.";
    case Special::kServerAutoConnect: return "The sender the client library adds (element 2) is logged.";
    case Special::kEncryption: return "With a \"network\" member for that network, without it for all.";
    case Special::kCplogin: return "\"enable\" true logs in to the network named, false logs out.";
    case Special::kIspAction: return "Needs a device and an action.";
    case Special::kStarlink: return "Its two flags are passed on together.";
    default: return nullptr;
  }
}

}  // namespace

void RegisterApiRequestHandlers() {
  for (size_t i = 0; i < std::size(kRequests); ++i) RegisterEventHandler(kRequests[i].name, kHandlers[i]);
}

std::vector<std::string> ApiRequestNames() {
  std::vector<std::string> names;
  for (const Request& row : kRequests) names.push_back(row.name);
  return names;
}

std::string ApiRequestReference() {
  std::ostringstream out;
  out << "# The local API's requests and reports\n\n"
         "Generated from the request table (app/api/kelvaron_api_handlers.cc) and\n"
         "the report catalogue (app/api/apireportcatalogue.cc) by\n"
         "`ApiRequestReference()`; a unit test fails when this file and the tables\n"
         "disagree. Rewrite it with\n"
         "`KELVARON_UPDATE_API_REFERENCE=1 build/asan/app/api/kelvaron_app_api_unittests\n"
         "--gtest_filter=ApiReferenceTest.*` (run from app/api).\n\n"
         "A request is a text message `[name, payload]` on the local API's\n"
         "websocket; the payload, when present, must be an object. A member marked\n"
         "required must be there; any member of the wrong type (null for a flag,\n"
         "text that is not wholly a number for a number) is refused with the report\n"
         "named, type "
      << kInvalidArgumentError
      << " (invalid argument), and a text naming the member.\n";
  for (const Request& row : kRequests) {
    out << "\n## `" << row.name << "`\n\n";
    bool members = false;
    for (const Field& field : row.fields) {
      if (field.kind == Kind::kPayload) {
        out << "- the whole payload, passed on as it is\n";
        members = true;
        continue;
      }
      const char* type = KindText(field);
      if (!field.member || !type) continue;
      out << "- `" << field.member << "`: " << type << ", " << (field.optional ? "optional" : "required");
      if (field.fallback) out << ", default " << (field.kind == Kind::kString ? "\"" : "") << field.fallback
                               << (field.kind == Kind::kString ? "\"" : "");
      out << "\n";
      members = true;
    }
    if (!members) out << "No members.\n";
    if (const char* note = SpecialText(row.special)) out << (members ? "\n" : "") << note << "\n";
    if (members) out << "\nRefused with `" << RefusalReportName(row) << "`.\n";
  }
  out << "\n# Reports\n\n"
         "The service sends a report as a text message `[name, payload]` to every\n"
         "connected client, in answer to a request or when something changes.\n";
  for (const ApiReport& report : ApiReportCatalogue()) {
    out << "\n## `" << report.name << "`\n\n" << report.carries << ".\n\nSent " << report.sent << ".\n";
  }
  // Reports carry these as bare numbers; their names are the ones the log
  // and the statistics use.
  out << "\n## Numbers in reports\n\n"
         "The session's state (`state` in `report_current_state`):\n\n";
  for (int state = LOGGED_OUT; state < MAX; ++state) out << "- " << state << " `" << StateName(state) << "`\n";
  out << "\nThe error type (`type` in the `report_*_error` reports):\n\n";
  for (int type = OK_NO_ERROR; type <= INVALID_ARGUMENT; ++type) out << "- " << type << " `" << ErrorTypeName(type) << "`\n";
  return out.str();
}

void SetApiRequestPostObserverForTesting(ApiRequestPostObserver observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
}

std::string JsonToStyledString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

}  // namespace kelvaron

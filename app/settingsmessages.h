#ifndef APP_SETTINGSMESSAGES_H_
#define APP_SETTINGSMESSAGES_H_

#include <cstdint>

// Ids of the controller messages that the settings code posts or checks:
// the settings requests (posted by the local API with a user's value, and
// by the default-settings appliers with a default), the team-settings
// messages and the save rhythm. The controller's other ids live with it.
namespace kelvaron {

inline constexpr uint32_t MSG_SET_NETWORK_PRIORITY = 314;
inline constexpr uint32_t MSG_SET_NETWORK_RATELIMIT = 315;
inline constexpr uint32_t MSG_SET_ALL_NETWORK_RATE_LIMITS = 316;
inline constexpr uint32_t MSG_SET_NETWORK_OVERLIMIT_RATE = 317;
inline constexpr uint32_t MSG_SET_SERVER_CONNECTBEST = 330;
inline constexpr uint32_t MSG_SET_RESTRICT_TO_PRIVATE = 331;
inline constexpr uint32_t MSG_SET_CONNECTION_ALGORITHM = 333;
inline constexpr uint32_t MSG_SET_NETWORK_LIMIT = 335;
inline constexpr uint32_t MSG_SET_NETWORK_DAILY_LIMIT = 336;
inline constexpr uint32_t MSG_SERVER_AUTO_CONNECT = 348;
inline constexpr uint32_t MSG_SET_STARTUP_CONNECT = 368;
inline constexpr uint32_t MSG_SET_ENCRYPTION_ENABLED = 380;
inline constexpr uint32_t MSG_SET_NETWORK_ENCRYPTION_ENABLED = 381;
inline constexpr uint32_t MSG_SET_PRIVACY_CRASH = 386;
inline constexpr uint32_t MSG_SET_OVERFLOW_THRESHOLD = 399;
inline constexpr uint32_t MSG_SET_PRIORITY_OVERFLOW_THRESHOLD = 400;
inline constexpr uint32_t MSG_SET_DEV_JUMBO_PACKETS = 401;
inline constexpr uint32_t MSG_SET_CONNECTION_TRANSPORT = 402;
inline constexpr uint32_t MSG_SET_TCP_CCA = 403;
inline constexpr uint32_t MSG_SET_PRIVACY_DNSLEAK = 404;
inline constexpr uint32_t MSG_SET_PRIVACY_IPLEAK = 405;
inline constexpr uint32_t MSG_SET_PRIVACY_ONDEMAND = 406;
inline constexpr uint32_t MSG_SET_PRIVACY_KILLSWITCH = 407;
inline constexpr uint32_t MSG_SET_PRIVACY_API_PROTECTION = 408;
inline constexpr uint32_t MSG_SET_PRIVACY_APP_ANALYTICS = 409;
inline constexpr uint32_t MSG_SET_DAEMON_LOG_SETTINGS = 411;
inline constexpr uint32_t MSG_SET_HEADER_COMPRESSION = 412;
inline constexpr uint32_t MSG_SET_CONNECTION_FORWARD_PORTS = 413;
inline constexpr uint32_t MSG_SET_DOWNSTREAM_SUBNETS = 414;
inline constexpr uint32_t MSG_SET_ALLOW_CHACHA_ENCRYPTION = 420;
inline constexpr uint32_t MSG_SET_DNS_SERVERS = 429;
inline constexpr uint32_t MSG_SET_PACKET_AGGREGATION = 434;
inline constexpr uint32_t MSG_SET_VENDOR_LOCAL_SETTINGS = 444;
inline constexpr uint32_t MSG_SET_DEFAULT_KELVARON_SETTINGS = 445;
inline constexpr uint32_t MSG_DEFAULT_SETTINGS_DONE = 446;
inline constexpr uint32_t MSG_SET_LOCALPROXY_DOMAINS = 449;
inline constexpr uint32_t MSG_SET_LOCALPROXY_APPLICATIONS = 450;
inline constexpr uint32_t MSG_SET_LOCALPROXY_IPV4 = 451;
inline constexpr uint32_t MSG_SET_LOCALPROXY_IPV6 = 452;
inline constexpr uint32_t MSG_SET_LOCALPROXY_PORTS = 453;
inline constexpr uint32_t MSG_SET_LOCALPROXY_MATCHMODE = 454;
inline constexpr uint32_t MSG_SET_LOCALPROXY_ENABLED = 455;
inline constexpr uint32_t MSG_SET_LOCALPROXY_DOMAINWATCHLIST = 456;
inline constexpr uint32_t MSG_SET_LOCALPROXY_BYPASS = 458;
inline constexpr uint32_t MSG_SET_FIREWALL_DOMAINS = 461;
inline constexpr uint32_t MSG_SET_FIREWALL_IPV4 = 462;
inline constexpr uint32_t MSG_SET_FIREWALL_IPV6 = 463;
inline constexpr uint32_t MSG_SET_FIREWALL_MODE = 464;
inline constexpr uint32_t MSG_SET_FIREWALL_PORTS = 465;
inline constexpr uint32_t MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE = 466;
inline constexpr uint32_t MSG_SET_EVENT_LOG_RETENTION = 468;
inline constexpr uint32_t MSG_SET_MAX_REDUNDANT_SENDS = 471;
inline constexpr uint32_t MSG_SET_CT_REPORTING_ENABLED = 477;
inline constexpr uint32_t MSG_SET_DT_REPORTING_ENABLED = 478;
inline constexpr uint32_t MSG_SET_DO_NOT_STORE_CREDENTIALS = 479;
inline constexpr uint32_t MSG_SET_STREAMING_DOMAINS = 484;
inline constexpr uint32_t MSG_SET_STREAMING_IPV4 = 485;
inline constexpr uint32_t MSG_SET_STREAMING_IPV6 = 486;
inline constexpr uint32_t MSG_SET_STREAMING_PORTS = 487;
inline constexpr uint32_t MSG_SET_NETWORKSHARING_CLIENT_ENABLED = 501;
inline constexpr uint32_t MSG_SET_NETWORKSHARING_PAIR_REQUEST_BEHAVIOR = 523;
inline constexpr uint32_t MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR = 526;
inline constexpr uint32_t MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY = 527;
inline constexpr uint32_t MSG_SET_NETWORKSHARING_P2P_ENABLED = 528;
inline constexpr uint32_t MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY = 529;
inline constexpr uint32_t MSG_SET_REQUEST_TO_DISABLE_DOH = 530;
inline constexpr uint32_t MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY = 531;
inline constexpr uint32_t MSG_SET_ULP_REPORT_INTERVAL_SECONDS = 536;
inline constexpr uint32_t MSG_SET_ULP_REPORT_BATCHING_COUNT = 537;
inline constexpr uint32_t MSG_SET_APP_LOOKUP_ENABLED = 540;
inline constexpr uint32_t MSG_SET_MAXIMUM_CONNECT_RETRY = 542;
inline constexpr uint32_t MSG_SET_MAXIMUM_TRANSPORT_RETRY = 544;
inline constexpr uint32_t MSG_SET_TRANSPORT_ROTATION_MINUTES = 545;
inline constexpr uint32_t MSG_SAVE_SETTINGS_SECONDARY = 549;
inline constexpr uint32_t MSG_SAVE_SETTINGS_PRIMARY = 550;
inline constexpr uint32_t MSG_SAVE_SETTINGS_PRIMARY_NOW = 551;
inline constexpr uint32_t MSG_SET_PACKET_POOL_SIZE = 553;
inline constexpr uint32_t MSG_SETTINGS_SAVED = 554;
inline constexpr uint32_t MSG_PELLMORE_SET_ALLOWED = 555;
inline constexpr uint32_t MSG_PELLMORE_SET_ROUTING_MODE = 556;
inline constexpr uint32_t MSG_SET_RESIDENTIAL_PROXY_ENABLED = 566;
inline constexpr uint32_t MSG_SET_DSCP_QUEUES = 568;
inline constexpr uint32_t MSG_SET_FIXED_DELAY = 570;
inline constexpr uint32_t MSG_SET_TRAFFIC_RULES = 573;

}  // namespace kelvaron

#endif  // APP_SETTINGSMESSAGES_H_

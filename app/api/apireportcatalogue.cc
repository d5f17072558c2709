#include "app/api/apireportcatalogue.h"

namespace kelvaron {

const std::vector<ApiReport>& ApiReportCatalogue() {
  static const std::vector<ApiReport> kReports = {
      // Session and errors.
      {"report_current_state",
       "`state` (number, see below), `sessionUUID` (string), `shouldAutoConnect` (boolean), `pendingAttempt` "
       "(boolean), `testingSpeed` (number, 0 unless connected)",
       "on every change of session state and after requests that may change it"},
      {"report_login_error", "`type` (number, error type), `msg` (string, localized)", "a login failed or was refused"},
      {"report_connect_error", "`type` (number, error type), `msg` (string, localized)",
       "a connect failed or was refused"},
      {"report_system_error", "`msg` (string, localized; empty when the problem is gone)",
       "the adapter or another part of the system has a problem the user should see"},
      {"report_settings_error", "`setting` (string, the request's name), `type` (number, error type), `msg` (string)",
       "a request was refused: invalid argument, or the setting is locked by the team or account"},
      {"report_disconnect_reason",
       "`disconnectReason` (string), `sessionEnd` and `sessionLength` (numbers), `extendedDisconnectReason` (string)",
       "after a session ends, and on request"},
      {"notify_killswitch", "an empty object", "the kill switch blocked traffic while no tunnel was up"},
      // Directory, servers and login.
      {"report_directory",
       "array of servers: `country`, `city`, `num`, `lon`, `lat`, `dc`, and `private`, `premium`, `selfHosted`, "
       "`residentialProxy`, `routerOnly`, `torrent` (\"yes\" when set), `displayName`",
       "when the server list is loaded or requested"},
      {"report_connected_server",
       "one server as in `report_directory`, plus `longName`, `publicIP`, `dnsIP`", "on connect and on request"},
      {"report_user_location", "the location object the directory gives for this user", "on request"},
      {"report_successful_directory_url", "`directoryURL` (string)", "after the directory was reached"},
      {"report_directory_settings", "`gatewayUri` (string), `domain` (string), `enableEsni` (always false)",
       "after the directory domain was set or requested"},
      {"report_login_params", "`username` (string)", "on request"},
      {"report_account_check_result", "`type` (number), `msg` (string), `createType` (string)",
       "an account check finished"},
      {"report_account_create_result", "`type` (number), `msg` (string), `createType` (string)",
       "an account creation finished"},
      {"report_account_deletion_result", "`deletionSuccess` (boolean), `msg` (string)",
       "an account deletion finished"},
      {"report_activation_code", "`type` (number), `msg` (string), `activation_code`, `activation_url` (strings)",
       "an activation code was fetched"},
      {"report_nag", "`type` (string; empty for no notice), `accounting` (object or null)",
       "a usage notice is due; the same type is not repeated within 2 s"},
      {"report_accounting_data",
       "`email`, `isAutoAccount`, `isTeam`, `bytesAvail`, `bytesUsed`, `minutesAvail`, `minutesUsed`, `payTier`, "
       "`account_action`, `periodEndDate`, `nextPeriodDate`",
       "on request and when the account's usage changes"},
      {"report_request_post_data", "the object sent with service requests", "with the account data"},
      {"report_referrer_data", "the referrer object", "on request"},
      {"report_log_result", "`type` (number), `msg` (string, localized), `ticket_id` (string)",
       "a log upload finished"},
      {"report_vendor_user_data", "`vendorUserData` (string)", "on request"},
      // Networks and statistics.
      {"report_networks", "array of networks (adapters) with their `guid`, name, type, state, priority and usage",
       "when networks appear, go or change, and on request; at most every 100 ms"},
      {"report_new_adapter_detected", "`guid` (string), `type` (string, the adapter type's name)",
       "a network never seen before appeared; repeated every 5 s until a client answers"},
      {"report_network_overlimit",
       "`guid`, `name`, `type` (strings), `usage` (object), `overlimitRate` (number)",
       "a network went over its usage limit"},
      {"report_isp_actions", "`guid` (string), `actions` (array)", "on request"},
      {"report_connection_stats", "the tunnel's statistics object (per connection and in total)",
       "periodically while a client subscribes, and on request"},
      {"report_historic_connection_stats", "array of statistics samples with `time`; the newest always last",
       "on request"},
      {"report_session_stats", "object keyed by period (seconds) with that period's statistics",
       "periodically while connected, and on request"},
      {"report_debug_stats", "the tunnel, packet-pool, packet-handler and adapter statistics", "on request"},
      {"report_streaming_stats", "the streaming check's figures", "while a stream runs, and on request"},
      {"report_speedtest_results", "array of speed-test results, each with the tunnel's network summary",
       "after a speed test, and on request"},
      {"report_captive_networks", "`networks` (array)", "when captive portals are found or cleared"},
      {"report_cplogin_network", "`enabled` (boolean), `network` (string)", "captive-portal login switched"},
      {"report_torrent_use", "`appDetails` (object), `wasDynamic` (boolean), `forceDisconnect` (boolean)",
       "an application was blocked for torrent use"},
      {"report_localproxy_domainwatchlist_hit", "`title` (string)", "a watched domain was reached"},
      {"pellmore_report_stats", "`networks` (array of `guid`, `quality`), `best_guid` (string, or null in round robin)",
       "when the local proxy rates its networks"},
      // Settings.
      {"report_privacy_settings", "the privacy settings object", "after a change (at most every 100 ms) and on request"},
      {"report_connection_settings", "the connection settings object", "after a change (at most every 100 ms) and on request"},
      {"report_server_settings", "the server settings object", "after a change (at most every 100 ms) and on request"},
      {"report_dev_settings", "the developer settings object", "after a change (at most every 100 ms) and on request"},
      {"report_log_settings", "the log settings object", "after a change (at most every 100 ms) and on request"},
      {"report_dscp_settings", "the DSCP settings object", "after a change (at most every 100 ms) and on request"},
      {"report_traffic_rules", "array of traffic rules", "after a change (at most every 100 ms) and on request"},
      {"report_localproxy_settings", "the local proxy's settings object with its rule lists",
       "after a change (at most every 100 ms) and on request"},
      {"report_firewall_settings", "the firewall's settings object with its rule lists",
       "after a change (at most every 100 ms) and on request"},
      {"report_streaming_settings", "the streaming settings object with its rule lists",
       "after a change (at most every 100 ms) and on request"},
      {"report_non_vpn_apps", "`non_vpn_apps` (array)", "on request"},
      {"report_feature_flags", "the feature flags object", "on request"},
      {"report_vendor_local_settings", "the vendor's local settings object", "on request"},
      {"report_vendor_remote_settings", "the vendor's remote settings object", "on request"},
      {"report_default_kelvaron_settings", "the team's default settings document", "on request"},
      {"default_kelvaron_settings_done", "an empty object", "the team's default settings were applied"},
      {"pellmore_report_settings", "the local proxy's load-balancing settings object", "on request"},
      {"report_networksharing_settings", "the sharing settings object (without the connect-code secret)",
       "on request and after a change"},
      {"report_version_data", "`maj`, `min`, `bug`, `build` (numbers), `branch` (string)", "on request"},
      {"report_system_data", "the system's description object", "on request"},
      // Sharing.
      {"report_networksharing_discovery", "the discovery state object (`discovering` and what was found)",
       "when discovery starts, stops or finds a peer"},
      {"report_networksharing_sharesavailable", "the shares other devices offer", "when the list changes"},
      {"report_networksharing_new_peer_available", "`uuid`, `display_name` (strings), `have_auth_token` (boolean)",
       "a device that shares its link was found"},
      {"report_networkshare_auth_request", "`uuid`, `display_name` (strings), `have_auth_token` (boolean)",
       "a device asks to pair"},
      {"report_networksharing_peer_pair_change", "`uuid`, `display_name` (strings), `have_auth_token` (boolean)",
       "a pairing was made or dropped"},
      {"report_networksharing_peer_status_change",
       "`peer_role` (string), `uuid` (string), `peerStatus`, `tunnelStatus`, `type` (numbers), `msg` (string)",
       "a peer's connection or tunnel changed"},
  };
  return kReports;
}

const ApiReport* FindApiReport(std::string_view name) {
  for (const ApiReport& report : ApiReportCatalogue()) {
    if (name == report.name) return &report;
  }
  return nullptr;
}

}  // namespace kelvaron

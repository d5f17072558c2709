/*
 * Turns one list of key texts into three things that cannot disagree: a struct with a named
 * constant per key, an array of member pointers in the same order, and a count. The list macro
 * applies the macro it is given to each pair, so one new entry extends all three. Code that knows
 * its key uses the member, as in kStatsKeys.sndBps; code that walks the table goes through the
 * array, where kStatsKeys.*kStatsKeyMembers[34] reads "server". The objects are inline constants,
 * so many source files can include the header and share one definition.
 */
#ifndef BASE_STATSKEYNAMES_H_
#define BASE_STATSKEYNAMES_H_

#include <cstddef>

namespace kelvaron {

// The JSON key texts shared by every writer of statistics and events (the
// controller's reports, the transport channel, the connections, the local
// API): one table, so a report and the reader that matches on its keys can
// never drift apart by a typo. Members are named after their text; "auto"
// is a keyword, so its member is auto_.
//
// X(member, text), in the table's fixed order: connection statistics
// ("protocol" to "numConns"), server and tunnel totals ("server" to
// "dropped_incoming"), usage history ("session_start_time" to
// "encrypted_bytes_sent"), events and their fields ("event" to "app_name"),
// call quality and streaming ("jtMs" to "ratelimit_down_kbps"), network
// facts ("overflow_threshold" to "uploadBps"), satellite-dish status
// ("fraction_obstructed" to "sleep_schedule_duration_minutes") and cellular
// modem status ("mm_signal_quality" to "mm_imsi").
#define KELVARON_STATS_KEY_NAMES(X) \
  X(protocol, "protocol") \
  X(cnnct, "cnnct") \
  X(key, "key") \
  X(privateIp, "privateIp") \
  X(localIp, "localIp") \
  X(remoteIp, "remoteIp") \
  X(sndBytes, "sndBytes") \
  X(rcvBytes, "rcvBytes") \
  X(transportSndBytes, "transportSndBytes") \
  X(transportRcvBytes, "transportRcvBytes") \
  X(sndBps, "sndBps") \
  X(rcvBps, "rcvBps") \
  X(transportSndBps, "transportSndBps") \
  X(transportRcvBps, "transportRcvBps") \
  X(sndEstMbps, "sndEstMbps") \
  X(rcvEstMbps, "rcvEstMbps") \
  X(usndBps, "usndBps") \
  X(urcvBps, "urcvBps") \
  X(totBps, "totBps") \
  X(bInF, "bInF") \
  X(bInFL, "bInFL") \
  X(ltMs, "ltMs") \
  X(lsR, "lsR") \
  X(lsS, "lsS") \
  X(bondFilter, "bondFilter") \
  X(slowConn, "slowConn") \
  X(poorConn, "poorConn") \
  X(guid, "guid") \
  X(priority, "priority") \
  X(workingPriority, "workingPriority") \
  X(isOL, "isOL") \
  X(overflowFilterDown, "overflowFilterDown") \
  X(overflowFilterUp, "overflowFilterUp") \
  X(numConns, "numConns") \
  X(server, "server") \
  X(country, "country") \
  X(city, "city") \
  X(time, "time") \
  X(connections, "connections") \
  X(numActive, "numActive") \
  X(numBackup, "numBackup") \
  X(numActiveOLRL, "numActiveOLRL") \
  X(zzz, "zzz") \
  X(tun, "tun") \
  X(packets_in, "packets_in") \
  X(packets_out, "packets_out") \
  X(bytes_in, "bytes_in") \
  X(bytes_out, "bytes_out") \
  X(buffer_waits, "buffer_waits") \
  X(packet_waits, "packet_waits") \
  X(read_queue, "read_queue") \
  X(dropped_incoming, "dropped_incoming") \
  X(session_start_time, "session_start_time") \
  X(days_since_first, "days_since_first") \
  X(total_connected_minutes, "total_connected_minutes") \
  X(num_sessions, "num_sessions") \
  X(num_failovers, "num_failovers") \
  X(retrans_bytes, "retrans_bytes") \
  X(cp_benefit, "cp_benefit") \
  X(cp_detect, "cp_detect") \
  X(cp_success, "cp_success") \
  X(up_benefit, "up_benefit") \
  X(down_benefit, "down_benefit") \
  X(combined_mbps, "combined_mbps") \
  X(num_connections, "num_connections") \
  X(fastest_conn_mbps, "fastest_conn_mbps") \
  X(bytes_recv, "bytes_recv") \
  X(bytes_sent, "bytes_sent") \
  X(packets_recv, "packets_recv") \
  X(packets_sent, "packets_sent") \
  X(max_upload_mbps, "max_upload_mbps") \
  X(max_download_mbps, "max_download_mbps") \
  X(encrypted_bytes_recv, "encrypted_bytes_recv") \
  X(encrypted_bytes_sent, "encrypted_bytes_sent") \
  X(event, "event") \
  X(state, "state") \
  X(type, "type") \
  X(network, "network") \
  X(transport, "transport") \
  X(statistic, "statistic") \
  X(user, "user") \
  X(version, "version") \
  X(ifname, "ifname") \
  X(net_type, "net_type") \
  X(connect, "connect") \
  X(disconnect, "disconnect") \
  X(fail, "fail") \
  X(available, "available") \
  X(unavailable, "unavailable") \
  X(lost, "lost") \
  X(ip, "ip") \
  X(ipv4, "ipv4") \
  X(ipv6, "ipv6") \
  X(ipVersion, "ipVersion") \
  X(cellnet, "cellnet") \
  X(encrypted, "encrypted") \
  X(cipher, "cipher") \
  X(duration, "duration") \
  X(avg_latency, "avg_latency") \
  X(min_latency, "min_latency") \
  X(max_latency, "max_latency") \
  X(latency, "latency") \
  X(avg_jitter, "avg_jitter") \
  X(min_jitter, "min_jitter") \
  X(max_jitter, "max_jitter") \
  X(jitter, "jitter") \
  X(avg_recv_bps, "avg_recv_bps") \
  X(avg_sent_bps, "avg_sent_bps") \
  X(max_recv_bps, "max_recv_bps") \
  X(max_sent_bps, "max_sent_bps") \
  X(screen, "screen") \
  X(original_ip, "original_ip") \
  X(new_ip, "new_ip") \
  X(network_transition, "network_transition") \
  X(transport_transition, "transport_transition") \
  X(app_transition, "app_transition") \
  X(app_name, "app_name") \
  X(jtMs, "jtMs") \
  X(mos, "mos") \
  X(streaming, "streaming") \
  X(total_redundant_saves, "total_redundant_saves") \
  X(total_speed_saves, "total_speed_saves") \
  X(unique_saves, "unique_saves") \
  X(total_streams, "total_streams") \
  X(failover_saves, "failover_saves") \
  X(total_failover_saves, "total_failover_saves") \
  X(id, "id") \
  X(name, "name") \
  X(start_time, "start_time") \
  X(upload_speed, "upload_speed") \
  X(download_speed, "download_speed") \
  X(average_upload_speed, "average_upload_speed") \
  X(average_download_speed, "average_download_speed") \
  X(group_id, "group_id") \
  X(redundant_saves, "redundant_saves") \
  X(speed_saves, "speed_saves") \
  X(bonding_mode, "bonding_mode") \
  X(active, "active") \
  X(inactive, "inactive") \
  X(streams, "streams") \
  X(transport_mode, "transport_mode") \
  X(auto_, "auto") \
  X(settings, "settings") \
  X(ratelimit_up_kbps, "ratelimit_up_kbps") \
  X(ratelimit_down_kbps, "ratelimit_down_kbps") \
  X(overflow_threshold, "overflow_threshold") \
  X(bonding, "bonding") \
  X(test, "test") \
  X(health, "health") \
  X(isp, "isp") \
  X(ispType, "ispType") \
  X(adapterType, "adapterType") \
  X(countryCode, "countryCode") \
  X(hostname, "hostname") \
  X(remote_port, "remote_port") \
  X(congested, "congested") \
  X(uploadCongested, "uploadCongested") \
  X(downloadCongested, "downloadCongested") \
  X(dscp, "dscp") \
  X(downloadBps, "downloadBps") \
  X(uploadBps, "uploadBps") \
  X(fraction_obstructed, "fraction_obstructed") \
  X(currently_obstructed, "currently_obstructed") \
  X(latency_ms, "latency_ms") \
  X(downlink_throughput_bps, "downlink_throughput_bps") \
  X(uplink_throughput_bps, "uplink_throughput_bps") \
  X(pop_ping_drop_rate, "pop_ping_drop_rate") \
  X(stow_requested, "stow_requested") \
  X(is_snr_persistently_low, "is_snr_persistently_low") \
  X(connected_routers, "connected_routers") \
  X(dish_is_heating, "dish_is_heating") \
  X(dish_thermal_throttle, "dish_thermal_throttle") \
  X(dish_thermal_shutdown, "dish_thermal_shutdown") \
  X(power_supply_thermal_throttle, "power_supply_thermal_throttle") \
  X(motors_stuck, "motors_stuck") \
  X(mast_not_vertical, "mast_not_vertical") \
  X(slow_ethernet_speeds, "slow_ethernet_speeds") \
  X(software_install_pending, "software_install_pending") \
  X(moving_too_fast, "moving_too_fast") \
  X(obstructed, "obstructed") \
  X(hardware_self_test, "hardware_self_test") \
  X(stowed, "stowed") \
  X(software_version, "software_version") \
  X(alert_count, "alert_count") \
  X(api_version, "api_version") \
  X(hardware_version, "hardware_version") \
  X(class_of_service, "class_of_service") \
  X(has_actuators, "has_actuators") \
  X(tilt_angle_deg, "tilt_angle_deg") \
  X(boresight_azimuth_deg, "boresight_azimuth_deg") \
  X(boresight_elevation_deg, "boresight_elevation_deg") \
  X(attitude_estimation_state, "attitude_estimation_state") \
  X(attitude_uncertainty_deg, "attitude_uncertainty_deg") \
  X(desired_boresight_azimuth_deg, "desired_boresight_azimuth_deg") \
  X(desired_boresight_elevation_deg, "desired_boresight_elevation_deg") \
  X(dl_bandwidth_restricted_reason, "dl_bandwidth_restricted_reason") \
  X(ul_bandwidth_restricted_reason, "ul_bandwidth_restricted_reason") \
  X(gps_valid, "gps_valid") \
  X(gps_sats, "gps_sats") \
  X(uptime_s, "uptime_s") \
  X(bootcount, "bootcount") \
  X(mobility_class, "mobility_class") \
  X(roaming, "roaming") \
  X(device_id, "device_id") \
  X(country_code, "country_code") \
  X(generation_number, "generation_number") \
  X(utc_offset_s, "utc_offset_s") \
  X(board_rev, "board_rev") \
  X(build_id, "build_id") \
  X(misaligned, "misaligned") \
  X(alignment_error_deg, "alignment_error_deg") \
  X(dish_state, "dish_state") \
  X(overage_limit, "overage_limit") \
  X(sleep_schedule_enabled, "sleep_schedule_enabled") \
  X(sleep_schedule_start_minutes, "sleep_schedule_start_minutes") \
  X(sleep_schedule_duration_minutes, "sleep_schedule_duration_minutes") \
  X(mm_signal_quality, "mm_signal_quality") \
  X(mm_access_technology, "mm_access_technology") \
  X(mm_state, "mm_state") \
  X(mm_operator_name, "mm_operator_name") \
  X(mm_operator_code, "mm_operator_code") \
  X(mm_registration_state, "mm_registration_state") \
  X(mm_network_operator, "mm_network_operator") \
  X(mm_rssi, "mm_rssi") \
  X(mm_rsrp, "mm_rsrp") \
  X(mm_rsrq, "mm_rsrq") \
  X(mm_snr, "mm_snr") \
  X(mm_cell_id, "mm_cell_id") \
  X(mm_tac, "mm_tac") \
  X(mm_connection_uptime, "mm_connection_uptime") \
  X(mm_iccid, "mm_iccid") \
  X(mm_imsi, "mm_imsi")

// Holds one pointer per key, each set by its own default initialiser, so that the empty braces of
// kStatsKeys are enough to fill the whole struct at compile time. The pointers refer to string
// literals, which live as long as the program, so a key may be kept without copying its text.
// Compare keys by their characters and not by pointer: an equal text written elsewhere need not
// have the same address. Because the members are const, an object of this type can be copied but
// not assigned to. Members are declared in table order, which the member-pointer array repeats.
struct StatsKeyNames {
// Turns X(sndBps, "sndBps") into a member sndBps that points to "sndBps". The first const protects
// the characters, the second the pointer itself. The semicolon belongs here because the table puts
// nothing between its entries; the array further down ends its version with a comma for the same
// reason, and the comma left after the last element is allowed in an initialiser list. Member and
// text are separate arguments so that a text which is no legal member name can still be listed.
// The macro is undefined after use, since macros ignore namespaces and would reach every file that
// includes this header.
#define KELVARON_STATS_KEY_MEMBER(member, text) const char* const member = text;
  // Expands the whole table in place. A member listed twice stops the build here, but one text
  // under two different members compiles, and it is the unit test that finds it. That test also
  // fixes the total at 232 and the positions of several entries, so adding or removing a key means
  // updating it, and moving one may. In the table every line but the last must end in a backslash,
  // or the macro stops early. Do not put a // comment between entries: lines are joined before
  // comments are removed, so it would swallow all entries after it.
  KELVARON_STATS_KEY_NAMES(KELVARON_STATS_KEY_MEMBER)
#undef KELVARON_STATS_KEY_MEMBER
};

// The one instance. Constant-initialised, so it is complete before any
// static constructor could read it and is never written afterwards.
inline constexpr StatsKeyNames kStatsKeys{};

// Every member, in table order, for code that walks the whole table.
inline constexpr const char* const StatsKeyNames::*kStatsKeyMembers[] = {
#define KELVARON_STATS_KEY_POINTER(member, text) &StatsKeyNames::member,
    KELVARON_STATS_KEY_NAMES(KELVARON_STATS_KEY_POINTER)
#undef KELVARON_STATS_KEY_POINTER
};
// Divides the size of the array by the size of one element, so the count follows the table without
// being kept by hand: 232 entries give 232 whatever the size of a member pointer on the platform.
// Valid positions run from 0 ("protocol") to kStatsKeyCount - 1, here 231 ("mm_imsi"); nothing
// checks an index outside that range, and reading there is undefined. The division works because
// kStatsKeyMembers is a real array here; a pointer to its first element would give a wrong
// quotient. As a compile-time constant the count can also size another array that runs parallel to
// the table.
inline constexpr size_t kStatsKeyCount = sizeof(kStatsKeyMembers) / sizeof(kStatsKeyMembers[0]);

}  // namespace kelvaron

#endif  // BASE_STATSKEYNAMES_H_

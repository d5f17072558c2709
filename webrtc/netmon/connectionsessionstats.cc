#include "webrtc/netmon/connectionsessionstats.h"

#include <algorithm>

#include "base/timeutils.h"

namespace kelvaron {

ConnectionSessionStats::ConnectionSessionStats() = default;

bool ConnectionSessionStats::SameIdentity(const NetworkDetails& a, const NetworkDetails& b) {
  if (a.type_name != b.type_name) return false;
  const bool either_unset = a.local_address.family() == 0 || b.local_address.family() == 0;
  if (!either_unset && a.local_address != b.local_address) return false;
  if (a.interface_name != b.interface_name || a.protocol != b.protocol) return false;
  if (a.type_name == "Wi-Fi") return a.wifi_ssid == b.wifi_ssid && a.wifi_second_id == b.wifi_second_id;
  if (a.type_name == "Cellular") return a.cellular_id == b.cellular_id;
  return true;
}

int ConnectionSessionStats::RegisterConnection(const NetworkDetails& details) {
  for (auto& [id, registration] : registrations_) {
    if (!SameIdentity(registration.details, details)) continue;
    if (registration.details.local_address.family() == 0 && details.local_address.family() != 0) {
      registration.details.local_address = details.local_address;
    }
    return id;
  }
  const int id = next_id_++;
  registrations_[id] = Registration{id, details};
  return id;
}

ConnectionSessionStats::Registration* ConnectionSessionStats::Find(int id) {
  CheckPeriod();
  auto it = registrations_.find(id);
  return it == registrations_.end() ? nullptr : &it->second;
}

NetworkDetails ConnectionSessionStats::GetConnectionInfo(int id) const {
  auto it = registrations_.find(id);
  return it == registrations_.end() ? NetworkDetails() : it->second.details;
}

bool ConnectionSessionStats::SetIspInfo(int id, const std::string& isp_name, const std::string& isp_type,
                                        const std::string& country_code) {
  Registration* r = Find(id);
  if (!r) return false;
  r->details.isp_name = isp_name;
  r->details.isp_type = isp_type;
  r->details.country_code = country_code;
  return true;
}

bool ConnectionSessionStats::SetPriority(int id, const std::string& priority_name) {
  Registration* r = Find(id);
  if (!r) return false;
  r->details.priority_name = priority_name;
  return true;
}

bool ConnectionSessionStats::SetEncryptionInfo(int id, bool encrypted, const std::string& cipher) {
  Registration* r = Find(id);
  if (!r) return false;
  r->details.encrypted = encrypted;
  r->details.cipher = cipher;
  return true;
}

bool ConnectionSessionStats::SetAddressInfo(int id, const rtc::IPAddress& local_address) {
  Registration* r = Find(id);
  if (!r) return false;
  r->details.local_address = local_address;
  return true;
}

void ConnectionSessionStats::ConnectionStarted(int id) {
  Entry& e = EntryOf(id);
  if (!e.connected) {
    e.connected_since = static_cast<uint32_t>(NowMonotonicMillis());
    e.connected = true;
  }
  if (e.start_time == 0) e.start_time = NowSeconds();
}

void ConnectionSessionStats::ConnectionEnded(int id) {
  Entry& e = EntryOf(id);
  if (!e.connected) return;
  e.connected_time += static_cast<uint32_t>(NowMonotonicMillis()) - e.connected_since;
  e.connected_since = 0;
  e.connected = false;
  e.end_time = NowSeconds();
}

void ConnectionSessionStats::IncrementFailingSeconds(int id) { ++EntryOf(id).failing_seconds; }

void ConnectionSessionStats::AddTransferCounts(int id, uint64_t bytes_sent, uint64_t bytes_received,
                                               uint64_t user_bytes_sent, uint64_t user_bytes_received,
                                               uint64_t packets_sent, uint64_t packets_received,
                                               uint64_t packets_dropped_sent, uint64_t packets_dropped_received,
                                               uint64_t retransmits_sent, uint64_t retransmits_received) {
  Entry& e = EntryOf(id);
  e.bytes_sent += bytes_sent;
  e.bytes_received += bytes_received;
  e.user_bytes_sent += user_bytes_sent;
  e.user_bytes_received += user_bytes_received;
  e.packets_sent += packets_sent;
  e.packets_received += packets_received;
  e.packets_dropped_sent += packets_dropped_sent;
  e.packets_dropped_received += packets_dropped_received;
  e.retransmits_sent += retransmits_sent;
  e.retransmits_received += retransmits_received;
}

void ConnectionSessionStats::AddLatencySample(int id, uint16_t latency_ms, int32_t jitter_ms) {
  Entry& e = EntryOf(id);
  e.latency.Add(latency_ms);
  if (jitter_ms >= 0) e.jitter.Add(static_cast<uint32_t>(jitter_ms));
}

void ConnectionSessionStats::UpdateMaxThroughput(int id, uint64_t download_bps, uint64_t upload_bps) {
  Entry& e = EntryOf(id);
  e.max_download = std::max(e.max_download, download_bps);
  e.max_upload = std::max(e.max_upload, upload_bps);
}

void ConnectionSessionStats::UpdateMaxTransportSocketCount(int id, uint16_t count) {
  Entry& e = EntryOf(id);
  e.max_transport_sockets = std::max(e.max_transport_sockets, count);
}

void ConnectionSessionStats::AddBondingCounts(int id, uint64_t bonded_bytes, uint64_t non_bonded_bytes,
                                              int32_t bonding_seconds, int32_t bonding_events) {
  Entry& e = EntryOf(id);
  e.bonded_bytes += bonded_bytes;
  e.non_bonded_bytes += non_bonded_bytes;
  e.bonding_seconds += bonding_seconds;
  e.bonding_events += bonding_events;
}

void ConnectionSessionStats::UpdateEstimates(int id, double estimate_down, double estimate_up, bool detected_down,
                                             bool detected_up, bool fully_utilized_receiving,
                                             bool fully_utilized_sending) {
  Entry& e = EntryOf(id);
  e.estimated_kbps_down = estimate_down;
  e.estimated_kbps_up = estimate_up;
  e.detected_estimate_down = detected_down;
  e.detected_estimate_up = detected_up;
  e.estimated_kbps_down_max = std::max(e.estimated_kbps_down_max, estimate_down);
  e.estimated_kbps_up_max = std::max(e.estimated_kbps_up_max, estimate_up);
  if (fully_utilized_receiving) ++e.fully_utilized_receive_seconds;
  if (fully_utilized_sending) ++e.fully_utilized_send_seconds;
}

void ConnectionSessionStats::OnConnectionDestroyed(int id, int error_code) {
  Entry& e = EntryOf(id);
  ++e.request_errors;
  ++e.request_error_codes[error_code];
}

void ConnectionSessionStats::CountCaptivePortalDetected(int id) { ++EntryOf(id).captive_portal_detected; }
void ConnectionSessionStats::CountCaptivePortalSuccess(int id) { ++EntryOf(id).captive_portal_success; }
void ConnectionSessionStats::MarkOpened(int id) { EntryOf(id).opened = true; }

const ConnectionSessionStats::Entry* ConnectionSessionStats::GetEntry(int id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace kelvaron

#ifndef WEBRTC_CONNECTIONSESSIONSTATS_H_
#define WEBRTC_CONNECTIONSESSIONSTATS_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/valuehistogram.h"
#include "rtc/ip_address.h"
#include "webrtc/networkdetails.h"

namespace kelvaron {

// Collects, per connection identity, what each tunnel connection did: how
// long it was connected, its traffic, drops, retransmissions, latency and
// jitter distributions, throughput maxima and estimates, failing and
// bonding time, request errors. Connections register their network's
// details and get an id; equal identities share an id.
//
// This is the collecting half; the periodic report built from the entries
// comes with the channel's statistics.
//
// Thread: the main network thread.
class ConnectionSessionStats {
 public:
  struct Entry {
    bool connected = false;
    uint32_t connected_since = 0;
    uint32_t connected_time = 0;
    int64_t start_time = 0;
    int64_t end_time = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t user_bytes_sent = 0;
    uint64_t user_bytes_received = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t packets_dropped_sent = 0;
    uint64_t packets_dropped_received = 0;
    uint64_t retransmits_sent = 0;
    uint64_t retransmits_received = 0;
    uint64_t max_download = 0;
    uint64_t max_upload = 0;
    uint32_t request_errors = 0;
    std::map<int, uint32_t> request_error_codes;
    uint32_t failing_seconds = 0;
    uint64_t bonded_bytes = 0;
    uint64_t non_bonded_bytes = 0;
    int32_t bonding_seconds = 0;
    int32_t bonding_events = 0;
    uint32_t captive_portal_detected = 0;
    uint32_t captive_portal_success = 0;
    uint32_t fully_utilized_receive_seconds = 0;
    uint32_t fully_utilized_send_seconds = 0;
    double estimated_kbps_down = 0;
    double estimated_kbps_up = 0;
    double estimated_kbps_down_max = 0;
    double estimated_kbps_up_max = 0;
    bool detected_estimate_down = false;
    bool detected_estimate_up = false;
    bool opened = false;
    ValueHistogram latency{0, 1000, 10};
    ValueHistogram jitter{0, 1000, 10};
    uint16_t max_transport_sockets = 0;
  };

  ConnectionSessionStats();

  // The id of an equal identity registered before, else a new one.
  int RegisterConnection(const NetworkDetails& details);
  NetworkDetails GetConnectionInfo(int id) const;

  // Registration setters: false (nothing changed) for an unknown id.
  bool SetIspInfo(int id, const std::string& isp_name, const std::string& isp_type, const std::string& country_code);
  bool SetPriority(int id, const std::string& priority_name);
  bool SetEncryptionInfo(int id, bool encrypted, const std::string& cipher);
  bool SetAddressInfo(int id, const rtc::IPAddress& local_address);

  // Entry operations; the entry is created on first use.
  void ConnectionStarted(int id);
  void ConnectionEnded(int id);
  void IncrementFailingSeconds(int id);
  void AddTransferCounts(int id, uint64_t bytes_sent, uint64_t bytes_received, uint64_t user_bytes_sent,
                         uint64_t user_bytes_received, uint64_t packets_sent, uint64_t packets_received,
                         uint64_t packets_dropped_sent, uint64_t packets_dropped_received, uint64_t retransmits_sent,
                         uint64_t retransmits_received);
  void AddLatencySample(int id, uint16_t latency_ms, int32_t jitter_ms);
  void UpdateMaxThroughput(int id, uint64_t download_bps, uint64_t upload_bps);
  void UpdateMaxTransportSocketCount(int id, uint16_t count);
  void AddBondingCounts(int id, uint64_t bonded_bytes, uint64_t non_bonded_bytes, int32_t bonding_seconds,
                        int32_t bonding_events);
  void UpdateEstimates(int id, double estimate_down, double estimate_up, bool detected_down, bool detected_up,
                       bool fully_utilized_receiving, bool fully_utilized_sending);
  void OnConnectionDestroyed(int id, int error_code);
  void CountCaptivePortalDetected(int id);
  void CountCaptivePortalSuccess(int id);
  void MarkOpened(int id);

  // The entry of |id| in this period, nullptr when it has none.
  const Entry* GetEntry(int id) const;

 private:
  struct Registration {
    int id;
    NetworkDetails details;
  };

  static bool SameIdentity(const NetworkDetails& a, const NetworkDetails& b);
  Entry& EntryOf(int id) { return entries_[id]; }
  Registration* Find(int id);

  int next_id_ = 1;
  std::map<int, Registration> registrations_;
  std::map<int, Entry> entries_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTIONSESSIONSTATS_H_

#ifndef WEBRTC_NETMON_CONNECTIONSESSIONSTATS_H_
#define WEBRTC_NETMON_CONNECTIONSESSIONSTATS_H_

#include <json/value.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "base/valuehistogram.h"
#include "rtc/ip_address.h"
#include "rtc/sigslot.h"
#include "webrtc/channel/serverinfo.h"
#include "webrtc/netmon/networkdetails.h"

// The service's JSON event log (base/jsoneventlogger.h).
class JsonEventLogger;

namespace kelvaron {

// Collects, per connection identity, what each tunnel connection did: how
// long it was connected, its traffic, drops, retransmissions, latency and
// jitter distributions, throughput maxima and estimates, failing and
// bonding time, request errors. Connections register their network's
// details and get an id; equal identities share an id.
//
// Entries live for one reporting period (15 minutes unless set). Every
// operation on an entry or a registration first ends a period whose time
// is up; the ended period becomes a report (one object per connection) and
// statistic events, and SignalPeriodEnded tells the controller to take
// them. Registrations outlive periods, so a network keeps its id.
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
    Json::Value isp_stats;  // null until given
    ValueHistogram latency{0, 1000, 10};
    ValueHistogram jitter{0, 1000, 10};
    uint16_t max_transport_sockets = 0;
  };

  static constexpr uint32_t kDefaultPeriodMs = 900000;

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
  // Gives every entry of the network |interface_name| these ISP
  // statistics; true when an entry changed.
  bool UpdateNetworkJson(const std::string& interface_name, const Json::Value& isp_stats);

  // A different UUID ends the period first.
  void SetSessionUuid(const std::string& uuid);
  void SetServerInfo(const ServerInfo& server);
  void SetOverflowThreshold(double mbps) { overflow_threshold_ = mbps; }
  // Returns the period length in whole seconds.
  uint32_t SetPeriodSeconds(uint32_t seconds);
  uint32_t GetPeriodSeconds() const { return period_ms_ / 1000; }

  // Ends the period when its time is up (or none has started).
  void CheckPeriod();
  // Ends the period now: report and events of its entries, a new period,
  // SignalPeriodEnded(|flag|) when the report is not empty.
  void FlushPeriod(bool flag);
  void EndPeriod() { FlushPeriod(false); }
  Json::Value GetLastReport() const { return last_report_; }
  // Writes the queued statistic events to |logger| in order and forgets them.
  void WriteEvents(JsonEventLogger* logger);
  size_t GetQueuedEventCount() const { return queued_events_.size(); }

  // The entry of |id| in this period, nullptr when it has none.
  const Entry* GetEntry(int id) const;

  sigslot::signal<bool> SignalPeriodEnded;

 private:
  struct Registration {
    int id;
    NetworkDetails details;
  };

  static bool SameIdentity(const NetworkDetails& a, const NetworkDetails& b);
  // After CheckPeriod: the entry of |id|, made on first use.
  Entry& EntryOf(int id);
  // After CheckPeriod: the registration of |id|, or nullptr.
  Registration* Find(int id);
  // The report object of an entry (null when it has none); folds a running
  // connected stretch into the connected time.
  Json::Value BuildReport(int id, Entry& entry);
  Json::Value BuildEvent(int id, const Entry& entry) const;
  void AddNetworkKeys(int id, const char* type_key, Json::Value* object) const;

  Json::Value last_report_{Json::arrayValue};
  std::list<Json::Value> queued_events_;
  uint32_t period_start_ = 0;
  int next_id_ = 1;
  std::string session_uuid_;
  double overflow_threshold_ = 0;
  std::map<int, Registration> registrations_;
  std::map<int, Entry> entries_;
  ServerInfo server_;
  uint32_t period_ms_ = kDefaultPeriodMs;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_CONNECTIONSESSIONSTATS_H_

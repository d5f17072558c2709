/*
 * Stands in for a bonded connection by answering queries from public fields, a few of them
 * combined, and by letting commands write to those fields or do nothing. Fields are independent
 * unless a method below joins them: a changed cost index, for instance, leaves the inflight limit
 * alone. The startup fields and the cost and direction fields are the ones that work together, so
 * a test has to set them as a group.
 */
#ifndef WEBRTC_CONNECTION_FAKE_CONNECTIONWRAPPER_H_
#define WEBRTC_CONNECTION_FAKE_CONNECTIONWRAPPER_H_

#include <cstdint>
#include <string>
#include <utility>

#include "rtc/weak_ptr.h"
#include "webrtc/connection/cricketconnectionwrapper.h"

namespace kelvaron {

// A bonded connection whose every answer is a field the test sets: drives
// the choosers, filters and backup usage through the same interface the
// channel uses, without transport. Commands record what they were told.
class FakeConnectionWrapper : public CricketConnectionWrapper {
 public:
  // The base gets an empty port and a null connection, so code under test must stay on the
  // overridden methods and not reach for a transport.
  explicit FakeConnectionWrapper(uint8_t id, uint64_t port_id = 1)
      : CricketConnectionWrapper(rtc::WeakPtr<cricket::Port>(), nullptr, "fake", 0), id(id), port_id(port_id) {}

  // Values the queries answer.
  uint8_t id;
  uint8_t remote_id = 0;
  uint64_t port_id;
  bool ready = true;
  bool losing = false;
  bool poor = false;
  bool filtered = false;
  // Latched by the first real change of the filter; no method here sets it back, so a test that
  // looks for a second change clears it itself.
  bool filtered_changed = false;
  int filter_count = 0;
  // Set by the test alone: opening and closing a filtered period does not add time to it.
  int64_t filtered_total = 0;
  bool filtered_period_open = false;
  bool able_to_send = true;
  bool can_send = true;
  bool held_by_pace = false;
  bool held_by_sockets = false;
  uint32_t bytes_in_flight = 0;
  uint32_t bytes_this_round = 0;
  // Stands for having an estimate at all; whether that estimate counts as settled also depends on
  // just_out_of_startup.
  bool settled = true;
  bool just_out_of_startup = false;
  bool startup_stalled = false;
  bool slow_link = false;
  uint32_t window = 60000;
  // Not derived from window or cost_index. A test that wants a reduced limit writes it here.
  uint32_t inflight_limit = 60000;
  double estimate = 10;
  double probe_gain = 1.0;
  double mathis = 0;
  uint32_t ticks_since_ack = 0;
  bool mostly_utilized = false;
  bool download_congested = false;
  bool upload_congested = false;
  bool measuring = false;
  bool measurement_complete = false;
  // Counts starts, including a start made while a measurement is already running.
  int measurements_started = 0;
  int64_t last_sent = 0;
  double send_rate = 0;
  double receive_rate = 0;
  uint16_t latency = 50;
  uint16_t packet_latency = 50;
  uint16_t min_latency = 40;
  // Answers GetExpectedRoundTrip() only while min_latency is 0.
  uint16_t check_rtt = 0;  // the connectivity checks' round trip
  bool latency_sample = true;
  uint32_t ticks_since_latency_sample = 0;
  uint16_t jitter = 0;
  uint16_t send_timeout = 500;
  double sent_loss = 0;
  bool lossy_stream = false;
  double received_loss = 0;
  double mos = 4.0;
  int priority = 0;
  // In quarters: 4 is full use, 0 is none.
  int cost_index = 4;
  int up_mode = 0;
  int down_mode = 0;
  // These three are plain fields and can contradict each other; Udp(), Tcp() and WebSocket() below
  // set them so that exactly one is true.
  bool udp = true;
  bool tcp = false;
  bool https = false;
  bool limits_disabled = false;
  std::string name = "fake";

  // ---- the interface ----
  uint8_t GetId() const override { return id; }
  uint8_t GetRemoteId() const override { return remote_id; }
  uint64_t GetPortId() const override { return port_id; }
  uint64_t GetRemotePortId() const override { return 0; }
  std::string ToString() const override { return name + "#" + std::to_string(id); }
  bool IsReady() const override { return ready; }
  bool IsLosingConnectivity(bool, bool, bool, bool) override { return losing; }
  bool IsPoor() const override { return poor; }
  void SetBondingFiltered(bool on) override {
    // Setting the value it already has is not a change, so repeated calls with the same argument
    // leave the mark alone.
    if (on != filtered) filtered_changed = true;
    filtered = on;
  }
  bool IsBondingFiltered() const override { return filtered; }
  bool BondingFilteredChanged() const override { return filtered_changed; }
  void SetBondingFilterCount(int count) override { filter_count = count; }
  int GetBondingFilterCount() const override { return filter_count; }
  void StartBondingFilteredTimeCount() override { filtered_period_open = true; }
  void EndBondingFilteredTimeCount() override { filtered_period_open = false; }
  int64_t GetBondingFilteredTotalTime() const override { return filtered_total; }
  bool IsAbleToSend(bool, bool) override { return able_to_send; }
  // The byte count and the cost flag are ignored: the answer does not follow from window,
  // bytes_in_flight or able_to_send.
  bool CanSendBytes(uint32_t, bool) override { return can_send; }
  bool IsHeldByPace(uint32_t) override { return held_by_pace; }
  bool IsHeldBySockets() override { return held_by_sockets; }
  uint32_t GetBytesInFlight() const override { return bytes_in_flight; }
  uint32_t GetBytesSentThisRound() const override { return bytes_this_round; }
  uint32_t GetPacingBudget() const override { return 0; }
  bool HasBandwidthEstimate() const override { return settled; }
  // Right after EndStalledStartup() there is an estimate but not a settled one, until the test
  // clears just_out_of_startup.
  bool HasSettledBandwidthEstimate() const override { return settled && !just_out_of_startup; }
  bool IsStartupStalled() const override { return !settled && startup_stalled; }
  void EndStalledStartup() override {
    // Does nothing unless settled is false and startup_stalled is true. Afterwards settled hides
    // the stall, although startup_stalled itself keeps its value.
    if (!IsStartupStalled()) return;
    settled = true;
    just_out_of_startup = true;
  }
  void SetSlowLink(bool slow) override { slow_link = slow; }
  uint32_t GetCongestionWindow() const override { return window; }
  uint32_t GetInflightLimit() const override { return inflight_limit; }
  double GetSendBandwidthEstimate() const override { return estimate; }
  double GetWeightedSendBandwidthEstimate() const override {
    // Priority 0 gives the plain estimate. Any other is scaled by cost: an estimate of 10 at cost
    // index 2 gives 10 * 0.5 = 5.
    return priority == 0 ? estimate : estimate * GetCostUsage();
  }
  double GetProbeGain() const override { return probe_gain; }
  double GetTcpThroughputEstimate() override { return mathis; }
  uint32_t GetTicksSinceAck() const override { return ticks_since_ack; }
  bool IsMostlyUtilized() override { return mostly_utilized; }
  bool IsDownloadCongested() const override { return download_congested; }
  bool IsDownloadCongestedForward() const override { return download_congested; }
  bool IsUploadCongested() override { return upload_congested; }
  bool HasSendHeadroom() const override { return true; }
  void StartThroughputMeasurement() override {
    // Starting does not reset measurement_complete, and stopping does not set it; the test decides
    // when a measurement is done.
    measuring = true;
    ++measurements_started;
  }
  void StopThroughputMeasurement() override { measuring = false; }
  bool IsMeasuringThroughput() const override { return measuring; }
  uint64_t GetMeasuredBytes() const override { return 0; }
  int64_t GetMeasuredTime() const override { return 0; }
  bool IsMeasurementComplete() const override { return measurement_complete; }
  int64_t GetLastReceivedTime(uint16_t) const override { return 0; }
  int64_t GetLastSentTime() const override { return last_sent; }
  double GetSendRate(uint64_t*) override { return send_rate; }
  double GetReceiveRate(uint64_t*) override { return receive_rate; }
  uint16_t GetLatency() const override { return latency; }
  uint16_t GetPacketLatency() const override { return packet_latency; }
  uint16_t GetMinLatency() const override { return min_latency; }
  // The minimum latency wins when there is one: the defaults give 40, and with min_latency = 0 and
  // check_rtt = 80 the answer is 80.
  uint16_t GetExpectedRoundTrip() const override { return min_latency != 0 ? min_latency : check_rtt; }
  bool HasLatencySample() const override { return latency_sample; }
  uint32_t GetTicksSinceLatencySample() const override { return ticks_since_latency_sample; }
  uint16_t GetJitter() const override { return jitter; }
  uint16_t GetSendTimeout() const override { return send_timeout; }
  double GetSentLoss() const override { return sent_loss; }
  bool IsLossyStream() const override { return lossy_stream; }
  double GetReceivedLoss() const override { return received_loss; }
  double GetMos() const override { return mos; }
  int GetPriority() const override { return priority; }
  int GetCostUsageIndex() const override { return cost_index; }
  // Index 3 gives 0.75. The index is not range checked, so 5 would give 1.25.
  double GetCostUsage() const override { return cost_index * 0.25; }
  void SetCostUsageIndex(int index) override { cost_index = index; }
  void SetFullCostUsage() override { cost_index = 4; }
  std::pair<int, int> GetDirectionalModes() const override { return {up_mode, down_mode}; }
  // Mode 0 allows upload at any cost index, mode 1 needs an index above 0, and other modes refuse
  // it. The download mode plays no part.
  bool IsUploadAllowed() const override { return up_mode == 0 || (up_mode == 1 && cost_index > 0); }
  void SetDirectionalModes(int up, int down) override {
    up_mode = up;
    down_mode = down;
  }
  bool IsUdp() const override { return udp; }
  bool IsTcp() const override { return tcp; }
  bool IsHttps() const override { return https; }
  void SetLimitsDisabled(bool disabled) override { limits_disabled = disabled; }
  bool AreLimitsDisabled() const override { return limits_disabled; }
  // The transport events from here on are swallowed: they change no field and raise no signal.
  void OnReadPacket(cricket::Connection*, const char*, size_t, bool) override {}
  void OnDestroyed() override {}
  void DestroyAsync() override {}
  void OnEncryptionModeChanged() override {}
  void OnDtlsOpen(cricket::Connection*) override {}
  void OnMessage(rtc::Message*) override {}

  // The transport kind as the filters read it.
  FakeConnectionWrapper& Udp() {
    // Returns the object so that a test can chain the kind with further setup.
    udp = true, tcp = false, https = false;
    return *this;
  }
  FakeConnectionWrapper& Tcp() {
    udp = false, tcp = true, https = false;
    return *this;
  }
  FakeConnectionWrapper& WebSocket() {
    udp = false, tcp = false, https = true;
    return *this;
  }
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_FAKE_CONNECTIONWRAPPER_H_

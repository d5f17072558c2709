/*
 * Turns the records of a connect attempt into one ConnectReport, and fills a selection's server
 * metrics from JSON. A VPN attempt has three steps, so its report first picks the one whose
 * outcome counts; a proxy attempt has just one. Both take over the caller's records and session id
 * and leave them blank for the next attempt.
 */
#include "app/controller/connectreport.h"

#include <utility>

#include "base/timeutils.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

// A completed step with no result, or one other than success, speaks for
// the attempt.
bool Failed(const ConnectAttemptStep& step) {
  // A pending or unstarted step does not count as failed.
  return step.state == ConnectAttemptStep::COMPLETE && (!step.result || *step.result != OK_NO_ERROR);
}

bool ReadCount(const Json::Value& server, const char* member, std::optional<uint32_t>* out) {
  const Json::Value& value = server[member];
  if (!value.isNumeric()) return false;
  // Converting a number the 32-bit integer types cannot hold would throw;
  // such a count is not one the field can carry.
  const double number = value.asDouble();
  // Written as a negated range so that NaN is refused too. A fraction is cut off afterwards, 310.7
  // becoming 310.
  if (!(number >= 0 && number <= 4294967295.0)) return false;
  *out = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

void ConnectAttempt::Reset() {
  proxy = ProxyConnectConfig();
  vpn = VpnConnectConfig();
  // The steps are stamped after the records are replaced, or the replacement would wipe the
  // stamps.
  proxy.step.Reset();
  vpn.selection.step.Reset();
  vpn.allocation.step.Reset();
  vpn.connections.step.Reset();
}

ConnectReport MakeConnectReport(uint32_t error) {
  ConnectReport report;
  report.step.start_time = Iso8601UtcNow();
  report.timestamp = report.step.start_time;
  report.step.start_tick = static_cast<uint32_t>(NowMonotonicMillis());
  report.step.end_tick = 0;
  report.step.state = ConnectAttemptStep::COMPLETE;
  report.step.result = error;
  report.tunnel_type = ConnectReport::NONE;
  return report;
}

ConnectReport MakeConnectReportFromAttempt(VpnConnectConfig& attempt, std::string& session_uuid) {
  // This refers into |attempt|, so its state, result and end tick must be read before the move
  // further down.
  const ConnectAttemptStep& speaking = Failed(attempt.selection.step)    ? attempt.selection.step
                                       : Failed(attempt.allocation.step) ? attempt.allocation.step
                                                                         : attempt.connections.step;
  ConnectReport report;
  report.step.state = speaking.state;
  report.step.result = speaking.result;
  report.step.start_tick = attempt.selection.step.start_tick;
  report.step.end_tick = speaking.end_tick;
  report.step.start_time = Iso8601UtcNow();
  report.timestamp = report.step.start_time;
  report.tunnel_type = ConnectReport::VPN;
  report.config = std::move(attempt);
  // Moving alone would leave numbers and set optionals behind; assigning a fresh value clears
  // them.
  attempt = {};
  report.session_uuid = std::move(session_uuid);
  session_uuid.clear();
  return report;
}

ConnectReport MakeConnectReportFromProxyAttempt(ProxyConnectConfig& attempt, std::string& session_uuid) {
  ConnectReport report;
  report.step.state = attempt.step.state;
  report.step.result = attempt.step.result;
  report.step.start_tick = attempt.step.start_tick;
  report.step.end_tick = attempt.step.end_tick;
  report.step.start_time = Iso8601UtcNow();
  report.timestamp = report.step.start_time;
  report.tunnel_type = ConnectReport::PROXY;
  report.config = std::move(attempt);
  attempt = {};
  report.session_uuid = std::move(session_uuid);
  session_uuid.clear();
  return report;
}

void ApplyServerMetrics(ServerSelectionStep& selection, const Json::Value& server) {
  // Looking up a member by name in an array is an error in JsonCpp, so anything but an object is
  // dropped first.
  if (!server.isObject()) return;
  const Json::Value& metric = server["unifiedMetric"];
  if (metric.isNumeric()) selection.metric = static_cast<float>(metric.asDouble());
  // Each count stands alone: a bad latency does not stop the distance from being read.
  ReadCount(server, "latencyMs", &selection.latency_ms);
  ReadCount(server, "distance", &selection.distance_km);
}

}  // namespace kelvaron

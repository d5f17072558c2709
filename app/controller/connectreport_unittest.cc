/*
 * Pins how connect reports are put together from attempt records. A table of hand-made steps
 * drives the VPN case, checking which step's state, result and end tick reach the report and that
 * the caller's record and session id are emptied. A fake clock makes the ticks of the refused and
 * proxy reports exact, and JSON samples check that server metrics replace a field only when the
 * new value is usable.
 */
#include "app/controller/connectreport.h"

#include <gtest/gtest.h>

#include "app/apptestutil.h"
#include "rtc/fake_clock.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;

// Builds a step with fixed ticks instead of the clock's, so the expected values can be written as
// plain numbers.
ConnectAttemptStep Step(int32_t state, std::optional<uint32_t> result, uint32_t start, uint32_t end) {
  ConnectAttemptStep step;
  step.state = state;
  step.result = result;
  step.start_tick = start;
  step.end_tick = end;
  return step;
}

TEST(ConnectReportTest, TheStepThatSpeaksForTheAttempt) {
  constexpr int32_t kNever = ConnectAttemptStep::NEVER_STARTED;
  constexpr int32_t kPending = ConnectAttemptStep::PENDING;
  constexpr int32_t kDone = ConnectAttemptStep::COMPLETE;
  struct Case {
    const char* name;
    ConnectAttemptStep selection, allocation, connections;
    int32_t state;
    std::optional<uint32_t> result;
    uint32_t end_tick;
  };
  // The steps end at different ticks, so the expected end tick tells which one was picked: 150 is
  // selection, 170 allocation, anything else connections. In the first row allocation failed too,
  // yet selection wins by coming first. In the last row nothing has completed, so the choice falls
  // through to connections, which never started.
  const Case cases[] = {
      {"selection failed", Step(kDone, 4, 100, 150), Step(kDone, 2, 160, 170), Step(kDone, 0, 180, 190), kDone, 4, 150},
      {"selection done without a result", Step(kDone, std::nullopt, 100, 150), Step(kDone, 0, 160, 170),
       Step(kDone, 0, 180, 190), kDone, std::nullopt, 150},
      {"allocation failed", Step(kDone, 0, 100, 150), Step(kDone, 1, 160, 170), Step(kNever, std::nullopt, 0, 0), kDone,
       1, 170},
      {"connections still pending", Step(kDone, 0, 100, 150), Step(kDone, 0, 160, 170),
       Step(kPending, std::nullopt, 180, 0), kPending, std::nullopt, 0},
      {"all succeeded", Step(kDone, 0, 100, 150), Step(kDone, 0, 160, 170), Step(kDone, 0, 180, 400), kDone, 0, 400},
      {"selection still pending", Step(kPending, std::nullopt, 100, 0), Step(kNever, std::nullopt, 0, 0),
       Step(kNever, std::nullopt, 0, 0), kNever, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VpnConnectConfig attempt;
    attempt.selection.step = c.selection;
    attempt.selection.selection_parameter = "city";
    attempt.allocation.step = c.allocation;
    attempt.connections.step = c.connections;
    std::string session = "session-1";
    const ConnectReport report = MakeConnectReportFromAttempt(attempt, session);
    EXPECT_EQ(report.step.state, c.state);
    EXPECT_EQ(report.step.result, c.result);
    // The start is selection's in every row, even when another step speaks: the failed allocation
    // spans 100 to 170, so 70 ms.
    EXPECT_EQ(report.step.start_tick, 100u);
    EXPECT_EQ(report.step.end_tick, c.end_tick);
    EXPECT_EQ(report.tunnel_type, ConnectReport::VPN);
    ASSERT_TRUE(std::holds_alternative<VpnConnectConfig>(report.config));
    EXPECT_EQ(std::get<VpnConnectConfig>(report.config).selection.selection_parameter, "city");
    EXPECT_EQ(report.session_uuid, "session-1");
    EXPECT_EQ(report.timestamp, report.step.start_time);
    EXPECT_TRUE(session.empty());
    EXPECT_TRUE(attempt.selection.selection_parameter.empty());
  }
}

TEST(ConnectReportTest, RefusedAndProxyReports) {
  // Must exist before the first report is made, so that time stands still between taking its tick
  // and comparing it.
  rtc::ScopedFakeClock clock;
  const ConnectReport refused = MakeConnectReport(13);
  EXPECT_EQ(refused.step.state, ConnectAttemptStep::COMPLETE);
  EXPECT_EQ(refused.step.result, 13u);
  EXPECT_EQ(refused.step.start_tick, static_cast<uint32_t>(rtc::TimeMillis()));
  EXPECT_FALSE(refused.step.TookMs());
  EXPECT_EQ(refused.tunnel_type, ConnectReport::NONE);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(refused.config));
  EXPECT_TRUE(refused.session_uuid.empty());

  ProxyConnectConfig attempt;
  // Reset stamps the start on the fake clock, so advancing that by 250 before Finish gives a
  // duration of exactly 250 ms.
  attempt.step.Reset();
  clock.AdvanceTime(250);
  attempt.step.Finish(OK_NO_ERROR);
  attempt.dns_ip4 = "192.0.2.53";
  std::string session = "s";
  const ConnectReport proxy = MakeConnectReportFromProxyAttempt(attempt, session);
  EXPECT_EQ(proxy.tunnel_type, ConnectReport::PROXY);
  EXPECT_EQ(proxy.step.TookMs(), 250u);
  EXPECT_EQ(std::get<ProxyConnectConfig>(proxy.config).dns_ip4, "192.0.2.53");
  EXPECT_TRUE(attempt.dns_ip4.empty());
}

TEST(ConnectReportTest, ServerMetrics) {
  ServerSelectionStep selection;
  ApplyServerMetrics(selection, ParseJsonText("{\"unifiedMetric\": 1.25, \"latencyMs\": 42, \"distance\": 310.7}"));
  EXPECT_FLOAT_EQ(selection.metric, 1.25f);
  EXPECT_EQ(selection.latency_ms, 42u);
  EXPECT_EQ(selection.distance_km, 310u);

  // Missing, mistyped or unrepresentable members leave what was there.
  for (const char* server : {"{}", "{\"unifiedMetric\": \"9\", \"latencyMs\": \"7\", \"distance\": null}",
                             "{\"latencyMs\": 1e12, \"distance\": -5}", "{\"latencyMs\": 4294967296}", "[1]"}) {
    // Each row works on its own copy, so a row that wrongly changed a field could not spoil the
    // next.
    ServerSelectionStep kept = selection;
    ApplyServerMetrics(kept, ParseJsonText(server));
    EXPECT_FLOAT_EQ(kept.metric, 1.25f) << server;
    EXPECT_EQ(kept.latency_ms, 42u) << server;
    EXPECT_EQ(kept.distance_km, 310u) << server;
  }
  ServerSelectionStep fresh;
  ApplyServerMetrics(fresh, ParseJsonText("{\"unifiedMetric\": 3}"));
  // An absent count stays unset, which keeps unknown apart from 0.
  EXPECT_FALSE(fresh.latency_ms);
  EXPECT_FALSE(fresh.distance_km);
}

}  // namespace
}  // namespace kelvaron

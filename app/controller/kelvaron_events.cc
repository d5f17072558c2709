// The controller's reactions to what the tunnel's components report: the
// transport channel's connection passes, tunnel changes and statistics, the
// packet handler's DNS alarm, the hotspot probe and the power state; the
// virtual adapter's MTU and problems; and the sign-in to a network behind a
// captive portal.

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/directorysettings.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "app/stats/connectionstatshistory.h"
#include "base/statskeynames.h"
#include "base/stringmessagedata.h"
#include "base/systemdata.h"
#include "datapath/packethandler.h"
#include "platform/powerstatus.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/usagelimit.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// Taken when SetTunMtu is given 0; 1280 is the smallest MTU that IPv6 allows on a link.
constexpr uint64_t kDefaultTunMtu = 1280;
// With jumbo packets the tunnel fragments what no connection carries whole;
// an old hotspot driver cannot take more than 9000.
constexpr uint64_t kJumboTunMtu = 14800;
constexpr uint64_t kHotspotJumboTunMtu = 9000;
// Compared with a strict greater-than on whole seconds, so the shortest gap between two periodic
// reports is 31 seconds.
constexpr int64_t kAccountReportIntervalSeconds = 30;
// Serves both as the wait after a network change and as the period of the repeated check during a
// login.
constexpr int kCaptiveRecheckMs = 5000;
constexpr char kStreamingChooser[] = "STR";
constexpr int kNetworkShareClientType = 2048;
constexpr int kNetworkShareHostType = 4096;
constexpr const char* kStreamingIssueNames[] = {"badLoss", "badLatency", "badMemory", "badCpu"};

// A copy of the stored setting that GetReportBatchingCount can read without taking the store's
// lock.
std::atomic<int32_t> g_report_batching_count{0};

// The line recorded is the one below for every caller, so the function name is what tells the
// posts apart.
rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

// The hotspot message carries both values in one: the probe's answer in the
// high half, whether header compression is allowed in the low one.
uint64_t PackHotspot(int value, bool allowed) {
  // A value of 2 with compression allowed gives 0x200000001; HandleEventMessage takes it apart
  // again with a shift by 32 and a mask of the lowest bit.
  return (static_cast<uint64_t>(static_cast<uint32_t>(value)) << 32) | (allowed ? 1u : 0u);
}

std::shared_ptr<proxyproto::ProxyController> Proxy() { return proxyproto::ProxyController::getInstance(false); }

// An empty result covers two cases, no proxy and no login under way; callers treat them alike.
std::string CaptiveInterface() {
  auto proxy = Proxy();
  return proxy ? proxy->getCaptiveInterface() : std::string();
}

}  // namespace

int32_t GetReportBatchingCount() { return g_report_batching_count.load(); }

// The channel, packet handler and server request must exist by now, as they are used unchecked.
// Only the network manager may be absent, and then its two signals stay unconnected.
void Kelvaron::ConnectEventSignals() {
  channel_->SignalTunnelStateChanged.connect(this, &Kelvaron::OnTunnelStateChanged);
  channel_->SignalStatesUpdated.connect(this, &Kelvaron::OnChannelStatsUpdate);
  packet_handler_->SignalDnsStuck.connect(this, &Kelvaron::OnDnsStuck);
  if (KelvaronNetworkManager* manager = channel_->network_manager()) {
    manager->SignalActiveHotspot.connect(this, &Kelvaron::OnActiveHotspot);
    manager->SignalNetworksChanged.connect(this, &Kelvaron::OnNetworksChangedForTunnel);
  }
  server_request_->SignalCaptivityResults.connect(this, &Kelvaron::OnCaptivityResults);
}

// The result says whether the message is one of these, not whether it had an effect: one with
// missing or unsuitable data is dropped and still counts as handled.
bool Kelvaron::HandleEventMessage(rtc::Message* msg) {
  rtc::MessageData* data = msg->pdata;
  switch (msg->message_id) {
    case MSG_REPORT_CELL_NETWORK:
      return true;
    case MSG_REQUEST_SYSTEM_ERROR:
      ReportTunError();
      return true;
    case MSG_ACTIVE_HOTSPOT_CHANGED:
      if (auto* value = dynamic_cast<ValueMessageData*>(data)) {
        const uint64_t packed = value->uint64_value();
        HandleActiveHotspot(static_cast<int32_t>(packed >> 32), (packed & 1) != 0);
      }
      return true;
    case MSG_NOTIFY_KILLSWITCH:
      HandleKillswitchNotice();
      return true;
    case MSG_SET_ULP_REPORT_BATCHING_COUNT:
      if (auto* value = dynamic_cast<ValueMessageData*>(data)) HandleReportBatchingCount(value->int_value());
      return true;
    case MSG_SIGNAL_POWER_STATE: {
      auto* value = dynamic_cast<ValueMessageData*>(data);
      // A message with a value decides the state itself; one without makes the platform's current
      // state count.
      HandlePowerState(value ? value->bool_value() : platform::IsOnMainsPower());
      return true;
    }
    case MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE: {
      auto* guid = dynamic_cast<StringMessageData*>(data);
      StartCaptivePortalLogin(guid ? guid->data() : std::string());
      return true;
    }
    case MSG_SET_CPLOGIN_ENABLE:
      EndCaptivePortalLogin();
      // A client that switched the login off waits for the login state.
      if (SettingsLock::IsPostedFromApi(*msg)) ReportCPLoginNetwork(std::string());
      return true;
    case MSG_REQUEST_PROXIED_NETWORK:
      ReportCPLoginNetwork(std::string());
      return true;
    case MSG_CHECK_CAPTIVE_NETWORKS:
      server_request_->CheckForCaptivePortal(channel_.get(), std::string());
      return true;
    case MSG_CHECK_CAPTIVE_PORTAL_DELAYED: {
      auto* guid = dynamic_cast<StringMessageData*>(data);
      // This check posts itself again every 5 seconds for the same network. It ends when
      // StartCaptivePortalLogin or EndCaptivePortalLogin clears the waiting message.
      if (!guid || guid->data().empty()) return true;
      server_request_->CheckForCaptivePortal(channel_.get(), guid->data());
      // The data goes with the next check of the same network.
      PostToMainThread(Here("MSG_CHECK_CAPTIVE_PORTAL_DELAYED"), nullptr, MSG_CHECK_CAPTIVE_PORTAL_DELAYED, guid,
                       kCaptiveRecheckMs);
      // The message just posted holds the data now, so this one must let go of it, or two messages
      // would refer to one object.
      msg->pdata = nullptr;
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Transport channel and packet handler

void Kelvaron::OnTunnelStateChanged() {
  // Both steps are posted, so they run from the main thread's queue and not inside the channel's
  // signal. During a login the captive check is queued ahead of the network report.
  if (!CaptiveInterface().empty()) {
    RTC_LOG(LS_INFO) << "Have captive network when tunnel state changed, trigger captive check";
    PostToMainThread(Here("OnTunnelStateChanged"), nullptr, MSG_CHECK_CAPTIVE_NETWORKS, nullptr, 0);
  }
  PostToMainThread(Here("OnTunnelStateChanged"), nullptr, MSG_REPORT_NETWORKS, nullptr, 0);
}

void Kelvaron::OnNetworksChangedForTunnel() {
  // The exit takes the adapter and its filters down; nothing may set them
  // up again.
  if (exiting()) return;
  ScheduleCaptiveCheck();
  ReapplyTunSettings(tun_manager_);
  UpdateProxyNetworks();
  updateNetworkSharingNetworks();
  // The rest concerns an adapter in state 2 only; the captive check and the proxy's networks above
  // are brought up to date in any state.
  if (!tun_manager_ || tun_manager_->state() != 2) return;
  // The adapter must still be one the system lists, or nothing reaches it.
  KelvaronNetworkManager* manager = channel_->network_manager();
  // An adapter index of 0, or no manager to ask, counts as problem 1, which ReportTunError turns
  // into the "disabled" text.
  const int problem = manager && manager->GetTunAdapterIndex() ? 0 : 1;
  // Reported on a change only, so a run of network changes does not repeat one error. Going from 1
  // back to 0 also passes here and sends the text that clears it.
  if (problem != tun_adapter_problem_) {
    tun_adapter_problem_ = problem;
    ReportTunError();
  }
  tun_manager_->ReapplyMtu();
}

void Kelvaron::OnDnsStuck() {
  RTC_LOG(LS_ERROR) << "Got DNS stuck message, disconnecting";
  // The reason is recorded before the disconnect begins.
  addDisconnectEvent("DNSTIMEOUT", false, std::string(), std::string());
  Disconnect(false);
}

void Kelvaron::ReportTunError() {
  const char* text = tun_adapter_problem_ == 2   ? "{{SYSTEMERROR.WINDOWS.TUNINSTALL}}"
                     : tun_adapter_problem_ == 1 ? "{{SYSTEMERROR.WINDOWS.TUNDISABLED}}"
                                                 : "";
  // An empty text tells the clients that the problem is gone.
  if (api_) api_->ReportSystemError(text);
}

void Kelvaron::HandleKillswitchNotice() {
  // The notice goes out at most once while the flag stays set, and only in states up to LOGGED_IN.
  // The flag is set after the setting is found on, so a call made while the switch is off leaves a
  // later one free to send it.
  if (killswitch_notice_sent_ || state() > LOGGED_IN) return;
  bool on;
  {
    rtc::CritScope lock(&store_->GetLock());
    on = (*store_)[keys::kPrivacySettings][keys::privacy::kKillswitch].asBool();
  }
  if (!on) return;
  killswitch_notice_sent_ = true;
  if (api_) api_->NotifyKillswitch();
}

void Kelvaron::HandlePowerState(bool plugged_in) {
  if (plugged_in == plugged_in_) return;
  plugged_in_ = plugged_in;
  RTC_LOG(LS_INFO) << "Got power state change to " << (plugged_in ? "plugged-in" : "on battery");
}

void Kelvaron::HandleReportBatchingCount(int32_t count) {
  {
    // The count is stored, reported and saved under one hold of the lock, so no other holder can
    // change the settings between these steps.
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kConnectionSettings][keys::connection::kUlpReportBatchingCount] = count;
    ReportConnectionSettings();
    store_->Save(false);
  }
  g_report_batching_count = count;
}

// ---------------------------------------------------------------------------
// Tunnel MTU

void Kelvaron::OnActiveHotspot(uint8_t value, bool allowed) {
  // Both values travel in one message, so the main thread never sees a new probe answer paired
  // with an old compression flag.
  PostToMainThread(Here("OnActiveHotspot"), nullptr, MSG_ACTIVE_HOTSPOT_CHANGED,
                   new ValueMessageData(PackHotspot(value, allowed)), 0);
}

void Kelvaron::HandleActiveHotspot(int32_t value, bool allowed) {
  // The two values are compared apart because they drive different things: the answer decides the
  // MTU, the flag header compression. The member must be set before SetTunMtu, which reads it; the
  // 0 makes it start from the default.
  if (value != active_hotspot_) {
    active_hotspot_ = value;
    SetTunMtu(0);
  }
  if (allowed != header_compression_allowed_) {
    header_compression_allowed_ = allowed;
    ApplyHeaderCompressionSetting();
  }
}

void Kelvaron::OnTunnelMtu(uint64_t mtu) { SetTunMtu(mtu); }

// Picks the adapter's MTU. With jumbo packets on, a hotspot value of 0 or 1 overrides the request:
// 1400 becomes 14800 for 0 and 9000 for 1, and stays 1400 for any other value. With jumbo off the
// request stands.
void Kelvaron::SetTunMtu(uint64_t requested) {
  uint64_t mtu = requested == 0 ? kDefaultTunMtu : requested;
  bool jumbo = false;
  {
    // The setting is copied out under the lock and the adapter is adjusted after its release. A
    // missing or non-boolean value counts as off.
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& connection = (*store_)[keys::kConnectionSettings];
    const Json::Value& value = connection[keys::connection::kJumboPackets];
    jumbo = value.isBool() && value.asBool();
  }
  if (jumbo && active_hotspot_ == 1) mtu = kHotspotJumboTunMtu;
  if (jumbo && active_hotspot_ == 0) mtu = kJumboTunMtu;
  RTC_LOG(LS_INFO) << "setting mtu to " << mtu;
  if (tun_manager_) tun_manager_->AdjustMtu(mtu);
}

// ---------------------------------------------------------------------------
// Connection statistics

void Kelvaron::OnChannelStatsUpdate() {
  UpdateConnectionStats();
  const int64_t now = rtc::TimeMillis() / 1000;
  // The statistics above are refreshed on every signal, the accounting far less often: after a
  // report at second 100, second 130 sends nothing and second 131 does.
  if (now - last_connection_stats_time_ > kAccountReportIntervalSeconds) {
    last_connection_stats_time_ = now;
    UpdateAccountingData(Json::Value(), stats_ui_active_, false);
  }
}

// Adds the tunnel as one more row in the list of connections, under its own key in place of a
// network's guid, so that clients can read it like the others.
void Kelvaron::AppendTunnelStatsEntry(Json::Value* connections) {
  Json::Value entry(Json::objectValue);
  const uint64_t send = channel_->GetTunnelSendBps();
  const uint64_t receive = channel_->GetTunnelRecvBps();
  entry[kStatsKeys.cnnct] = true;
  entry[kStatsKeys.guid] = kTunnelStatsKey;
  entry[kStatsKeys.key] = kTunnelStatsKey;
  entry[kStatsKeys.totBps] = static_cast<Json::UInt64>(send + receive);
  entry[kStatsKeys.sndBps] = static_cast<Json::UInt64>(send);
  entry[kStatsKeys.rcvBps] = static_cast<Json::UInt64>(receive);
  entry[kStatsKeys.sndBytes] = static_cast<Json::UInt64>(channel_->GetTunnelBytesSent());
  entry[kStatsKeys.rcvBytes] = static_cast<Json::UInt64>(channel_->GetTunnelBytesReceived());
  entry[kStatsKeys.ltMs] = channel_->GetSmoothedAckTime();
  entry[kStatsKeys.jtMs] = channel_->GetAckTimeJitter();
  // Upload congestion comes from this side's blocked transport, download congestion from the mark
  // left by the peer; either one makes the whole entry congested.
  const bool upload = packet_handler_->PollTransportBlocked();
  const bool download = packet_handler_->TakePeerBlockedMark();
  entry[kStatsKeys.congested] = upload || download;
  entry[kStatsKeys.uploadCongested] = upload;
  entry[kStatsKeys.downloadCongested] = download;
  connections->append(std::move(entry));
}

// Builds one report in a fixed order: the channel's connections, the tunnel's own row, the count,
// then the proxy's rows. The order matters because CountConnections works on whatever the list
// holds at that moment.
void Kelvaron::UpdateConnectionStats() {
  Json::Value connections;
  channel_->GetConnectionStats(&connections);
  auto proxy = Proxy();
  // The tunnel's row is left out only when a proxy exists and runs in the mode kProxyAll.
  if (!proxy || proxy->GetProxyMode() != proxyproto::ProxyController::kProxyAll) AppendTunnelStatsEntry(&connections);
  Json::Value report(Json::objectValue);
  report[kStatsKeys.time] = static_cast<Json::Int64>(rtc::TimeUTCMillis());
  report[kStatsKeys.connections] = std::move(connections);
  CountConnections(&report);
  // The proxy's entries come after the count: they are not tunnel
  // connections.
  if (proxy) proxy->appendNetworkStats(&report[kStatsKeys.connections]);
  // Clients get the report only while their statistics view is active; it is stored below in
  // either case, so the history does not depend on anyone watching.
  if (stats_ui_active_ && api_) {
    const bool started = channel_->HasTunnelStartTime();
    const bool streaming = channel_->GetConnectionChooserName() == kStreamingChooser;
    api_->ReportConnectionStats(report);
    if (started) ReportSessionStats();
    if (streaming) CheckStreamingIssues(false);
  }
  // This has to come last, as the move leaves nothing usable in the report.
  connection_stats_.Store(std::move(report));
}

// Reports while a stream is active, when forced, and once more after a stream ends: on that pass
// streaming_active_ still holds true from the pass before, so clients get a closing report without
// the issue flags.
void Kelvaron::CheckStreamingIssues(bool force) {
  const bool active = packet_handler_->IsStreamActive();
  if (!active && !force && !streaming_active_) return;
  // Updated before the check for an API, so the remembered state follows the stream even with no
  // one to report to.
  streaming_active_ = active;
  if (!api_) return;
  Json::Value stats;
  packet_handler_->GetStreamingStatsJson(stats);
  if (active) {
    // A list fetched anew, without the tunnel and proxy rows of UpdateConnectionStats, so that
    // only the channel's own connections are judged.
    Json::Value connections;
    channel_->GetConnectionStats(&connections);
    bool bad_loss = false, bad_latency = false;
    FindStreamingIssues(connections, &bad_loss, &bad_latency);
    stats["badLoss"] = bad_loss;
    stats["badLatency"] = bad_latency;
    AddSystemLoadFlags(&stats);
    bool any = false;
    std::string line = "Streaming issues detected: ";
    for (const char* name : kStreamingIssueNames) {
      const Json::Value& flag = stats[name];
      // Only a boolean true counts as an issue; a flag of another type is merely printed as text.
      // The line is built in full for each active pass but logged only if some flag was true.
      any |= flag.isBool() && flag.asBool();
      line += std::string(name) + ": " + (flag.isBool() ? (flag.asBool() ? "true" : "false") : flag.asString()) + ", ";
    }
    if (any) RTC_LOG(LS_WARNING) << line;
  }
  api_->ReportStreamingStats(stats);
}

Json::Value Kelvaron::GetConnectionStatsDocument() const { return connection_stats_.Document(); }

Json::Value Kelvaron::GetConnectionStatsHistory() const { return connection_stats_.History(); }

// ---------------------------------------------------------------------------
// Captive portals

void Kelvaron::ScheduleCaptiveCheck() {
  // Clearing the waiting check restarts the 5 seconds with each network change, so a burst of
  // changes ends in one check after the last of them.
  ClearMessages(nullptr, MSG_CHECK_CAPTIVE_NETWORKS);
  PostToMainThread(Here("ScheduleCaptiveCheck"), nullptr, MSG_CHECK_CAPTIVE_NETWORKS, nullptr, kCaptiveRecheckMs);
}

// With exactly one usable network the check need not wait: it replaces a delayed one from
// ScheduleCaptiveCheck and runs as soon as the queue allows. Without a channel or manager nothing
// is posted.
void Kelvaron::PostCaptiveCheckIfSingleNetwork() {
  KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr;
  if (!manager || manager->CountUsableNetworks() != 1) return;
  RTC_LOG(LS_INFO) << "Single network, posting captive portal check";
  ClearMessages(nullptr, MSG_CHECK_CAPTIVE_NETWORKS);
  PostToMainThread(Here("PostCaptiveCheckIfSingleNetwork"), nullptr, MSG_CHECK_CAPTIVE_NETWORKS, nullptr, 0);
}

// Takes two forms of answer. An object updates the remembered result of each network, from which
// the captive list is rebuilt; an array is itself the captive list. Anything else counts as no
// network being captive.
void Kelvaron::OnCaptivityResults(const Json::Value& answer) {
  Json::Value captive(Json::arrayValue);
  if (answer.isObject()) {
    std::set<std::string> named;
    // The order settles a conflict: a guid in both lists is written twice and ends as not captive.
    for (const char* list : {"captive", "not_captive"}) {
      for (const Json::Value& guid : answer[list]) {
        if (!guid.isString()) continue;
        captive_results_[guid.asString()] = std::string(list) == "captive";
        named.insert(guid.asString());
      }
    }
    // An errored check leaves what was known of the network.
    for (const Json::Value& guid : answer["errored"]) {
      if (guid.isString()) named.insert(guid.asString());
    }
    // A network the answer does not mention is forgotten, so one that has gone cannot stay
    // captive. Erasing returns the next iterator, which keeps the loop valid.
    for (auto it = captive_results_.begin(); it != captive_results_.end();) {
      it = named.count(it->first) ? std::next(it) : captive_results_.erase(it);
    }
    for (const auto& [guid, is_captive] : captive_results_) {
      if (is_captive) captive.append(guid);
    }
  } else {
    // The old results go, so that a later object with errored networks cannot bring back what this
    // answer has replaced.
    captive_results_.clear();
    if (answer.isArray()) captive = answer;
  }

  // A login ends when nothing is captive or when its own network is no longer listed. With a login
  // on "a", the list ["b"] ends it and ["a", "b"] does not; with no login, a list that is not
  // empty ends nothing.
  bool end_login = captive.empty();
  if (!end_login) {
    const std::string login = CaptiveInterface();
    if (!login.empty()) {
      end_login = true;
      for (const Json::Value& guid : captive) end_login &= guid.asString() != login;
    }
  }
  if (end_login) PostToMainThread(Here("OnCaptivityResults"), nullptr, MSG_SET_CPLOGIN_ENABLE, nullptr, 0);

  if (!api_) return;
  for (const Json::Value& guid : captive) {
    if (guid.isString()) channel_->OnCaptivePortalResult(guid.asString(), true, false);
  }
  api_->ReportCaptiveNetworks(captive);
}

// Opens the way to a portal in one of two manners. Below CONNECTED the single network is used
// directly and the proxy is left alone; otherwise the proxy is pointed at the requested network.
// Either way the network is checked again every 5 seconds.
void Kelvaron::StartCaptivePortalLogin(const std::string& requested) {
  // Drops the repeated check of an earlier login, so that only one network is rechecked at a time.
  ClearMessages(nullptr, MSG_CHECK_CAPTIVE_PORTAL_DELAYED);
  if (state() < CONNECTED) {
    // Without the tunnel the user's browser reaches the portal directly,
    // which works only while one network carries everything.
    KelvaronNetworkManager* manager = channel_->network_manager();
    const std::vector<RequestNetwork> networks = manager ? manager->GetRequestNetworks() : std::vector<RequestNetwork>();
    // The list is tested first for two reasons: it is also empty when there is no manager, which
    // keeps the next call from using a null pointer, and front() below needs an element.
    if (networks.empty() || manager->CountUsableNetworks() != 1) {
      if (api_) api_->ReportSystemError("{{SERVERREQ.CPLOGINDISCONNECTEDMULTIPLE}}");
      return;
    }
    // The requested guid plays no part here, since the only network there is must be the one.
    const std::string guid = networks.front().id;
    RTC_LOG(LS_INFO) << "Configuring captive portal for single interface " << guid << " without proxy";
    // The guid is passed along because the proxy's captive interface is not set on this path and
    // could not supply it.
    ReportCPLoginNetwork(guid);
    PostToMainThread(Here("StartCaptivePortalLogin"), nullptr, MSG_CHECK_CAPTIVE_PORTAL_DELAYED,
                     new StringMessageData(guid), kCaptiveRecheckMs);
    return;
  }
  // Without a guid there would be nothing to repeat, as the delayed check stops on an empty one.
  if (!requested.empty()) {
    PostToMainThread(Here("StartCaptivePortalLogin"), nullptr, MSG_CHECK_CAPTIVE_PORTAL_DELAYED,
                     new StringMessageData(requested), kCaptiveRecheckMs);
  }
  // Set before the report, which falls back on this interface when the guid is empty: an empty
  // request thus clears it first and is then reported as no login.
  if (auto proxy = Proxy()) proxy->setCaptiveInterface(requested);
  ReportCPLoginNetwork(requested);
}

void Kelvaron::EndCaptivePortalLogin() {
  // Done even with no interface set, because a login without the proxy has a repeated check but no
  // captive interface.
  ClearMessages(nullptr, MSG_CHECK_CAPTIVE_PORTAL_DELAYED);
  const std::string login = CaptiveInterface();
  // Only a login that was under way asks for another check. OnCaptivityResults posts the end of
  // the login whenever nothing is captive, so an unconditional check here would keep the two
  // triggering each other without pause.
  if (!login.empty()) {
    // The network just came out of its portal: its earlier failures say
    // nothing about it any more.
    if (KelvaronNetworkManager* manager = channel_->network_manager()) manager->OnNetworkAttemptSuccess(login, true);
    ClearMessages(nullptr, MSG_CHECK_CAPTIVE_NETWORKS);
    PostToMainThread(Here("EndCaptivePortalLogin"), nullptr, MSG_CHECK_CAPTIVE_NETWORKS, nullptr, 0);
  }
  // Cleared last, after the name was used above. The check posted before it runs from the queue
  // later and finds no login any more.
  if (auto proxy = Proxy()) proxy->setCaptiveInterface(std::string());
}

// Tells clients which network the login uses. An empty argument means the proxy's current
// interface, and if that is empty too the login is reported as disabled.
void Kelvaron::ReportCPLoginNetwork(const std::string& override_guid) {
  if (!api_) return;
  std::string network = override_guid;
  if (network.empty()) network = CaptiveInterface();
  const bool enabled = !network.empty();
  RTC_LOG(LS_INFO) << "ReportCPLoginNetwork, current = " << network << ", override = " << override_guid;
  api_->ReportCploginNetwork(enabled, network);
}

}  // namespace kelvaron

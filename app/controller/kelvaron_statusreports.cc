// The controller's status reports on request: the networks and their
// tunnel connections, the connection statistics and their history, the
// debug and streaming statistics.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "app/settings/messagekeytemplates.h"
#include "base/networkid.h"
#include "base/packetpoolmanager.h"
#include "base/statskeynames.h"
#include "datapath/packethandler.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace {

constexpr int kNoConnection = 0;
constexpr int kConnecting = 1;
constexpr int kConnected = 2;

bool IsTrue(const Json::Value& value) { return value.isBool() && value.asBool(); }

// A network shared by a peer is named after the peer: "<local name> <peer>"
// for a peer's network reached over one of ours ("peer/remote"), the peer's
// name alone for a network the peer offers directly ("peer\remote"); the
// combined entry keeps its name.
void NameSharedNetwork(Json::Value& network, const std::function<std::string(const std::string&)>& peer_name) {
  const std::string guid = network[kStatsKeys.guid].asString();
  const size_t slash = guid.find('/');
  if (slash != std::string::npos) {
    const std::string peer = peer_name(guid.substr(0, slash));
    if (peer.empty()) return;
    const std::string name = network[kStatsKeys.name].asString();
    network[kStatsKeys.name] = name.empty() ? peer : localizeString(name) + " " + peer;
    return;
  }
  if (guid.find('\\') != std::string::npos && !IsCombinedId(guid, nullptr)) {
    const std::string peer = peer_name(guid.substr(0, guid.find('\\')));
    if (!peer.empty()) network[kStatsKeys.name] = peer;
  }
}

}  // namespace

Json::Value BuildNetworksReport(const Json::Value& entries, const Json::Value& connections, bool tunnel_up,
                                const std::function<std::string(const std::string&)>& peer_name) {
  Json::Value result(Json::arrayValue);
  if (entries.isArray()) {
    for (const Json::Value& entry : entries) {
      bool merged = false;
      for (Json::Value& known : result) {
        if (known[kStatsKeys.guid] == entry[kStatsKeys.guid]) {
          known["ipList"].append(entry[kStatsKeys.ip]);
          merged = true;
          break;
        }
      }
      if (merged) continue;
      Json::Value network = entry;
      network["ipList"] = Json::Value(Json::arrayValue);
      network["ipList"].append(entry[kStatsKeys.ip]);
      result.append(network);
    }
  }
  for (Json::Value& network : result) {
    network["tunnelStateList"] = Json::Value(Json::arrayValue);
    int state = IsTrue(network["sleeping"]) && tunnel_up ? kConnected : kNoConnection;
    if (connections.isArray()) {
      for (const Json::Value& connection : connections) {
        if (connection[kStatsKeys.guid] != network[kStatsKeys.guid]) continue;
        const int connection_state = IsTrue(connection[kStatsKeys.cnnct]) ? kConnected : kConnecting;
        if (state < connection_state) state = connection_state;
        Json::Value tunnel(Json::objectValue);
        tunnel[kStatsKeys.localIp] = connection[kStatsKeys.localIp];
        tunnel[kStatsKeys.privateIp] = connection[kStatsKeys.privateIp];
        tunnel["connectionState"] = connection_state;
        tunnel[kStatsKeys.protocol] = connection[kStatsKeys.protocol];
        tunnel[kStatsKeys.numConns] = connection[kStatsKeys.numConns];
        network["tunnelStateList"].append(tunnel);
      }
    }
    network["connectionState"] = state;
    if (peer_name) NameSharedNetwork(network, peer_name);
  }
  return result;
}

bool Kelvaron::HandleStatusReportMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_REQUEST_CONNECTION_STATS:
      if (api_) api_->ReportConnectionStats(connection_stats_.Document());
      return true;
    case MSG_REQUEST_DEBUG_STATS:
      ReportDebugStats();
      return true;
    case MSG_REQUEST_NETWORKS:
      ReportNetworks();
      ReportOverlimitNetworks();
      return true;
    case MSG_REQUEST_HISTORIC_CONNECTION_STATS: {
      auto* data = static_cast<ValueMessageData*>(msg->pdata);
      ReportHistoricConnectionStats(data ? data->uint64_value() : 0);
      return true;
    }
    case MSG_REQUEST_STREAMING_STATS:
      SendStreamingStats();
      return true;
    case MSG_CLEAR_STREAMING_STATS:
      ClearStreamingStats();
      return true;
    case MSG_REPORT_NETWORKS:
      ReportNetworks();
      return true;
    default:
      return false;
  }
}

void Kelvaron::ReportNetworks() {
  if (!api_) return;
  Json::Value entries(Json::arrayValue);
  Json::Value connections(Json::arrayValue);
  if (channel_) {
    if (channel_->network_manager()) channel_->network_manager()->GetNetworksJson(&entries, false, true);
    channel_->GetConnectionStats(&connections);
  }
  const KelvaronState now = state();
  if (now == CONNECTED || now == OVERLIMIT) {
    if (auto proxy = proxyproto::ProxyController::getInstance(false)) proxy->appendNetworkStats(&connections);
  }
  NetworkSharing* sharing = sharing_.get();
  api_->ReportNetworks(BuildNetworksReport(entries, connections, now == CONNECTED || now == OVERLIMIT,
                                           [sharing](const std::string& peer) {
                                             return sharing ? sharing->PeerDisplayName(peer) : std::string();
                                           }));
}

void Kelvaron::ReportOverlimitNetworks() {
  if (!api_) return;
  for (const OverlimitNotice& notice : overlimit_notices_) {
    api_->NotifyOverlimit(notice.guid, notice.name, notice.adapter_type, notice.overlimit_rate, notice.usage);
  }
}

void Kelvaron::UpdateNetworkUsage() {
  if (!stats_ui_active_) return;
  ClearMessages(this, MSG_REPORT_NETWORKS);
  PostToMainThread(RTC_FROM_HERE, this, MSG_REPORT_NETWORKS, nullptr, 0);
}

void Kelvaron::ReportHistoricConnectionStats(uint64_t since) {
  if (api_) api_->ReportHistoricConnectionStats(connection_stats_.History(), since);
}

void Kelvaron::ReportDebugStats() {
  if (!api_) return;
  Json::Value stats(Json::objectValue);
  if (channel_) channel_->GetTunnelStatsJson(&stats);
  PacketPoolManager::Instance().ToJson(&stats);
  if (packet_handler_) packet_handler_->StatsToJson(stats);
  if (tun_manager_) tun_manager_->StatsToJson(stats);
  api_->ReportDebugStats(stats);
}

void Kelvaron::ClearStreamingStats() {
  if (packet_handler_) packet_handler_->ClearStreamingStats();
  SendStreamingStats();
}

// The streaming statistics as they stand; the streaming-issue check of the
// statistics tick sends the same report with its findings added.
void Kelvaron::SendStreamingStats() {
  if (!api_ || !packet_handler_) return;
  Json::Value stats;
  packet_handler_->GetStreamingStatsJson(stats);
  api_->ReportStreamingStats(stats);
}

}  // namespace kelvaron

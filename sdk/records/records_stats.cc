#include <cstring>

#include "sdk/records/jsonconvert.h"
#include "sdk/records/stats_records.h"

namespace kelvaronsdk {
namespace {

const Json::Value& Payload(const Json::Value& message) { return Element(message, 1); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// |width| hexadecimal digits at |at|; false on anything else. Sixteen
// digits fill all 64 bits (the service writes negative numbers as their
// two's complement).
bool Hex(std::string_view text, size_t at, size_t width, int64_t* out) {
  uint64_t value = 0;
  for (size_t i = at; i < at + width; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  *out = static_cast<int64_t>(value);
  return true;
}

void ReadLiveConnection(const Json::Value& c, KelvaronSDK_ConnectionStatsEntry* e) {
  e->inFlight = ToInt64(Member(c, "bInF"));
  e->inFlightWindow = ToInt64(Member(c, "bInFL"));
  e->connected = ToBool(Member(c, "cnnct"));
  e->sleeping = ToInt64(Member(c, "zzz")) != 0;
  CopyText(e->adapterID, ToText(Member(c, "guid")));
  CopyText(e->connectionID, ToText(Member(c, "key")));
  CopyText(e->localIp, ToText(Member(c, "localIp")));
  e->lossReceive = ToDouble(Member(c, "lsR"));
  e->lossSend = ToDouble(Member(c, "lsS"));
  e->latencyMs = ToInt64(Member(c, "ltMs"));
  CopyText(e->privateIp, ToText(Member(c, "privateIp")));
  e->protocol = transportFromWord(ToText(Member(c, "protocol")));
  e->numberOfSockets = ToInt(Member(c, "numConns"));
  CopyText(e->remoteIp, ToText(Member(c, "remoteIp")));
  e->totalBps = ToInt64(Member(c, "totBps"));
  e->sendBps = ToInt64(Member(c, "sndBps"));
  e->receiveBps = ToInt64(Member(c, "rcvBps"));
  e->sendEstimateMbps = ToDouble(Member(c, "sndEstMbps"));
  e->receiveEstimateMbps = ToDouble(Member(c, "rcvEstMbps"));
  e->jitterMs = HasMember(c, "jtMs") ? ToInt(Member(c, "jtMs")) : -1;
  e->mos = static_cast<float>(ToDouble(Member(c, "mos")));
  e->sendBytes = ToUInt64(Member(c, "sndBytes"));
  e->receiveBytes = ToUInt64(Member(c, "rcvBytes"));
  e->congested = ToBool(Member(c, "congested"));
  e->uploadCongested = ToBool(Member(c, "uploadCongested"));
  e->downloadCongested = ToBool(Member(c, "downloadCongested"));
  e->bondingFiltered = ToBool(Member(c, "bondFilter"));
  e->slowConnection = ToBool(Member(c, "slowConn"));
  e->poorConnection = ToBool(Member(c, "poorConn"));
}

// One moment of the history: each (adapter, transport) pair of its
// "connections" is one connection.
void ReadHistoryEntry(const Json::Value& entry, KelvaronSDK_ConnectionStatsResult* record) {
  record->time = 0;
  record->connectionCount = 0;
  record->isHistoric = true;
  if (!HasMember(entry, "connections") || !HasMember(entry, "time")) return;
  record->time = static_cast<uint64_t>(ToInt64(Member(entry, "time")));
  const Json::Value& adapters = Member(entry, "connections");
  if (!adapters.isObject()) return;
  for (const std::string& adapter : adapters.getMemberNames()) {
    const Json::Value& transports = Member(adapters, adapter);
    if (!transports.isObject()) continue;
    for (const std::string& word : transports.getMemberNames()) {
      if (record->connectionCount == kMaxConnections) return;
      KelvaronSDK_ConnectionStatsEntry& e = record->connections[record->connectionCount];
      if (!readPackedConnection(ToText(Member(transports, word)), &e)) continue;
      CopyText(e.adapterID, adapter);
      e.protocol = transportFromWord(word);
      e.totalBps = e.sendBps + e.receiveBps;
      e.connectionID[0] = e.localIp[0] = e.privateIp[0] = e.remoteIp[0] = '\0';
      e.sendEstimateMbps = e.receiveEstimateMbps = 0;
      e.jitterMs = -1;
      e.mos = 0;
      ++record->connectionCount;
    }
  }
}

// A period's name as hours: decimal, kept to 32 bits, a leading minus
// wrapping ("-1" is all time). Names that are no number give none.
bool PeriodHours(const std::string& name, uint32_t* hours) {
  size_t i = 0;
  const bool negative = !name.empty() && name[0] == '-';
  if (negative || (!name.empty() && name[0] == '+')) i = 1;
  if (i == name.size()) return false;
  uint32_t value = 0;
  for (; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10u + static_cast<uint32_t>(name[i] - '0');
  }
  *hours = negative ? 0u - value : value;
  return true;
}

// Benefit of bonding over the fastest single connection; none without
// connections.
double Benefit(const Json::Value& group) {
  if (ToInt(Member(group, "num_connections")) == 0) return 0;
  return ToDouble(Member(group, "combined_mbps")) - ToDouble(Member(group, "fastest_conn_mbps"));
}

void ReadPeriod(const Json::Value& p, KelvaronSDK_SessionStatsPeriod* s) {
  s->mbpsDownBenefit = Benefit(Member(p, "down_benefit"));
  s->mbpsUpBenefit = Benefit(Member(p, "up_benefit"));
  s->bytesReceived = ToInt64(Member(p, "bytes_recv"));
  s->bytesSent = ToInt64(Member(p, "bytes_sent"));
  s->encryptedBytesReceived = ToInt64(Member(p, "encrypted_bytes_recv"));
  s->encryptedBytesSent = ToInt64(Member(p, "encrypted_bytes_sent"));
  s->maxDownloadSpeed = ToDouble(Member(p, "max_download_mbps"));
  s->maxUploadSpeed = ToDouble(Member(p, "max_upload_mbps"));
  s->daysSinceFirst = ToInt(Member(p, "days_since_first"));
  s->numFailovers = ToInt64(Member(p, "num_failovers"));
  s->numSessions = ToInt64(Member(p, "num_sessions"));
  s->retransBytes = ToInt64(Member(p, "retrans_bytes"));
  s->totalConnectedMinutes = ToInt64(Member(p, "total_connected_minutes"));
  s->periodStartTime = ToInt64(Member(p, "session_start_time"));
  const Json::Value& tun = Member(p, "tun");
  s->tun.packetsIn = ToInt64(Member(tun, "packets_in"));
  s->tun.packetsOut = ToInt64(Member(tun, "packets_out"));
  s->tun.bytesIn = ToInt64(Member(tun, "bytes_in"));
  s->tun.bytesOut = ToInt64(Member(tun, "bytes_out"));
  s->tun.bufferWaits = ToInt64(Member(tun, "buffer_waits"));
  s->tun.packetWaits = ToInt64(Member(tun, "packet_waits"));
  s->tun.readQueue = ToInt64(Member(tun, "read_queue"));
  s->tun.droppedIncoming = ToInt64(Member(tun, "dropped_incoming"));
  const Json::Value& handler = Member(p, "packet_handler");
  s->packetHandler.packetsIn = ToInt64(Member(handler, "packets_in"));
  s->packetHandler.packetsOut = ToInt64(Member(handler, "packets_out"));
  s->packetHandler.bytesIn = ToInt64(Member(handler, "bytes_in"));
  s->packetHandler.bytesOut = ToInt64(Member(handler, "bytes_out"));
  s->packetHandler.retries = ToInt64(Member(handler, "retries"));
  const Json::Value& portal = Member(p, "cp_benefit");
  s->captivePortal.detections = ToInt64(Member(portal, "cp_detect"));
  s->captivePortal.successes = ToInt64(Member(portal, "cp_success"));
  const Json::Value& streaming = Member(p, "streaming");
  s->streaming.totalFailoverSaves = ToUInt64(Member(streaming, "total_failover_saves"));
  s->streaming.totalSpeedModeSaves = ToUInt64(Member(streaming, "total_speed_saves"));
  s->streaming.totalRedundantModeSaves = ToUInt64(Member(streaming, "total_redundant_saves"));
  s->streaming.totalStreams = ToUInt64(Member(streaming, "total_streams"));
  s->streaming.uniqueSaves = ToUInt64(Member(streaming, "unique_saves"));
  s->dscpCount = 0;
  // The record holds 64 classes (all there are); more elements are dropped.
  for (const Json::Value* item : Items(Member(p, "dscp"))) {
    if (s->dscpCount == kMaxDscpEntries) break;
    KelvaronSDK_DscpStats& d = s->dscp[s->dscpCount++];
    d.dscp = static_cast<uint8_t>(ToInt(Member(*item, "dscp")));
    d.bytesReceived = ToUInt64(Member(*item, "rcvBytes"));
    d.bytesSent = ToUInt64(Member(*item, "sndBytes"));
    d.sendBps = ToDouble(Member(*item, "sndBps"));
    d.receiveBps = ToDouble(Member(*item, "rcvBps"));
    d.transportBytesReceived = ToUInt64(Member(*item, "transportRcvBytes"));
    d.transportBytesSent = ToUInt64(Member(*item, "transportSndBytes"));
    d.transportSendBps = ToDouble(Member(*item, "transportSndBps"));
    d.transportReceiveBps = ToDouble(Member(*item, "transportRcvBps"));
  }
}

}  // namespace

int32_t transportFromWord(const std::string& word) {
  if (word == "tcp") return 0;
  if (word == "udp") return 1;
  if (word == "https") return 3;
  if (word == "tcp-multi") return 4;
  if (word == "proxy") return 5;
  if (word == "share") return 6;
  return 2;
}

bool readPackedConnection(std::string_view text, KelvaronSDK_ConnectionStatsEntry* entry) {
  if (text.size() < kPackedConnectionLength) return false;
  int64_t send = 0, in_flight = 0, window = 0, latency = 0, loss_receive = 0, loss_send = 0, receive = 0;
  if (!Hex(text, 2, 16, &send) || !Hex(text, 18, 8, &in_flight) || !Hex(text, 26, 8, &window) ||
      !Hex(text, 34, 4, &latency) || !Hex(text, 38, 2, &loss_receive) || !Hex(text, 40, 2, &loss_send) ||
      !Hex(text, 42, 16, &receive)) {
    return false;
  }
  entry->connected = text[0] == '1';
  entry->sleeping = text[1] == '1';
  entry->sendBps = send;
  entry->inFlight = in_flight;
  entry->inFlightWindow = window;
  entry->latencyMs = latency;
  entry->lossReceive = static_cast<double>(loss_receive) / 100;
  entry->lossSend = static_cast<double>(loss_send) / 100;
  entry->receiveBps = receive;
  return true;
}

bool readConnectionStatsReport(const std::string& name, const Json::Value& message,
                               KelvaronSDK_ConnectionStatsResult* record) {
  if (name != "report_connection_stats") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  record->time = 0;
  record->connectionCount = 0;
  record->isHistoric = false;
  if (!HasMember(payload, "connections") || !HasMember(payload, "time")) return true;
  record->time = ToUInt64(Member(payload, "time"));
  for (const Json::Value* item : Items(Member(payload, "connections"))) {
    if (record->connectionCount == kMaxConnections) break;
    ReadLiveConnection(*item, &record->connections[record->connectionCount++]);
  }
  return true;
}

bool readHistoricConnectionStatsReport(const std::string& name, const Json::Value& message,
                                       KelvaronSDK_ConnectionStatsResult* record,
                                       const std::function<void(const KelvaronSDK_ConnectionStatsResult&)>& each) {
  if (name != "report_historic_connection_stats") return false;
  record->result.error = false;
  const std::vector<const Json::Value*> entries = Items(Payload(message));
  for (size_t i = 0; i < entries.size(); ++i) {
    ReadHistoryEntry(*entries[i], record);
    if (i + 1 < entries.size() && each) each(*record);
  }
  return true;
}

bool readSessionStatsReport(const std::string& name, const Json::Value& message,
                            KelvaronSDK_SessionStatsResult* record) {
  if (name != "report_session_stats") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  record->periodCount = 0;
  if (!payload.isObject()) return true;
  for (const std::string& member : payload.getMemberNames()) {
    if (record->periodCount == kMaxSessionPeriods) break;
    uint32_t hours = 0;
    if (!PeriodHours(member, &hours)) continue;
    KelvaronSDK_SessionStatsPeriod& period = record->periods[record->periodCount++];
    period.period = hours;
    ReadPeriod(Member(payload, member), &period);
  }
  return true;
}

bool readStreamingStatsReport(const std::string& name, const Json::Value& message,
                              KelvaronSDK_StreamingStatsResult* record) {
  if (name != "report_streaming_stats") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  const std::string mode = ToText(Member(payload, "bonding_mode"));
  record->bondingMode = mode == "RD" ? 1 : mode == "STR" ? 2 : 0;
  record->streamCount = 0;
  record->badLoss = ToBool(Member(payload, "badLoss"));
  record->badLatency = ToBool(Member(payload, "badLatency"));
  record->badCpu = ToBool(Member(payload, "badCpu"));
  record->badMemory = ToBool(Member(payload, "badMemory"));
  for (const Json::Value* item : Items(Member(payload, "streams"))) {
    if (record->streamCount == kMaxStreams) break;
    const Json::Value& s = *item;
    KelvaronSDK_StreamStats& e = record->streams[record->streamCount++];
    e.active = ToBool(Member(s, "active"));
    e.duration = ToUInt64(Member(s, "duration"));
    e.id = ToUInt64(Member(s, "id"));
    e.groupId = ToUInt64(Member(s, "group_id"));
    e.startTime = ToUInt64(Member(s, "start_time"));
    e.uploadSpeed = ToDouble(Member(s, "upload_speed"));
    e.downloadSpeed = ToDouble(Member(s, "download_speed"));
    e.averageUploadSpeed = ToDouble(Member(s, "average_upload_speed"));
    e.averageDownloadSpeed = ToDouble(Member(s, "average_download_speed"));
    e.redundantModeSaves = ToUInt64(Member(s, "redundant_saves"));
    e.speedModeSaves = ToUInt64(Member(s, "speed_saves"));
    e.failoverSaves = ToUInt64(Member(s, "failover_saves"));
    const int32_t health = ToInt(Member(s, "health"));
    e.health = health == 1 || health == 2 ? health : 0;
    e.dscp = static_cast<uint8_t>(ToUInt(Member(s, "dscp")));
    CopyText(e.remoteIp, ToText(Member(s, "remoteIp")));
    e.remotePort = static_cast<uint16_t>(ToUInt(Member(s, "remote_port")));
    CopyText(e.protocol, ToText(Member(s, "protocol")));
    CopyText(e.domain, ToText(Member(s, "hostname")));
    e.userPriority = ToBool(Member(s, "user_priority"));
    CopyText(e.name, ToText(Member(s, "name")));
  }
  return true;
}

}  // namespace kelvaronsdk

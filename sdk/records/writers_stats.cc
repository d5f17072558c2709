// The statistics records as compact JSON, as the command-line client
// prints them.
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/recordhelpers.h"

namespace {

using kelvaronsdk::Text;
using kelvaronsdk::ToCText;

// Converts connection, session and streaming statistics to JSON text. The helpers in the unnamed
// namespace build the value for one connection, one DSCP entry or one period, and the extern
// writers loop over the record's arrays, collect those values and pass the whole to ToCText. Many
// 64-bit counters go through small wrappers that fix whether the JSON number is signed or
// unsigned. Nothing is kept between calls.
Json::Value I64(int64_t v) { return Json::Value(static_cast<Json::Int64>(v)); }
Json::Value U64(uint64_t v) { return Json::Value(static_cast<Json::UInt64>(v)); }
// Counters the service keeps signed and the output shows unsigned.
Json::Value AsU64(int64_t v) { return U64(static_cast<uint64_t>(v)); }

// Builds one connection in two stages: a common part, then details left out for historic data. The
// caller passes the flag of the whole result, so the connections in one output share the same set
// of members.
Json::Value ConnectionObject(const KelvaronSDK_ConnectionStatsEntry& c, bool historic) {
  Json::Value out(Json::objectValue);
  out["adapterID"] = Text(c.adapterID);
  out["connected"] = c.connected;
  out["inFlight"] = I64(c.inFlight);
  out["inFlightWindow"] = I64(c.inFlightWindow);
  out["latencyMs"] = I64(c.latencyMs);
  out["lossReceive"] = c.lossReceive;
  out["lossSend"] = c.lossSend;
  out["protocol"] = KelvaronSDK_transportModeName(c.protocol);
  out["receiveBps"] = I64(c.receiveBps);
  out["sendBps"] = I64(c.sendBps);
  out["sleeping"] = c.sleeping;
  out["totalBps"] = I64(c.totalBps);
  // Historic entries end here with the twelve members above. The later ones are absent, not zero
  // or null, so where a new member is placed relative to this line decides whether historic output
  // shows it.
  if (historic) return out;
  out["bondingFiltered"] = c.bondingFiltered;
  out["congested"] = c.congested;
  out["connectionID"] = Text(c.connectionID);
  out["downloadCongested"] = c.downloadCongested;
  out["jitterMs"] = c.jitterMs;
  out["localIp"] = Text(c.localIp);
  out["mos"] = static_cast<double>(c.mos);
  out["numberOfSockets"] = static_cast<Json::UInt>(c.numberOfSockets);
  out["poorConnection"] = c.poorConnection;
  out["privateIp"] = Text(c.privateIp);
  out["receiveBytes"] = U64(c.receiveBytes);
  out["receiveEstimateMbps"] = c.receiveEstimateMbps;
  out["remoteIp"] = Text(c.remoteIp);
  out["sendBytes"] = U64(c.sendBytes);
  out["sendEstimateMbps"] = c.sendEstimateMbps;
  out["slowConnection"] = c.slowConnection;
  out["uploadCongested"] = c.uploadCongested;
  return out;
}

// Gives the key under which a period appears in the session output. The named lengths are in
// hours: 168 is 7 times 24 and 720 is 30 times 24. Zero and the largest 32-bit value stand for the
// current and the total figures and are not lengths. Another length keeps its number, so 48
// becomes the key "48".
std::string PeriodName(uint32_t hours) {
  switch (hours) {
    case 0: return "current";
    case 24: return "day";
    case 168: return "week";
    case 720: return "month";
    case 4294967295u: return "total";
    default: return std::to_string(hours);
  }
}

// The byte counters are forced to unsigned 64-bit numbers, while the rates and the dscp value take
// the JSON type that follows from their field types.
Json::Value DscpObject(const KelvaronSDK_DscpStats& d) {
  Json::Value out(Json::objectValue);
  out["bytesReceived"] = U64(d.bytesReceived);
  out["bytesSent"] = U64(d.bytesSent);
  out["dscp"] = d.dscp;
  out["receiveBps"] = d.receiveBps;
  out["sendBps"] = d.sendBps;
  out["transportBytesReceived"] = U64(d.transportBytesReceived);
  out["transportBytesSent"] = U64(d.transportBytesSent);
  out["transportReceiveBps"] = d.transportReceiveBps;
  out["transportSendBps"] = d.transportSendBps;
  return out;
}

// Builds one period, with captivePortal, packetHandler, streaming and tun as nested objects.
// Signed counters stay signed in the period's own members, but those of captivePortal,
// packetHandler and tun are shown unsigned.
Json::Value PeriodObject(const KelvaronSDK_SessionStatsPeriod& p) {
  Json::Value out(Json::objectValue);
  out["bytesReceived"] = I64(p.bytesReceived);
  out["bytesSent"] = I64(p.bytesSent);
  // The conversion to unsigned is modulo 2 to the 64th, so a stored -1 would print as
  // 18446744073709551615.
  out["captivePortal"]["detections"] = AsU64(p.captivePortal.detections);
  out["captivePortal"]["successes"] = AsU64(p.captivePortal.successes);
  out["daysSinceFirst"] = p.daysSinceFirst;
  // A count of zero leaves the dscp key out altogether, unlike the connections and streams lists,
  // which are printed even when empty.
  if (p.dscpCount) {
    Json::Value list(Json::arrayValue);
    // At most 64 entries are read, so a dscpCount of 70 prints the first 64.
    for (int i = 0; i < p.dscpCount && i < 64; ++i) list.append(DscpObject(p.dscp[i]));
    out["dscp"] = list;
  }
  out["encryptedBytesReceived"] = I64(p.encryptedBytesReceived);
  out["encryptedBytesSent"] = I64(p.encryptedBytesSent);
  out["maxDownloadSpeed"] = p.maxDownloadSpeed;
  out["maxUploadSpeed"] = p.maxUploadSpeed;
  out["mbpsDownBenefit"] = p.mbpsDownBenefit;
  out["mbpsUpBenefit"] = p.mbpsUpBenefit;
  out["numFailovers"] = I64(p.numFailovers);
  out["numSessions"] = I64(p.numSessions);
  // The reference points into out, so writing through it fills the nested object in place; a plain
  // Json::Value here would be a copy and the counters would be lost. The member starts as null and
  // becomes an object on the first assignment. The same holds for streaming and tun below.
  Json::Value& handler = out["packetHandler"];
  handler["bytesIn"] = AsU64(p.packetHandler.bytesIn);
  handler["bytesOut"] = AsU64(p.packetHandler.bytesOut);
  handler["packetsIn"] = AsU64(p.packetHandler.packetsIn);
  handler["packetsOut"] = AsU64(p.packetHandler.packetsOut);
  handler["retries"] = AsU64(p.packetHandler.retries);
  out["periodStartTime"] = I64(p.periodStartTime);
  out["retransBytes"] = I64(p.retransBytes);
  Json::Value& streaming = out["streaming"];
  streaming["totalFailoverSaves"] = U64(p.streaming.totalFailoverSaves);
  streaming["totalRedundantModeSaves"] = U64(p.streaming.totalRedundantModeSaves);
  streaming["totalSpeedModeSaves"] = U64(p.streaming.totalSpeedModeSaves);
  streaming["totalStreams"] = U64(p.streaming.totalStreams);
  streaming["uniqueSaves"] = U64(p.streaming.uniqueSaves);
  out["totalConnectedMinutes"] = I64(p.totalConnectedMinutes);
  Json::Value& tun = out["tun"];
  tun["bufferWaits"] = AsU64(p.tun.bufferWaits);
  tun["bytesIn"] = AsU64(p.tun.bytesIn);
  tun["bytesOut"] = AsU64(p.tun.bytesOut);
  tun["droppedIncoming"] = AsU64(p.tun.droppedIncoming);
  tun["packetWaits"] = AsU64(p.tun.packetWaits);
  tun["packetsIn"] = AsU64(p.tun.packetsIn);
  tun["packetsOut"] = AsU64(p.tun.packetsOut);
  tun["readQueue"] = AsU64(p.tun.readQueue);
  return out;
}

}  // namespace

extern "C" {

char* KelvaronSDK_connectionStatsResultToJson(KelvaronSDK_ConnectionStatsResult r) {
  Json::Value out(Json::objectValue);
  Json::Value list(Json::arrayValue);
  // At most 275 connections are read, and a count of zero leaves the list empty but still an
  // array.
  for (int i = 0; i < r.connectionCount && i < 275; ++i) list.append(ConnectionObject(r.connections[i], r.isHistoric));
  // The assignment stores the list's contents at this moment, so it has to follow the loop.
  out["connections"] = list;
  out["time"] = U64(r.time);
  return ToCText(out);
}

char* KelvaronSDK_sessionStatsResultToJson(KelvaronSDK_SessionStatsResult r) {
  // No period leaves the value null, which prints as null.
  Json::Value out;
  // The first keyed assignment turns the null value into an object. Keys come from the period
  // length, so if two entries had the same length, the later one would replace the earlier. At
  // most five entries are read.
  for (int i = 0; i < r.periodCount && i < 5; ++i) out[PeriodName(r.periods[i].period)] = PeriodObject(r.periods[i]);
  return ToCText(out);
}

char* KelvaronSDK_streamingStatsResultToJson(KelvaronSDK_StreamingStatsResult r) {
  Json::Value out(Json::objectValue);
  out["badCpu"] = r.badCpu;
  out["badLatency"] = r.badLatency;
  out["badLoss"] = r.badLoss;
  out["badMemory"] = r.badMemory;
  out["bondingMode"] = KelvaronSDK_bondingModeName(r.bondingMode);
  Json::Value streams(Json::arrayValue);
  // The first ten streams at most are printed: a streamCount of 12 gives ten entries, and zero
  // gives an empty array.
  for (uint32_t i = 0; i < r.streamCount && i < 10; ++i) {
    const KelvaronSDK_StreamStats& e = r.streams[i];
    Json::Value s(Json::objectValue);
    s["active"] = e.active;
    s["averageDownloadSpeed"] = e.averageDownloadSpeed;
    s["averageUploadSpeed"] = e.averageUploadSpeed;
    s["domain"] = Text(e.domain);
    s["downloadSpeed"] = e.downloadSpeed;
    s["dscp"] = e.dscp;
    s["duration"] = U64(e.duration);
    s["failoverSaves"] = U64(e.failoverSaves);
    s["groupId"] = U64(e.groupId);
    s["health"] = KelvaronSDK_streamHealthName(e.health);
    s["id"] = U64(e.id);
    s["name"] = Text(e.name);
    s["protocol"] = Text(e.protocol);
    s["redundantModeSaves"] = U64(e.redundantModeSaves);
    s["remoteIp"] = Text(e.remoteIp);
    s["remotePort"] = e.remotePort;
    s["speedModeSaves"] = U64(e.speedModeSaves);
    s["startTime"] = U64(e.startTime);
    s["uploadSpeed"] = e.uploadSpeed;
    // A fresh object is made for each stream and stored by value, so no member carries over from
    // one stream to the next.
    streams.append(s);
  }
  out["streams"] = streams;
  return ToCText(out);
}

}  // extern "C"

// The settings families' records: readers of their reports and their JSON
// writers.
#include <arpa/inet.h>
#include <cJSON.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordhelpers.h"
#include "sdk/records/records.h"
#include "sdk/records/settings_records.h"

namespace kelvaronsdk {
namespace {

const Json::Value& Payload(const Json::Value& message) { return Element(message, 1); }

std::atomic<TextLocalizer> g_localizer{nullptr};

std::string LocalizedName(const std::string& text) {
  const TextLocalizer localizer = g_localizer.load();
  if (!localizer || text.compare(0, 2, "{{") != 0 || text.find("}}") == std::string::npos) return text;
  return localizer(text);
}

uint16_t Low16(const Json::Value& value) { return static_cast<uint16_t>(ToUInt(value)); }

// "tcp" 0 and "udp" 1; any other word leaves the protocol as it was.
void ReadProtocol(const Json::Value& item, int32_t* protocol) {
  const std::string proto = ToText(Member(item, "proto"));
  if (proto == "tcp") *protocol = 0;
  if (proto == "udp") *protocol = 1;
}

// One port object of the lists: the port and its range end (0 when absent).
void ReadPort(const Json::Value& item, KelvaronSDK_ProtocolPortPair* port) {
  ReadProtocol(item, &port->protocol);
  port->port = Low16(Member(item, "port"));
  port->portRangeEnd = HasMember(item, "portRangeEnd") ? Low16(Member(item, "portRangeEnd")) : 0;
}

uint16_t ReadPorts(const Json::Value& list, KelvaronSDK_ProtocolPortPair (&ports)[kMaxListItems]) {
  uint16_t count = 0;
  for (const Json::Value* item : Items(list)) {
    if (count == kMaxListItems) break;
    ReadPort(*item, &ports[count++]);
  }
  return count;
}

// Addresses by the platform's text-to-address conversion; a text that does
// not convert still takes its slot, which keeps what it held.
template <typename Address>
uint16_t ReadAddresses(const Json::Value& list, int family, Address (&slots)[kMaxListItems]) {
  uint16_t count = 0;
  for (const Json::Value* item : Items(list)) {
    if (count == kMaxListItems) break;
    Address parsed;
    if (inet_pton(family, ToText(*item).c_str(), &parsed) == 1) slots[count] = parsed;
    ++count;
  }
  return count;
}

// The lists the local proxy, firewall and streaming records share.
template <typename Record>
void ReadTrafficLists(const Json::Value& payload, Record* record) {
  record->domainCount = ReadTextList(Member(payload, "domains"), record->domains);
  record->ipv4Count = ReadAddresses(Member(payload, "ipv4"), AF_INET, record->ipv4);
  record->ipv6Count = ReadAddresses(Member(payload, "ipv6"), AF_INET6, record->ipv6);
  record->portCount = ReadPorts(Member(payload, "ports"), record->ports);
}

// Members of an object in ascending byte order of their names, at most
// |limit|; |read| fills one entry from (name, value).
template <typename Entry, size_t N, typename Read>
uint16_t ReadMemberList(const Json::Value& object, Entry (&entries)[N], Read read) {
  uint16_t count = 0;
  if (!object.isObject()) return 0;
  for (const std::string& key : object.getMemberNames()) {
    if (count == N) break;
    CopyText(entries[count].adapterID, key);
    read(Member(object, key), &entries[count]);
    ++count;
  }
  return count;
}

int32_t AdapterType(const std::string& word) {
  static const char* const kWords[] = {
      "Wi-Fi", "Ethernet", "Cellular", "VPN", "Loopback", "Bluetooth", "NetworkShare Client", "NetworkShare Host"};
  for (int32_t i = 0; i < 8; ++i) {
    if (word == kWords[i]) return i;
  }
  return 8;
}

int32_t AdapterPriority(int32_t wire) {
  switch (wire) {
    case 1: return 1;
    case 2: return 2;
    case 100: return 3;
    case 200: return 4;
    default: return 0;
  }
}

int32_t DirectionalMode(const std::string& word) {
  if (word == "strict_off") return 1;
  if (word == "backup_off") return 2;
  return 0;
}

int64_t Int64Or(const Json::Value& object, const char* key, int64_t missing) {
  return HasMember(object, key) ? ToInt64(Member(object, key)) : missing;
}

void ReadAdapter(const Json::Value& a, KelvaronSDK_Adapter* out, IspStatsStore* store) {
  const std::string guid = ToText(Member(a, "guid"));
  CopyText(out->adapterID, guid);
  CopyText(out->description, ToText(Member(a, "description")));
  CopyText(out->name, HasMember(a, "name") ? LocalizedName(ToText(Member(a, "name"))) : std::string());
  const int32_t state = ToInt(Member(a, "connectionState"));
  out->state = state == 1 || state == 2 ? state : 0;
  out->offline = ToBool(Member(a, "offline"));
  out->type = HasMember(a, "type") ? AdapterType(ToText(Member(a, "type"))) : 8;
  CopyText(out->connectedNetworkName, ToText(Member(a, "ssid")));
  CopyText(out->connectedNetworkBSSID, ToText(Member(a, "bssid")));

  // Rates are read in full 64 bits: links past 2 Gbit/s exist.
  out->rateLimit = out->downloadBps = out->uploadBps = -1;
  const Json::Value& rate = Member(a, "rateLimit");
  if (rate.isObject()) {
    if (HasMember(rate, "downloadBps")) out->downloadBps = ToInt64(Member(rate, "downloadBps"));
    if (HasMember(rate, "uploadBps")) out->uploadBps = out->rateLimit = ToInt64(Member(rate, "uploadBps"));
  }

  out->priority = HasMember(a, "priority") ? AdapterPriority(ToInt(Member(a, "priority"))) : 0;
  out->workingPriority =
      HasMember(a, "workingPriority") ? AdapterPriority(ToInt(Member(a, "workingPriority"))) : out->priority;
  CopyText(out->isp, ToText(Member(a, "isp")));
  CopyText(out->ispType, ToText(Member(a, "ispType")));

  out->ispStats = nullptr;
  if (store && HasMember(a, "isp_stats")) out->ispStats = store->Replace(guid, Member(a, "isp_stats"));

  const Json::Value& limits = Member(a, "limits");
  out->usageMonthly = Int64Or(limits, "usage", 0);
  out->usageMonthlyLimit = Int64Or(limits, "max", -1);
  out->usageMonthlyResetDay = Int64Or(limits, "resetDay", 0);
  out->usageDaily = Int64Or(limits, "usageDaily", 0);
  out->usageDailyLimit = Int64Or(limits, "maxDaily", -1);
  out->usageDailyBoost = Int64Or(limits, "boostDaily", 0);
  out->overlimitRatelimit = Int64Or(limits, "overlimitRate", -1);

  const Json::Value& modes = Member(a, "directional_mode");
  out->directionalModeUpload = DirectionalMode(ToText(Member(modes, "upload")));
  out->directionalModeDownload = DirectionalMode(ToText(Member(modes, "download")));
}

// The writers' shared shapes.

Json::Value PortObject(const KelvaronSDK_ProtocolPortPair& p) {
  Json::Value out(Json::objectValue);
  out["port"] = p.port;
  if (p.portRangeEnd != 0) out["portRangeEnd"] = p.portRangeEnd;
  out["protocol"] = KelvaronSDK_protocolName(p.protocol);
  return out;
}

template <typename Address>
Json::Value AddressList(const Address* slots, uint32_t count, int family) {
  Json::Value list(Json::arrayValue);
  for (uint32_t i = 0; i < count && i < kMaxListItems; ++i) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, &slots[i], text, sizeof(text))) text[0] = '\0';
    list.append(text);
  }
  return list;
}

template <typename Record>
void WriteTrafficLists(const Record& r, Json::Value* out) {
  (*out)["domains"] = TextList(r.domains, r.domainCount);
  (*out)["ipv4"] = AddressList(r.ipv4, r.ipv4Count, AF_INET);
  (*out)["ipv6"] = AddressList(r.ipv6, r.ipv6Count, AF_INET6);
  Json::Value ports(Json::arrayValue);
  for (uint32_t i = 0; i < r.portCount && i < kMaxListItems; ++i) ports.append(PortObject(r.ports[i]));
  (*out)["ports"] = ports;
}

// The adapter's statistics document as jsoncpp, when there is one and it
// is an object; null otherwise.
Json::Value IspStatsObject(cJSON* const* slot) {
  if (!slot) return Json::Value();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(ispStatsLock());
    if (!*slot) return Json::Value();
    char* printed = cJSON_PrintUnformatted(*slot);
    if (!printed) return Json::Value();
    text = printed;
    cJSON_free(printed);
  }
  Json::Value parsed;
  std::string errors;
  if (!ParseJson(text, &parsed, &errors) || !parsed.isObject()) return Json::Value();
  return parsed;
}

}  // namespace

std::mutex& ispStatsLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

IspStatsStore::~IspStatsStore() {
  std::lock_guard<std::mutex> lock(ispStatsLock());
  for (auto& entry : documents_) cJSON_Delete(entry.second);
}

cJSON* const* IspStatsStore::Replace(const std::string& adapterId, const Json::Value& stats) {
  cJSON* parsed = cJSON_Parse(WriteJsonText(stats).c_str());
  std::lock_guard<std::mutex> lock(ispStatsLock());
  cJSON*& slot = documents_[adapterId];
  cJSON_Delete(slot);
  slot = parsed;
  return &slot;
}

void setTextLocalizer(TextLocalizer localizer) { g_localizer.store(localizer); }

bool readDirectoryReport(const std::string& name, const Json::Value& message, KelvaronSDK_DirectoryResult* record) {
  if (name != "report_directory") return false;
  record->result.error = false;
  int32_t count = 0;
  for (const Json::Value* server : Items(Payload(message))) {
    if (count == kMaxDirectoryServers) break;
    readServer(*server, &record->servers[count++]);
  }
  record->serverCount = count;
  return true;
}

bool readServerSettingsReport(const std::string& name, const Json::Value& message,
                              KelvaronSDK_ServerSettingsResult* record) {
  if (name != "report_server_settings") return false;
  const Json::Value& payload = Payload(message);
  record->result.error = false;
  record->country[0] = record->city[0] = '\0';
  record->num = 0;
  const std::string method = ToText(Member(payload, "connect_to_best_method"));
  static const struct {
    const char* word;
    int32_t method;
  } kMethods[] = {{"user", KelvaronSDK_ConnectMethod_closest},        {"userpublic", KelvaronSDK_ConnectMethod_public},
                  {"userprivate", KelvaronSDK_ConnectMethod_private}, {"p2p", KelvaronSDK_ConnectMethod_p2p},
                  {"proxy", KelvaronSDK_ConnectMethod_proxy},         {"country", KelvaronSDK_ConnectMethod_country},
                  {"exact", KelvaronSDK_ConnectMethod_exact}};
  for (const auto& m : kMethods) {
    if (method == m.word) record->connectMethod = m.method;
  }
  if (method != "country" && method != "exact") return true;
  // "country|city|num"; missing pieces stay empty.
  const std::string location = ToText(Member(payload, "connect_country"));
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t bar; pieces.size() < 3 && (bar = location.find('|', start)) != std::string::npos; start = bar + 1) {
    pieces.push_back(location.substr(start, bar - start));
  }
  if (pieces.size() < 3) pieces.push_back(location.substr(start));
  if (pieces.size() > 0) CopyText(record->country, pieces[0]);
  if (pieces.size() > 1) CopyText(record->city, pieces[1]);
  if (pieces.size() > 2) record->num = LeadingInt(pieces[2]);
  return true;
}

bool readAdaptersReport(const std::string& name, const Json::Value& message, KelvaronSDK_AdaptersResult* record,
                        IspStatsStore* store) {
  if (name != "report_networks") return false;
  record->result.error = false;
  int32_t count = 0;
  for (const Json::Value* adapter : Items(Payload(message))) {
    if (count == kMaxAdapters) break;
    ReadAdapter(*adapter, &record->adapters[count++], store);
  }
  record->adapterCount = count;
  return true;
}

bool readConnectionSettingsReport(const std::string& name, const Json::Value& message, KelvaronSDK_SettingsResult* r) {
  if (name != "report_connection_settings") return false;
  const Json::Value& p = Payload(message);
  r->result.error = false;
  r->jumboPackets = ToBool(Member(p, "jumbo_packets"));
  r->encrypted = ToBool(Member(p, "encrypted"));
  r->allowChaChaEncryption = ToBool(Member(p, "allow_chacha_encryption"));
  const std::string algorithm = ToText(Member(p, "algorithm"));
  r->bondingMode = algorithm == "RD" ? 1 : algorithm == "STR" ? 2 : 0;
  r->startupConnect = ToBool(Member(p, "startup_connect"));
  r->fixedDelay = ToUInt(Member(p, "fixed_delay"));
  const std::string transport = ToText(Member(p, "transport_mode"));
  r->transportMode = transport == "tcp"         ? 0
                     : transport == "udp"       ? 1
                     : transport == "https"     ? 3
                     : transport == "tcp-multi" ? 4
                                                : 2;
  const std::string cca = ToText(Member(p, "tcp_cca"));
  r->tcpCca = cca == "bbr" ? 1 : cca == "system" ? 2 : 0;

  r->forwardedPortsCount = 0;
  for (const Json::Value* item : Items(Member(p, "forward_ports"))) {
    if (r->forwardedPortsCount == kMaxForwardedPorts) break;
    const uint16_t i = r->forwardedPortsCount++;
    ReadPort(*item, &r->forwardedPorts[i]);
    const Json::Value& ip = Member(*item, "ip");
    CopyText(r->forwardedPortsDestIp[i], ip.isString() ? ToText(ip) : std::string());
  }

  r->perConnectionEncryptionEnabled = false;
  r->perConnectionEncryptionSettingsCount = 0;
  if (HasMember(p, "perconn_encryption")) {
    r->perConnectionEncryptionEnabled = ToBool(Member(p, "perconn_encryption"));
    if (r->perConnectionEncryptionEnabled) {
      r->perConnectionEncryptionSettingsCount = ReadMemberList(
          Member(p, "perconn_encryption_settings"), r->perConnectionEncryptionSettings,
          [](const Json::Value& v, KelvaronSDK_PerConnectionEncryption* e) { e->encrypted = ToBool(v); });
    }
  }
  r->perConnectionDscpExposeCount =
      ReadMemberList(Member(p, "perconn_dscp_expose"), r->perConnectionDscpExpose,
                     [](const Json::Value& v, KelvaronSDK_PerConnectionDscpExpose* e) { e->enabled = ToBool(v); });
  r->perConnectionParallelSocketsCount =
      ReadMemberList(Member(p, "parallel_sockets"), r->perConnectionParallelSockets,
                     [](const Json::Value& v, KelvaronSDK_PerConnectionParallelSockets* e) { e->sockets = Low16(v); });

  r->overflowThreshold = ToDouble(Member(p, "connection_secondary_speed_activation"));
  r->priorityOverflowThreshold = ToDouble(Member(p, "connection_priority_overflow_treshold"));
  r->packetAggregation = ToBool(Member(p, "packet_aggregation"));
  r->headerCompression = ToBool(Member(p, "header_compress"));
  r->enableAutomaticPriority = ToBool(Member(p, "enable_automatic_priority"));
  r->enableDefaultRoute = ToBool(Member(p, "enable_default_route"));
  r->ulpReportIntervalSeconds = ToUInt(Member(p, "ulp_report_interval_seconds"));
  r->maxRedundant = ToUInt(Member(p, "max_redundant"));
  r->maximumConnectRetry = ToUInt(Member(p, "maximum_connect_retry"));
  r->maximumTransportRetry = ToUInt(Member(p, "maximum_transport_retry"));
  r->transportRotationMinutes = ToUInt(Member(p, "transport_rotation_minutes"));
  r->pepEnabled = ToBool(Member(p, "pep_enabled"));
  r->driver = ToUInt(Member(p, "driver"));
  CopyText(r->packetPoolSize, ToText(Member(p, "packet_pool_size")));
  CopyText(r->language, ToText(Member(p, "language")));

  r->downstreamSubnetsCount = 0;
  for (const Json::Value* item : Items(Member(p, "downstream_subnets"))) {
    if (r->downstreamSubnetsCount == kMaxDownstreamSubnets) break;
    KelvaronSDK_Subnet& subnet = r->downstreamSubnets[r->downstreamSubnetsCount++];
    CopyText(subnet.address, ToText(Member(*item, "address")));
    subnet.prefixLength = static_cast<uint8_t>(ToUInt(Member(*item, "prefix_length")));
  }

  const Json::Value& targets = Member(p, "num_target_connections");
  r->targetConnectionsUpload = ToInt(Member(targets, "upload"));
  r->targetConnectionsDownload = ToInt(Member(targets, "download"));
  return true;
}

bool readLocalProxySettingsReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_LocalProxySettingsResult* r) {
  if (name != "report_localproxy_settings") return false;
  const Json::Value& p = Payload(message);
  r->result.error = false;
  r->enabled = ToBool(Member(p, "enabled"));
  r->domainWatchlistEnabled = ToBool(Member(p, "watchlist_enabled"));
  const std::string mode = ToText(Member(p, "matchMode"));
  if (mode == "denylist") r->matchMode = 1;
  if (mode == "allowlist") r->matchMode = 0;
  ReadTrafficLists(p, r);
  r->serviceCount = 0;
  for (const Json::Value* item : Items(Member(p, "domain_watchlist"))) {
    if (r->serviceCount == kMaxListItems) break;
    KelvaronSDK_WatchlistService& s = r->services[r->serviceCount++];
    CopyText(s.title, ToText(Member(*item, "title")));
    s.enabled = ToBool(Member(*item, "enabled"));
    s.watchedDomainCount = ReadTextList(Member(*item, "watchedDomains"), s.watchedDomains);
    s.proxiedDomainCount = ReadTextList(Member(*item, "proxiedDomains"), s.proxiedDomains);
  }
  return true;
}

bool readFirewallSettingsReport(const std::string& name, const Json::Value& message,
                                KelvaronSDK_FirewallSettingsResult* r) {
  if (name != "report_firewall_settings") return false;
  const Json::Value& p = Payload(message);
  r->result.error = false;
  const std::string mode = ToText(Member(p, "mode"));
  r->mode = mode == "denylist" ? 2 : mode == "allowlist" ? 1 : 0;
  ReadTrafficLists(p, r);
  return true;
}

bool readStreamingSettingsReport(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_StreamingSettingsResult* r) {
  if (name != "report_streaming_settings") return false;
  r->result.error = false;
  ReadTrafficLists(Payload(message), r);
  return true;
}

}  // namespace kelvaronsdk

using kelvaronsdk::Text;
using kelvaronsdk::TextList;
using kelvaronsdk::ToCText;

extern "C" {

char* KelvaronSDK_directoryResultToJson(KelvaronSDK_DirectoryResult r) {
  Json::Value servers(Json::arrayValue);
  for (int32_t i = 0; i < r.serverCount && i < kelvaronsdk::kMaxDirectoryServers; ++i) {
    servers.append(kelvaronsdk::ServerObject(r.servers[i], false));
  }
  Json::Value out(Json::objectValue);
  out["servers"] = servers;
  return ToCText(out);
}

char* KelvaronSDK_serverSettingsResultToJson(KelvaronSDK_ServerSettingsResult r) {
  Json::Value out(Json::objectValue);
  out["city"] = Text(r.city);
  out["connectMethod"] = KelvaronSDK_connectMethodName(r.connectMethod);
  out["country"] = Text(r.country);
  out["num"] = r.num;
  return ToCText(out);
}

char* KelvaronSDK_adaptersResultToJson(KelvaronSDK_AdaptersResult r) {
  Json::Value list(Json::arrayValue);
  for (int32_t i = 0; i < r.adapterCount && i < kelvaronsdk::kMaxAdapters; ++i) {
    const KelvaronSDK_Adapter& a = r.adapters[i];
    Json::Value out(Json::objectValue);
    out["adapterID"] = Text(a.adapterID);
    out["connectedNetworkBSSID"] = Text(a.connectedNetworkBSSID);
    out["connectedNetworkName"] = Text(a.connectedNetworkName);
    Json::Value usage(Json::objectValue);
    usage["overlimitRatelimit"] = Json::Int64(a.overlimitRatelimit);
    usage["usageDaily"] = Json::Int64(a.usageDaily);
    usage["usageDailyBoost"] = Json::Int64(a.usageDailyBoost);
    usage["usageDailyLimit"] = Json::Int64(a.usageDailyLimit);
    usage["usageMonthly"] = Json::Int64(a.usageMonthly);
    usage["usageMonthlyLimit"] = Json::Int64(a.usageMonthlyLimit);
    usage["usageMonthlyResetDay"] = Json::Int64(a.usageMonthlyResetDay);
    out["dataUsage"] = usage;
    out["description"] = Text(a.description);
    Json::Value modes(Json::objectValue);
    modes["download"] = KelvaronSDK_directionalModeName(a.directionalModeDownload);
    modes["upload"] = KelvaronSDK_directionalModeName(a.directionalModeUpload);
    out["directionalSettings"] = modes;
    out["isp"] = Text(a.isp);
    Json::Value stats = kelvaronsdk::IspStatsObject(a.ispStats);
    if (stats.isObject()) out["ispStats"] = stats;
    out["ispType"] = Text(a.ispType);
    out["name"] = Text(a.name);
    out["offline"] = a.offline;
    out["priority"] = KelvaronSDK_connectionPriorityName(a.priority);
    Json::Value rate(Json::objectValue);
    rate["downloadBps"] = Json::Int64(a.downloadBps);
    rate["uploadBps"] = Json::Int64(a.uploadBps);
    out["rateLimit"] = rate;
    out["state"] = KelvaronSDK_adapterStateName(a.state);
    out["type"] = KelvaronSDK_adapterTypeName(a.type);
    out["workingPriority"] = KelvaronSDK_connectionPriorityName(a.workingPriority);
    list.append(out);
  }
  return ToCText(list);
}

char* KelvaronSDK_settingsResultToJson(KelvaronSDK_SettingsResult r) {
  Json::Value out(Json::objectValue);
  out["allowChaChaEncryption"] = r.allowChaChaEncryption;
  out["bondingMode"] = KelvaronSDK_bondingModeName(r.bondingMode);
  Json::Value subnets(Json::arrayValue);
  for (uint32_t i = 0; i < r.downstreamSubnetsCount && i < kelvaronsdk::kMaxDownstreamSubnets; ++i) {
    Json::Value s(Json::objectValue);
    s["address"] = Text(r.downstreamSubnets[i].address);
    s["prefixLength"] = r.downstreamSubnets[i].prefixLength;
    subnets.append(s);
  }
  out["downstreamSubnets"] = subnets;
  out["driver"] = KelvaronSDK_driverName(static_cast<int32_t>(r.driver));
  out["enableAutomaticPriority"] = r.enableAutomaticPriority;
  out["enableDefaultRoute"] = r.enableDefaultRoute;
  out["encrypted"] = r.encrypted;
  out["fixedDelay"] = r.fixedDelay;
  Json::Value ports(Json::arrayValue);
  for (uint32_t i = 0; i < r.forwardedPortsCount && i < kelvaronsdk::kMaxForwardedPorts; ++i) {
    Json::Value port = kelvaronsdk::PortObject(r.forwardedPorts[i]);
    if (r.forwardedPortsDestIp[i][0]) port["destIp"] = Text(r.forwardedPortsDestIp[i]);
    ports.append(port);
  }
  out["forwardedPorts"] = ports;
  out["headerCompression"] = r.headerCompression;
  out["jumboPackets"] = r.jumboPackets;
  out["maxRedundant"] = r.maxRedundant;
  out["maximumConnectRetry"] = r.maximumConnectRetry;
  out["maximumTransportRetry"] = r.maximumTransportRetry;
  out["overflowThreshold"] = r.overflowThreshold;
  out["packetAggregation"] = r.packetAggregation;
  out["packetPoolSize"] = Text(r.packetPoolSize);
  out["perConnectionEncryptionEnabled"] = r.perConnectionEncryptionEnabled;
  Json::Value encryption(Json::arrayValue);
  for (uint32_t i = 0; i < r.perConnectionEncryptionSettingsCount && i < kelvaronsdk::kMaxPerConnectionEntries; ++i) {
    Json::Value e(Json::objectValue);
    e["adapterID"] = Text(r.perConnectionEncryptionSettings[i].adapterID);
    e["encrypted"] = r.perConnectionEncryptionSettings[i].encrypted;
    encryption.append(e);
  }
  out["perConnectionEncryptionSettings"] = encryption;
  Json::Value sockets(Json::arrayValue);
  for (uint32_t i = 0; i < r.perConnectionParallelSocketsCount && i < kelvaronsdk::kMaxPerConnectionEntries; ++i) {
    Json::Value e(Json::objectValue);
    e["adapterID"] = Text(r.perConnectionParallelSockets[i].adapterID);
    e["sockets"] = r.perConnectionParallelSockets[i].sockets;
    sockets.append(e);
  }
  out["perConnectionParallelSockets"] = sockets;
  out["priorityOverflowThreshold"] = r.priorityOverflowThreshold;
  out["startupConnect"] = r.startupConnect;
  Json::Value targets(Json::objectValue);
  targets["download"] = r.targetConnectionsDownload;
  targets["upload"] = r.targetConnectionsUpload;
  out["targetNumberOfConnections"] = targets;
  out["tcpCca"] = KelvaronSDK_tcpCcaName(r.tcpCca);
  out["transportMode"] = KelvaronSDK_transportModeName(r.transportMode);
  out["transportRotationMinutes"] = r.transportRotationMinutes;
  out["ulpReportIntervalSeconds"] = r.ulpReportIntervalSeconds;
  return ToCText(out);
}

char* KelvaronSDK_localProxySettingsResultToJson(KelvaronSDK_LocalProxySettingsResult r) {
  Json::Value out(Json::objectValue);
  out["domainWatchlistEnabled"] = r.domainWatchlistEnabled;
  out["enabled"] = r.enabled;
  kelvaronsdk::WriteTrafficLists(r, &out);
  Json::Value services(Json::arrayValue);
  for (uint32_t i = 0; i < r.serviceCount && i < kelvaronsdk::kMaxListItems; ++i) {
    Json::Value s(Json::objectValue);
    s["enabled"] = r.services[i].enabled;
    s["title"] = Text(r.services[i].title);
    services.append(s);
  }
  out["services"] = services;
  return ToCText(out);
}

char* KelvaronSDK_firewallSettingsResultToJson(KelvaronSDK_FirewallSettingsResult r) {
  Json::Value out(Json::objectValue);
  out["mode"] = KelvaronSDK_firewallModeName(r.mode);
  kelvaronsdk::WriteTrafficLists(r, &out);
  return ToCText(out);
}

char* KelvaronSDK_streamingSettingsResultToJson(KelvaronSDK_StreamingSettingsResult r) {
  Json::Value out(Json::objectValue);
  kelvaronsdk::WriteTrafficLists(r, &out);
  return ToCText(out);
}

}  // extern "C"

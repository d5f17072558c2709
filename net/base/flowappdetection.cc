// Application and stream detection of the flow manager: the built-in
// tables, the naming of flows, and the classification that decides which
// flows belong to live-streaming and meeting services.

// GCC 12 warns falsely (-Wmaybe-uninitialized) inside libstdc++'s regex
// compiler, at lines of <functional>; the warning follows those headers'
// lines, so they are read first, here, with it off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <set>

#include "base/packetinspection.h"
#include "net/base/flowappdetectiontables.h"
#include "net/base/flowmanager.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/domainmatches.h"
#include "packetfiltering/ipsubnetstore.h"
#include "packetfiltering/srthandshake.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

// The services' own names and addresses; the tables' shape is fixed, the
// values follow the services.
constexpr const char* kBrowserApps[] = {
    "c:\\program files\\mozilla firefox\\firefox.exe",
    "c:\\program files (x86)\\google\\chrome\\application\\chrome.exe",
    "c:\\program files (x86)\\microsoft\\edge\\application\\msedge.exe",
    // The same three browsers where Linux installs them.
    "/usr/lib/firefox/firefox",
    "/usr/lib/firefox-esr/firefox-esr",
    "/opt/google/chrome/chrome",
    "/opt/microsoft/msedge/msedge",
};

constexpr const char* kExcludedParsedNames[] = {"nflxvideo", "doubleclick", "Speedtest"};

// Live-video ingest and upload endpoints and meeting services, in the order
// they are tried.
constexpr const char* kIngestHosts[] = {
    "live-api-s.facebook.com",     "rtmp-api.facebook.com",  "live-upload.facebook.com",
    "live-upload.instagram.com",   "contribute.live-video.net", "a.rtmp.youtube.com",
    "b.rtmp.youtube.com",          "a.rtmps.youtube.com",    "a.srt.youtube.com",
    "upload.youtube.com",          "ingest.twitch.tv",       "rtmp-global.cloud.vimeo.com",
    "live.zoom.us",                "wss-huddles.slack.com",
};

// Numbered upload hosts under the social network's content-delivery domain.
constexpr const char* kIngestPatternDomain = "fbcdn.net";
constexpr const char* kIngestPattern = "^live-upload-[0-9]+\\.[a-z0-9.-]*fbcdn\\.net";

constexpr std::pair<const char*, const char*> kDisplayNames[] = {
    {"live-api-s.facebook.com", "Facebook Live"},
    {"rtmp-api.facebook.com", "Facebook Live"},
    {"live-upload.facebook.com", "Facebook Live"},
    {"fbcdn.net", "Facebook Live"},
    {"live-upload.instagram.com", "Instagram Live"},
    {"contribute.live-video.net", "Twitch"},
    {"ingest.twitch.tv", "Twitch"},
    {"a.rtmp.youtube.com", "YouTube Live"},
    {"b.rtmp.youtube.com", "YouTube Live"},
    {"a.rtmps.youtube.com", "YouTube Live"},
    {"a.srt.youtube.com", "YouTube Live"},
    {"upload.youtube.com", "YouTube Live"},
    {"rtmp-global.cloud.vimeo.com", "Vimeo"},
    {"wss-huddles.slack.com", "Slack Huddles"},
};

constexpr std::pair<const char*, const char*> kMeetingRanges[] = {
    {"74.125.250.0/24", "Google Meet"},
    {"142.250.82.0/24", "Google Meet"},
    {"2001:4860:4864:5::/64", "Google Meet"},
    {"2001:4860:4864:6::/64", "Google Meet"},
    {"99.77.128.0/18", "Slack Huddles"},
};

// UDP ports of web, VPN and calling traffic that the steady-rate rule never
// takes for a stream.
constexpr uint16_t kUdpPortSet[] = {443, 80, 51820, 51821, 51822, 51823, 51824, 41194, 4501};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace


void FlowManager::InitAppDetection() {
  auto tables = std::make_unique<AppDetectionTables>();
  tables->browser_apps.insert(std::begin(kBrowserApps), std::end(kBrowserApps));
  tables->exclusions["parsed_name"].insert(std::begin(kExcludedParsedNames), std::end(kExcludedParsedNames));
  tables->exclusions["app_name"];
  tables->ingest_hosts.assign(std::begin(kIngestHosts), std::end(kIngestHosts));
  tables->ingest_patterns.emplace_back(kIngestPatternDomain, std::regex(kIngestPattern, std::regex::icase));
  for (const auto& [host, name] : kDisplayNames) tables->display_names.emplace(host, name);
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& [range, name] : kMeetingRanges) ranges.emplace_back(range, name);
  tables->meeting_ranges.AddSubnets(ranges);
  tables->udp_port_set.insert(std::begin(kUdpPortSet), std::end(kUdpPortSet));
  tables_ = std::move(tables);
}

bool FlowManager::InUdpPortSet(uint16_t port) const { return tables_->udp_port_set.count(port) != 0; }

void FlowManager::SetWatchedApplications(std::map<std::string, std::vector<std::string>>& applications) const {
  for (const std::string& host : tables_->ingest_hosts) {
    auto it = tables_->display_names.find(host);
    applications[it != tables_->display_names.end() ? it->second : host].push_back(host);
  }
}

std::string FlowManager::GetAppDisplayName(const FlowRecord& flow) const {
  if (!flow.appFriendlyName.empty()) return flow.appFriendlyName;
  if (!flow.appName.empty()) return AppNameFromPath(flow.appName);
  return "";
}

std::string FlowManager::AppNameFromPath(const std::string& name) const {
  auto it = tables_->display_names.find(name);
  if (it != tables_->display_names.end()) return it->second;
  // Windows paths split at '\', Linux ones at '/'.
  const size_t slash = name.find_last_of("\\/");
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  return file.empty() ? name : file;
}

std::string FlowManager::NameFromHost(const std::string& host) const {
  auto it = tables_->display_names.find(host);
  if (it != tables_->display_names.end()) return it->second;
  const size_t last = host.rfind('.');
  if (last == std::string::npos) return "";
  const std::string rest = host.substr(0, last);
  const size_t dot = rest.rfind('.');
  return dot == std::string::npos ? rest : rest.substr(dot + 1);
}

std::string FlowManager::GetFlowName(const FlowRecord& flow) const {
  std::string name;
  const bool browser = tables_->browser_apps.count(Lower(flow.appName)) != 0 || tables_->browser_apps.count(Lower(flow.appFriendlyName)) != 0;
  if (browser) {
    // For a browser the site says more than the application.
    if (!flow.hostName.empty()) name = NameFromHost(flow.hostName);
    if (name.empty()) name = GetAppDisplayName(flow);
  } else {
    name = GetAppDisplayName(flow);
    if (name.empty() && !flow.hostName.empty()) name = NameFromHost(flow.hostName);
  }
  if (name.empty()) name = GetFlowTypeName(flow);
  if (name.empty() && !flow.address.IsNil()) name = flow.address.ToString() + ":" + std::to_string(flow.port);
  const size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  return name;
}

std::string FlowManager::GetFlowTypeName(const FlowRecord& flow) const {
  const uint16_t port = flow.port;
  const bool tcp = flow.protocol == kIpProtocolTcp;
  const bool udp = flow.protocol == kIpProtocolUdp;
  if (flow.srt) return "SRT";
  if (port == 1935) return "RTMP";
  if (port == 3389) return "RDP";
  if (port == 5900 || port == 5901) return "VNC";
  if (port == 4500) return "Wi-Fi Calling";
  if (port == 5004) return "RTP";
  if (udp && port >= 9000 && port <= 9010) return "LiveU";
  if (flow.protocol == kIpProtocolIcmp) return "ICMP";
  if (tcp && (port == 80 || port == 8080)) return "HTTP";
  if (tcp && port == 443) return "HTTPS";
  if (tcp) return "TCP";
  if (udp && port == 3478) return "WebRTC";
  if (udp) return "UDP";
  if (flow.protocol == kIpProtocolIcmpv6) return "ICMPV6";
  return "";
}

bool FlowManager::IsExcludedApp(const FlowRecord& flow) const {
  return tables_->exclusions.at("parsed_name").count(GetFlowName(flow)) != 0 ||
         tables_->exclusions.at("app_name").count(flow.appName) != 0;
}

bool FlowManager::IsStreamingApp(FlowRecord& flow) const {
  const std::string meeting = tables_->meeting_ranges.Find(flow.address);
  if (!meeting.empty()) {
    flow.appName = meeting;
    return true;
  }
  if (flow.hostName.empty()) return false;
  auto name_after = [&](const std::string& text) {
    auto it = tables_->display_names.find(text);
    if (it != tables_->display_names.end()) flow.appName = it->second;
    return true;
  };
  for (const std::string& host : tables_->ingest_hosts) {
    if (packetfiltering::DomainMatches(host, flow.hostName)) return name_after(host);
  }
  for (const auto& [text, pattern] : tables_->ingest_patterns) {
    if (std::regex_search(flow.hostName, pattern)) return name_after(text);
  }
  return false;
}

void FlowManager::ClassifyApp(FlowRecord& flow) {
  if (flow.state == kFlowExcluded) return;
  if (IsExcludedApp(flow)) {
    if (flow.state == kFlowPriorityCandidate && app_blocker_) app_blocker_->RemovePriorityFlow(flow.flowId);
    flow.state = kFlowExcluded;
    return;
  }
  if (!flow.streamingApp) flow.streamingApp = IsStreamingApp(flow);
}

void FlowManager::DetectSrt(FlowRecord& flow, const Packet* packet) {
  if (flow.protocol != kIpProtocolUdp || flow.srt || flow.srtProbes >= kMaxSrtProbes) return;
  if (packet->IsCompressedOrAggregated()) return;
  ++flow.srtProbes;
  if (!packetfiltering::IsSrtHandshake(*packet)) return;
  flow.srt = true;
  flow.streamingApp = true;
  RTC_LOG(LS_INFO) << "Detected SRT flow " << flow.flowId << ", dest " << flow.address.ToString() << ":" << flow.port;
}

}  // namespace kelvaron

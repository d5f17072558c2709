#ifndef NET_BASE_FLOWAPPDETECTIONTABLES_H_
#define NET_BASE_FLOWAPPDETECTIONTABLES_H_

// The flow manager's application detection tables, kept out of its header
// so that its users do not compile <regex>.

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/base/flowmanager.h"
#include "packetfiltering/ipsubnetstore.h"

namespace kelvaron {

// Filled once by FlowManager::InitAppDetection, constant afterwards.
struct FlowManager::AppDetectionTables {
  std::set<std::string> browser_apps;
  // "parsed_name": flow names that are never streams; "app_name":
  // application names.
  std::map<std::string, std::set<std::string>> exclusions;
  std::vector<std::string> ingest_hosts;
  // (text the display name is looked up by, pattern).
  std::vector<std::pair<std::string, std::regex>> ingest_patterns;
  std::unordered_map<std::string, std::string> display_names;
  packetfiltering::IpSubnetStore meeting_ranges;
  std::set<uint16_t> udp_port_set;
};

}  // namespace kelvaron

#endif  // NET_BASE_FLOWAPPDETECTIONTABLES_H_

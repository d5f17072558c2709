#ifndef PACKETFILTERING_FLOWRECORDS_H_
#define PACKETFILTERING_FLOWRECORDS_H_

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvaron::packetfiltering {

class PacketInformation;

// An application's actions under the service's application rules.
enum AppAction : int32_t { kAppBlock = 0, kAppAllow = 1, kAppSilentBlock = 2, kAppNone = 3 };

// What the blocker knows of one application (a program, or all flows whose
// owner is unknown, each with a record of its own).
//
// Threads: read and written under the blocker's flow lock.
struct AppRecord {
  bool dynamicBlocked = false;  // torrent traffic was seen
  bool isHighLikelihood = false;
  int32_t staticAction = kAppNone;
  std::string staticName;  // the rule that set the action
  int32_t detectionType = 0;
  std::string name;  // the application key it is filed under
  std::string friendlyName;
};

// What the blocker decided for one flow.
//
// Threads: read and written under the blocker's flow lock.
struct FlowRecord {
  int64_t lastSeen = 0;  // seconds
  std::shared_ptr<AppRecord> app;
  bool hostKnown = false;
  std::string hostName;
  uint64_t packets[2] = {0, 0};  // by direction
  bool proxied = false;
  bool firewallBlocked = false;
  bool priority = false;
  bool userPriority = false;
};

// One row of the service's application list: "action,name,match".
struct AppRule {
  std::string name;
  std::string match;  // lower case
  int32_t action = kAppBlock;

  bool operator==(const AppRule& other) const {
    return name == other.name && match == other.match && action == other.action;
  }
};

// Reads the application list (a text of lines, or an array of strings) into
// block rules (block and silentblock) and allow rules, in the list's order.
// Rows that cannot be read are left out.
void ParseAppList(const Json::Value& list, std::vector<AppRule>* block, std::vector<AppRule>* allow);

// Whether |match| names the application of |facts|: a part of its program
// path, or its service name exactly. A Windows path under an account's
// folder of the users directory matches that path under every account.
bool AppRuleMatches(const std::string& match, const Json::Value& facts);

// "BLOCK", "ALLOW", "SILENTBLOCK" or "NONE".
const char* AppActionName(int32_t action);

// Recognises BitTorrent traffic by port, by the local service discovery
// groups and by the first bytes of its UDP messages.
//
// Threads: stateless.
class TorrentDetector {
 public:
  struct Classification {
    bool torrent = false;
    int32_t detectionType = 0;
    bool highLikelihood = false;
  };

  // A UDP payload that starts like a DHT or tracker message (not on ports
  // 22, 80 or 443).
  static bool MatchesPayload(const PacketInformation& info);
  static Classification Classify(const PacketInformation& info);
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_FLOWRECORDS_H_

#include "packetfiltering/flowrecords.h"

#include <netinet/in.h>

#include <cstring>
#include <sstream>

#include "base/stringhelpers.h"
#include "packetfiltering/packetinformation.h"

namespace kelvaron::packetfiltering {

namespace {

void AddRule(const std::string& row, std::vector<AppRule>* block, std::vector<AppRule>* allow) {
  const size_t first = row.find(',');
  if (first == std::string::npos || first + 1 >= row.size()) return;
  const size_t second = row.find(',', first + 1);
  if (second == std::string::npos) return;
  AppRule rule;
  const std::string action = row.substr(0, first);
  rule.name = row.substr(first + 1, second - first - 1);
  rule.match = ToLowerAscii(row.substr(second + 1));
  if (action == "block") {
    rule.action = kAppBlock;
    block->push_back(rule);
  } else if (action == "silentblock") {
    rule.action = kAppSilentBlock;
    block->push_back(rule);
  } else if (action == "allow") {
    rule.action = kAppAllow;
    allow->push_back(rule);
  }
}

bool PortIs(uint16_t port, std::initializer_list<uint16_t> ports) {
  for (uint16_t p : ports)
    if (port == p) return true;
  return false;
}

}  // namespace

void ParseAppList(const Json::Value& list, std::vector<AppRule>* block, std::vector<AppRule>* allow) {
  block->clear();
  allow->clear();
  if (list.isString()) {
    std::istringstream lines(list.asString());
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      AddRule(line, block, allow);
    }
    return;
  }
  if (!list.isArray()) return;
  for (const Json::Value& row : list)
    if (row.isString()) AddRule(row.asString(), block, allow);
}

bool AppRuleMatches(const std::string& match, const Json::Value& facts) {
  std::string text = match;
  if (text.size() > 9 && text[1] == ':' && text[2] == '\\' && text.compare(3, 6, "users\\") == 0) {
    const size_t account_end = text.find('\\', 9);
    if (account_end != std::string::npos) text = text.substr(account_end + 1);
  }
  if (!facts.isObject()) return false;
  const Json::Value& name = facts["name"];
  if (name.isString() && name.asString().find(text) != std::string::npos) return true;
  const Json::Value& service = facts["service"];
  return service.isString() && service.asString() == text;
}

const char* AppActionName(int32_t action) {
  switch (action) {
    case kAppBlock:
      return "BLOCK";
    case kAppAllow:
      return "ALLOW";
    case kAppSilentBlock:
      return "SILENTBLOCK";
    default:
      return "NONE";
  }
}

bool TorrentDetector::MatchesPayload(const PacketInformation& info) {
  if (info.protocol != IPPROTO_UDP) return false;
  if (PortIs(info.localPortHost(), {22, 80, 443}) || PortIs(info.remotePortHost(), {22, 80, 443})) return false;
  const char* head = reinterpret_cast<const char*>(info.payloadHead.data());
  const size_t length = info.payloadLength;
  if (length >= 5 && std::memcmp(head, "d2:ip", 5) == 0) return true;
  return length >= 11 && std::memcmp(head, "d1:ad2:id20", 11) == 0;
}

TorrentDetector::Classification TorrentDetector::Classify(const PacketInformation& info) {
  const uint16_t port = info.remotePortHost();
  const bool in_range = port >= 6881 && port <= 6999;
  const bool likely_port = port < 6888 || port == 6969;
  if (info.protocol == IPPROTO_TCP) {
    if (in_range) return {true, 48, likely_port};
    return {};
  }
  if (info.protocol != IPPROTO_UDP) return {};
  if (MatchesPayload(info)) return {true, 32, true};
  if (port == 6771) {
    static const uint8_t kGroupV4[4] = {239, 192, 152, 143};
    static const uint8_t kGroupV6[16] = {0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xef, 0xc0, 0x98, 0x8f};
    if ((info.ipVersion == 4 && std::memcmp(info.remoteAddress.data(), kGroupV4, 4) == 0) ||
        (info.ipVersion == 6 && std::memcmp(info.remoteAddress.data(), kGroupV6, 16) == 0))
      return {true, 33, true};
    return {};
  }
  if (in_range) return {true, 34, likely_port};
  return {};
}

}  // namespace kelvaron::packetfiltering

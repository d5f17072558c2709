#ifndef NET_BASE_DSCPRULES_H_
#define NET_BASE_DSCPRULES_H_

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kelvaron {

// DSCP value -> rule value, one map per rule kind.
using DscpRuleMap = std::unordered_map<uint8_t, uint8_t>;

// Rule kinds of the settings' "dscp_settings" "queues" entries.
constexpr char kDscpRulePriority[] = "priority";
constexpr char kDscpRuleReplication[] = "replication";
constexpr char kDscpRuleRetransmissionAttempts[] = "retransmission_attempts";

// List types of the binary block (in-band DSCP rules message).
constexpr uint8_t kDscpListReplication = 1;
constexpr uint8_t kDscpListRetransmission = 3;
constexpr uint8_t kDscpListMonitoringTags = 4;

// Fills |rules| (cleared first) with the rules of |kind| from the "queues"
// array. Invalid elements are logged and skipped.
void ParseDscpRules(const std::string& kind, const Json::Value& queues, DscpRuleMap* rules);

// Block: u8 list type, u8 count (at most 255), count x (u8 DSCP, u8 value).
// Writes as many pairs as |room| holds and gives the bytes written (0 when
// even the two header bytes do not fit).
size_t EncodeDscpRules(uint8_t list_type, const DscpRuleMap& rules, uint8_t* buffer, size_t room);
// Reads one block into |rules| (cleared first): the list type 1 to 4, or 0
// for an invalid block. Only complete pairs inside |length| are read.
uint8_t DecodeDscpRules(const uint8_t* data, size_t length, DscpRuleMap* rules);
// 2 + 2 x the count byte, or 0 when fewer than 2 bytes are given.
size_t DscpRulesEncodedLength(const uint8_t* data, size_t length);

}  // namespace kelvaron

#endif  // NET_BASE_DSCPRULES_H_

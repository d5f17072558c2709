/*
 * Turns JSON settings into DSCP rule maps and moves such maps to and from a compact block of a
 * two-byte header and two-byte pairs. The encoder writes only what the room allows and puts that
 * number in the header; the decoder trusts the header's count only as far as the given length
 * reaches. Both readers clear the output map first, so a refused input leaves it empty.
 */
#include "net/base/dscprules.h"

#include <algorithm>

#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

constexpr size_t kBlockHeaderLength = 2;
constexpr size_t kPairLength = 2;
constexpr size_t kMaxPairs = 255;
constexpr uint8_t kFirstInvalidListType = 5;

// A JSON number in the unsigned 32-bit range (not a numeric string).
bool ReadUnsigned(const Json::Value& value, uint32_t* out) {
  return value.isNumeric() && rtc::GetUIntFromJson(value, out);
}

}  // namespace

void ParseDscpRules(const std::string& kind, const Json::Value& queues, DscpRuleMap* rules) {
  rules->clear();
  if (!queues.isArray() || queues.empty()) return;
  const bool numeric = kind == kDscpRuleRetransmissionAttempts;
  for (const Json::Value& element : queues) {
    uint32_t dscp;
    // The object test must come first, as the member lookups after it need an object.
    if (!element.isObject() || !element.isMember("value") || !ReadUnsigned(element["value"], &dscp)) {
      RTC_LOG(LS_ERROR) << "invalid DSCP rule " << rtc::JsonToCompactString(element);
      continue;
    }
    if (!element.isMember(kind)) continue;
    const Json::Value& member = element[kind];
    // Both numbers keep only their low byte: DSCP 300 with 258 attempts is stored as 44 -> 2.
    if (numeric) {
      uint32_t attempts;
      if (!ReadUnsigned(member, &attempts)) {
        RTC_LOG(LS_ERROR) << "invalid DSCP rule " << rtc::JsonToCompactString(element);
        continue;
      }
      (*rules)[static_cast<uint8_t>(dscp)] = static_cast<uint8_t>(attempts);
    } else if (member.isString()) {
      // Other strings store nothing, so a rule set by an earlier element with the same DSCP stays.
      if (member.asString() == "on") (*rules)[static_cast<uint8_t>(dscp)] = 1;
      if (member.asString() == "off") (*rules)[static_cast<uint8_t>(dscp)] = 0;
    }
  }
}

size_t EncodeDscpRules(uint8_t list_type, const DscpRuleMap& rules, uint8_t* buffer, size_t room) {
  if (room < kBlockHeaderLength) return 0;
  // Room 12 gives (12 - 2) / 2 = 5 pairs. The map is unordered, so which pairs are left out is
  // unspecified.
  size_t count = std::min({rules.size(), (room - kBlockHeaderLength) / kPairLength, kMaxPairs});
  buffer[0] = list_type;
  buffer[1] = static_cast<uint8_t>(count);
  uint8_t* out = buffer + kBlockHeaderLength;
  for (auto it = rules.begin(); count > 0; ++it, --count) {
    out[0] = it->first;
    out[1] = it->second;
    out += kPairLength;
  }
  return static_cast<size_t>(out - buffer);
}

uint8_t DecodeDscpRules(const uint8_t* data, size_t length, DscpRuleMap* rules) {
  rules->clear();
  if (length < kBlockHeaderLength || data[0] == 0 || data[0] >= kFirstInvalidListType) return 0;
  size_t count = data[1];
  for (size_t i = 0; i < count; ++i) {
    size_t offset = kBlockHeaderLength + kPairLength * i;
    if (offset + kPairLength > length) break;
    (*rules)[data[offset]] = data[offset + 1];
  }
  return data[0];
}

size_t DscpRulesEncodedLength(const uint8_t* data, size_t length) {
  return length < kBlockHeaderLength ? 0 : kBlockHeaderLength + kPairLength * data[1];
}

}  // namespace kelvaron

#include "tests/tunnelserver/controlanswers.h"

namespace kelvaron {
namespace tunnelserver {
namespace {

constexpr uint16_t kChooserUpdate = 10;
constexpr uint16_t kChooserAck = 11;
constexpr uint16_t kPriorityUpdate = 12;
constexpr uint16_t kPriorityAck = 13;
constexpr uint16_t kRemoveConnection = 14;
constexpr uint16_t kRemoveConnectionAck = 15;
constexpr uint16_t kDnsServers = 31;
constexpr uint16_t kDnsServersAck = 32;
constexpr uint16_t kLockedBandwidth = 41;
// The locked bandwidth is confirmed in a payload of feedback size.
constexpr size_t kLockedBandwidthAnswerLength = 26;

struct EchoRule {
  uint16_t type;
  size_t min_length;
};

// Settings the client repeats until the same body comes back under the same
// type: overflow threshold, redundancy, target connections, the one-byte
// switches, aggregation, DSCP lists, fixed delay.
constexpr EchoRule kEchoed[] = {
    {17, 4}, {18, 1}, {19, 1}, {26, 1}, {27, 1}, {28, 1}, {29, 1}, {30, 1}, {42, 2}, {43, 1}, {46, 0}, {47, 2},
};

}  // namespace

std::optional<ControlAnswer> AnswerControlMessage(uint16_t type, const std::string& payload) {
  switch (type) {
    case kChooserUpdate:
      if (payload.empty()) return std::nullopt;
      return ControlAnswer{kChooserAck, payload.substr(0, 1)};
    case kPriorityUpdate:
      if (payload.size() < 2) return std::nullopt;
      return ControlAnswer{kPriorityAck, payload};
    case kRemoveConnection:
      if (payload.size() < 2) return std::nullopt;
      return ControlAnswer{kRemoveConnectionAck, payload};
    case kDnsServers:
      return ControlAnswer{kDnsServersAck, payload};
    case kLockedBandwidth: {
      if (payload.size() < 4) return std::nullopt;
      std::string answer(kLockedBandwidthAnswerLength, '\0');
      answer.replace(0, 4, payload, 0, 4);
      return ControlAnswer{kLockedBandwidth, answer};
    }
    default:
      break;
  }
  for (const EchoRule& rule : kEchoed) {
    if (rule.type == type) {
      if (payload.size() < rule.min_length) return std::nullopt;
      return ControlAnswer{type, payload};
    }
  }
  return std::nullopt;
}

}  // namespace tunnelserver
}  // namespace kelvaron

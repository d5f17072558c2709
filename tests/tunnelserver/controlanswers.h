#ifndef TESTS_TUNNELSERVER_CONTROLANSWERS_H_
#define TESTS_TUNNELSERVER_CONTROLANSWERS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kelvaron {
namespace tunnelserver {

// In-band message types the server itself reads or sends.
inline constexpr uint16_t kFeedbackType = 4;
inline constexpr uint16_t kDisconnectType = 5;
inline constexpr uint16_t kRetransmitRequestType = 22;
inline constexpr uint16_t kSequenceAckType = 23;
inline constexpr uint16_t kFlowClosedType = 24;
inline constexpr uint16_t kPacketUnavailableType = 25;
inline constexpr uint16_t kMtuProbeType = 33;
inline constexpr uint16_t kMtuResponseType = 34;
inline constexpr uint16_t kMtuDecisionType = 35;
inline constexpr uint16_t kMtuUpdateType = 36;
inline constexpr uint16_t kHeaderCompressionResetType = 45;

// The answer to one of the client's settings and update messages.
struct ControlAnswer {
  uint16_t type = 0;
  std::string payload;
};

// How the far end confirms a client's control message of |type| with
// |payload|: the confirming type with the body the client compares, or
// nothing for messages that are not confirmed (and for bodies too short to
// hold what is confirmed). Feedback, MTU, acknowledgement and
// retransmission messages are the link's business, not answered here.
std::optional<ControlAnswer> AnswerControlMessage(uint16_t type, const std::string& payload);

}  // namespace tunnelserver
}  // namespace kelvaron

#endif  // TESTS_TUNNELSERVER_CONTROLANSWERS_H_

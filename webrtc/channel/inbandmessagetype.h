#ifndef WEBRTC_CHANNEL_INBANDMESSAGETYPE_H_
#define WEBRTC_CHANNEL_INBANDMESSAGETYPE_H_

#include <cstdint>

namespace kelvaron {

// Types of the control messages both ends of the tunnel exchange inside
// tunnel packets (flag 0x40, the type in the Seq Num field). Values are
// wire values: never renumber. Types the channel never sees are consumed by
// the connection itself (feedback, MTU discovery, locked bandwidth).
enum InBandMessageType : uint16_t {
  FEEDBACK = 4,
  DISCONNECT = 5,
  CONNECTION_ALG_UPDATE = 10,
  CONNECTION_ALG_CONFIRMATION = 11,
  NETWORK_PRIORITY_UPDATE = 12,
  NETWORK_PRIORITY_CONFIRMATION = 13,
  CONNECTION_REMOVE = 14,
  CONNECTION_REMOVE_CONFIRMATION = 15,
  CONNECTION_UNRELIABLE = 16,
  SECONDARY_OVERFLOW = 17,
  MAX_REDUNDANT_SENDS = 18,
  NUM_TARGET_CONNECTIONS = 19,
  RETRANSMISSION_REQUEST = 22,
  SEQUENCE_ACK = 23,
  FLOW_CLOSED = 24,
  PACKET_UNAVAILABLE = 25,
  GLOBAL_RETRANSMISSION = 26,
  ALLOW_OPEN_WINDOW = 27,
  PREFERRED_PROTOCOL = 28,
  BONDING_FILTER = 29,
  WEBSOCKET_TRANSPORT = 30,
  DNS_SERVER_IPS = 31,
  DNS_SERVER_ACK = 32,
  MTU_PROBE = 33,
  MTU_RESPONSE = 34,
  MTU_DECISION = 35,
  MTU_UPDATE = 36,
  LOCKED_BANDWIDTH = 41,
  PACKET_AGGREGATION = 42,
  HEADER_COMPRESSION = 43,
  HEADER_COMPRESSION_RESET = 45,
  DSCP_RULES = 46,
  FIXED_DELAY = 47,
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_INBANDMESSAGETYPE_H_

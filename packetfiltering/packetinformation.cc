#include "packetfiltering/packetinformation.h"

#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "base/packetinspection.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

PacketInformation::PacketInformation(const Packet* packet, uint64_t flow_id, uint8_t direction,
                                     bool parse_host_names)
    : direction(direction), flowId(flow_id) {
  if (packet) Parse(*packet);
}

void PacketInformation::Parse(const Packet& packet) {
  if (packet.IsCompressedOrAggregated()) {
    RTC_LOG(LS_ERROR) << "Packet data modified when trying to parse packet information";
    return;
  }
  dscp = packet.GetDscp();
  packetLength = packet.GetPayloadLength();
  largestInnerLength = packet.GetLargestInnerLength();

  const uint8_t* data = packet.GetPayload();
  const size_t length = packet.GetPayloadLength();
  TransportHeader transport;
  size_t address_length;
  const uint8_t* source;
  const uint8_t* destination;
  if (packet.IsIPv6Packet()) {
    ipVersion = 6;
    transport = FindIPv6TransportHeader(data, length);
    protocol = transport.protocol;
    address_length = 16;
    source = data + 8;
    destination = data + 24;
  } else if (packet.IsIPv4Packet()) {
    ipVersion = 4;
    isFragment = (rtc::GetBE16(data + 6) & 0x1FFF) != 0;
    protocol = data[9];
    transport = FindIPv4TransportHeader(data, length);
    address_length = 4;
    source = data + 12;
    destination = data + 16;
  } else {
    return;
  }
  std::memcpy((direction == 0 ? localAddress : remoteAddress).data(), source, address_length);
  std::memcpy((direction == 0 ? remoteAddress : localAddress).data(), destination, address_length);

  size_t header_length = 0;
  if (transport && protocol == kIpProtocolTcp && transport.offset + kTcpHeaderLength <= length) {
    const uint8_t* tcp = data + transport.offset;
    header_length = static_cast<size_t>(tcp[12] >> 4) * 4;
    tcpSyn = tcp[13] & kTcpSyn;
    tcpFin = tcp[13] & kTcpFin;
    tcpRst = tcp[13] & kTcpRst;
  } else if (transport && protocol == kIpProtocolUdp && transport.offset + kUdpHeaderLength <= length) {
    header_length = kUdpHeaderLength;
  } else {
    return;
  }
  const uint8_t* ports = data + transport.offset;
  std::memcpy(direction == 0 ? &localPort : &remotePort, ports, 2);
  std::memcpy(direction == 0 ? &remotePort : &localPort, ports + 2, 2);
  size_t payload_offset = transport.offset + header_length;
  if (payload_offset < length) {
    payload = data + payload_offset;
    payloadLength = static_cast<uint16_t>(std::min<size_t>(length - payload_offset, UINT16_MAX));
    hasPayload = true;
    if (protocol == kIpProtocolUdp) std::memcpy(payloadHead.data(), payload, std::min<size_t>(payloadLength, 16));
  }
}

FlowKey PacketInformation::toFlowKey() const {
  FlowKey key;
  key.ipVersion = ipVersion;
  key.protocol = protocol;
  key.remoteAddress = remoteAddress;
  key.localPort = localPort;
  key.remotePort = remotePort;
  key.hostName = hostName;
  return key;
}

}  // namespace kelvaron::packetfiltering

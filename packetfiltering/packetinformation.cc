#include "packetfiltering/packetinformation.h"

#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "base/packetinspection.h"
#include "packetfiltering/addressbytes.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/hostnameparsers.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

namespace {

constexpr uint16_t kHttps = 443;
constexpr uint16_t kHttp = 80;
constexpr uint16_t kHttpAlt = 8080;

}  // namespace

PacketInformation::PacketInformation(Packet* packet, uint8_t direction, bool parse_host_names)
    : PacketInformation(packet, packet ? packet->GetFlowId(direction == kIncoming) : 0, direction,
                        parse_host_names) {}

PacketInformation::PacketInformation(const Packet* packet, uint64_t flow_id, uint8_t direction,
                                     bool parse_host_names)
    : direction(direction), flowId(flow_id) {
  if (packet) Parse(*packet, parse_host_names);
}

void PacketInformation::Parse(const Packet& packet, bool parse_host_names) {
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
  std::memcpy((direction == kOutgoing ? localAddress : remoteAddress).data(), source, address_length);
  std::memcpy((direction == kOutgoing ? remoteAddress : localAddress).data(), destination, address_length);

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
  std::memcpy(direction == kOutgoing ? &localPort : &remotePort, ports, 2);
  std::memcpy(direction == kOutgoing ? &remotePort : &localPort, ports + 2, 2);
  const size_t payload_offset = transport.offset + header_length;
  if (payload_offset < length) {
    payload = data + payload_offset;
    payloadLength = static_cast<uint16_t>(std::min<size_t>(length - payload_offset, UINT16_MAX));
    hasPayload = true;
    if (protocol == kIpProtocolUdp) std::memcpy(payloadHead.data(), payload, std::min<size_t>(payloadLength, 16));
  }
  if (parse_host_names && payload != nullptr) ParseHostName(length - payload_offset);
}

void PacketInformation::ParseHostName(size_t available) {
  if (direction != kOutgoing) return;
  const uint16_t port = remotePortHost();
  const bool debug = DnsCache::IsDebugLogging();
  std::string name;
  if (protocol == kIpProtocolUdp && port == kHttps) {
    const HostParse result = ReadQuicClientHelloSni(payload, available, &name);
    if (result == HostParse::kNotRecognised) return;
    hostSource = kHostSourceQuic;
    if (result == HostParse::kNoName) return FallBackToAddressName();
    hostName = std::move(name);
    hostLookupDone = true;
    if (debug) RTC_LOG(LS_INFO) << "Detected QUIC SNI of " << hostName;
  } else if (protocol == kIpProtocolTcp && port == kHttps) {
    const HostParse result = ReadTlsClientHelloSni(payload, available, &name);
    if (result == HostParse::kNotRecognised) return;
    hostSource = kHostSourceTls;
    if (result == HostParse::kNoName) return FallBackToAddressName();
    hostName = std::move(name);
    hostLookupDone = true;
    if (debug) RTC_LOG(LS_INFO) << "Detected HTTPS server name of " << hostName;
  } else if (protocol == kIpProtocolTcp && (port == kHttp || port == kHttpAlt)) {
    const HostParse result = ReadHttpRequestHost(payload, available, &name);
    if (result == HostParse::kNotRecognised) return;
    isHttpRequest = true;
    hostSource = kHostSourceHttp;
    if (result == HostParse::kName) {
      hostName = std::move(name);
      if (debug) RTC_LOG(LS_INFO) << "Detected HTTP host of " << hostName;
    }
  }
}

void PacketInformation::FallBackToAddressName() {
  const rtc::IPAddress remote = remoteIp();
  hostName = ipVersion == 4 ? DnsCache::Instance().LookupV4(remote) : DnsCache::Instance().LookupV6(remote);
  if (hostName.empty()) hostName = remote.ToString();
  hostLookupDone = true;
}

PacketInformation PacketInformation::fromFlowKey(const FlowKey& key) {
  PacketInformation info;
  info.ipVersion = key.ipVersion;
  info.protocol = key.protocol;
  info.remoteAddress = key.remoteAddress;
  info.localPort = key.localPort;
  info.remotePort = key.remotePort;
  info.hostName = key.hostName;
  return info;
}

FlowKey PacketInformation::toFlowKey() const {
  FlowKey key;
  key.ipVersion = ipVersion;
  key.protocol = protocol;
  if (ipVersion == 6) {
    key.remoteAddress = remoteAddress;
  } else if (ipVersion == 4) {
    std::memcpy(key.remoteAddress.data(), remoteAddress.data(), 4);
  }
  key.localPort = localPort;
  key.remotePort = remotePort;
  key.hostName = hostName;
  return key;
}

uint64_t PacketInformation::toPriorityKey() const {
  // The same word order as the tunnel packet's own flow id, so that the
  // flow manager's priority flow ids and these keys meet.
  const uint64_t address = ipVersion == 4 || ipVersion == 6 ? rtc::GetBE32(remoteAddress.data()) : 0;
  return (address << 32) | (uint64_t{localPortHost()} << 16) | remotePortHost();
}

bool PacketInformation::isHostCandidate() const {
  if (!hostName.empty() || hostLookupDone || direction != kOutgoing) return false;
  const uint16_t port = remotePortHost();
  if (protocol == kIpProtocolUdp) return port == kHttps;
  if (protocol == kIpProtocolTcp) return port == kHttps || port == kHttp || port == kHttpAlt;
  return false;
}

rtc::IPAddress PacketInformation::remoteIp() const { return IPAddressFromBytes(ipVersion, remoteAddress.data()); }

}  // namespace kelvaron::packetfiltering

#ifndef PACKETFILTERING_FILTERTESTUTIL_H_
#define PACKETFILTERING_FILTERTESTUTIL_H_

// Packet facts and rule documents for the filters' table tests.

#include <json/json.h>

#include <cstring>
#include <sstream>
#include <string>

#include "packetfiltering/addressbytes.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/byte_order.h"

namespace kelvaron::packetfiltering::filtertest {

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

inline PacketInformation FlowFacts(uint8_t protocol, const std::string& address, uint16_t port,
                                   const std::string& host = "", uint8_t dscp = 0) {
  PacketInformation info;
  rtc::IPAddress ip;
  if (rtc::IPFromString(address, &ip)) {
    info.ipVersion = ip.family() == AF_INET ? 4 : 6;
    IPAddressToBytes(ip, info.remoteAddress.data());
  }
  info.protocol = protocol;
  info.localPort = rtc::HostToNetwork16(40000);
  info.remotePort = rtc::HostToNetwork16(port);
  info.hostName = host;
  info.dscp = dscp;
  return info;
}

inline rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress address;
  rtc::IPFromString(text, &address);
  return address;
}

}  // namespace kelvaron::packetfiltering::filtertest

#endif  // PACKETFILTERING_FILTERTESTUTIL_H_

#include "socks/socksproxy.h"

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "rtc/logging.h"

namespace socks {

namespace {

uint16_t ReadPort(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

rtc::SocketAddress readSocksAddress(const uint8_t* data, size_t length, size_t* end) {
  rtc::SocketAddress result;
  if (length <= 3) return result;
  switch (data[3]) {
    case 1: {
      if (length < 10) return result;
      in_addr v4;
      std::memcpy(&v4, data + 4, 4);
      result = rtc::SocketAddress(rtc::IPAddress(v4), ReadPort(data + 8));
      if (end) *end = 10;
      break;
    }
    case 4: {
      if (length < 22) return result;
      in6_addr v6;
      std::memcpy(&v6, data + 4, 16);
      result = rtc::SocketAddress(rtc::IPAddress(v6), ReadPort(data + 20));
      if (end) *end = 22;
      break;
    }
    case 3: {
      if (length < 5) return result;
      const size_t n = data[4];
      if (length < 7 + n) return result;
      result = rtc::SocketAddress(std::string(reinterpret_cast<const char*>(data + 5), n), ReadPort(data + 5 + n));
      if (end) *end = 7 + n;
      break;
    }
    default:
      return result;
  }
  RTC_LOG(LS_VERBOSE) << "readSocksAddress " << result.ToString();
  return result;
}

bool SocksPacket::Append(const void* data, size_t length) {
  if (length > capacity_ - size_) return false;
  if (length > 0) std::memcpy(bytes_ + size_, data, length);
  size_ += length;
  return true;
}

bool SocksPacket::AppendPort(uint16_t port) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  return Append(bytes, 2);
}

bool SocksPacket::AppendAddress(const rtc::IPAddress& address) {
  if (address.family() == AF_INET) {
    const in_addr v4 = address.ipv4_address();
    return AppendByte(1) && Append(&v4, 4);
  }
  if (address.family() == AF_INET6) {
    const in6_addr v6 = address.ipv6_address();
    return AppendByte(4) && Append(&v6, 16);
  }
  return false;
}

int SocksPacket::Send(rtc::AsyncPacketSocket* socket) {
  if (!socket) {
    RTC_LOG(LS_ERROR) << "no socket";
    size_ = 0;
    return -1;
  }
  const int result = socket->Send(bytes_, size_, rtc::PacketOptions());
  size_ = 0;
  return result;
}

}  // namespace socks

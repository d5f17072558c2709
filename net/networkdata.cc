#include "net/networkdata.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "rtc/logging.h"

namespace kelvaron {

bool BindSocketToInterface(int socket, int family, uint32_t interface_index) {
  // Both options want the index in network byte order on Linux (the IPv6 one
  // refuses a host-order index as an unknown interface).
  uint32_t value = htonl(interface_index);
  if (family == AF_INET6) {
    return setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof(value)) == 0;
  }
  if (family == AF_INET) {
    return setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof(value)) == 0;
  }
  errno = EAFNOSUPPORT;
  return false;
}

bool NetworkData::BindSocket(int socket) const {
  if (description.empty()) return false;
  if (!BindSocketToInterface(socket, local_address.family(), interface_index)) {
    int error = errno;
    RTC_LOG(LS_ERROR) << "IP_UNICAST_IF failed for " << description << " idx=" << interface_index
                      << " errno=" << error;
    return false;
  }
  return true;
}

rtc::IPAddress NetworkData::GetNetmask() const {
  if (local_address.family() != AF_INET) return rtc::IPAddress();
  if (prefix_length < 1 || prefix_length > 32) return rtc::IPAddress(0xFFFFFFFFu);
  return rtc::IPAddress(prefix_length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length));
}

}  // namespace kelvaron

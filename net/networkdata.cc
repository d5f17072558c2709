#include "net/networkdata.h"

#include <sys/socket.h>

#include <cerrno>

#include "rtc/interface_binding.h"
#include "rtc/logging.h"

namespace kelvaron {

bool NetworkData::BindSocket(int socket) const {
  if (description.empty()) return false;
  if (!rtc::BindSocketToInterface(socket, local_address.family(), static_cast<int>(interface_index))) {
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

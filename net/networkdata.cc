#include "net/networkdata.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "rtc/interface_binding.h"
#include "rtc/logging.h"

namespace kelvaron {

bool NetworkData::BindSocket(int socket) const {
  if (description.empty()) return false;
  if (!rtc::BindSocketToInterface(socket, local_address.family(), static_cast<int>(interface_index))) {
    int error = errno;
    // The traditional name first; then what failed here: binding the
    // socket to the interface and marking it as the service's own.
    RTC_LOG(LS_ERROR) << "IP_UNICAST_IF failed for " << description << " idx=" << interface_index
                      << " errno=" << error << " (SO_BINDTOIFINDEX or SO_MARK: " << strerrordesc_np(error) << ")";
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

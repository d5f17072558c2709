#include "rtc/interface_binding.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/socketmark.h"

namespace rtc {

namespace {

bool BindToIndex(int fd, int interface_index) {
  // By index, so a renamed interface cannot be confused with another.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &interface_index, sizeof(interface_index)) == 0) return true;
  if (errno != ENOPROTOOPT) return false;
  // Kernels before 5.7 know the interface only by name.
  char name[IF_NAMESIZE] = {};
  if (interface_index != 0 && !if_indextoname(static_cast<unsigned>(interface_index), name)) return false;
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0;
}

}  // namespace

bool BindSocketToInterface(int fd, int family, int interface_index) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return false;
  }
  if (!BindToIndex(fd, interface_index)) return false;
  // Only the constant comes from the platform layer: the mark is set here so
  // that no bound socket can miss it.
  const uint32_t mark = interface_index != 0 ? platform::kOwnSocketMark : 0;
  return setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
}

}  // namespace rtc

/*
 * Applies the shared mark through SO_MARK; on failure setsockopt's errno remains.
 */
#include "platform/socketmark.h"

#include <sys/socket.h>

namespace platform {

bool MarkOwnSocket(int fd) {
  const uint32_t mark = kOwnSocketMark;
  return setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
}

}  // namespace platform

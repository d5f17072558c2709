#include "net/websocket/socketpair.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaron {
namespace {

constexpr int kPairBufferBytes = 262144;

bool Prepare(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  const int size = kPairBufferBytes;
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0;
}

}  // namespace

int CreateSocketPair(int descriptors[2]) {
  if (!descriptors) {
    errno = EINVAL;
    return -1;
  }
  descriptors[0] = descriptors[1] = -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  if (!Prepare(pair[0]) || !Prepare(pair[1])) {
    const int error = errno;
    close(pair[0]);
    close(pair[1]);
    errno = error;
    return -1;
  }
  descriptors[0] = pair[0];
  descriptors[1] = pair[1];
  return 0;
}

}  // namespace kelvaron

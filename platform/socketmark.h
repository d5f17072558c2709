#ifndef PLATFORM_SOCKETMARK_H_
#define PLATFORM_SOCKETMARK_H_

#include <cstdint>

namespace platform {

// The mark the service puts on its own sockets. The leak filters let marked
// traffic pass on every adapter: it is how the host's packet filter tells
// the service's own connections from other programs' (the application id of
// the filters).
inline constexpr uint32_t kOwnSocketMark = 0x4B56;

// Marks |fd| as the service's own. Needs CAP_NET_ADMIN; false (errno set)
// when the mark could not be set.
bool MarkOwnSocket(int fd);

}  // namespace platform

#endif  // PLATFORM_SOCKETMARK_H_

#ifndef NET_WEBSOCKET_SOCKETPAIR_H_
#define NET_WEBSOCKET_SOCKETPAIR_H_

namespace kelvaron {

// Two connected stream sockets, non-blocking, with 262144-byte send and
// receive buffers: descriptors[0] for the websocket thread, descriptors[1]
// for the main thread. 0 on success; -1 with both set to -1 and errno set
// (EINVAL for a null output) on failure.
//
// An unnamed local pair: unlike a loopback TCP listener, it has no moment
// at which another process on the computer could connect in between.
int CreateSocketPair(int descriptors[2]);

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_SOCKETPAIR_H_

#ifndef SOCKS_SOCKSPROXY_H_
#define SOCKS_SOCKSPROXY_H_

#include <cstddef>
#include <cstdint>

#include "rtc/async_packet_socket.h"
#include "rtc/socket_address.h"

namespace socks {

// The address of a SOCKS5 reply or relay datagram, whose address type sits
// in byte 3: IPv4 (1) with 4 bytes, a host name (3) with a length byte, or
// IPv6 (4) with 16 bytes, each followed by a 2-byte port. Empty when the
// bytes are too few or the type is another; |end| (may be null) then stays
// untouched, else gets the offset behind the port.
rtc::SocketAddress readSocksAddress(const uint8_t* data, size_t length, size_t* end);

// A message to the SOCKS server, built in a buffer of fixed capacity: what
// does not fit is refused, never written past the buffer.
//
// Thread: the client's.
class SocksPacket {
 public:
  static constexpr size_t kGreetingCapacity = 64;
  static constexpr size_t kCapacity = 10240;

  explicit SocksPacket(size_t capacity) : capacity_(capacity < kCapacity ? capacity : kCapacity) {}

  // False (nothing appended) when the bytes do not fit.
  bool Append(const void* data, size_t length);
  bool AppendByte(uint8_t byte) { return Append(&byte, 1); }
  bool AppendPort(uint16_t port);
  // The address type and the address bytes of an IPv4 or IPv6 address.
  bool AppendAddress(const rtc::IPAddress& address);

  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Hands the bytes to |socket| and empties the buffer: the socket's result,
  // or -1 ("no socket" logged) without one.
  int Send(rtc::AsyncPacketSocket* socket);

 private:
  const size_t capacity_;
  size_t size_ = 0;
  uint8_t bytes_[kCapacity];
};

}  // namespace socks

#endif  // SOCKS_SOCKSPROXY_H_

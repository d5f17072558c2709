#ifndef RTC_ASYNC_PACKET_SOCKET_H_
#define RTC_ASYNC_PACKET_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "rtc/sigslot.h"
#include "rtc/socket.h"
#include "rtc/socket_address.h"

namespace rtc {

// What a sent packet was, for whoever watches SignalSentPacket.
enum class PacketType {
  kUnknown,
  kData,
  kIceConnectivityCheck,
  kIceConnectivityCheckResponse,
};

// Facts about a packet that travel with it to the sent-packet signal; ports
// fill in their protocol and network.
struct PacketInfo {
  PacketType packet_type = PacketType::kUnknown;
  int protocol = -1;  // cricket::ProtocolType of the port, -1 when unknown
  uint16_t network_id = 0;
  size_t packet_size_bytes = 0;
};

// Per-packet send options.
struct PacketOptions {
  // Echoed in SignalSentPacket; -1 when the sender does not track packets.
  int64_t packet_id = -1;
  PacketInfo info_signaled_after_sent;
};

// Reported after a packet left (or, on TCP, was queued for) the socket.
struct SentPacket {
  SentPacket() = default;
  SentPacket(int64_t packet_id, int64_t send_time_ms, const PacketInfo& info)
      : packet_id(packet_id), send_time_ms(send_time_ms), info(info) {}
  int64_t packet_id = -1;
  int64_t send_time_ms = -1;
  PacketInfo info;
};

// A socket that sends and receives whole packets: a UDP datagram, or a TCP
// frame (a 2-byte big-endian length and the packet), or, on an unframed TCP
// socket, whatever bytes arrived.
//
// Thread: the thread of the socket server underneath; every call, signal and
// close notification is on it.
class AsyncPacketSocket : public sigslot::has_slots<> {
 public:
  enum State {
    STATE_CLOSED = 0,
    STATE_BINDING = 1,
    STATE_BOUND = 2,
    STATE_CONNECTING = 3,
    STATE_CONNECTED = 4,
  };

  AsyncPacketSocket();
  AsyncPacketSocket(const AsyncPacketSocket&) = delete;
  AsyncPacketSocket& operator=(const AsyncPacketSocket&) = delete;
  virtual ~AsyncPacketSocket();

  virtual SocketAddress GetLocalAddress() const = 0;
  // The connected peer; empty for an unconnected UDP socket.
  virtual SocketAddress GetRemoteAddress() const = 0;
  // Bytes accepted (the whole packet), or -1 with the error (socket codes of
  // rtc/socket_errors.h; kSocketErrorWouldBlock means "wait for
  // SignalReadyToSend").
  virtual int Send(const void* data, size_t size, const PacketOptions& options) = 0;
  virtual int SendTo(const void* data, size_t size, const SocketAddress& address, const PacketOptions& options) = 0;
  virtual int Close() = 0;
  virtual State GetState() const = 0;
  virtual int GetOption(Socket::Option option, int* value) = 0;
  virtual int SetOption(Socket::Option option, int value) = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  // The operating system's descriptor underneath, -1 when there is none.
  virtual int GetDescriptor() const { return -1; }

  // A packet arrived: (socket, data, size, sender, receive time in
  // microseconds or -1). The data is valid during the call only.
  sigslot::signal<AsyncPacketSocket*, const char*, size_t, const SocketAddress&, const int64_t&> SignalReadPacket;
  sigslot::signal<AsyncPacketSocket*, const SentPacket&> SignalSentPacket;
  // Sending may go on after kSocketErrorWouldBlock.
  sigslot::signal<AsyncPacketSocket*> SignalReadyToSend;
  // A TCP socket connected.
  sigslot::signal<AsyncPacketSocket*> SignalConnect;

  // The close notification is a subscription keyed by its subscriber, so a
  // subscriber can leave it without knowing about the others. A second
  // subscription under the same key replaces the first. Callbacks may
  // unsubscribe anyone, close or destroy the socket.
  void SubscribeCloseEvent(const void* key, std::function<void(AsyncPacketSocket*, int)> callback);
  void UnsubscribeCloseEvent(const void* key);

 protected:
  // Tells every subscriber that the socket closed with |error| (0: the peer
  // closed in order).
  void NotifyClosed(int error);

 private:
  struct CloseSubscription {
    const void* key;
    std::function<void(AsyncPacketSocket*, int)> callback;
  };
  std::vector<CloseSubscription> close_subscriptions_;
  // Cleared by the destructor, so NotifyClosed notices a callback that
  // destroyed the socket.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A listening TCP socket that hands out a packet socket per connection.
// Thread: as AsyncPacketSocket.
class AsyncListenSocket : public sigslot::has_slots<> {
 public:
  virtual ~AsyncListenSocket() = default;
  virtual SocketAddress GetLocalAddress() const = 0;
  // The new socket belongs to the receiver of the signal.
  sigslot::signal<AsyncListenSocket*, AsyncPacketSocket*> SignalNewConnection;
};

}  // namespace rtc

#endif  // RTC_ASYNC_PACKET_SOCKET_H_

#ifndef SOCKS_SOCKSPROXYCLIENT_H_
#define SOCKS_SOCKSPROXYCLIENT_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/networkdata.h"
#include "rtc/async_packet_socket.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "rtc/thread.h"

namespace socks {

// One flow through a SOCKS5 server (RFC 1928) with user name and password
// authentication (RFC 1929), over a control connection opened on one
// network: TCP flows CONNECT and then carry their bytes on the control
// connection; UDP flows UDP ASSOCIATE and use the server's relay; ICMP and
// ICMPv6 use a command of their own (0xF1) and the same relay. Sends made
// before the client is ready are queued and leave in order once it is.
//
// What cannot travel is refused with an error, never cut short or written
// past a buffer: a user name or password longer than the one length byte
// of the wire format can tell, a relay payload larger than the relay's send
// buffer leaves room for, more queued data than the queue holds.
//
// Thread: the thread that creates it (its socket server serves both
// sockets); signals are delivered on it, so nothing is locked.
class SocksProxyClient : public sigslot::has_slots<> {
 public:
  enum State : int32_t { AwaitingMethod = 0, AwaitingAuth = 1, AwaitingReply = 2, OpeningRelay = 3, Ready = 4 };
  enum : uint8_t { kCommandConnect = 0x01, kCommandUdpAssociate = 0x03, kCommandIcmp = 0xF1 };

  // RFC 1929 gives each a one-byte length.
  static constexpr size_t kMaxCredentialLength = 255;
  // Bytes waiting for the ready state, all sends together.
  static constexpr size_t kMaxQueuedBytes = 65535;

  using Credentials = std::function<std::pair<std::string, std::string>()>;
  struct Config {
    kelvaron::NetworkData network;
    // When set, user name and password authentication is offered.
    Credentials credentials;
    rtc::SocketAddress proxy;
    // For ICMP the placeholder 127.0.0.1 port 0.
    rtc::SocketAddress destination;
    int32_t protocol = 6;
  };

  // Starts connecting to the proxy at once. |family|: the flow's.
  SocksProxyClient(rtc::Thread* owner, int family, Config config);
  ~SocksProxyClient() override;
  SocksProxyClient(const SocksProxyClient&) = delete;
  SocksProxyClient& operator=(const SocksProxyClient&) = delete;

  // To the destination.
  int send(const void* data, size_t length);
  // Ready: flushes the queue, then sends; before: queues a copy and answers
  // -1. The error of a refused send is in GetError.
  int sendTo(const void* data, size_t length, const rtc::SocketAddress& address);
  int sendData(const void* data, size_t length, const rtc::SocketAddress& address);
  void flushQueue();

  // Off: the control connection is not read, so the server's bytes wait
  // in the network (the owner's flow control for a TCP flow).
  void SetReading(bool on);

  State state() const { return state_; }
  int32_t protocol() const { return protocol_; }
  // The socket code of the last refusal (0 when none).
  int GetError() const { return error_; }
  // The largest relay payload towards a destination of |family|.
  static size_t MaxRelayPayload(int family);

  // (data, length, sender): bytes for the owner in the ready state, valid
  // during the call only.
  sigslot::signal<const char*, size_t, const rtc::SocketAddress&> SignalData;
  sigslot::signal<> SignalConnected;
  // The control connection closed, or the negotiation failed: (error).
  sigslot::signal<int> SignalClosed;
  // The control connection takes bytes again after refusing some (TCP).
  sigslot::signal<> SignalWritable;

 private:
  void start(int family);
  void OnProxyConnect(rtc::AsyncPacketSocket* socket);
  void OnProxyRead(rtc::AsyncPacketSocket* socket, const char* data, size_t length, const rtc::SocketAddress& from,
                   const int64_t& time);
  void OnProxyClose(rtc::AsyncPacketSocket* socket, int error);
  void OnProxyReadyToSend(rtc::AsyncPacketSocket* socket);
  void OnUDPRelayRead(rtc::AsyncPacketSocket* socket, const char* data, size_t length,
                      const rtc::SocketAddress& from, const int64_t& time);
  void OnUDPRelayClose(rtc::AsyncPacketSocket* socket, int error);
  void sendRequest();
  void connectToUDPRelay(const rtc::SocketAddress& relay);
  // Makes a socket of |family| and |type| bound to the network (its address
  // or the family's wildcard, and its interface); null with |what| logged.
  rtc::Socket* MakeBoundSocket(int family, int type, const char* what);
  // Logs |text| and ends the flow: closes the control connection and tells
  // the owner.
  void Fail(const std::string& text, int error);

  rtc::Thread* const owner_;
  std::unique_ptr<rtc::AsyncPacketSocket> control_;
  std::unique_ptr<rtc::AsyncPacketSocket> relay_;
  // The stream socket under |control_|, which owns it.
  rtc::Socket* control_socket_ = nullptr;
  const kelvaron::NetworkData network_;
  const Credentials credentials_;
  const rtc::SocketAddress proxy_;
  const rtc::SocketAddress destination_;
  const int32_t protocol_;
  State state_ = AwaitingMethod;
  struct Queued {
    std::vector<char> bytes;
    rtc::SocketAddress address;
  };
  std::list<Queued> queue_;
  size_t queued_bytes_ = 0;
  int error_ = 0;
  // Cleared by the destructor: a signal's receiver may destroy the client.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace socks

#endif  // SOCKS_SOCKSPROXYCLIENT_H_

#ifndef TESTS_TUNNELSERVER_TUNNELSERVER_H_
#define TESTS_TUNNELSERVER_TUNNELSERVER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "net/base/packetfragmenter.h"
#include "rtc/async_packet_socket.h"
#include "rtc/async_tcp_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "tests/peers/websockettestserver.h"
#include "tests/tunnelserver/serverlink.h"
#include "tests/tunnelserver/serveroptions.h"
#include "webrtc/channel/packetreorderingbuffer.h"

namespace kelvaron {
namespace tunnelserver {

// The service's tunnel server for one client, for tests and measurements:
// listeners for the client's transport connections (UDP, TCP, TLS
// websocket), a link per transport connection (ServerLink), and the tunnel
// session over all of them: the client's packets are acknowledged,
// reassembled, put back in order per flow and handed to |sink| as inner IP
// packets; inner packets given to SendInner go to the client on the links
// it was heard on last, numbered per flow, fragmented to the link's MTU.
//
// Thread: the thread that constructs it, which must run a
// PhysicalSocketServer; every call there. The websocket listener runs on a
// thread of its own and posts what it receives here.
class TunnelServer : public sigslot::has_slots<> {
 public:
  // An inner IP packet out of the tunnel: |packet|'s payload. The sink may
  // keep a reference; nothing here changes the packet afterwards.
  using InnerSink = std::function<void(Packet* packet)>;

  struct Counters {
    uint64_t checks_answered = 0;
    uint64_t packets_received = 0;
    uint64_t refused_plain = 0;
    uint64_t malformed = 0;
    uint64_t control_answered = 0;
    uint64_t feedback_sent = 0;
    uint64_t acks_sent = 0;
    uint64_t inner_delivered = 0;
    uint64_t inner_sent = 0;
    uint64_t inner_unsent = 0;
    uint64_t retransmitted = 0;
    // Retransmission requests for the client's lost pieces, and the
    // client's answers that a piece is gone.
    uint64_t requests_sent = 0;
    uint64_t unavailable_received = 0;
    uint64_t unavailable_sent = 0;
    uint64_t disconnects = 0;
    // Datagrams dropped because their source never passed a check.
    uint64_t unchecked = 0;
    // New links refused while too many waited for their handshake, and
    // links dropped (session never up, client silent, TCP closed).
    uint64_t links_refused = 0;
    uint64_t links_dropped = 0;
    // Compressed packets of a flow whose headers this end does not hold
    // (never got, or forgot when told the flow closed): dropped.
    uint64_t undecodable = 0;
  };

  // Separate acknowledgements: after this delay, or at once when this much
  // arrived since this end last sent on the link.
  static constexpr int kAckDelayMs = 10;
  static constexpr uint64_t kAckBytes = 6001;
  static constexpr uint32_t kAckPackets = 2;
  // Housekeeping: DTLS retransmissions, stale fragment sets.
  static constexpr int kTickMs = 100;
  // Pieces kept for the client's retransmission requests, per server.
  static constexpr size_t kRetransmitStoreSize = 8192;
  // A request for the client's lost pieces goes on up to this many links,
  // and again after the delay until they arrive, the reordering stops
  // waiting for them, or the attempts run out.
  static constexpr size_t kRequestLinks = 3;
  static constexpr int kRequestRepeatMs = 10;
  static constexpr int kMaxRequestAttempts = 100;
  // The pool packet whole packets are reassembled into.
  static constexpr size_t kAssemblyPayload = 14800;
  // A link whose session is not up this long after its handshake began is
  // dropped, as is one the client has not been heard on for the idle limit
  // (longer than the client's own spell between checks of an idle link).
  static constexpr int64_t kHandshakeLimitMs = 10000;
  static constexpr int64_t kIdleLimitMs = 15 * 60 * 1000;
  // At most this many links wait for their handshake at once; each holds a
  // DTLS server.
  static constexpr size_t kMaxPendingLinks = 32;
  // UDP sources remembered for a passed check until they open a link.
  static constexpr size_t kMaxCheckedSources = 256;
  // Flow numbers of flows this end starts (the client's own numbering is
  // kept for flows it started).
  static constexpr uint16_t kFirstServerFlow = 0xC000;

  TunnelServer(ServerOptions options, InnerSink sink);
  ~TunnelServer() override;
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Opens the listeners; false with the reason in |error|.
  bool Start(std::string* error);

  // An inner IP packet for the client.
  void SendInner(const uint8_t* data, size_t length);
  // The same, already in |packet|'s payload (the packet becomes the
  // server's).
  void SendInner(PacketRef packet);

  // Where the listeners are (nil / 0 when not opened).
  rtc::SocketAddress udp_address() const;
  rtc::SocketAddress tcp_address() const;
  int websocket_port() const { return websocket_ ? websocket_->port() : 0; }

  size_t link_count() const { return links_.size(); }
  ServerLink* link(size_t index) const { return links_[index].get(); }
  const Counters& counters() const { return counters_; }
  // How often each type of the client's control messages was confirmed.
  const std::map<uint16_t, uint64_t>& answered_types() const { return answered_types_; }
  // One line of counters and a line per link, then the lines of the links
  // dropped lately (a closed TCP link's counts would vanish with it).
  std::string Report() const;

 private:
  struct OutFlow {
    uint16_t number = 0;
    uint16_t last_seq = 0;
    // The id the header compressor knows the flow by, once it compressed
    // any of it (0: none).
    uint64_t compressor_id = 0;
  };

  // Nullptr when too many links wait for their handshake.
  ServerLink* NewLink(ServerLink::Transport transport, const std::string& description,
                      ServerLink::SendFunction send);
  void NoteCheckedSource(const rtc::SocketAddress& source, int64_t now);
  // Drops the links whose session never came up, that went silent, or whose
  // TCP connection closed, with everything that refers to them.
  void DropStaleLinks(int64_t now);
  ServerLink* FindLinkByClientId(uint8_t client_id) const;
  // Names a TCP link the client has not named after the TCP link it runs
  // beside, sharing what that one received.
  void JoinParallelSocket(ServerLink* link);
  void OnUdpPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                   const int64_t& time);
  void OnNewTcpConnection(rtc::AsyncListenSocket* listener, rtc::AsyncPacketSocket* socket);
  void OnTcpPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                   const int64_t& time);
  void OnWebsocketData(size_t connection, const std::string& bytes);
  // A datagram from a transport connection that was not a check.
  void OnDatagram(ServerLink* link, const char* data, size_t size);
  void OnTunnelPacket(ServerLink* link, const uint8_t* bytes, size_t length, bool encrypted);
  void OnControl(ServerLink* link, Packet* packet);
  void OnData(ServerLink* link, Packet* packet);
  void OnDeliver(Packet* packet, int* result);
  // One packet out of the reordering (or one record of an aggregate).
  void DeliverOne(Packet* packet);
  void DeliverInner(Packet* packet);
  // The client's flow |number| goes out with its headers whole again.
  void ResetFlowHeaders(uint16_t number);
  // The client closed its flow |number|: what was sent or received under
  // it is forgotten, so the flow starts over when it carries again.
  void CloseFlow(uint16_t number);
  void OnRetransmitRequest(ServerLink* link, const Packet& request);
  // The client's pieces |first| .. |first| + |count| - 1 on |link| did not
  // arrive: ask for them until they do.
  void OnLinkLoss(ServerLink* link, uint16_t first, uint16_t count);
  void RequestRetransmission(uint8_t client_id, uint16_t first, uint16_t count, int attempt);
  void ForgetRequests(uint8_t client_id, uint16_t first, uint16_t count);

  // |plain|: outside the session (MTU responses, whose size must be their
  // size on the path). |number|: the connection sequence number the message
  // names (the first piece a retransmission request asks for). False when
  // the link refused it.
  bool SendControl(ServerLink* link, uint16_t type, const std::string& payload, uint16_t flow = 0,
                   bool plain = false, uint16_t number = 0);
  void SendFeedback(ServerLink* link, uint8_t observed_mode);
  void MaybeAcknowledge(ServerLink* link, bool requested);
  void SendAck(ServerLink* link);
  // The links fit for data to the client, most recently heard first;
  // worked out again once per millisecond or when a link changed.
  const std::vector<ServerLink*>& LiveLinks();
  // Sends a data packet (fragmented when needed) on |link| with its own
  // connection sequence numbers; false when nothing went.
  // The first copy sends |packet| itself; a redundant one sends a copy.
  bool SendData(ServerLink* link, Packet* packet, bool redundant);
  bool SendPiece(ServerLink* link, Packet* piece);
  // A copy of |piece|, first sent on the link |origin|, on the first live
  // link that takes it; false when none did.
  bool ResendPiece(uint8_t origin, const Packet& piece);
  // |link| went quiet while the client is heard on another: what it was
  // given since shortly before the client was last heard on it goes again.
  void ResendFromQuietLink(ServerLink* link);
  void Tick();

  const ServerOptions options_;
  const InnerSink sink_;
  std::unique_ptr<rtc::AsyncUDPSocket> udp_;
  std::unique_ptr<rtc::AsyncTcpListenSocket> tcp_listener_;
  std::vector<std::unique_ptr<rtc::AsyncPacketSocket>> tcp_connections_;
  std::unique_ptr<testpeers::WebsocketTestServer> websocket_;
  std::map<size_t, std::string> websocket_streams_;

  std::vector<std::unique_ptr<ServerLink>> links_;
  // Report lines of the last kDroppedLinesKept links dropped, oldest first.
  std::deque<std::string> dropped_lines_;
  std::map<rtc::SocketAddress, ServerLink*> udp_links_;
  // UDP sources whose check was answered with success, and when, until
  // they open a link.
  std::map<rtc::SocketAddress, int64_t> checked_udp_sources_;
  uint32_t links_made_ = 0;
  std::vector<ServerLink*> live_;
  int64_t live_ms_ = -1;
  bool live_stale_ = true;
  std::map<rtc::AsyncPacketSocket*, ServerLink*> tcp_links_;
  std::map<size_t, ServerLink*> websocket_links_;

  PacketReorderingBuffer reordering_;
  PacketFragmenter fragmenter_;
  // Restores the client's compressed headers and, on the flows the client
  // compresses, sends ours in the form that tells it we hold its headers
  // (and later compressed too, once it holds ours).
  HeaderCompressor headers_;
  std::unordered_map<uint64_t, OutFlow> out_flows_;
  // Each flow id the client sent on: its flow number there, and whether
  // it ever sent the flow with compressed headers.
  struct ClientFlow {
    uint16_t number = 0;
    bool compressed = false;
  };
  std::unordered_map<uint64_t, ClientFlow> client_flows_;
  uint16_t next_server_flow_ = kFirstServerFlow;
  struct SentPiece {
    PacketRef piece;
    int64_t sent_ms = 0;
  };
  // (link id << 16 | conn seq) -> the piece and when it went.
  std::map<uint32_t, SentPiece> sent_pieces_;
  std::deque<uint32_t> sent_order_;
  // (client link id << 16 | conn seq) of the client's pieces asked for and
  // not yet arrived.
  std::set<uint32_t> requested_;
  uint32_t ticks_ = 0;
  Counters counters_;
  std::map<uint16_t, uint64_t> answered_types_;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace tunnelserver
}  // namespace kelvaron

#endif  // TESTS_TUNNELSERVER_TUNNELSERVER_H_

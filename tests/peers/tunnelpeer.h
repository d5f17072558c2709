#ifndef TESTS_PEERS_TUNNELPEER_H_
#define TESTS_PEERS_TUNNELPEER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtc/async_packet_socket.h"
#include "rtc/async_tcp_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/candidate.h"
#include "rtc/p2p_constants.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "tests/peers/dtlspskserver.h"

namespace kelvaron::testpeers {

// The server end of bonded connections on loopback, scripted by the test:
// it answers connectivity checks, runs a DTLS-PSK server per transport
// connection (UDP peer address or TCP connection), reads the tunnel packets
// the client sends (inside DTLS or plain) and answers them as the test
// configures: feedback with its own connection id, MTU probe responses for
// chosen sizes, locked-bandwidth echoes. It simulates a path delay by
// holding its answers (the echo it sends leaves the hold out), and can fall
// silent or send whatever the test builds, plain or encrypted.
//
// Written from the wire rules alone (tunnel header, feedback and MTU
// messages, connectivity checks); it is not the service's server.
//
// Thread: the test's thread (the sockets' and the timers' thread).
class TunnelPeer : public sigslot::has_slots<> {
 public:
  struct Options {
    cricket::ProtocolType proto = cricket::PROTO_UDP;
    // The address the peer listens on (port chosen by the system).
    std::string bind_address = "127.0.0.1";
    std::string ufrag = "user";
    std::string password = "token-12";  // the ICE password of both ends
    std::string key;                    // pre-shared key; empty: no DTLS
    uint8_t conn_id = 7;                // the server's id of the link
    uint64_t port_id = 0x0102030405060708ull;
    uint8_t encryption_mode = 1;
    bool answer_feedback = true;
    // Probe payload sizes answered; empty: every probe.
    std::set<size_t> answered_probe_sizes;
    bool answer_probes = true;
    // The path's MTU towards the peer: datagrams whose IPv4 packet would
    // exceed it are lost on the way (0: no limit).
    size_t path_mtu = 0;
    bool echo_locked_bandwidth = true;
    // Every answer (connectivity checks' too) leaves this long after what
    // it answers, stamped before the wait: a delay of the way back.
    int path_delay_ms = 0;
    // Every answer leaves this long after what it answers, stamped as it
    // leaves and its echo as if what it answers had arrived then: a delay
    // of the way here.
    int forward_delay_ms = 0;
    // Each link answers feedback with its own id: conn_id + the link's
    // index (else every link answers with conn_id).
    bool distinct_link_ids = false;
    // Acknowledges the client's data: every packet the peer sends carries
    // the link's in-order point as Last RX Seq Num, and every
    // |ack_every|-th data piece is answered with a sequence acknowledgement.
    bool acknowledge_data = false;
    int ack_every = 1;
    // Keeps what arrives (received(), data_packets()); off, data is only
    // counted, for long runs.
    bool record = true;
  };

  // A whole data packet the client sent (fragments joined, trailer
  // removed), first copy only.
  struct DataPacket {
    uint16_t flow = 0;
    uint16_t seq = 0;
    uint32_t flags = 0;
    std::string payload;
    size_t link = 0;
  };

  // A tunnel packet the peer received (header fields and payload).
  struct Received {
    uint16_t timestamp = 0;
    uint16_t flow = 0;
    uint16_t seq = 0;
    uint16_t conn_seq = 0;
    uint16_t last_rx_seq = 0;
    uint16_t echo = 0;
    uint32_t flags = 0;
    std::string payload;
    bool encrypted = false;
    size_t link = 0;  // which transport connection, in order of first contact
    bool in_band() const { return flags & 0x40; }
  };

  explicit TunnelPeer(Options options);
  ~TunnelPeer() override;

  const rtc::SocketAddress& address() const { return address_; }
  // The candidate a client port connects to.
  cricket::Candidate candidate() const;
  Options& options() { return options_; }

  const std::vector<Received>& received() const { return received_; }
  // Received in-band messages of |type|.
  std::vector<Received> ReceivedOfType(uint16_t type) const;
  size_t CountOfType(uint16_t type) const { return ReceivedOfType(type).size(); }
  int checks_answered() const { return checks_answered_; }
  size_t num_links() const { return links_.size(); }
  // TCP connections open now / accepted so far.
  size_t num_tcp_connections() const;
  size_t total_tcp_connections() const { return tcp_.size(); }
  bool AllSessionsConnected() const;

  void set_silent(bool silent) { silent_ = silent; }
  // Nothing from |address| arrives, connectivity checks included: a
  // network of the client's that does not reach the peer.
  void set_unreachable_from(const rtc::IPAddress& address) { unreachable_from_ = address; }
  // A silent cut of link |index| alone: from now on nothing arrives on it
  // and nothing leaves on it, while the other links go on.
  void CutLink(size_t index) {
    if (index < links_.size()) links_[index]->cut = true;
  }
  // The cut link carries again.
  void MendLink(size_t index) {
    if (index < links_.size()) links_[index]->cut = false;
  }

  // The client's data packets, de-duplicated by (Flow, Seq Num) and in
  // order of arrival; copies seen again are counted.
  const std::vector<DataPacket>& data_packets() const { return data_; }
  size_t duplicate_data_packets() const { return duplicates_; }
  // Data pieces received (fragments and copies each count).
  uint64_t data_pieces() const { return data_pieces_; }
  // The flow acknowledgements of the client's trailers: flow -> the latest
  // Seq Num acknowledged.
  const std::map<uint16_t, uint16_t>& flow_acks() const { return flow_acks_; }
  // Connection sequence numbers the client acknowledged in trailer groups,
  // by the id the group names.
  const std::map<uint8_t, std::set<uint16_t>>& group_acks() const { return group_acks_; }
  // The id the peer answers feedback with on link |index|.
  uint8_t LinkId(size_t index) const;
  // The peer's connection sequence numbers sent on link |index| so far.
  uint16_t sent_conn_seq(size_t index) const { return index < links_.size() ? links_[index]->tx_conn_seq : 0; }

  // Sends a data packet of (|flow|, |seq|) on link |index| with the link's
  // next connection sequence numbers, cut into fragments of at most
  // |fragment_payload| data bytes when given.
  void SendTunnelData(size_t index, uint16_t flow, uint16_t seq, const std::string& payload, uint32_t flags = 0,
                      size_t fragment_payload = 0);

  // Sends to every link (or to the last one that spoke) a tunnel packet
  // built by |fill|; Timestamp, echo and checksum are the peer's.
  // |plain| sends it outside DTLS.
  void SendPacket(const std::function<void(std::string* packet)>& fill, bool plain = false);
  // A data packet with this connection sequence number and payload size.
  void SendData(uint16_t conn_seq, size_t payload_length, uint32_t extra_flags = 0, bool plain = false);
  // An in-band message of |type| with |payload_length| random bytes (or
  // |payload| when given).
  void SendInBand(uint16_t type, size_t payload_length, bool plain = false);
  void SendFeedback(uint8_t conn_id, uint16_t latency, double loss_ratio, uint32_t receive_rate, bool plain = false);
  // Bytes as they are, outside DTLS.
  void SendRaw(const std::string& bytes);
  // Ends every TCP connection from this side.
  void CloseTcpConnections();

  // A valid tunnel header (checksum included) for |payload|.
  static std::string BuildPacket(uint16_t timestamp, uint16_t flow, uint16_t seq, uint16_t conn_seq,
                                 uint16_t last_rx_seq, uint16_t echo, uint32_t flags, const std::string& payload);

 private:
  struct Link {
    size_t index = 0;
    rtc::AsyncPacketSocket* socket = nullptr;  // the UDP socket or the TCP connection
    rtc::SocketAddress remote;
    std::unique_ptr<DtlsPskServer> dtls;
    uint16_t last_timestamp = 0;
    uint16_t last_receive = 0;
    // The client's connection sequence numbers: in-order point and those
    // received beyond it.
    uint16_t rx_in_order = 0;
    std::set<uint16_t> rx_ahead;
    int data_since_ack = 0;
    uint16_t tx_conn_seq = 0;
    // The receive rate the link's feedback reports, bytes per second over
    // the last whole second.
    uint64_t rate_bytes = 0;
    int64_t rate_start_ms = 0;
    uint32_t receive_rate = 0;
    bool cut = false;
  };

  Link* LinkFor(rtc::AsyncPacketSocket* socket, const rtc::SocketAddress& from);
  void OnNewConnection(rtc::AsyncListenSocket* listener, rtc::AsyncPacketSocket* socket);
  void OnPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                const int64_t& packet_time);
  void OnTunnelPacket(Link* link, const std::string& bytes, bool encrypted);
  void Answer(Link* link, const std::string& payload_packet, bool plain);
  void SendOn(Link* link, const std::string& packet, bool plain);
  void SendAfterPathDelay(Link* link, const std::string& stamped, bool plain);
  // The echo of the client's stamp heard last on |link| as of now (0: none).
  uint16_t EchoFor(const Link* link) const;
  std::string Stamp(Link* link, std::string packet) const { return Stamp(link, std::move(packet), EchoFor(link)); }
  std::string Stamp(Link* link, std::string packet, uint16_t echo) const;
  void TrackClientSequence(Link* link, uint16_t conn_seq);
  void OnClientData(Link* link, const Received& r);
  void ReadTrailer(const std::string& header, std::string* payload);
  void AddData(Link* link, uint16_t flow, uint16_t seq, uint32_t flags, std::string payload);

  Options options_;
  rtc::SocketAddress address_;
  std::unique_ptr<rtc::AsyncUDPSocket> udp_;
  std::unique_ptr<rtc::AsyncTcpListenSocket> listener_;
  std::vector<std::unique_ptr<rtc::AsyncPacketSocket>> tcp_;
  std::vector<std::unique_ptr<Link>> links_;
  Link* last_link_ = nullptr;
  std::vector<Received> received_;
  int checks_answered_ = 0;
  std::vector<DataPacket> data_;
  std::set<std::pair<uint16_t, uint16_t>> data_seen_;
  size_t duplicates_ = 0;
  uint64_t data_pieces_ = 0;
  // Fragments by (Flow, Seq Num): index -> the piece; the last index once
  // known.
  struct FragmentSet {
    std::string header;
    std::map<uint8_t, std::string> pieces;
    int last = -1;
  };
  std::map<std::pair<uint16_t, uint16_t>, FragmentSet> fragments_;
  std::map<uint16_t, uint16_t> flow_acks_;
  std::map<uint8_t, std::set<uint16_t>> group_acks_;
  bool silent_ = false;
  rtc::IPAddress unreachable_from_;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace kelvaron::testpeers

#endif  // TESTS_PEERS_TUNNELPEER_H_

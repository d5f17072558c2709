#ifndef TESTS_TUNNELSERVER_SERVERLINK_H_
#define TESTS_TUNNELSERVER_SERVERLINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "net/spanminimum.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "tests/peers/dtlspskserver.h"
#include "webrtc/connection/connectionsequencetracker.h"
#include "webrtc/connection/ratecounter.h"

namespace kelvaron {
namespace tunnelserver {

// The server's end of one transport connection of the client (a UDP peer
// address, a TCP connection or a websocket): its DTLS session, the
// connection sequence numbers it received (what it acknowledges) and
// stamps on what it sends, the client's id of the same link, and the
// header fields that make the client's round-trip measurement work.
//
// Thread: the server's thread (the tracker's timers run there).
class ServerLink : public sigslot::has_slots<> {
 public:
  enum class Transport { kUdp, kTcp, kWebsocket };
  // Bytes to the client as one datagram (or stream frame).
  using SendFunction = std::function<bool(const char* data, size_t length)>;

  // A tunnel packet taken out of a datagram, valid during the call.
  using ReceiveFunction = std::function<void(const uint8_t* data, size_t length, bool encrypted)>;
  // Connection sequence numbers of the client's pieces on this link that
  // did not arrive: |count| numbers from |first|.
  using LossFunction = std::function<void(uint16_t first, uint16_t count)>;

  // An answer leaves the echo at 0 once the client's packet is this old.
  static constexpr uint16_t kEchoMaxHoldMs = 500;
  // Until the client's MTU decision: the tunnel's smallest MTU.
  static constexpr size_t kDefaultMtu = 1280;
  // What a DTLS record adds to a tunnel packet.
  static constexpr size_t kEncryptionOverhead = 37;

  ServerLink(Transport transport, uint8_t id, std::string description, const std::string& key, SendFunction send);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // A datagram that is not a connectivity check: advances the DTLS
  // session, or hands the tunnel packet it carried (a plain one too, for
  // the caller to judge) to |receive|.
  void OnDatagram(const char* data, size_t size, const ReceiveFunction& receive);
  // Lets the DTLS session retransmit its last flight.
  void HandleTimeout();

  // Notes a received tunnel packet: its send time for the echo, the time
  // for liveness, its size for the receive rate.
  void NoteReceived(const Packet& packet, int64_t now_ms);
  // Anything from the client on this link (checks too): what keeps an idle
  // link from being dropped.
  void NoteActivity(int64_t now_ms) { last_activity_ms_ = now_ms; }
  int64_t last_activity_ms() const { return last_activity_ms_; }
  // When the current session's handshake began (the link's creation, or
  // the client's last restart of the session).
  int64_t session_started_ms() const { return session_started_ms_; }

  // Stamps |packet| (Timestamp, echo, Last RX Seq Num, checksum) and sends
  // it inside the session; false when the session is not up or the
  // transport refused.
  bool Send(Packet* packet);
  // Sends an MTU message outside the session, so that its size is its size
  // on the path; false when the session is not up or the transport refused.
  bool SendPlain(Packet* packet);
  // The next connection sequence number for a data piece (1 first).
  uint16_t NextConnSeq() { return ++last_conn_seq_; }

  Transport transport() const { return transport_; }
  uint8_t id() const { return id_; }
  const std::string& description() const { return description_; }
  bool secure() const { return dtls_ && dtls_->connected(); }
  bool failed() const { return dtls_ && dtls_->failed(); }
  std::string cipher() const { return dtls_ ? dtls_->CipherName() : ""; }

  // The client's id of this link (from its feedback), 0 until known.
  uint8_t client_id() const { return client_id_; }
  void set_client_id(uint8_t id) { client_id_ = id; }
  // The largest tunnel packet this link carries to the client.
  size_t max_packet_length() const { return mtu_ > kEncryptionOverhead ? mtu_ - kEncryptionOverhead : mtu_; }
  size_t mtu() const { return mtu_; }
  void set_mtu(size_t mtu) { mtu_ = mtu; }
  int64_t last_heard_ms() const { return last_heard_ms_; }
  // The shortest time from the client's stamp to our receipt over the last
  // few seconds, off by the difference of the two clocks (the same for every
  // link of one client): between links, the smaller is the quicker path.
  // False until a packet was heard.
  bool GetMinTransit(uint16_t* transit) const { return min_transit_.Get(transit); }
  // The shortest round trip of this end's packets (the client's echo of
  // their stamps) over the last few seconds; false until one was measured.
  bool GetMinRoundTrip(uint16_t* round_trip) const { return min_round_trip_.Get(round_trip); }
  // Whether |a| is the shorter transit (16-bit serial order).
  static bool ShorterTransit(uint16_t a, uint16_t b) { return IsSeqNewer(b, a); }
  // A piece of this link found lost, either way: a gap in what the client
  // sent on it, or one of this end's pieces the client asked for again.
  void NoteLoss(int64_t now_ms) { last_loss_ms_ = now_ms; }
  // Whether the link lost a piece within the last |span_ms|.
  bool LostWithin(int64_t now_ms, int64_t span_ms) const {
    return last_loss_ms_ != 0 && now_ms - last_loss_ms_ <= span_ms;
  }
  void set_closed() { closed_ = true; }
  bool closed() const { return closed_; }

  ConnectionSequenceTracker& tracker() { return *tracker_; }
  const ConnectionSequenceTracker& tracker() const { return *tracker_; }
  // Where the tracker's loss verdicts go. Only a UDP link asks for what it
  // lost: a stream loses nothing, and the gaps between the parallel sockets
  // of a TCP link close by themselves.
  void set_on_lost(LossFunction on_lost) { on_lost_ = std::move(on_lost); }
  void set_on_skipped(LossFunction on_skipped) { on_skipped_ = std::move(on_skipped); }
  // Once a second: the share of the client's pieces on this link that were
  // lost over the last ten seconds, for the feedback (0 on streams).
  void PushLossSample();
  double loss_ratio() const;
  // The client numbers the pieces of one link across all its parallel
  // sockets, and knows the link by the id this end's feedback gives it: a
  // transport connection of a link that already has one acknowledges from
  // the same record of what arrived and goes by the same id (a new id tells
  // the client the server restarted, and it restarts every session). The
  // feedback's rate is the link's too: the client sizes the link's
  // estimate by it, and a socket's share alone reads as a link that got
  // several times slower.
  void JoinSibling(const ServerLink& sibling) {
    tracker_ = sibling.tracker_;
    receive_rate_ = sibling.receive_rate_;
    feedback_id_ = sibling.feedback_id_;
  }
  // This end's id of the client's link, in the feedback: the first socket's.
  uint8_t feedback_id() const { return feedback_id_; }
  // Bytes per second the client's link delivered, over all its sockets.
  uint64_t receive_rate() { return receive_rate_->GetRate(); }

  // Received since this end last sent on the link: what an acknowledgement
  // is due for.
  uint64_t bytes_since_send() const { return bytes_since_send_; }
  uint32_t packets_since_send() const { return packets_since_send_; }
  bool ack_scheduled = false;
  // Tasks that use this link: dropped once the link is gone.
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> safety_flag() { return safety_.flag(); }

  uint64_t packets_received() const { return packets_received_; }
  uint64_t packets_sent() const { return packets_sent_; }
  uint64_t send_failures() const { return send_failures_; }

 private:
  // Timestamp, echo, Last RX Seq Num and checksum of a packet about to leave.
  void Stamp(Packet* packet);
  void OnPacketsLost(uint16_t first, uint16_t end, uint16_t count);
  void OnPacketsSkipped(uint16_t first, uint16_t end);
  void StartSession(const std::string& key);

  const Transport transport_;
  const uint8_t id_;
  uint8_t feedback_id_;
  const std::string description_;
  const std::string key_;
  const SendFunction send_;
  std::unique_ptr<testpeers::DtlsPskServer> dtls_;
  // Where the session's data goes while OnDatagram runs.
  const ReceiveFunction* receive_ = nullptr;
  std::shared_ptr<ConnectionSequenceTracker> tracker_ = std::make_shared<ConnectionSequenceTracker>();
  LossFunction on_lost_;
  LossFunction on_skipped_;
  // (lost, received) counts at each of the last samples, oldest first.
  std::deque<std::pair<uint64_t, uint64_t>> loss_window_;
  std::shared_ptr<RateCounter> receive_rate_ = std::make_shared<RateCounter>();
  uint8_t client_id_ = 0;
  uint16_t last_conn_seq_ = 0;
  uint16_t last_timestamp_ = 0;
  uint16_t last_receive_ = 0;
  bool has_timestamp_ = false;
  size_t mtu_ = kDefaultMtu;
  int64_t last_heard_ms_ = 0;
  int64_t last_loss_ms_ = 0;
  // The least transit and round trip, over two spans of this.
  static constexpr int64_t kMinimumSpanMs = 2000;
  SpanMinimum min_transit_{kMinimumSpanMs};
  SpanMinimum min_round_trip_{kMinimumSpanMs};
  bool closed_ = false;
  uint64_t bytes_since_send_ = 0;
  uint32_t packets_since_send_ = 0;
  uint64_t packets_received_ = 0;
  uint64_t packets_sent_ = 0;
  uint64_t send_failures_ = 0;
  int64_t session_started_ms_ = 0;
  int64_t last_activity_ms_ = 0;
  webrtc::ScopedTaskSafety safety_;
};

// How long the reordering waits for a missing packet over |links|: a
// packet sent before the one that arrived may still be on a slower link,
// and a lost one is asked for and resent over the quickest link, so the
// base wait of 50 ms grows by the spread of the links' shortest transits
// and by the quickest link's round trip (each up to a second), or by the
// longest round trip of a TCP link, whose own TCP resends underneath.
uint32_t ReorderWaitFor(const std::vector<ServerLink*>& links);

// |links| with the quickest first (by the client's shortest transit on
// each); links with no transit yet go last, ties keep their order.
std::vector<ServerLink*> QuickestFirst(std::vector<ServerLink*> links);

// A link counts as alive (fit to carry data to the client) this long after
// the client was last heard on it, and only while it was heard no more than
// kLinkQuietMs before the link heard last: a link that went quiet while the
// client's packets still arrive on another has most likely been cut, and
// what goes there (the acknowledgements of the client's flows among it)
// would be lost.
constexpr int64_t kLinkAliveMs = 1000;
constexpr int64_t kLinkQuietMs = 100;
// The alive ones of |links| at |now|, most recently heard first; the one
// heard last when none is.
std::vector<ServerLink*> AliveLinks(const std::vector<ServerLink*>& links, int64_t now);

// A DTLS record as the client's sessions recognise one.
bool LooksLikeDtls(const char* data, size_t size);
// A datagram that opens with a ClientHello record: the client starting a
// new session on the link.
bool IsClientHello(const char* data, size_t size);

}  // namespace tunnelserver
}  // namespace kelvaron

#endif  // TESTS_TUNNELSERVER_SERVERLINK_H_

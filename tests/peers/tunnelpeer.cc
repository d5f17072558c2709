/*
 * Plays the far end of a tunnel for tests: packets come in through OnPacket, which first applies
 * the simulated losses, then answers connectivity checks, and hands the rest to the sender's Link,
 * through DTLS if it is a DTLS record. OnTunnelPacket splits the header and sends data to
 * OnClientData, while in-band messages are answered on the spot. Answers run through Answer,
 * SendAfterPathDelay and SendOn, where the two delays are added; the Send methods a test calls
 * skip the delays. Links and accepted sockets are kept until the peer is destroyed, so delayed
 * tasks may hold raw pointers to them.
 */
#include "tests/peers/tunnelpeer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/packet.h"
#include "base/timeutils.h"
#include "rtc/ip_address.h"
#include "rtc/physical_socket_server.h"
#include "rtc/stun.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron::testpeers {
namespace {

// The flags are bits of the 32-bit header word at byte 12. The message types travel in the Seq Num
// field of packets that have kMessageFlag set.
constexpr uint32_t kMessageFlag = 0x40;
constexpr uint16_t kFeedbackType = 4;
constexpr uint16_t kMtuProbe = 33;
constexpr uint16_t kMtuResponse = 34;
constexpr uint16_t kLockedBandwidth = 41;
constexpr size_t kFeedbackPayload = 26;
constexpr uint16_t kEchoMaxHoldMs = 500;
constexpr uint16_t kSequenceAck = 23;
constexpr uint32_t kSequenceListFlag = 0x20;
constexpr uint32_t kFragmentFlag = 0x1000;
constexpr uint32_t kLastFragmentFlag = 0x2000;
constexpr uint32_t kNoConnSeqFlag = 0x80000;

// A DTLS record has a 13-byte header that begins with a content type and a version whose major
// byte is 0xFE. In a plain tunnel packet the third byte is the high half of the flow, so flows
// below 0xFD00 are never taken for DTLS.
bool LooksLikeDtls(const char* data, size_t size) {
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  return size >= 13 && b[0] >= 20 && b[0] <= 63 && b[1] == 0xFE && b[2] >= 0xFD;
}

// The caller makes sure that two bytes exist at this offset. The casts to uint8_t keep a byte such
// as 0x80 from being widened as a negative number.
uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

uint32_t Be32(const std::string& s, size_t at) { return (uint32_t{Be16(s, at)} << 16) | Be16(s, at + 2); }

}  // namespace

// Must run on a thread whose socket server is a PhysicalSocketServer, as the cast does not check
// it. Binding to port 0 lets the system choose, so the address is read back from the socket
// afterwards.
TunnelPeer::TunnelPeer(Options options) : options_(std::move(options)) {
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver());
  rtc::IPAddress listen;
  rtc::IPFromString(options_.bind_address, &listen);
  const rtc::SocketAddress bind(listen, 0);
  if (options_.proto == cricket::PROTO_UDP) {
    udp_.reset(rtc::AsyncUDPSocket::Create(ss, bind));
    udp_->SignalReadPacket.connect(this, &TunnelPeer::OnPacket);
    address_ = udp_->GetLocalAddress();
  } else {
    rtc::Socket* socket = ss->CreateSocket(AF_INET, SOCK_STREAM);
    socket->Bind(bind);
    socket->Listen(16);
    address_ = socket->GetLocalAddress();
    listener_ = std::make_unique<rtc::AsyncTcpListenSocket>(socket);
    listener_->SignalNewConnection.connect(this, &TunnelPeer::OnNewConnection);
  }
}

// safety_ is the last member and so is destroyed first, which turns tasks still waiting into
// no-ops before the links and sockets they point to go away.
TunnelPeer::~TunnelPeer() = default;

cricket::Candidate TunnelPeer::candidate() const {
  cricket::Candidate c;
  c.set_component(0);
  c.set_protocol(cricket::ProtoToString(options_.proto));
  c.set_address(address_);
  c.set_username(options_.ufrag);
  c.set_password(options_.password);
  c.set_type(cricket::LOCAL_PORT_TYPE);
  c.set_foundation("testfoundation");
  // Passive, because the peer only listens and the client has to open the connection.
  if (options_.proto == cricket::PROTO_TCP) c.set_tcptype(cricket::TCPTYPE_PASSIVE_STR);
  return c;
}

// In-band messages carry their type in the Seq Num field. The result is empty while
// options_.record is off, since nothing is kept then.
std::vector<TunnelPeer::Received> TunnelPeer::ReceivedOfType(uint16_t type) const {
  std::vector<Received> result;
  for (const Received& r : received_) {
    if (r.in_band() && r.seq == type) result.push_back(r);
  }
  return result;
}

// Closed sockets stay in tcp_, so the open ones have to be counted by state.
size_t TunnelPeer::num_tcp_connections() const {
  return std::count_if(tcp_.begin(), tcp_.end(),
                       [](const auto& s) { return s->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED; });
}

// The check for no links is needed because all_of is true for an empty range. A link without DTLS
// also makes this false, so it cannot turn true when the key is empty.
bool TunnelPeer::AllSessionsConnected() const {
  if (links_.empty()) return false;
  return std::all_of(links_.begin(), links_.end(), [](const auto& l) { return l->dtls && l->dtls->connected(); });
}

// Takes ownership of the socket; it is not removed from tcp_ after closing, which keeps
// Link::socket valid.
void TunnelPeer::OnNewConnection(rtc::AsyncListenSocket* listener, rtc::AsyncPacketSocket* socket) {
  socket->SignalReadPacket.connect(this, &TunnelPeer::OnPacket);
  tcp_.emplace_back(socket);
}

void TunnelPeer::CloseTcpConnections() {
  for (const auto& socket : tcp_) socket->Close();
}

// Finds the link of a sender or creates it on first contact. All UDP clients share one socket and
// are told apart by address, while each TCP connection has a socket of its own. Links are held by
// pointer, so the raw pointer captured for DTLS stays good when the vector grows. What DTLS emits
// goes straight to the socket; the delays apply before a packet enters DTLS.
TunnelPeer::Link* TunnelPeer::LinkFor(rtc::AsyncPacketSocket* socket, const rtc::SocketAddress& from) {
  for (const auto& link : links_) {
    if (udp_ ? link->remote == from : link->socket == socket) return link.get();
  }
  auto link = std::make_unique<Link>();
  link->index = links_.size();
  link->socket = socket;
  link->remote = from;
  Link* raw = link.get();
  if (!options_.key.empty()) {
    DtlsPskServer::Options dtls;
    dtls.key = options_.key;
    link->dtls = std::make_unique<DtlsPskServer>(dtls, [this, raw](const uint8_t* data, size_t length) {
      rtc::PacketOptions options;
      raw->socket->SendTo(data, length, raw->remote, options);
    });
  }
  links_.push_back(std::move(link));
  return raw;
}

void TunnelPeer::OnPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& from,
                          const int64_t&) {
  if (silent_ || from.ipaddr() == unreachable_from_) return;
  // A cut link answers nothing, connectivity checks included.
  for (const auto& link : links_) {
    if (link->cut && (udp_ ? link->remote == from : link->socket == socket)) return;
  }
  // 20 bytes of IPv4 header and 8 of UDP. With a path_mtu of 1300 a datagram of 1272 bytes still
  // arrives and one of 1273 is lost.
  constexpr size_t kIpv4UdpHeaders = 28;
  if (udp_ && options_.path_mtu != 0 && size + kIpv4UdpHeaders > options_.path_mtu) return;
  std::string answer;
  // Checks are dealt with before LinkFor, so a client that has sent nothing but checks has no link
  // yet and does not change last_link_.
  if (cricket::AnswerBindingRequest(data, size, from, options_.ufrag, options_.password, &answer)) {
    ++checks_answered_;
    // The answer and address are captured by value because the task may run after this call has
    // returned. Silence is tested again then, so a peer silenced during the wait sends nothing.
    const auto send = [this, socket, answer, from] {
      if (silent_) return;
      rtc::PacketOptions options;
      socket->SendTo(answer.data(), answer.size(), from, options);
    };
    // A check's answer takes as long over the path as any other.
    const int delay_ms = options_.path_delay_ms + options_.forward_delay_ms;
    if (delay_ms > 0) {
      rtc::Thread::Current()->PostDelayedTask(webrtc::SafeTask(safety_.flag(), send), delay_ms);
    } else {
      send();
    }
    return;
  }
  Link* link = LinkFor(socket, from);
  last_link_ = link;
  if (link->dtls && LooksLikeDtls(data, size)) {
    link->dtls->OnDatagram(reinterpret_cast<const uint8_t*>(data), size);
    // One datagram can yield several plaintexts or, during the handshake, none.
    for (const std::string& plaintext : link->dtls->TakeReceived()) OnTunnelPacket(link, plaintext, true);
    return;
  }
  OnTunnelPacket(link, std::string(data, size), false);
}

void TunnelPeer::OnTunnelPacket(Link* link, const std::string& bytes, bool encrypted) {
  if (bytes.size() < kTunnelHeaderLength) return;
  Received r;
  r.timestamp = Be16(bytes, 0);
  r.flow = Be16(bytes, 2);
  r.seq = Be16(bytes, 4);
  r.conn_seq = Be16(bytes, 6);
  r.last_rx_seq = Be16(bytes, 8);
  r.echo = Be16(bytes, 10);
  r.flags = Be32(bytes, 12);
  r.payload = bytes.substr(kTunnelHeaderLength);
  r.encrypted = encrypted;
  r.link = link->index;
  if (options_.record) received_.push_back(r);
  // EchoFor works from these two values: the client's own stamp and the local time it arrived.
  link->last_timestamp = r.timestamp;
  link->last_receive = NowMillis16();
  const int64_t now = rtc::TimeMillis();
  // The rate is renewed only when a packet arrives at least a second after the window began:
  // 150000 bytes in 1200 ms give 125000 bytes per second. Until the first window closes it is 0,
  // and on an idle link the last value stays.
  link->rate_bytes += bytes.size();
  if (link->rate_start_ms == 0) link->rate_start_ms = now;
  if (now - link->rate_start_ms >= 1000) {
    link->receive_rate = static_cast<uint32_t>(link->rate_bytes * 1000 / (now - link->rate_start_ms));
    link->rate_bytes = 0;
    link->rate_start_ms = now;
  }
  if (!r.in_band()) {
    OnClientData(link, r);
    return;
  }
  // Only the acknowledgements in the trailer matter here; the shortened copy is dropped, and
  // r.payload keeps its full size for the checks below.
  if (r.flags & kSequenceListFlag) {
    std::string payload = r.payload;
    ReadTrailer(bytes.substr(0, kTunnelHeaderLength), &payload);
  }

  // An answer goes back the way its request came, inside DTLS or outside it.
  const bool plain = !encrypted;
  if (r.seq == kFeedbackType && options_.answer_feedback) {
    // The low four bits of payload byte 22 are returned as the observed encryption mode; a payload
    // too short to have that byte gives 0.
    const uint8_t observed = r.payload.size() > 22 ? static_cast<uint8_t>(r.payload[22]) & 0x0F : 0;
    Packet feedback(kTunnelHeaderLength + kFeedbackPayload + 100);
    feedback.SetFlag(Packet::MESSAGE_PACKET, true);
    feedback.SetSeqNum(kFeedbackType);
    feedback.SetFeedbackRate(0);
    feedback.SetFeedbackBandwidth(link->receive_rate);
    feedback.SetFeedbackSessionValue(options_.port_id);
    feedback.SetFeedbackLatency(0);
    feedback.SetFeedbackRatio(0);
    feedback.SetFeedbackConnId(LinkId(link->index));
    feedback.SetFeedbackEncryptionMode(options_.encryption_mode);
    feedback.SetFeedbackObservedEncryptionMode(observed);
    Answer(link, std::string(reinterpret_cast<const char*>(feedback.GetBuffer()), feedback.GetLength()), plain);
  } else if (r.seq == kMtuProbe && options_.answer_probes &&
             (options_.answered_probe_sizes.empty() || options_.answered_probe_sizes.count(r.payload.size()))) {
    // The response is as large as the probe it answers.
    Answer(link, BuildPacket(0, 0, kMtuResponse, 0, 0, 0, kMessageFlag, std::string(r.payload.size(), 'r')), plain);
  } else if (r.seq == kLockedBandwidth && options_.echo_locked_bandwidth && r.payload.size() >= 4) {
    // The first four bytes are returned and the rest stays zero; the size check in the condition
    // makes the copy possible.
    std::string payload(kFeedbackPayload, '\0');
    std::memcpy(payload.data(), r.payload.data(), 4);
    Answer(link, BuildPacket(0, 0, kLockedBandwidth, 0, 0, 0, kMessageFlag, payload), plain);
  }
}

// The sum is cut to one byte: with conn_id 7 the link of index 2 gets 9, while 250 plus 10 gives
// 4.
uint8_t TunnelPeer::LinkId(size_t index) const {
  return static_cast<uint8_t>(options_.distinct_link_ids ? options_.conn_id + index : options_.conn_id);
}

// Moves the in-order point over every number that now follows without a gap. With the point at 5
// and 7 and 8 waiting, the arrival of 6 moves it to 8. A 0 counts as no number, and numbers at or
// behind the point change nothing.
void TunnelPeer::TrackClientSequence(Link* link, uint16_t conn_seq) {
  if (conn_seq == 0) return;
  if (conn_seq == static_cast<uint16_t>(link->rx_in_order + 1)) {
    link->rx_in_order = conn_seq;
    for (auto it = link->rx_ahead.find(static_cast<uint16_t>(link->rx_in_order + 1)); it != link->rx_ahead.end();
         it = link->rx_ahead.find(static_cast<uint16_t>(link->rx_in_order + 1))) {
      link->rx_in_order = *it;
      link->rx_ahead.erase(it);
    }
  } else if (IsSeqNewer(conn_seq, link->rx_in_order)) {
    link->rx_ahead.insert(conn_seq);
  }
}

// The trailer's last two bytes give its length; the flow list and the
// connection groups inside are read with the packet's own reader.
void TunnelPeer::ReadTrailer(const std::string& header, std::string* payload) {
  if (payload->size() < 2) return;
  Packet packet(kTunnelHeaderLength + payload->size() + 100);
  std::memcpy(packet.GetBuffer(), header.data(), kTunnelHeaderLength);
  packet.SetPayloadLength(payload->size());
  std::memcpy(packet.GetPayload(), payload->data(), payload->size());
  FlowSequenceMap flows;
  ConnectionSequenceGroups groups;
  packet.ReadFlowSequenceList(&flows);
  packet.ReadConnectionSequenceGroups(&groups);
  // A flow keeps only the value read last, while the numbers of a group add up over all trailers.
  for (const auto& [flow, seq] : flows) flow_acks_[flow] = seq;
  for (const auto& [id, numbers] : groups) group_acks_[id].insert(numbers.begin(), numbers.end());
  const size_t length = packet.GetLengthWithoutSequenceList();
  // The new length includes the header, so the test keeps the subtraction from wrapping below
  // zero.
  if (length >= kTunnelHeaderLength) payload->resize(length - kTunnelHeaderLength);
}

// Pairs are remembered for the peer's whole life, so a (flow, seq) used again counts as a
// duplicate even with another payload.
void TunnelPeer::AddData(Link* link, uint16_t flow, uint16_t seq, uint32_t flags, std::string payload) {
  if (!data_seen_.insert({flow, seq}).second) {
    ++duplicates_;
    return;
  }
  data_.push_back(DataPacket{flow, seq, flags, std::move(payload), link->index});
}

void TunnelPeer::OnClientData(Link* link, const Received& r) {
  // Counted before anything is filtered, so fragments, copies and unrecorded packets are all
  // included.
  ++data_pieces_;
  if (!(r.flags & kNoConnSeqFlag)) TrackClientSequence(link, r.conn_seq);
  if (options_.record && !(r.flags & kFragmentFlag)) {
    std::string payload = r.payload;
    if (r.flags & kSequenceListFlag) {
      // Received holds only the separate fields, so the header bytes ReadTrailer needs are built
      // again.
      std::string header = BuildPacket(r.timestamp, r.flow, r.seq, r.conn_seq, r.last_rx_seq, r.echo, r.flags, "");
      ReadTrailer(header, &payload);
    }
    AddData(link, r.flow, r.seq, r.flags, std::move(payload));
  } else if (options_.record && !r.payload.empty()) {
    // A fragment: [index][data]; the last one carries LAST_FRAGMENT.
    FragmentSet& set = fragments_[{r.flow, r.seq}];
    const auto index = static_cast<uint8_t>(r.payload[0]);
    // Whichever fragment arrives first supplies the header. The fragment flags are cleared so that
    // it describes the joined packet.
    if (set.header.empty()) {
      set.header = BuildPacket(r.timestamp, r.flow, r.seq, r.conn_seq, r.last_rx_seq, r.echo,
                               r.flags & ~(kFragmentFlag | kLastFragmentFlag), "");
    }
    set.pieces[index] = r.payload.substr(1);
    if (r.flags & kLastFragmentFlag) set.last = index;
    // Fragments may come in any order: if the last index is 2, the set is complete with three
    // pieces, and the map joins them by index. A repeated fragment replaces its piece and does not
    // raise the count.
    if (set.last >= 0 && set.pieces.size() == static_cast<size_t>(set.last) + 1) {
      std::string whole;
      for (const auto& [i, piece] : set.pieces) whole += piece;
      // Copied out because the erase below destroys the set this reference points to.
      const std::string header = set.header;
      const uint32_t flags = r.flags & ~(kFragmentFlag | kLastFragmentFlag);
      fragments_.erase({r.flow, r.seq});
      if (flags & kSequenceListFlag) ReadTrailer(header, &whole);
      AddData(link, r.flow, r.seq, flags, std::move(whole));
    }
  }
  // With ack_every at 3, pieces 3, 6 and 9 on a link are answered. The message has no payload;
  // Stamp writes the in-order point into its header.
  if (options_.acknowledge_data && ++link->data_since_ack >= options_.ack_every) {
    link->data_since_ack = 0;
    Answer(link, BuildPacket(0, 0, kSequenceAck, 0, 0, 0, kMessageFlag, ""), !r.encrypted);
  }
}

void TunnelPeer::SendTunnelData(size_t index, uint16_t flow, uint16_t seq, const std::string& payload, uint32_t flags,
                                size_t fragment_payload) {
  if (index >= links_.size()) return;
  Link* link = links_[index].get();
  if (fragment_payload == 0 || payload.size() <= fragment_payload) {
    // The connection sequence number is used up even if SendOn then drops the packet, which gives
    // a test a gap like that of a real loss.
    const std::string packet = BuildPacket(0, flow, seq, ++link->tx_conn_seq, 0, 0, flags, payload);
    SendOn(link, Stamp(link, packet), false);
    return;
  }
  // 250 bytes with a limit of 100 become pieces of 100, 100 and 50 with indexes 0, 1 and 2. They
  // share flow and seq, but each takes its own connection sequence number. The index is a single
  // byte, so 256 pieces are the most that can be told apart.
  for (size_t offset = 0, index_byte = 0; offset < payload.size(); offset += fragment_payload, ++index_byte) {
    const size_t taken = std::min(fragment_payload, payload.size() - offset);
    const bool last = offset + taken == payload.size();
    std::string piece(1, static_cast<char>(index_byte));
    piece += payload.substr(offset, taken);
    const std::string packet = BuildPacket(0, flow, seq, ++link->tx_conn_seq, 0, 0,
                                           flags | kFragmentFlag | (last ? kLastFragmentFlag : 0), piece);
    SendOn(link, Stamp(link, packet), false);
  }
}

std::string TunnelPeer::BuildPacket(uint16_t timestamp, uint16_t flow, uint16_t seq, uint16_t conn_seq,
                                    uint16_t last_rx_seq, uint16_t echo, uint32_t flags, const std::string& payload) {
  Packet packet(kTunnelHeaderLength + payload.size() + 100);
  packet.SetPayloadLength(payload.size());
  if (!payload.empty()) std::memcpy(packet.GetPayload(), payload.data(), payload.size());
  packet.SetTimestamp(timestamp);
  packet.SetFlow(flow);
  packet.SetSeqNum(seq);
  packet.SetConnSeqNum(conn_seq);
  packet.SetLastRxSeqNum(last_rx_seq);
  packet.SetLastRxTxTime(echo);
  packet.SetFlag(flags, true);
  // Comes after all the setters so that the checksum matches the finished packet.
  packet.UpdateChecksum();
  return std::string(reinterpret_cast<const char*>(packet.GetBuffer()), packet.GetLength());
}

// Adds the time the stamp was held here: a stamp of 1000 held for 30 ms is echoed as 1030, so the
// client does not count the hold as path delay. The 16-bit subtraction stays right when the clock
// wraps, as from 65530 to 10, which is 16 ms. After 500 ms the echo is 0.
uint16_t TunnelPeer::EchoFor(const Link* link) const {
  const uint16_t held = static_cast<uint16_t>(NowMillis16() - link->last_receive);
  return link->last_timestamp != 0 && held < kEchoMaxHoldMs ? static_cast<uint16_t>(link->last_timestamp + held) : 0;
}

// Overwrites the fields at the offsets OnTunnelPacket reads them from: bytes 0 and 1 for the time,
// 10 and 11 for the echo, 8 and 9 for the in-order point. The packet must hold a full header, and
// its checksum is computed anew because these bytes changed.
std::string TunnelPeer::Stamp(Link* link, std::string packet, uint16_t echo) const {
  const uint16_t now = NowMillis16();
  packet[0] = static_cast<char>(now >> 8);
  packet[1] = static_cast<char>(now);
  packet[10] = static_cast<char>(echo >> 8);
  packet[11] = static_cast<char>(echo);
  if (options_.acknowledge_data) {
    packet[8] = static_cast<char>(link->rx_in_order >> 8);
    packet[9] = static_cast<char>(link->rx_in_order);
  }
  Packet checksum(packet.size() + 100);
  checksum.SetLength(packet.size());
  std::memcpy(checksum.GetBuffer(), packet.data(), packet.size());
  checksum.UpdateChecksum();
  return std::string(reinterpret_cast<const char*>(checksum.GetBuffer()), packet.size());
}

void TunnelPeer::Answer(Link* link, const std::string& packet, bool plain) {
  if (options_.forward_delay_ms > 0) {
    // The echo is fixed now but the timestamp is taken after the wait, so the hold shows up in the
    // client's round trip as if its packet had arrived late.
    const uint16_t echo = EchoFor(link);
    rtc::Thread::Current()->PostDelayedTask(
        webrtc::SafeTask(safety_.flag(), [this, link, packet, plain,
                                          echo] { SendAfterPathDelay(link, Stamp(link, packet, echo), plain); }),
        options_.forward_delay_ms);
    return;
  }
  SendAfterPathDelay(link, Stamp(link, packet), plain);
}

// Silence, a cut and the DTLS state are judged by SendOn when the packet leaves, not when the wait
// begins.
void TunnelPeer::SendAfterPathDelay(Link* link, const std::string& stamped, bool plain) {
  // The echo was taken before and the packet leaves after the path delay:
  // the client measures the delay in the round trip and, the stamp taken
  // before it too, in the way back.
  if (options_.path_delay_ms <= 0) {
    SendOn(link, stamped, plain);
    return;
  }
  rtc::Thread::Current()->PostDelayedTask(
      webrtc::SafeTask(safety_.flag(), [this, link, stamped, plain] { SendOn(link, stamped, plain); }),
      options_.path_delay_ms);
}

// On a link without DTLS a packet leaves in the clear whatever |plain| says. With DTLS, packets
// are dropped, not queued, until the session is connected.
void TunnelPeer::SendOn(Link* link, const std::string& packet, bool plain) {
  if (silent_ || link->cut) return;
  if (!plain && link->dtls) {
    if (link->dtls->connected()) link->dtls->Send(packet);
    return;
  }
  rtc::PacketOptions options;
  link->socket->SendTo(packet.data(), packet.size(), link->remote, options);
}

// Goes to the link that last sent something other than a check, and does nothing before there is
// one. Stamp runs after |fill|, so what |fill| writes to the timestamp, echo or checksum is
// replaced, and Last RX Seq Num too if acknowledge_data is on.
void TunnelPeer::SendPacket(const std::function<void(std::string* packet)>& fill, bool plain) {
  if (!last_link_) return;
  std::string packet = BuildPacket(0, 0, 0, 0, 0, 0, 0, "");
  fill(&packet);
  SendOn(last_link_, Stamp(last_link_, packet), plain);
}

// The number serves as both Seq Num and connection sequence number on flow 1. It comes from the
// test and leaves the link's tx_conn_seq alone.
void TunnelPeer::SendData(uint16_t conn_seq, size_t payload_length, uint32_t extra_flags, bool plain) {
  if (!last_link_) return;
  const std::string packet = BuildPacket(0, 1, conn_seq, conn_seq, 0, 0, extra_flags, std::string(payload_length, 'd'));
  SendOn(last_link_, Stamp(last_link_, packet), plain);
}

void TunnelPeer::SendInBand(uint16_t type, size_t payload_length, bool plain) {
  if (!last_link_) return;
  const std::string packet = BuildPacket(0, 0, type, 0, 0, 0, kMessageFlag, std::string(payload_length, 'm'));
  SendOn(last_link_, Stamp(last_link_, packet), plain);
}

void TunnelPeer::SendFeedback(uint8_t conn_id, uint16_t latency, double loss_ratio, uint32_t receive_rate, bool plain) {
  if (!last_link_) return;
  Packet feedback(kTunnelHeaderLength + kFeedbackPayload + 100);
  feedback.SetFlag(Packet::MESSAGE_PACKET, true);
  feedback.SetSeqNum(kFeedbackType);
  feedback.SetFeedbackRate(0);
  feedback.SetFeedbackBandwidth(receive_rate);
  feedback.SetFeedbackSessionValue(options_.port_id);
  feedback.SetFeedbackLatency(latency);
  feedback.SetFeedbackRatio(loss_ratio);
  feedback.SetFeedbackConnId(conn_id);
  feedback.SetFeedbackEncryptionMode(options_.encryption_mode);
  // Reports the peer's own mode as the observed one, where the automatic feedback returns the
  // value the client sent.
  feedback.SetFeedbackObservedEncryptionMode(options_.encryption_mode);
  const std::string packet(reinterpret_cast<const char*>(feedback.GetBuffer()), feedback.GetLength());
  SendOn(last_link_, Stamp(last_link_, packet), plain);
}

// Bypasses Stamp and SendOn, so the bytes get no new checksum and neither silence nor a cut holds
// them back.
void TunnelPeer::SendRaw(const std::string& bytes) {
  if (!last_link_) return;
  rtc::PacketOptions options;
  last_link_->socket->SendTo(bytes.data(), bytes.size(), last_link_->remote, options);
}

}  // namespace kelvaron::testpeers

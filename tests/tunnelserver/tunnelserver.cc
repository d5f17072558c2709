#include "tests/tunnelserver/tunnelserver.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/stun.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tests/tunnelserver/controlanswers.h"

namespace kelvaron {
namespace tunnelserver {
namespace {

// Where a piece is kept or asked for: the link's id and the piece's
// connection sequence number.
uint32_t PieceKey(uint8_t link_id, uint16_t number) { return uint32_t{link_id} << 16 | number; }

constexpr uint8_t kEncryptedMode = 1;
constexpr size_t kMinMtu = 548;
constexpr size_t kMaxMtu = 1500;
// Feedback flag: this end runs no MTU discovery of its own.
constexpr uint32_t kNoMtuDiscoveryFlag = 0x2000;
// The top byte of Flags names the origin of a retransmission.
constexpr uint32_t kOriginMask = 0xFF000000u;
// Inner packets this short (a TCP flow's acknowledgements) go on the
// quickest link first, as the client sends its own.
constexpr size_t kSmallPacketLength = 128;
// How long a lost piece marks its link as lossy for those packets.
constexpr int64_t kLossMemoryMs = 2000;
// A loss ratio in the client's feedback that marks its link lossy: above
// what a busy link's own queue drops now and then.
constexpr double kFeedbackLossFloor = 0.01;

// Dropped links whose report lines are kept.
constexpr size_t kDroppedLinesKept = 32;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

const char* TransportName(ServerLink::Transport transport) {
  switch (transport) {
    case ServerLink::Transport::kUdp:
      return "udp";
    case ServerLink::Transport::kTcp:
      return "tcp";
    case ServerLink::Transport::kWebsocket:
      return "websocket";
  }
  return "?";
}

std::string LinkLine(const ServerLink& link) {
  std::ostringstream out;
  out << "tunnelserver: link " << int{link.id()} << " " << TransportName(link.transport()) << " "
      << link.description() << " client id " << int{link.client_id()} << (link.secure() ? " secure" : "")
      << (link.closed() ? " closed" : "") << ", received " << link.packets_received() << ", sent "
      << link.packets_sent() << ", send failures " << link.send_failures() << ", mtu " << link.mtu() << ", lost "
      << link.tracker().lost_packets();
  return out.str();
}

PacketRef NewPacket(size_t payload_length) {
  return PacketRef(PacketPoolManager::Instance().GetPacket(payload_length));
}

PacketRef CopyPacket(const Packet& packet) {
  PacketRef copy = NewPacket(packet.GetPayloadLength());
  if (!copy) return copy;
  std::memcpy(copy->GetBuffer(), packet.GetBuffer(), packet.GetLength());
  copy->SetLength(packet.GetLength());
  return copy;
}

}  // namespace

TunnelServer::TunnelServer(ServerOptions options, InnerSink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {
  reordering_.SignalDeliverPacket.connect(this, &TunnelServer::OnDeliver);
}

TunnelServer::~TunnelServer() {
  // The websocket thread goes first: nothing it posts may outlive us.
  websocket_.reset();
}

bool TunnelServer::Start(std::string* error) {
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver());
  if (!options_.udp.IsNil()) {
    udp_.reset(rtc::AsyncUDPSocket::Create(ss, options_.udp));
    if (!udp_) {
      *error = "cannot listen on UDP " + options_.udp.ToString();
      return false;
    }
    // Room for bursts of the client's packets while this thread is busy.
    udp_->SetOption(rtc::Socket::OPT_RCVBUF, 4 << 20);
    udp_->SetOption(rtc::Socket::OPT_SNDBUF, 4 << 20);
    udp_->SignalReadPacket.connect(this, &TunnelServer::OnUdpPacket);
  }
  if (!options_.tcp.IsNil()) {
    rtc::Socket* socket = ss->CreateSocket(options_.tcp.family(), SOCK_STREAM);
    // A server started again at once finds its port held by the last run's
    // closed connections.
    if (socket) socket->SetOption(rtc::Socket::OPT_REUSEADDR, 1);
    if (!socket || socket->Bind(options_.tcp) != 0 || socket->Listen(16) != 0) {
      delete socket;
      *error = "cannot listen on TCP " + options_.tcp.ToString();
      return false;
    }
    tcp_listener_ = std::make_unique<rtc::AsyncTcpListenSocket>(socket);
    tcp_listener_->SignalNewConnection.connect(this, &TunnelServer::OnNewTcpConnection);
  }
  if (!options_.websocket.IsNil()) {
    testpeers::WebsocketTestServer::Options ws;
    ws.certificate_file = options_.certificate_file;
    ws.key_file = options_.key_file;
    ws.address = options_.websocket.ipaddr().ToString();
    ws.port = options_.websocket.port();
    rtc::Thread* thread = rtc::Thread::Current();
    std::shared_ptr<webrtc::PendingTaskSafetyFlag> flag = safety_.flag();
    ws.on_data = [this, thread, flag](size_t connection, const std::string& bytes) {
      thread->PostTask(webrtc::SafeTask(flag, [this, connection, bytes] { OnWebsocketData(connection, bytes); }));
    };
    websocket_ = std::make_unique<testpeers::WebsocketTestServer>(ws);
    if (!websocket_->Start()) {
      websocket_.reset();
      *error = "cannot listen for websockets on " + options_.websocket.ToString() + " (or bad certificate files)";
      return false;
    }
  }
  rtc::Thread::Current()->PostDelayedTask(webrtc::SafeTask(safety_.flag(), [this] { Tick(); }), kTickMs);
  return true;
}

rtc::SocketAddress TunnelServer::udp_address() const {
  return udp_ ? udp_->GetLocalAddress() : rtc::SocketAddress();
}

rtc::SocketAddress TunnelServer::tcp_address() const {
  return tcp_listener_ ? tcp_listener_->GetLocalAddress() : rtc::SocketAddress();
}

// ---- transport connections ----

ServerLink* TunnelServer::NewLink(ServerLink::Transport transport, const std::string& description,
                                  ServerLink::SendFunction send) {
  size_t pending = 0;
  for (const auto& link : links_) pending += link->secure() ? 0 : 1;
  if (pending >= kMaxPendingLinks) {
    ++counters_.links_refused;
    return nullptr;
  }
  // Ids count on from the first one and wrap within 1..255 (0 means none).
  const uint8_t id = static_cast<uint8_t>((options_.first_link_id - 1 + links_made_++) % 255 + 1);
  auto link = std::make_unique<ServerLink>(transport, id, description, options_.key, std::move(send));
  RTC_LOG(LS_INFO) << "tunnelserver: new " << TransportName(transport) << " link " << int{id} << " from "
                   << description;
  ServerLink* raw = link.get();
  raw->set_on_lost([this, raw](uint16_t first, uint16_t count) { OnLinkLoss(raw, first, count); });
  raw->set_on_skipped(
      [this, raw](uint16_t first, uint16_t count) { ForgetRequests(raw->client_id(), first, count); });
  links_.push_back(std::move(link));
  live_stale_ = true;
  return raw;
}

void TunnelServer::NoteCheckedSource(const rtc::SocketAddress& source, int64_t now) {
  auto it = checked_udp_sources_.find(source);
  if (it != checked_udp_sources_.end()) {
    it->second = now;
    return;
  }
  if (checked_udp_sources_.size() >= kMaxCheckedSources) {
    // The oldest makes room: a client checks again while it has no link.
    auto oldest = checked_udp_sources_.begin();
    for (auto i = checked_udp_sources_.begin(); i != checked_udp_sources_.end(); ++i) {
      if (i->second < oldest->second) oldest = i;
    }
    checked_udp_sources_.erase(oldest);
  }
  checked_udp_sources_.emplace(source, now);
}

void TunnelServer::DropStaleLinks(int64_t now) {
  std::erase_if(checked_udp_sources_, [now](const auto& entry) { return now - entry.second > kHandshakeLimitMs; });
  auto stale = [now](const ServerLink& link) {
    return link.closed() || (!link.secure() && now - link.session_started_ms() > kHandshakeLimitMs) ||
           now - link.last_activity_ms() > kIdleLimitMs;
  };
  for (size_t i = 0; i < links_.size();) {
    ServerLink* link = links_[i].get();
    if (!stale(*link)) {
      ++i;
      continue;
    }
    RTC_LOG(LS_INFO) << "tunnelserver: dropping link " << int{link->id()} << " from " << link->description()
                     << (link->closed() ? ", closed" : link->secure() ? ", silent" : ", no session");
    dropped_lines_.push_back(LinkLine(*link));
    if (dropped_lines_.size() > kDroppedLinesKept) dropped_lines_.pop_front();
    auto is_link = [link](const auto& entry) { return entry.second == link; };
    std::erase_if(udp_links_, is_link);
    std::erase_if(websocket_links_, is_link);
    std::erase_if(tcp_connections_, [this, link](const auto& owned) {
      auto t = tcp_links_.find(owned.get());
      return t != tcp_links_.end() && t->second == link;
    });
    std::erase_if(tcp_links_, is_link);
    links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    ++counters_.links_dropped;
    live_stale_ = true;
  }
}

void TunnelServer::JoinParallelSocket(ServerLink* link) {
  // A link's further TCP sockets carry no feedback of their own (its
  // feedback keeps to its first socket): they come from the address of a
  // TCP link that the client already named. Two links named from one
  // address leave it unknown.
  rtc::IPAddress from;
  for (const auto& [socket, tcp_link] : tcp_links_) {
    if (tcp_link == link) from = socket->GetRemoteAddress().ipaddr();
  }
  ServerLink* sibling = nullptr;
  for (const auto& [socket, tcp_link] : tcp_links_) {
    if (tcp_link == link || tcp_link->closed() || tcp_link->client_id() == 0 ||
        socket->GetRemoteAddress().ipaddr() != from) {
      continue;
    }
    if (sibling && sibling->client_id() != tcp_link->client_id()) return;
    if (!sibling) sibling = tcp_link;
  }
  if (!sibling) return;
  link->JoinSibling(*sibling);
  link->set_client_id(sibling->client_id());
  live_stale_ = true;
}

ServerLink* TunnelServer::FindLinkByClientId(uint8_t client_id) const {
  if (client_id == 0) return nullptr;
  for (const auto& link : links_) {
    if (link->client_id() == client_id && !link->closed()) return link.get();
  }
  return nullptr;
}

void TunnelServer::OnUdpPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                               const rtc::SocketAddress& from, const int64_t&) {
  std::string answer;
  bool accepted = false;
  auto it = udp_links_.find(from);
  ServerLink* link = it == udp_links_.end() ? nullptr : it->second;
  if (cricket::AnswerBindingRequest(data, size, from, "user", CheckPassword(options_.key), &answer, &accepted)) {
    ++counters_.checks_answered;
    if (accepted && link) link->NoteActivity(rtc::TimeMillis());
    if (accepted && !link) NoteCheckedSource(from, rtc::TimeMillis());
    rtc::PacketOptions options;
    socket->SendTo(answer.data(), answer.size(), from, options);
    return;
  }
  if (!link) {
    // A link (and its DTLS server) only for a source that proved it knows
    // the key with a check: datagrams from any other address, spoofed ones
    // among them, would otherwise each keep one. A check can be replayed
    // from other addresses, so links that never finish their handshake
    // are bounded and dropped too.
    auto checked = checked_udp_sources_.find(from);
    if (checked == checked_udp_sources_.end()) {
      ++counters_.unchecked;
      return;
    }
    link = NewLink(ServerLink::Transport::kUdp, from.ToString(), [this, from](const char* bytes, size_t length) {
      rtc::PacketOptions options;
      return udp_->SendTo(bytes, length, from, options) >= 0;
    });
    if (!link) return;
    checked_udp_sources_.erase(checked);
    udp_links_[from] = link;
  }
  OnDatagram(link, data, size);
}

void TunnelServer::OnNewTcpConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket) {
  ServerLink* link = NewLink(ServerLink::Transport::kTcp, socket->GetRemoteAddress().ToString(),
                             [socket](const char* bytes, size_t length) {
                               rtc::PacketOptions options;
                               return socket->Send(bytes, length, options) >= 0;
                             });
  if (!link) {
    delete socket;
    return;
  }
  socket->SignalReadPacket.connect(this, &TunnelServer::OnTcpPacket);
  socket->SetOption(rtc::Socket::OPT_NODELAY, 1);
  socket->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* closed, int error) {
    auto it = tcp_links_.find(closed);
    if (it != tcp_links_.end()) {
      RTC_LOG(LS_INFO) << "tunnelserver: link " << int{it->second->id()} << " closed, error " << error;
      it->second->set_closed();
      live_stale_ = true;
    }
  });
  tcp_connections_.emplace_back(socket);
  tcp_links_[socket] = link;
}

void TunnelServer::OnTcpPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                               const rtc::SocketAddress& from, const int64_t&) {
  auto it = tcp_links_.find(socket);
  if (it == tcp_links_.end()) return;
  std::string answer;
  bool accepted = false;
  if (cricket::AnswerBindingRequest(data, size, from, "user", CheckPassword(options_.key), &answer, &accepted)) {
    ++counters_.checks_answered;
    if (accepted) it->second->NoteActivity(rtc::TimeMillis());
    rtc::PacketOptions options;
    socket->Send(answer.data(), answer.size(), options);
    return;
  }
  OnDatagram(it->second, data, size);
}

void TunnelServer::OnWebsocketData(size_t connection, const std::string& bytes) {
  std::string& stream = websocket_streams_[connection];
  stream += bytes;
  std::string rest;
  const std::vector<std::string> frames = testpeers::ReadFrames(stream, &rest);
  stream = std::move(rest);
  ServerLink*& link = websocket_links_[connection];
  for (const std::string& frame : frames) {
    std::string answer;
    bool accepted = false;
    // The websocket carries no peer address; the check's source is only
    // echoed back.
    if (cricket::AnswerBindingRequest(frame.data(), frame.size(), rtc::SocketAddress("0.0.0.0", 0), "user",
                                      CheckPassword(options_.key), &answer, &accepted)) {
      ++counters_.checks_answered;
      if (accepted && link) link->NoteActivity(rtc::TimeMillis());
      websocket_->Send(connection, {testpeers::FrameStream({answer})});
      continue;
    }
    if (!link) {
      link = NewLink(ServerLink::Transport::kWebsocket, "websocket " + std::to_string(connection),
                     [this, connection](const char* data, size_t length) {
                       websocket_->Send(connection, {testpeers::FrameStream({std::string(data, length)})});
                       return true;
                     });
      if (!link) {
        websocket_links_.erase(connection);
        return;
      }
    }
    OnDatagram(link, frame.data(), frame.size());
  }
}

void TunnelServer::OnDatagram(ServerLink* link, const char* data, size_t size) {
  link->NoteActivity(rtc::TimeMillis());
  const bool was_secure = link->secure();
  link->OnDatagram(data, size, [this, link](const uint8_t* bytes, size_t length, bool encrypted) {
    OnTunnelPacket(link, bytes, length, encrypted);
  });
  if (link->secure() != was_secure) live_stale_ = true;
}

// ---- what the client sends ----

void TunnelServer::OnTunnelPacket(ServerLink* link, const uint8_t* bytes, size_t length, bool encrypted) {
  if (length < kTunnelHeaderLength || length > kJumboPacketLength) {
    ++counters_.malformed;
    return;
  }
  PacketRef packet = NewPacket(length);
  if (!packet) return;
  std::memcpy(packet->GetBuffer(), bytes, length);
  packet->SetLength(length);
  if (!packet->IsChecksumValid() || !packet->ValidateSequenceList()) {
    ++counters_.malformed;
    return;
  }
  const bool in_band = packet->HasFlag(Packet::MESSAGE_PACKET);
  if (!encrypted) {
    // This end runs every link encrypted: plaintext can only be an MTU
    // message, which travels outside the session so that its size is its
    // size on the path.
    const size_t size = packet->GetPayloadLength();
    const uint16_t type = in_band ? packet->GetSeqNum() : 0;
    const bool mtu_message = type == kMtuProbeType || type == kMtuDecisionType || type == kMtuUpdateType;
    if (mtu_message && size >= kMinMtu && size <= kMaxMtu) {
      OnControl(link, packet.get());
    } else {
      ++counters_.refused_plain;
    }
    return;
  }
  ++counters_.packets_received;
  if (link->client_id() == 0 && link->transport() == ServerLink::Transport::kTcp) JoinParallelSocket(link);
  link->NoteReceived(*packet, rtc::TimeMillis());
  packet->SetReceiveTime(NowMillis16());
  packet->SetReceivedConnId(link->client_id());
  packet->SetEncrypted(true);
  if (options_.verbose) {
    RTC_LOG(LS_INFO) << "tunnelserver: link " << int{link->id()} << " got " << (in_band ? "message " : "data ")
                     << packet->GetSeqNum() << " flow " << packet->GetFlow() << " conn seq " << packet->GetConnSeqNum()
                     << " length " << packet->GetLength() << " flags 0x" << std::hex << packet->GetFlags();
  }
  // The client's acknowledgements of this end's pieces need no action: the
  // server keeps its pieces only for retransmission requests.
  if (packet->HasFlag(Packet::SEQUENCE_LIST_PACKET) && !packet->HasFlag(Packet::FRAGMENT_PACKET)) {
    packet->RemoveSequenceList();
  }
  if (packet->HasFlag(Packet::FEEDBACK_REQUESTED) && !(in_band && packet->GetSeqNum() == kFeedbackType)) {
    SendFeedback(link, 0);
  }
  if (in_band) {
    OnControl(link, packet.get());
  } else {
    OnData(link, packet.get());
  }
}

void TunnelServer::OnControl(ServerLink* link, Packet* packet) {
  const uint16_t type = packet->GetSeqNum();
  const size_t size = packet->GetPayloadLength();
  const uint8_t* body = packet->GetPayload();
  switch (type) {
    case kFeedbackType:
      if (size < Packet::kFeedbackPayloadLength) return;
      if (const uint8_t id = packet->GetFeedbackConnId(); id != 0 && id != link->client_id()) {
        if (ServerLink* sibling = FindLinkByClientId(id)) link->JoinSibling(*sibling);
        link->set_client_id(id);
        live_stale_ = true;
      }
      // The client's own count of the link's losses: what its TCP sockets
      // sent again, or what it missed of our pieces and never got.
      if (packet->GetFeedbackRatio() > kFeedbackLossFloor) link->NoteLoss(rtc::TimeMillis());
      SendFeedback(link, packet->GetFeedbackEncryptionMode());
      return;
    case kMtuProbeType:
      if (size >= kMinMtu && size <= kMaxMtu) SendControl(link, kMtuResponseType, std::string(size, '\0'), 0, true);
      return;
    case kMtuDecisionType:
    case kMtuUpdateType:
      if (size >= kMinMtu && size <= kMaxMtu) link->set_mtu(size);
      return;
    case kMtuResponseType:
    case kSequenceAckType:
      return;
    case kRetransmitRequestType:
      OnRetransmitRequest(link, *packet);
      return;
    case kFlowClosedType:
      reordering_.RemoveFlow(packet->GetFlow(), false);
      CloseFlow(packet->GetFlow());
      return;
    case kHeaderCompressionResetType:
      // The client lost the flow's headers (it closed the flow while idle,
      // or a base went missing): until a packet carries them whole again,
      // nothing of the flow that goes without them can be restored there.
      if (size >= 2) ResetFlowHeaders(Be16(body));
      return;
    case kPacketUnavailableType:
      ++counters_.unavailable_received;
      if (size >= 7) {
        reordering_.IgnorePacket(Be16(body), Be16(body + 2), Be16(body + 4), NowMillis16());
        if (ServerLink* origin = FindLinkByClientId(body[6])) origin->tracker().mark_unavailable(Be16(body + 4));
        ForgetRequests(body[6], Be16(body + 4), 1);
      }
      return;
    case kDisconnectType:
      ++counters_.disconnects;
      RTC_LOG(LS_INFO) << "tunnelserver: the client disconnects, reason " << (size ? int{body[0]} : -1);
      return;
    default:
      break;
  }
  const auto answer = AnswerControlMessage(type, std::string(reinterpret_cast<const char*>(body), size));
  if (!answer) return;
  ++counters_.control_answered;
  ++answered_types_[type];
  SendControl(link, answer->type, answer->payload);
}

void TunnelServer::OnData(ServerLink* link, Packet* packet) {
  const bool retransmitted = packet->HasFlag(Packet::RETRANSMIT_PACKET);
  const uint8_t origin_byte = static_cast<uint8_t>(packet->GetFlags() >> 24);
  // A retransmission names its origin link; nothing else may.
  if (retransmitted != (origin_byte != 0)) {
    ++counters_.malformed;
    return;
  }
  if (!packet->HasFlag(Packet::NO_CONN_SEQ)) {
    ServerLink* tracked = link;
    if (retransmitted && origin_byte != link->client_id()) {
      if (ServerLink* origin = FindLinkByClientId(origin_byte)) tracked = origin;
    }
    tracked->tracker().track_received_packet(packet->GetConnSeqNum(), retransmitted, 0);
    if (!requested_.empty()) requested_.erase(PieceKey(tracked->client_id(), packet->GetConnSeqNum()));
  }
  MaybeAcknowledge(link, packet->HasFlag(Packet::REPLY_REQUESTED));
  if (packet->GetPayloadLength() == 0) return;

  if (!packet->HasFlag(Packet::FRAGMENT_PACKET)) {
    reordering_.AddPacket(packet);
    return;
  }
  if (!fragmenter_.AddFragment(packet)) return;
  PacketRef whole = NewPacket(kAssemblyPayload);
  if (!whole) return;
  fragmenter_.AssembleInto(*packet, whole.get());
  if (whole->GetLength() == 0) {
    ++counters_.malformed;
    return;
  }
  whole->SetReceiveTime(NowMillis16());
  whole->SetReceivedConnId(link->client_id());
  if (whole->HasFlag(Packet::SEQUENCE_LIST_PACKET)) whole->RemoveSequenceList();
  if (whole->GetPayloadLength() > 0) reordering_.AddPacket(whole.get());
}

void TunnelServer::OnDeliver(Packet* packet, int* result) {
  if (result) *result = 0;
  if (packet->HasFlag(Packet::AGGREGATED_PACKET)) {
    // Each record carries the aggregate's header (flow number, compression
    // flags), so a compressed record is restored like a packet of its own.
    for (const AggregatedOffset& offset : packet->GetAggregatedOffsets()) {
      PacketRef inner = NewPacket(offset.second);
      if (!inner || !packet->ExtractAggregatedPacket(inner.get(), offset)) {
        ++counters_.malformed;
        continue;
      }
      DeliverOne(inner.get());
    }
    return;
  }
  DeliverOne(packet);
}

void TunnelServer::DeliverOne(Packet* packet) {
  const bool compressed = packet->HasFlag(Packet::COMPRESSED_PACKET);
  if (compressed) {
    headers_.DecompressPacketWithoutAgingFlows(packet);
    if (packet->GetPayloadLength() == 0) {
      ++counters_.undecodable;
      return;
    }
  }
  // Answers go back on the client's own number of the flow.
  if (const uint64_t flow_id = packet->PopulatePacketFlowIdUInt(false); flow_id != 0 && packet->GetFlow() != 0) {
    ClientFlow& known = client_flows_[flow_id];
    known.number = packet->GetFlow();
    known.compressed = known.compressed || compressed;
  }
  DeliverInner(packet);
}

void TunnelServer::ResetFlowHeaders(uint16_t number) {
  for (const auto& [flow_id, flow] : out_flows_) {
    if (flow.number == number && flow.compressor_id != 0) headers_.ResetFlow(flow.compressor_id);
  }
}

void TunnelServer::CloseFlow(uint16_t number) {
  if (number == 0) return;
  // The client dropped the flow's headers with it (it closes a flow that
  // went idle, one of its own or one this end started) and may give the
  // number to another flow: the next packet of the connection starts a new
  // flow with its headers whole.
  headers_.ForgetFlow(number, 0);
  std::erase_if(out_flows_, [number](const auto& entry) { return entry.second.number == number; });
  std::erase_if(client_flows_, [number](const auto& entry) { return entry.second.number == number; });
}

void TunnelServer::DeliverInner(Packet* packet) {
  ++counters_.inner_delivered;
  if (sink_) sink_(packet);
}

void TunnelServer::OnRetransmitRequest(ServerLink* link, const Packet& request) {
  if (request.GetPayloadLength() < 3) return;
  const uint16_t count = std::min<uint16_t>(Be16(request.GetPayload()), 256);
  const uint8_t id = request.GetPayload()[2];
  const uint16_t flow = request.GetFlow();
  const uint16_t first = request.GetConnSeqNum();
  if (flow == 0 && count > 0) {
    for (const auto& own : links_) {
      if (own->id() == id) own->NoteLoss(rtc::TimeMillis());
    }
  }
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t number = static_cast<uint16_t>(first + i);
    auto it = flow == 0 ? sent_pieces_.find(PieceKey(id, number)) : sent_pieces_.end();
    if (it != sent_pieces_.end() && ResendPiece(id, *it->second.piece)) continue;
    std::string body(7, '\0');
    body[0] = static_cast<char>(flow >> 8);
    body[1] = static_cast<char>(flow);
    const uint16_t seq = flow == 0 ? 0 : number;
    const uint16_t conn_seq = flow == 0 ? number : 0;
    body[2] = static_cast<char>(seq >> 8);
    body[3] = static_cast<char>(seq);
    body[4] = static_cast<char>(conn_seq >> 8);
    body[5] = static_cast<char>(conn_seq);
    body[6] = static_cast<char>(flow == 0 ? id : 0);
    ++counters_.unavailable_sent;
    SendControl(link, kPacketUnavailableType, body);
  }
}

// ---- what the server sends ----

void TunnelServer::OnLinkLoss(ServerLink* link, uint16_t first, uint16_t count) {
  const uint8_t id = link->client_id();
  if (id == 0 || count == 0) return;
  for (uint16_t i = 0; i < count; ++i) requested_.insert(PieceKey(id, static_cast<uint16_t>(first + i)));
  RequestRetransmission(id, first, count, 0);
}

void TunnelServer::RequestRetransmission(uint8_t client_id, uint16_t first, uint16_t count, int attempt) {
  bool wanted = false;
  for (uint16_t i = 0; i < count && !wanted; ++i) {
    wanted = requested_.count(PieceKey(client_id, static_cast<uint16_t>(first + i))) > 0;
  }
  if (!wanted) return;
  if (attempt >= kMaxRequestAttempts) {
    ForgetRequests(client_id, first, count);
    return;
  }
  std::string body(3, '\0');
  body[0] = static_cast<char>(count >> 8);
  body[1] = static_cast<char>(count);
  body[2] = static_cast<char>(client_id);
  size_t sent = 0;
  // The repair comes soonest when the request reaches the client on the
  // quickest link.
  for (ServerLink* link : QuickestFirst(LiveLinks())) {
    if (sent == kRequestLinks) break;
    if (SendControl(link, kRetransmitRequestType, body, 0, false, first)) ++sent;
  }
  if (sent > 0) ++counters_.requests_sent;
  rtc::Thread::Current()->PostDelayedTask(
      webrtc::SafeTask(safety_.flag(),
                       [this, client_id, first, count, attempt] {
                         RequestRetransmission(client_id, first, count, attempt + 1);
                       }),
      kRequestRepeatMs);
}

void TunnelServer::ForgetRequests(uint8_t client_id, uint16_t first, uint16_t count) {
  if (requested_.empty()) return;
  for (uint16_t i = 0; i < count; ++i) requested_.erase(PieceKey(client_id, static_cast<uint16_t>(first + i)));
}

bool TunnelServer::SendControl(ServerLink* link, uint16_t type, const std::string& payload, uint16_t flow,
                               bool plain, uint16_t number) {
  PacketRef packet = NewPacket(payload.size());
  if (!packet) return false;
  packet->SetPayloadLength(payload.size());
  if (!payload.empty()) std::memcpy(packet->GetPayload(), payload.data(), payload.size());
  packet->SetFlag(Packet::MESSAGE_PACKET, true);
  packet->SetSeqNum(type);
  packet->SetFlow(flow);
  packet->SetConnSeqNum(number);
  return plain ? link->SendPlain(packet.get()) : link->Send(packet.get());
}

void TunnelServer::SendFeedback(ServerLink* link, uint8_t observed_mode) {
  PacketRef packet = NewPacket(Packet::kFeedbackPayloadLength);
  if (!packet) return;
  packet->SetFlag(Packet::MESSAGE_PACKET, true);
  packet->SetSeqNum(kFeedbackType);
  packet->SetFeedbackRate(0);
  packet->SetFeedbackBandwidth(static_cast<double>(link->receive_rate()));
  // The server's port id: one per server, never 0.
  packet->SetFeedbackSessionValue(0x6B76000000000000ull | options_.first_link_id);
  packet->SetFeedbackLatency(0);
  packet->SetFeedbackRatio(link->loss_ratio());
  packet->SetFeedbackConnId(link->feedback_id());
  packet->SetFeedbackEncryptionMode(kEncryptedMode);
  packet->SetFeedbackObservedEncryptionMode(observed_mode > 1 ? kEncryptedMode : observed_mode);
  packet->SetFlag(kNoMtuDiscoveryFlag, true);
  packet->SetFlag(Packet::RETRANSMIT_ENABLED, true);
  if (link->Send(packet.get())) ++counters_.feedback_sent;
}

void TunnelServer::MaybeAcknowledge(ServerLink* link, bool requested) {
  if (requested || (link->packets_since_send() >= kAckPackets && link->bytes_since_send() >= kAckBytes)) {
    SendAck(link);
    return;
  }
  if (link->ack_scheduled) return;
  link->ack_scheduled = true;
  rtc::Thread::Current()->PostDelayedTask(webrtc::SafeTask(link->safety_flag(),
                                                           [this, link] {
                                                             link->ack_scheduled = false;
                                                             if (link->packets_since_send() == 0) return;
                                                             SendAck(link);
                                                             // A send the link refused (a full TLS stream
                                                             // under load) is tried again after the delay.
                                                             if (link->packets_since_send() > 0 && !link->closed() && link->secure())
                                                               MaybeAcknowledge(link, false);
                                                           }),
                                          kAckDelayMs);
}

void TunnelServer::SendAck(ServerLink* link) {
  PacketRef packet = NewPacket(link->max_packet_length());
  if (!packet) return;
  packet->SetFlag(Packet::MESSAGE_PACKET, true);
  packet->SetSeqNum(kSequenceAckType);
  const size_t limit = link->max_packet_length();
  ConnectionSequenceGroups groups;
  if (link->client_id() != 0) {
    std::vector<uint16_t> ahead;
    link->tracker().collect_received_ahead(&ahead, packet->GetMaxSequenceEntries(limit) / 2);
    if (!ahead.empty()) groups[link->client_id()] = std::move(ahead);
  }
  FlowSequenceMap flows;
  reordering_.CollectFlowAcks(&flows, 0, limit / 2);
  if (!groups.empty() || !flows.empty()) packet->WriteSequenceList(flows, groups, limit);
  if (link->Send(packet.get())) {
    ++counters_.acks_sent;
    reordering_.ClearPendingFlowAcks();
  }
}

const std::vector<ServerLink*>& TunnelServer::LiveLinks() {
  const int64_t now = rtc::TimeMillis();
  if (!live_stale_ && now == live_ms_) return live_;
  live_ms_ = now;
  live_stale_ = false;
  // Data can come before the client's first feedback names its links (a
  // busy client): the answer to it then goes on the secure links as they
  // are, not nowhere.
  std::vector<ServerLink*> usable, unnamed;
  for (const auto& link : links_) {
    if (link->closed() || !link->secure()) continue;
    (link->client_id() != 0 ? usable : unnamed).push_back(link.get());
  }
  if (usable.empty()) usable.swap(unnamed);
  std::vector<ServerLink*> previous = AliveLinks(usable, now);
  previous.swap(live_);
  // A link left out while it still counts as heard lately went quiet while
  // the client is heard on another. Links of |previous| may be gone: only
  // those still usable are looked at.
  for (ServerLink* link : previous) {
    if (std::find(live_.begin(), live_.end(), link) == live_.end() &&
        std::find(usable.begin(), usable.end(), link) != usable.end() && now - link->last_heard_ms() <= kLinkAliveMs) {
      ResendFromQuietLink(link);
    }
  }
  return live_;
}

void TunnelServer::SendInner(const uint8_t* data, size_t length) {
  if (length == 0 || length > kJumboMaxPayload) return;
  PacketRef packet = NewPacket(length);
  if (!packet) return;
  std::memcpy(packet->GetPayload(), data, length);
  packet->SetPayloadLength(length);
  SendInner(std::move(packet));
}

void TunnelServer::SendInner(PacketRef packet) {
  const size_t length = packet->GetPayloadLength();
  if (length == 0) return;
  const uint64_t flow_id = packet->PopulatePacketFlowIdUInt(true);
  OutFlow& flow = out_flows_[flow_id];
  const auto known = flow_id != 0 ? client_flows_.find(flow_id) : client_flows_.end();
  const bool client_flow = known != client_flows_.end();
  if (client_flow && flow.number != 0 && flow.number != known->second.number) {
    // The client numbered the connection anew (it closed the flow while
    // idle and its close did not reach us): it knows nothing under the old
    // number any more, which may carry another flow of its own now.
    headers_.ForgetFlow(flow.number, 0);
    flow = OutFlow{};
  }
  if (flow.number == 0) {
    if (client_flow) {
      flow.number = known->second.number;
    } else {
      flow.number = next_server_flow_;
      next_server_flow_ = next_server_flow_ == 0xFFFF ? kFirstServerFlow : next_server_flow_ + 1;
    }
    packet->SetFlag(Packet::FLOW_START, true);
  }
  packet->SetFlow(flow.number);
  packet->SetSeqNum(++flow.last_seq);
  // The client strips a flow's headers only once our packets of the flow
  // say we hold them. The compressor knows a flow by the id its sending
  // side gives it, not by the mirror image the flow tables here use.
  if (client_flow && known->second.compressed) {
    flow.compressor_id = packet->PopulatePacketFlowIdUInt(false);
    headers_.Compress(packet.get());
  }

  const std::vector<ServerLink*>* live = &LiveLinks();
  std::vector<ServerLink*> quickest_first;
  if (length <= kSmallPacketLength && live->size() > 1) {
    // An acknowledgement on a slow link adds that link's delay to the round
    // trip of the flow it acknowledges, and the flow sizes its window from
    // the quickest round trip it ever saw.
    quickest_first = QuickestFirst(*live);
    live = &quickest_first;
  }
  size_t copies = length <= options_.copy_max_bytes ? static_cast<size_t>(options_.copies) : 1;
  // One lost on a lossy link holds every later one at the client until it
  // is asked for and sent again (the loss verdict alone takes 20 ms), and
  // the flow's sender with them: when the quickest link lost pieces lately
  // the next one carries a copy. (Putting the lossy link last instead would
  // move the acknowledgements to a slower link for a single lost piece.)
  if (!quickest_first.empty() && quickest_first.front()->LostWithin(rtc::TimeMillis(), kLossMemoryMs)) {
    copies = std::max<size_t>(copies, 2);
  }
  // Every copy says it is one: the client delivers a late packet that is
  // not a copy (one its reordering had given up on), so an unmarked first
  // copy arriving after the flow moved past the other would reach it twice.
  const bool several = copies > 1 && live->size() > 1;
  size_t sent = 0;
  for (ServerLink* link : *live) {
    if (sent == copies) break;
    if (SendData(link, packet.get(), several)) ++sent;
  }
  if (sent > 0) {
    ++counters_.inner_sent;
  } else {
    ++counters_.inner_unsent;
  }
}

bool TunnelServer::SendData(ServerLink* link, Packet* packet, bool redundant) {
  const size_t limit = link->max_packet_length();
  if (packet->GetLength() <= limit) {
    // Each link stamps its own numbers on what it sends and keeps it for
    // retransmission: only a further copy needs a packet of its own.
    PacketRef piece = redundant ? CopyPacket(*packet) : PacketRef(packet);
    if (!piece) return false;
    if (redundant) piece->SetFlag(Packet::REDUNDANT_PACKET, true);
    return SendPiece(link, piece.get());
  }
  std::vector<PacketRef> fragments;
  PacketFragmenter fragmenter;
  fragmenter.MakeFragments(*packet, &fragments, limit);
  bool any = false;
  for (PacketRef& fragment : fragments) {
    if (redundant) fragment->SetFlag(Packet::REDUNDANT_PACKET, true);
    any |= SendPiece(link, fragment.get());
  }
  return any;
}

bool TunnelServer::SendPiece(ServerLink* link, Packet* piece) {
  piece->SetConnSeqNum(link->NextConnSeq());
  if (!link->Send(piece)) return false;
  const uint32_t key = PieceKey(link->id(), piece->GetConnSeqNum());
  SentPiece sent{PacketRef(piece), rtc::TimeMillis()};
  if (sent_pieces_.emplace(key, sent).second) sent_order_.push_back(key);
  else sent_pieces_[key] = std::move(sent);
  while (sent_order_.size() > kRetransmitStoreSize) {
    sent_pieces_.erase(sent_order_.front());
    sent_order_.pop_front();
  }
  return true;
}

bool TunnelServer::ResendPiece(uint8_t origin, const Packet& piece) {
  PacketRef copy = CopyPacket(piece);
  if (!copy) return false;
  copy->SetFlag(kOriginMask, false);
  copy->SetFlag(Packet::RETRANSMIT_PACKET, true);
  copy->SetRetransmitOriginConnId(origin);
  // Every later packet of its flows waits at the client for the repair:
  // it goes on the quickest link that takes it.
  for (ServerLink* target : QuickestFirst(LiveLinks())) {
    if (target->Send(copy.get())) {
      ++counters_.retransmitted;
      return true;
    }
  }
  return false;
}

void TunnelServer::ResendFromQuietLink(ServerLink* link) {
  // The client was last heard when the cut was at most a transit away.
  const int64_t since = link->last_heard_ms() - kLinkQuietMs;
  const uint32_t first = uint32_t{link->id()} << 16;
  size_t resent = 0;
  for (auto it = sent_pieces_.lower_bound(first); it != sent_pieces_.end() && it->first >> 16 == link->id(); ++it) {
    if (it->second.sent_ms >= since && ResendPiece(link->id(), *it->second.piece)) ++resent;
  }
  RTC_LOG(LS_INFO) << "tunnelserver: link " << int{link->id()} << " went quiet, " << resent << " pieces sent again";
}

void TunnelServer::Tick() {
  const int64_t now = rtc::TimeMillis();
  DropStaleLinks(now);
  for (const auto& link : links_) link->HandleTimeout();
  // A link that went quiet is found here too when nothing is being sent.
  LiveLinks();
  // A packet may still be on its way over any link heard lately, a quiet
  // one included.
  std::vector<ServerLink*> recent;
  for (const auto& link : links_) {
    if (!link->closed() && link->secure() && now - link->last_heard_ms() <= kLinkAliveMs) recent.push_back(link.get());
  }
  const uint32_t wait = ReorderWaitFor(recent);
  reordering_.SetWaitTime(wait);
  // A gap is asked for, and its late arrival forgiven, for as long as the
  // reordering waits for it.
  const bool second = ++ticks_ % (1000 / kTickMs) == 0;
  for (const auto& link : links_) {
    if (link->transport() != ServerLink::Transport::kUdp) continue;
    link->tracker().set_timeout(static_cast<uint16_t>(wait));
    if (second) link->PushLossSample();
  }
  fragmenter_.ExpireSets();
  rtc::Thread::Current()->PostDelayedTask(webrtc::SafeTask(safety_.flag(), [this] { Tick(); }), kTickMs);
}

std::string TunnelServer::Report() const {
  std::ostringstream out;
  const Counters& c = counters_;
  out << "tunnelserver: links " << links_.size() << ", checks " << c.checks_answered << ", received "
      << c.packets_received << ", refused plain " << c.refused_plain << ", malformed " << c.malformed
      << ", answered " << c.control_answered << ", feedback " << c.feedback_sent << ", acks " << c.acks_sent
      << ", delivered " << c.inner_delivered << ", sent " << c.inner_sent << ", unsent " << c.inner_unsent
      << ", retransmitted " << c.retransmitted << ", requests " << c.requests_sent << ", unavailable received "
      << c.unavailable_received << ", unavailable " << c.unavailable_sent << ", unchecked " << c.unchecked
      << ", links refused " << c.links_refused << ", dropped " << c.links_dropped << ", passed over "
      << reordering_.GetGivenUpCount() << ", late " << reordering_.GetLateDeliveredCount() << ", late dropped "
      << reordering_.GetLateDroppedCount() << ", undecodable " << c.undecodable << "\n";
  for (const auto& link : links_) out << LinkLine(*link) << "\n";
  for (const std::string& line : dropped_lines_) out << line << ", dropped\n";
  return out.str();
}

}  // namespace tunnelserver
}  // namespace kelvaron

#include "tests/tunnelserver/serverlink.h"

#include <algorithm>
#include <utility>

#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/packetreorderingbuffer.h"

namespace kelvaron {
namespace tunnelserver {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
// A longer round trip is an echo of a stamp from before the 16-bit clock
// came round, not a measurement.
constexpr uint16_t kMaxRoundTripMs = 10000;
// Samples of the loss window (one a second).
constexpr size_t kLossWindowSamples = 10;

}  // namespace

bool IsClientHello(const char* data, size_t size) {
  // Record header (13 bytes: type, version, epoch, sequence, length), then
  // the handshake message's type. Only a ClientHello starts a session: the
  // client's last flight (ClientKeyExchange, ChangeCipherSpec, Finished)
  // also begins with an epoch-0 handshake record, and a retransmission of
  // it reaching a session that has just connected must not restart it.
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  return size >= 14 && b[0] == kHandshakeRecord && b[3] == 0 && b[4] == 0 && b[13] == kClientHello;
}

bool LooksLikeDtls(const char* data, size_t size) {
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  return size >= 13 && b[0] >= 20 && b[0] <= 63 && b[1] == 0xFE && b[2] >= 0xFD;
}

ServerLink::ServerLink(Transport transport, uint8_t id, std::string description, const std::string& key,
                       SendFunction send)
    : transport_(transport),
      id_(id),
      feedback_id_(id),
      description_(std::move(description)),
      key_(key),
      send_(std::move(send)) {
  last_activity_ms_ = rtc::TimeMillis();
  if (transport_ == Transport::kUdp) {
    tracker_->SignalPacketsLost.connect(this, &ServerLink::OnPacketsLost);
    tracker_->SignalPacketsSkipped.connect(this, &ServerLink::OnPacketsSkipped);
  }
  StartSession(key_);
}

ServerLink::~ServerLink() = default;

void ServerLink::StartSession(const std::string& key) {
  testpeers::DtlsPskServer::Options options;
  options.key = key;
  options.mtu = 1200;
  session_started_ms_ = rtc::TimeMillis();
  dtls_ = std::make_unique<testpeers::DtlsPskServer>(options, [this](const uint8_t* data, size_t length) {
    if (!send_(reinterpret_cast<const char*>(data), length)) ++send_failures_;
  });
  dtls_->SetReceiveFunction([this](const uint8_t* data, size_t length) {
    if (receive_) (*receive_)(data, length, true);
  });
}

void ServerLink::OnDatagram(const char* data, size_t size, const ReceiveFunction& receive) {
  if (!LooksLikeDtls(data, size)) {
    receive(reinterpret_cast<const uint8_t*>(data), size, false);
    return;
  }
  // The client restarts its sessions (e.g. after it saw a new server id):
  // a fresh handshake on a link whose session is up, or failed, starts a
  // new session.
  if ((dtls_->connected() || dtls_->failed()) && IsClientHello(data, size)) {
    RTC_LOG(LS_INFO) << "tunnelserver: new DTLS handshake on " << description_;
    StartSession(key_);
  }
  receive_ = &receive;
  dtls_->OnDatagram(reinterpret_cast<const uint8_t*>(data), size);
  receive_ = nullptr;
}

void ServerLink::HandleTimeout() {
  if (dtls_ && !dtls_->connected() && !dtls_->failed()) dtls_->HandleTimeout();
}

void ServerLink::NoteReceived(const Packet& packet, int64_t now_ms) {
  last_timestamp_ = packet.GetTimestamp();
  last_receive_ = NowMillis16();
  min_transit_.Add(static_cast<uint16_t>(last_receive_ - last_timestamp_), now_ms);
  // The client echoes the stamp of our packet it heard last, plus the time
  // it held it (0: none it can vouch for).
  if (const uint16_t echo = packet.GetLastRxTxTime(); echo != 0) {
    const auto round_trip = static_cast<uint16_t>(last_receive_ - echo);
    if (round_trip < kMaxRoundTripMs) min_round_trip_.Add(round_trip, now_ms);
  }
  has_timestamp_ = true;
  last_heard_ms_ = now_ms;
  receive_rate_->Add(packet.GetLength());
  bytes_since_send_ += packet.GetLength();
  ++packets_since_send_;
  ++packets_received_;
}

void ServerLink::OnPacketsLost(uint16_t first, uint16_t end, uint16_t count) {
  NoteLoss(rtc::TimeMillis());
  if (on_lost_) on_lost_(first, count);
}

void ServerLink::OnPacketsSkipped(uint16_t first, uint16_t end) {
  if (on_skipped_) on_skipped_(first, static_cast<uint16_t>(end - first));
}

void ServerLink::PushLossSample() {
  loss_window_.emplace_back(tracker_->lost_packets(), packets_received_);
  while (loss_window_.size() > kLossWindowSamples) loss_window_.pop_front();
}

double ServerLink::loss_ratio() const {
  if (transport_ != Transport::kUdp || loss_window_.size() < 2) return 0;
  const auto& [lost_then, received_then] = loss_window_.front();
  const auto& [lost_now, received_now] = loss_window_.back();
  const uint64_t lost = lost_now > lost_then ? lost_now - lost_then : 0;
  const uint64_t received = received_now > received_then ? received_now - received_then : 0;
  if (lost == 0) return 0;
  return std::min(1.0, static_cast<double>(lost) / static_cast<double>(lost + received));
}

uint32_t ReorderWaitFor(const std::vector<ServerLink*>& links) {
  bool any = false;
  uint16_t shortest = 0, longest = 0;
  // A packet a TCP link lost on its way is resent by that link's own TCP,
  // which holds everything behind it for about the link's round trip: the
  // gap is late, never lost. Passed over after the quickest link's round
  // trip, it had the flow's sender resend what still arrived: one flow over
  // links of 20 and 60 ms resent 600-7000 segments a 10 s run, most of
  // them twice received, and its window fell each time.
  uint16_t longest_tcp_round_trip = 0;
  const ServerLink* quickest = nullptr;
  for (const ServerLink* link : links) {
    uint16_t link_round_trip = 0;
    if (link->transport() != ServerLink::Transport::kUdp && link->GetMinRoundTrip(&link_round_trip))
      longest_tcp_round_trip = std::max(longest_tcp_round_trip, link_round_trip);
    uint16_t transit = 0;
    if (!link->GetMinTransit(&transit)) continue;
    if (!any || ServerLink::ShorterTransit(transit, shortest)) {
      shortest = transit;
      quickest = link;
    }
    if (!any || ServerLink::ShorterTransit(longest, transit)) longest = transit;
    any = true;
  }
  const uint32_t spread = static_cast<uint16_t>(longest - shortest);
  uint16_t round_trip = 0;
  if (quickest) quickest->GetMinRoundTrip(&round_trip);
  return PacketReorderingBuffer::WaitForDelaySpread(spread, std::max(round_trip, longest_tcp_round_trip));
}

std::vector<ServerLink*> QuickestFirst(std::vector<ServerLink*> links) {
  std::stable_sort(links.begin(), links.end(), [](const ServerLink* a, const ServerLink* b) {
    uint16_t ta = 0, tb = 0;
    const bool ka = a->GetMinTransit(&ta), kb = b->GetMinTransit(&tb);
    if (ka != kb) return ka;
    return ka && ServerLink::ShorterTransit(ta, tb);
  });
  return links;
}

std::vector<ServerLink*> AliveLinks(const std::vector<ServerLink*>& links, int64_t now) {
  std::vector<ServerLink*> alive;
  ServerLink* latest = nullptr;
  for (ServerLink* link : links) {
    if (!latest || link->last_heard_ms() > latest->last_heard_ms()) latest = link;
  }
  if (!latest) return alive;
  for (ServerLink* link : links) {
    if (now - link->last_heard_ms() <= kLinkAliveMs && latest->last_heard_ms() - link->last_heard_ms() <= kLinkQuietMs) {
      alive.push_back(link);
    }
  }
  std::sort(alive.begin(), alive.end(),
            [](const ServerLink* a, const ServerLink* b) { return a->last_heard_ms() > b->last_heard_ms(); });
  // After a quiet spell every link looks stale: the one heard last still
  // carries.
  if (alive.empty()) alive.push_back(latest);
  return alive;
}

bool ServerLink::SendPlain(Packet* packet) {
  if (closed_ || !secure()) return false;
  Stamp(packet);
  if (!send_(reinterpret_cast<const char*>(packet->GetBuffer()), packet->GetLength())) {
    ++send_failures_;
    return false;
  }
  ++packets_sent_;
  return true;
}

void ServerLink::Stamp(Packet* packet) {
  const uint16_t now = NowMillis16();
  const uint16_t held = static_cast<uint16_t>(now - last_receive_);
  // The client subtracts the echo from its clock: the time this end held
  // its packet is left out of the round trip.
  const uint16_t echo = has_timestamp_ && held < kEchoMaxHoldMs ? static_cast<uint16_t>(last_timestamp_ + held) : 0;
  packet->SetTimestamp(now);
  packet->SetLastRxTxTime(echo);
  packet->SetLastRxSeqNum(tracker_->last_in_order());
  packet->UpdateChecksum();
}

bool ServerLink::Send(Packet* packet) {
  if (closed_ || !secure()) return false;
  Stamp(packet);
  if (!dtls_->Send(packet->GetBuffer(), packet->GetLength())) {
    ++send_failures_;
    return false;
  }
  ++packets_sent_;
  bytes_since_send_ = 0;
  packets_since_send_ = 0;
  return true;
}

}  // namespace tunnelserver
}  // namespace kelvaron

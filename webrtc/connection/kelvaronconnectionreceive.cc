// The receiving half of a bonded connection: the checks every datagram
// passes, the connection's own in-band messages, the feedback exchange,
// latency, jitter, loss and call-quality estimates, throughput measurement
// and the statistics.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/logginghelpers.h"
#include "base/packetpoolmanager.h"
#include "base/statskeynames.h"
#include "base/tcpinfo.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/connection/dtlssessionwrapper.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

// Anything shorter lacks a complete tunnel header, and the checks that follow read fields from it.
constexpr size_t kMinDatagram = kTunnelHeaderLength;
// Weight of a new sample in the smoothed round trip, one eighth as in TCP's own estimate. An
// average of 100 ms that meets a sample of 180 ms moves to 110 ms.
constexpr double kLatencyWeight = 0.125;
constexpr double kMosWeight = 0.125;
constexpr double kMosStart = 4.5;
// How far a received TCP socket's round trip may undercut the packets' own
// before the socket is taken to end at a local proxy.
constexpr uint32_t kProxyFactor = 4;
constexpr uint32_t kProxyMarginMs = 80;
constexpr int64_t kMeasurementMs = 1000;
constexpr double kSendRetransmitMaxMbps = 50;
constexpr double kUploadCongestedShare = 0.85;
// In-band messages of these two types are dumped in full before they are dispatched.
constexpr uint16_t kFullLogTypeA = 253;
constexpr uint16_t kFullLogTypeB = 255;
// Flag of a feedback packet whose sender runs no MTU discovery.
constexpr uint32_t kNoMtuDiscoveryFlag = 0x2000;

// One reader shared by the whole process, empty until it is set, so callers must test it before
// the call. It is allocated on first use and not freed, which keeps it usable while other static
// objects are being destroyed.
std::function<size_t(Packet*)>& UncompressedLengthReader() {
  static auto* reader = new std::function<size_t(Packet*)>;
  return *reader;
}

// Caps instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464 and turn a
// very long time into a short one.
uint16_t Clamp16(uint64_t value) { return static_cast<uint16_t>(std::min<uint64_t>(value, 65535)); }

}  // namespace

// Replaces the reader for all connections at once. The assignment takes no lock, so it belongs
// before packets start to arrive on another thread.
void KelvaronConnection::SetUncompressedLengthReader(std::function<size_t(Packet*)> reader) {
  UncompressedLengthReader() = std::move(reader);
}

// One end in mode 1 is enough to demand the session. The peer's mode is learned from its feedback,
// so the answer can change while the connection is running.
bool KelvaronConnection::RequiresSecureSession() const {
  return IsShareNetworkType(network_type()) || GetEncryptionMode() == 1 || GetPeerEncryptionMode() == 1;
}

// ---- entry and checks ----

void KelvaronConnection::OnReadPacket(cricket::Connection* connection, const char* data, size_t length,
                                      bool encrypted) {
  // The transport may still deliver data after teardown has begun.
  if (destroyed_) return;
  // Only raw datagrams are tested for being a DTLS record. Data that has come out of the session
  // goes straight on, even if its first bytes happen to look like one.
  if (!encrypted && IsDtlsRecord(data, length)) {
    FeedSessionPacket(connection, data, length);
    return;
  }
  ProcessReceivedData(data, length, encrypted);
}

// The order of the checks matters: length before the copy, checksum and sequence list before
// header fields are acted on, then whether plaintext is allowed. Only after that are the activity
// time and the latency figures touched, so a refused datagram cannot make a dead link look alive.
void KelvaronConnection::ProcessReceivedData(const char* data, size_t length, bool encrypted) {
  if (length < kMinDatagram) {
    RTC_LOG(LS_INFO) << "Dropping packet that is too short, " << length << " bytes";
    ++malformed_datagrams_;
    return;
  }
  if (length > kJumboPacketLength) {
    RTC_LOG(LS_INFO) << "Dropping packet that is too large, " << length << " bytes";
    ++malformed_datagrams_;
    return;
  }
  PacketRef packet(PacketPoolManager::Instance().GetPacket(length));
  // A shortage in the pool is not the datagram's fault, so it is not counted as malformed.
  if (!packet) {
    RTC_LOG(LS_INFO) << "Not able to get a packet object for received packet of length " << length << ", " << Name();
    return;
  }
  // Guards the copy below against a buffer with less room than the length asked for.
  if (packet->GetMaxLength() < length) {
    RTC_LOG(LS_ERROR) << "Tried to assign " << length
                      << " bytes to a packet with max payload: " << packet->GetMaxPayloadLength()
                      << ", max length: " << packet->GetMaxLength();
    return;
  }
  std::memcpy(packet->GetBuffer(), data, length);
  packet->SetLength(length);
  packet->SetEncrypted(encrypted);
  // The id known so far, which is 0 until the first feedback that names one.
  packet->SetReceivedConnId(remote_id_);

  if (!packet->IsChecksumValid()) {
    RTC_LOG(LS_INFO) << "Got a packet with invalid checksum, length = " << length;
    packet->DumpHeader();
    ++malformed_datagrams_;
    return;
  }
  if (!packet->ValidateSequenceList()) {
    RTC_LOG(LS_INFO) << "Got a packet with invalid sequence list, length = " << length;
    packet->DumpHeader();
    ++malformed_datagrams_;
    return;
  }
  if (!encrypted) {
    const bool in_band = packet->HasFlag(Packet::MESSAGE_PACKET);
    // Control always travels inside the session (this end sends every
    // in-band message through it), so a plaintext one can only be forged;
    // where the session is required, plaintext data is refused as well.
    if (in_band || RequiresSecureSession()) {
      // Reached after the checksum and sequence list have passed, so damaged datagrams are counted
      // as malformed and not as unauthenticated.
      HandleUnauthenticated(*packet);
      return;
    }
  }

  const int64_t now = rtc::TimeMillis();
  last_activity_ = now;
  const uint16_t now16 = NowMillis16();
  packet->SetReceiveTime(now16);
  const uint16_t timestamp = packet->GetTimestamp();
  // The meter is fed with each accepted packet, including those the test below keeps out of the
  // latency average.
  const uint16_t reverse_queue = reverse_queue_meter_.Add(timestamp, now16, now);
  // Packets stamped in the same millisecond arrive one behind another, and the later ones would
  // show their wait as latency. Of three with stamp 500 arriving at 700, 700 and 703, the first
  // two give a sample and the third does not.
  if (timestamp != last_rx_timestamp_ || now16 == last_rx_time_) {
    last_rx_time_ = now16;
    last_rx_timestamp_ = timestamp;
    OnLatencySample(packet.get(), reverse_queue);
  }
  // Comes after the latency sample so that half of the updated round trip is used.
  if (packet->HasFlag(Packet::FIXED_DELAY)) packet->SetOneWayLatency(GetLatency() / 2);
  OnPacketReceived(packet.get());
}

// Changes only a counter by itself: activity time, rates and latency stay as they were. Plaintext
// data and messages of an unacceptable size end at the first test.
void KelvaronConnection::HandleUnauthenticated(const Packet& packet) {
  ++unauthenticated_datagrams_;
  const uint64_t size = packet.GetPayloadLength();
  if (!packet.HasFlag(Packet::MESSAGE_PACKET) || size < kMinMtu || size > kMaxMtu) return;
  // MTU messages travel outside the session so that their size is their
  // size on the path. A plaintext probe gets its answer (to the server's
  // own address); a plaintext response counts only for a size this end
  // probed, so a forger can at most pick one of the sizes our own network
  // lets out. Decisions and updates, which could set any size, are believed
  // only inside the session.
  if (packet.GetSeqNum() == kMtuProbe) {
    RTC_LOG(LS_INFO) << "Received a MTU_PROBE of size " << size;
    thread()->Post(rtc::Location("ProcessReceivedData", __FILE__, __LINE__), this, MSG_KCONN_MTU_SEND,
                   new rtc::TypedMessageData<std::pair<uint16_t, uint64_t>>({kMtuResponse, size}));
  } else if (packet.GetSeqNum() == kMtuResponse && IsOwnProbeSize(size)) {
    OnMtuMessage(packet);
  }
}

// Works in a fixed order: counters, the choice whether to answer with feedback, the packet itself,
// the signal that it was processed, and last the feedback, so that the report includes what this
// packet changed.
void KelvaronConnection::OnPacketReceived(Packet* packet) {
  const int64_t now = rtc::TimeMillis();
  ++packets_received_;
  // The overheads are added so that the rate describes the load on the link and not just the
  // tunnel packet.
  bytes_received_rate_.Add(packet->GetLength() + TransportOverhead() + EncryptionOverhead(true));
  if (packet->HasFlag(Packet::RETRANSMIT_PACKET)) ++retransmissions_received_;
  last_activity_ = now;
  if (packet->IsUserActivity()) last_user_activity_ = now;

  peer_utilized_ = packet->HasFlag(Packet::LINK_UTILIZED);
  const uint64_t receive_rate = bytes_received_rate_.GetLastRate();
  const uint64_t send_rate = bytes_sent_rate_.GetLastRate();
  // When the peer says its side is utilized, or far more arrives than leaves, the controller is
  // told to skip feedback. Receiving 5 Mbps while sending 0.9 is beyond the factor of five;
  // receiving 4 is not.
  bbr_.SetSkipFeedback(peer_utilized_ || receive_rate > 5 * send_rate);

  const bool in_band = packet->HasFlag(Packet::MESSAGE_PACKET);
  const bool feedback_requested = packet->HasFlag(Packet::FEEDBACK_REQUESTED);
  // Four round trips, but at least 50 ms: a latency of 30 gives 120, while 10 or an unknown
  // latency of 0 gives 50.
  const int64_t quiet = std::max<int64_t>(50, 4 * static_cast<int64_t>(GetLatency()));
  // This has to be settled before the packet is processed. ProcessFeedbackValues clears
  // packets_since_feedback_ and OnDataPacket raises received_since_feedback_, and the conditions
  // below need both as they stood before this packet.
  bool send_feedback = false;
  if (in_band && packet->GetSeqNum() == kFeedbackType && feedback_requested) {
    // The peer's own feedback asked for an answer, so it gets one without regard to timing.
    send_feedback = true;
  } else if (feedback_requested && packets_since_feedback_ > 0 && (in_band || now - last_send_ >= quiet)) {
    send_feedback = true;
  } else if (!in_band && received_since_feedback_ == 0 && now - last_data_received_ > quiet / 2) {
    // First data since this end's last report, after a pause longer than half the quiet time. With
    // a latency of 30 ms that is more than 60 ms without data.
    send_feedback = true;
  } else if (!in_band && received_since_feedback_ > 0 && packets_since_feedback_ == 0 &&
             now - last_feedback_sent_ >= 100 && now - last_send_ > 99) {
    // Data keeps coming while this end has little to send. The two time limits hold such reports
    // to about one in 100 ms.
    send_feedback = true;
  }

  if (in_band) {
    const uint16_t type = packet->GetSeqNum();
    if (type == kFullLogTypeA || type == kFullLogTypeB) packet->Dump();
    ProcessInBandMessagingPacket(packet);
  } else {
    packet->CheckVerbosePacket();
    if (packet->IsVerbose()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: Connection received packet with payload length " << packet->GetPayloadLength()
                       << ", flow " << packet->GetFlow() << ", seq " << packet->GetSeqNum() << ", conn seq "
                       << packet->GetConnSeqNum() << " " << Name();
    }
    OnDataPacket(packet);
  }
  // A handler may have torn the connection down while the packet was processed. The same can
  // happen in the signal below, which is why the flag is read again before feedback is sent.
  if (destroyed_) return;
  SignalPacketProcessed(this, packet);
  if (send_feedback && !destroyed_) SendFeedbackPacket();
}

void KelvaronConnection::OnDataPacket(Packet* packet) {
  ++user_packets_received_;
  if (!packet->HasFlag(Packet::REDUNDANT_PACKET | Packet::RETRANSMIT_PACKET)) fresh_data_countdown_ = 2;
  if (packet->HasFlag(Packet::NO_CONN_SEQ)) {
    // The packet carries no number of this connection, so there is nothing for the tracker to
    // record.
    seq_ack_pending_ = true;
  } else {
    const uint8_t origin = packet->GetOriginConnId();
    const bool retransmitted = packet->HasFlag(Packet::RETRANSMIT_PACKET);
    // The number was given out by another connection and belongs to that one's sequence. Tracked
    // here it would show up as a gap, so it is passed on by signal. While the peer's id is still
    // unknown, numbers are taken as this connection's own.
    if (remote_id_ != 0 && origin != remote_id_) {
      SignalForeignSequence(origin, packet->GetConnSeqNum(), retransmitted);
    } else {
      TrackReceivedSequence(packet->GetConnSeqNum(), retransmitted);
    }
  }
  size_t user_bytes = packet->GetPayloadLength();
  // The user rate should show the size before compression. A fragment cannot be measured by
  // itself, and calling an empty reader would throw, so in both cases the payload length stands.
  if (packet->HasFlag(Packet::COMPRESSED_PACKET) && !packet->HasFlag(Packet::FRAGMENT_PACKET) &&
      UncompressedLengthReader()) {
    user_bytes = UncompressedLengthReader()(packet);
  }
  user_bytes_received_rate_.Add(user_bytes);
  // Usage is counted by the payload as carried over the link, not by the uncompressed size used
  // for the rate above.
  user_bytes_since_check_ += packet->GetPayloadLength();
  pending_usage_.Add(packet->GetPayloadLength());
  ++received_since_feedback_;
  last_data_received_ = rtc::TimeMillis();
  // Comes last so that listeners find the counters and times already up to date.
  SignalReadTunnelPacket(this, packet);
}

// Plaintext in-band messages were turned away earlier, so what arrives here came through the
// session. That is why MTU decisions and updates may be acted on without a further check of their
// origin.
void KelvaronConnection::ProcessInBandMessagingPacket(Packet* packet) {
  switch (packet->GetSeqNum()) {
    case kFeedbackType:
      ProcessFeedbackValues(packet);
      break;
    case kMtuProbe:
    case kMtuResponse:
    case kMtuDecision:
    case kMtuUpdate:
      OnMtuMessage(*packet);
      break;
    case kLockedBandwidthType:
      OnLockedBandwidthAck(packet);
      break;
    default:
      // Types this class does not handle are left to whoever listens to the signal.
      SignalInBandMessage(this, packet);
  }
}

// The timeout is refreshed before the tracker is used because it follows latency and jitter, which
// change as packets arrive.
void KelvaronConnection::TrackReceivedSequence(uint16_t conn_seq, bool retransmitted) {
  tracker_.set_timeout(GetSendTimeout());
  tracker_.track_received_packet(conn_seq, retransmitted, GetLatency());
}

void KelvaronConnection::OnSequenceGap(uint16_t conn_seq) {
  tracker_.set_timeout(GetSendTimeout());
  tracker_.mark_unavailable(conn_seq);
}

// ---- feedback ----

void KelvaronConnection::ProcessFeedbackValues(Packet* packet) {
  // The getters below read the full feedback payload, so a shorter packet is refused before any
  // value is taken. A longer one is accepted and the rest ignored.
  if (packet->GetPayloadLength() < Packet::kFeedbackPayloadLength) {
    RTC_LOG(LS_WARNING) << "Received feedback packet with invalid payload length " << packet->GetPayloadLength()
                        << ", expected at least " << Packet::kFeedbackPayloadLength;
    return;
  }
  const uint8_t sender_id = packet->GetFeedbackConnId();
  // An id of 0 says nothing and leaves the known one in place. A first id, say 0 to 4, is only
  // announced; a change from 4 to 7 is announced and also restarts the session, which is posted so
  // that this packet is finished first.
  if (sender_id != 0) {
    if (remote_id_ != 0 && sender_id != remote_id_) {
      // The server end of the link was restarted: its sessions are new.
      thread()->Post(rtc::Location("ProcessFeedbackValues", __FILE__, __LINE__), this, MSG_KCONN_RESTART_DTLS);
    }
    if (sender_id != remote_id_) {
      remote_id_ = sender_id;
      SignalRemoteIdAssigned(this, remote_id_);
      if (destroyed_) return;
    }
  }
  const uint64_t sender_port = packet->GetFeedbackSessionValue();
  if (sender_port != 0) remote_port_id_ = sender_port;

  const uint16_t sender_latency = packet->GetFeedbackLatency();
  // Feedback also serves as a ping answer for the underlying connections. That can end in
  // teardown, hence the check that follows.
  ReceivedPingResponseAll(GetLatency());
  if (destroyed_) return;
  packets_since_feedback_ = 0;
  last_feedback_received_ = rtc::TimeMillis();
  // FillFeedback sends 0 when it has no latency, so 0 must not overwrite a known round trip. The
  // rate below follows the same rule.
  if (sender_latency != 0) remote_rtt_ = sender_latency;
  CheckUnackedRecovery();
  const double rate = packet->GetFeedbackRate();
  if (rate > 0) recv_bw_estimate_ = rate;
  const double reported_loss = packet->GetFeedbackRatio();
  const uint32_t peer_receive_rate = packet->GetFeedbackBandwidth();
  // A start-up that overfilled the link's queue lost packets there, and the
  // far end reports them for as long as its loss window reaches back (a
  // sample more for the report's way back). That loss is what the start-up
  // cost and it has ended: the link is no lossier for it, and counted, it
  // would mark the link poor or shrink its share for seconds, and have the
  // link's controller take a pressed second for a slower path. (Only a UDP
  // link's far end sees the loss, so only its sent loss is affected; a TCP
  // link's start-up reads its own from the sockets.)
  const auto startup_loss = [this] {
    return startup_overflow_ms_ != 0 &&
           rtc::TimeMillis() - startup_overflow_ms_ < int64_t{kLossWindowSamples + 1} * 1000;
  };
  if (peer_receive_rate > 0) {
    // The count is compared before and after OnFeedback to notice that this very report made the
    // controller find an overflow. The time is then noted, and the loss of the same report is
    // already left out where remote_loss_ratio_ is set.
    const uint32_t overflows = bbr_.GetStartupOverflows();
    // Only a connection that is not UDP calls TcpStartupLoss here. Each of its readings can move
    // the base for the next one, so it should be called once per report.
    const float loss = is_udp_ ? (startup_loss() ? 0.0f : static_cast<float>(reported_loss)) : TcpStartupLoss();
    bbr_.OnFeedback(NowMillis16(), peer_receive_rate, static_cast<double>(bytes_sent_rate_.GetLastRate()),
                    ControllerLatency(), loss);
    if (bbr_.GetStartupOverflows() != overflows) startup_overflow_ms_ = rtc::TimeMillis();
  }
  remote_loss_ratio_ = startup_loss() ? 0 : reported_loss;
  const uint8_t mode = packet->GetFeedbackEncryptionMode();
  // Only modes 0 and 1 exist; another value is logged and the last known mode is kept.
  if (mode > 1) {
    RTC_LOG(LS_WARNING) << "Ignoring invalid encryption mode " << int{mode};
  } else {
    SetPeerEncryptionMode(mode);
  }
  const uint8_t observed = packet->GetFeedbackObservedEncryptionMode();
  // This is the mode of this end as the peer last saw it, which the peer fills in from its own
  // record of our mode.
  if (observed > 1) {
    RTC_LOG(LS_WARNING) << "Ignoring invalid observed encryption mode " << int{observed};
  } else {
    SetObservedEncryptionMode(observed);
  }
  peer_retransmit_ = packet->HasFlag(Packet::RETRANSMIT_ENABLED);
  // The peer has not yet seen our present mode, so it is told again. After a switch from 0 to 1
  // the peer still reports 0 and gets another report; once it sends back 1 the two agree and this
  // stops.
  if (GetEncryptionMode() != GetObservedEncryptionMode()) SendFeedbackPacket();
}

// Counterpart of ProcessFeedbackValues, and the two must agree on each field. A rate or latency of
// 0 means not known, and the receiver then keeps its older value.
void KelvaronConnection::FillFeedback(Packet* packet) {
  packet->SetFeedbackRate(HasBandwidthEstimate() ? GetSendBandwidthEstimate() : 0);
  uint64_t receive_rate = 0;
  GetReceiveRate(&receive_rate);
  packet->SetFeedbackBandwidth(static_cast<double>(receive_rate));
  packet->SetFeedbackSessionValue(port_id_);
  packet->SetFeedbackLatency(GetLatency());
  // The ratio means different things by protocol. Over UDP it is the loss seen on arrival, which
  // is the peer's sent loss; over TCP it is what this end's own sockets lost, which for the peer
  // is loss on receipt. GetSentLoss and GetReceivedLoss undo this on the other side.
  packet->SetFeedbackRatio(is_udp_ ? GetLossWindowRatio() : tcp_info().GetLossRate());
  packet->SetFeedbackByte40(static_cast<uint8_t>(GetPriority()));
  packet->SetFeedbackConnId(id_);
  packet->SetFeedbackEncryptionMode(static_cast<uint8_t>(GetEncryptionMode()));
  packet->SetFeedbackObservedEncryptionMode(static_cast<uint8_t>(GetPeerEncryptionMode()));
  packet->SetFeedbackByte43(HasBandwidthEstimate() ? 1 : 0);
  packet->SetFeedbackByte44(static_cast<uint8_t>(down_mode_));
  packet->SetFeedbackBits(0x1, speed_test_);
  packet->SetLastRxSeqNum(tracker_.last_in_order());
  if (!mtu_discovery_) {
    packet->SetFlag(kNoMtuDiscoveryFlag, true);
    packet->SetFlag(Packet::FRAGMENT_PACKET, false);
  }
}

void KelvaronConnection::SendFeedbackPacket() {
  if (!port()) {
    RTC_LOG(LS_ERROR) << "cricket port is NULL, not sending feedpack packet";
    return;
  }
  PacketRef packet(PacketPoolManager::Instance().GetPacket(Packet::kFeedbackPayloadLength));
  if (!packet) return;
  packet->SetFlag(Packet::MESSAGE_PACKET, true);
  packet->SetSeqNum(kFeedbackType);
  packet->SetFlow(0);
  FillFeedback(packet.get());
  // The count and time change only when the write succeeds. After a failure the conditions in
  // OnPacketReceived still stand, so a later packet can bring the report about again.
  if (WritePacket(packet.get()) > 0) {
    ++packets_sent_;
    received_since_feedback_ = 0;
    last_feedback_sent_ = last_activity_;
  }
}

// ---- latency ----

bool KelvaronConnection::LatencyFromSocketStatistics() const {
  // The system's figure is preferred over TCP, but behind a local proxy the socket's round trip
  // ends at the proxy and says nothing of the path, so the packets' own average is used then.
  return is_tcp_ && !proxy_detected_ && tcp_info().IsSupported();
}

// Holds only while the controller is still looking for the link's bandwidth; after that the far
// end's figures count.
bool KelvaronConnection::StartupReadsSockets() const {
  return LatencyFromSocketStatistics() && !bbr_.HasReachedFullBandwidth();
}

// Turns the echoed timestamp into a round trip, drops samples spoiled by a pause, and feeds the
// averages, the minimum and the controller. The steps share last_rtt_sample_ and latency_samples_,
// so their order matters.
void KelvaronConnection::OnLatencySample(Packet* packet, uint16_t reverse_queue) {
  const int64_t now = rtc::TimeMillis();
  const uint16_t total = GetLatency();
  if (previous_sample_time_ != 0 && last_rtt_sample_ != 0) {
    const int64_t pause = now - previous_sample_time_;
    // After a pause longer than a second and longer than the round trip, the next echo may include
    // the idle time itself. With a last round trip of 80 ms, a pause of 3000 ms sets the flag.
    if (pause > 1000 && pause > last_rtt_sample_ && pause > total) gap_ = true;
  }
  const uint16_t echo = packet->GetLastRxTxTime();
  const uint16_t received = packet->GetReceiveTime();
  // No time was echoed, so there is nothing to measure, but the arrival still counts for the pause
  // test above.
  if (echo == 0) {
    previous_sample_time_ = GetLastReceivedTime();
    return;
  }
  // Times are 16 bits wide and wrap about every 65 seconds. An echo of 65530 received at 20 is a
  // round trip of 26 ms, while an echo that lies ahead of the arrival is dropped.
  if (echo == received || IsSeqNewer(echo, received)) return;
  const uint16_t rtt = static_cast<uint16_t>(received - echo);
  ticks_since_latency_sample_ = 0;

  if (gap_) {
    // With a last sample and latency of 80, a sample of 1500 is put aside and so is a following
    // 1400. A sample of 90 ends the gap and is used, and so does one of 1600: above the first it
    // no longer looks like the remains of the pause.
    if (rtt > last_rtt_sample_ && rtt >= 1001 && rtt > total && (gap_sample_ == 0 || rtt <= gap_sample_)) {
      gap_sample_ = std::max(gap_sample_, rtt);
      RTC_LOG(LS_VERBOSE) << "Ignoring latency sample of " << rtt << ", total_latency = " << total;
      return;
    }
    gap_ = false;
    gap_sample_ = 0;
  }
  // Must run before last_rtt_sample_ is replaced. Where the sockets supply the latency,
  // UpdateLatencyTick takes the jitter from them instead, so the two sources do not mix.
  if (last_rtt_sample_ != 0 && !LatencyFromSocketStatistics()) TakeJitterSample(last_rtt_sample_, rtt);
  last_rtt_sample_ = rtt;
  const auto smooth = [this](uint16_t sample, uint16_t average) {
    return latency_samples_ == 0
               ? sample
               : static_cast<uint16_t>(std::lround(kLatencyWeight * sample + (1 - kLatencyWeight) * average));
  };
  latency_average_ = smooth(rtt, latency_average_);
  reverse_queue_average_ = smooth(reverse_queue, reverse_queue_average_);
  // Raised only after both averages are updated, because smooth takes a count of 0 to mean that
  // the sample itself is the first average.
  ++latency_samples_;
  if (rtt != 0 && (min_rtt_sample_ == 0 || rtt < min_rtt_sample_)) min_rtt_sample_ = rtt;
  FeedTransportRoundTrip();
  // The controller judges the sending direction, so the queue on the way back is taken out first.
  // Jitter of 65535 means no sample and is passed as 0.
  bbr_.OnLatencySample(received, ForwardRoundTrip(rtt, reverse_queue), ControllerLatency(),
                       GetJitter() == 65535 ? 0 : GetJitter(), static_cast<double>(bytes_sent_rate_.GetLastRate()));
  previous_sample_time_ = GetLastReceivedTime();
}

void KelvaronConnection::TakeJitterSample(uint16_t previous, uint16_t sample) {
  const uint16_t jitter = sample <= previous ? previous - sample : 0;
  jitter_average_.AddSample(jitter);
  // Call quality from the one-way delay, jitter and loss (ITU-T G.107's
  // mapping from the rating R to a mean opinion score).
  const double c = (sample + 1) / 2.0 + 2.0 * jitter;
  // The two branches meet at 4 when c is 150; beyond that, delay costs four times as much. A round
  // trip of 99 ms with jitter 5 gives c = 60 and an impairment of 1.75.
  const double delay_impairment = c < 150 ? (c + 10) / 40 : (c + 10 - 120) / 10;
  // Each percent of loss takes 2.5 points from the rating.
  const double r = 93.2 - delay_impairment - 2.5 * (GetSentLoss() * 100);
  double score = 1;
  if (r >= 100) {
    score = 4.5;
  } else if (r > 0) {
    // Continuing the numbers above without loss, r is 91.45 and the score about 4.37. A rating of
    // 0 or less keeps the lowest score of 1.
    score = 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
  }
  mos_average_ = kMosWeight * score + (1 - kMosWeight) * mos_average_;
  ++mos_samples_;
}

// Returns 0 when there is no usable value, so callers must not read 0 as a very fast link;
// HasLatencySample tells the two apart.
uint16_t KelvaronConnection::GetLatency() const {
  if (LatencyFromSocketStatistics()) {
    const TcpInfo& info = tcp_info();
    return info.HasValidSample() ? Clamp16(static_cast<uint64_t>(std::max(0, info.GetRtt()))) : 0;
  }
  return IsLatencyAverageValid() ? latency_average_ : 0;
}

// The packets' own average even where GetLatency reports the socket's, so the two can differ on a
// TCP link.
uint16_t KelvaronConnection::GetPacketLatency() const { return IsLatencyAverageValid() ? latency_average_ : 0; }

// Takes the return queue out of a round trip without going below the smallest one seen. With a
// minimum of 50, a round trip of 100 less a queue of 30 gives 70, while queues of 60 and 120 both
// give 50. The floor is at least 1 because 0 would read as no sample.
uint16_t KelvaronConnection::ForwardRoundTrip(uint16_t round_trip, uint16_t queue) const {
  if (round_trip == 0 || queue == 0) return round_trip;
  const uint16_t floor = min_rtt_sample_ == 0 ? 1 : std::min(round_trip, min_rtt_sample_);
  return round_trip > queue ? std::max<uint16_t>(round_trip - queue, floor) : floor;
}

bool KelvaronConnection::HasLatencySample() const {
  if (LatencyFromSocketStatistics()) return tcp_info().HasValidSample();
  return IsLatencyAverageValid();
}

// 65535 stands for no sample yet, not for a measured jitter. Callers that calculate with it have
// to replace it first.
uint16_t KelvaronConnection::GetJitter() const {
  if (jitter_average_.GetSampleCount() == 0) return 65535;
  return Clamp16(jitter_average_.GetAverage());
}

// Four times latency plus jitter, capped by the link's minimum. With latency 100, minimum 80 and
// jitter 10 the wait is 440 ms; if a queue lifts the latency to 800, the cap of 1090 holds instead
// of 3240. Without a sample it is 100 ms.
uint16_t KelvaronConnection::GetReorderWaitTimeout() const {
  if (!HasLatencySample()) return 100;
  const uint64_t jitter = jitter_average_.GetSampleCount() == 0 ? 0 : jitter_average_.GetAverage();
  const uint64_t m = GetMinLatency() + jitter;
  const uint64_t r = std::min<uint64_t>(4 * (std::max(GetPacketLatency(), GetLatency()) + jitter),
                                        std::max<uint64_t>(m + 1000, 4 * m));
  return Clamp16(r);
}

// Prefers the link's own minimum and falls back on the round trip of the current connection's
// checks. The result is 0 when neither is there.
uint16_t KelvaronConnection::GetExpectedRoundTrip() const {
  if (const uint16_t own = GetMinLatency(); own != 0) return own;
  const cricket::Connection* path = CurrentConnection();
  return path != nullptr ? Clamp16(static_cast<uint64_t>(std::max(0, path->rtt()))) : 0;
}

uint16_t KelvaronConnection::GetSendTimeout() const {
  // As below with the checks' round trip for the link's own: a 600 ms
  // path's first acknowledgement comes after the half second a quick one
  // is given.
  if (!HasLatencySample()) return Clamp16(500 + uint64_t{GetExpectedRoundTrip()});
  const uint64_t jitter = jitter_average_.GetSampleCount() == 0 ? 0 : jitter_average_.GetAverage();
  const uint64_t m = GetMinLatency() + jitter;
  const uint64_t r = GetReorderWaitTimeout();
  // With samples, the result is no shorter than the reorder wait, so a packet is not given up
  // while the other may still be waited for. A minimum of 80 with jitter 10 gives 590 against a
  // reorder wait of 440, but 1090 when that wait is at its cap.
  return Clamp16(m + 500 >= r ? m + 500 : r);
}

// A TCP sender knows its losses from its own sockets, while a UDP sender depends on what the peer
// reports.
double KelvaronConnection::GetSentLoss() const {
  if (is_tcp_ || is_https_) return tcp_info().GetLossRate();
  if (is_udp_) return remote_loss_ratio_;
  return 0;
}

// Mirror of GetSentLoss: over TCP the peer reports what its sockets lost while sending to us, and
// over UDP this end counts the gaps itself.
double KelvaronConnection::GetReceivedLoss() const {
  if (is_tcp_ || is_https_) return remote_loss_ratio_;
  if (is_udp_) return GetLossWindowRatio();
  return 0;
}

// 0 means too few samples to judge; a real score starts at 1.
double KelvaronConnection::GetMos() const { return mos_samples_ >= kLatencySamplesForValid ? mos_average_ : 0; }

bool KelvaronConnection::IsUploadCongested() {
  if (sent_utilized_this_tick_ || IsMostlyUtilized()) return true;
  if (!HasBandwidthEstimate()) return false;
  double send_rate = GetSendRate();
  // With an estimate of 20 Mbps, sending at 17 or more counts as congested. Without an estimate a
  // share of it has no meaning, which is why that case has already returned false.
  return send_rate >= kUploadCongestedShare * GetSendBandwidthEstimate();
}

// Stores running totals, not differences. The ratio compares the oldest with the newest entry, so
// a full window covers one interval fewer than it has samples.
void KelvaronConnection::PushLossSample() {
  loss_window_.push_back({tracker_.lost_packets(), packets_received_});
  while (loss_window_.size() > kLossWindowSamples) loss_window_.pop_front();
}

double KelvaronConnection::GetLossWindowRatio() const {
  if (loss_window_.size() < 2) return 0;
  const LossSample& oldest = loss_window_.front();
  const LossSample& newest = loss_window_.back();
  // If a total has gone back between the two samples, the difference is 0 and does not wrap to a
  // huge count.
  const uint64_t lost = SaturatingSubtract(newest.lost, oldest.lost);
  const uint64_t received = SaturatingSubtract(newest.received, oldest.received);
  if (lost == 0) return 0;
  // Lost packets are part of the total sent: 5 lost and 95 received make 5 %, not 5.3 %.
  const double ratio = static_cast<double>(lost) / static_cast<double>(received + lost);
  if (ratio > 1) {
    RTC_LOG(LS_ERROR) << "Computing loss window with sample: " << oldest.lost << "/" << oldest.received << ", "
                      << newest.lost << "/" << newest.received << ", lossperc = " << ratio;
    return 1;
  }
  return ratio;
}

// Compares the socket's round trip with the smallest one the packets have shown, so that a queue
// is not taken for a proxy. A socket at 10 ms gives a limit of 120: a packet minimum of 150 marks
// a proxy, one of 110 does not.
void KelvaronConnection::CheckForProxy() {
  if (!is_tcp_ || proxy_detected_ || !tcp_info().HasValidSample() || !IsLatencyAverageValid()) return;
  const uint32_t socket_rtt = static_cast<uint32_t>(std::max(0, tcp_info().GetRtt()));
  const uint32_t packet_rtt = min_rtt_sample_;
  const uint32_t limit = kProxyFactor * socket_rtt + kProxyMarginMs;
  if (socket_rtt == 0 || socket_rtt >= packet_rtt || packet_rtt < limit) return;
  RTC_LOG(LS_INFO) << "Proxy detected (initial) on connection with socket latency = " << socket_rtt
                   << ", min packet latency = " << packet_rtt << ", proxy limit = " << limit << " " << Name();
  // From here on GetLatency uses the packets' average, and the test at the top keeps this check
  // from running again.
  proxy_detected_ = true;
}

float KelvaronConnection::TcpStartupLoss() {
  // A start-up that overfills a TCP link's queue loses there as a UDP
  // link's does, but the system resends underneath and the far end sees
  // nothing lost: told nothing, the slow link's start-up ran on for a second
  // with its queue overflowing, each resend holding its socket's later
  // packets a round trip, and the flows they carried lost what their far
  // end's reordering gave up on. Past the start-up the far end's figures
  // count, and each resend holds the link's window (OnSocketResent).
  if (!StartupReadsSockets()) {
    // Forgets the base, so that if the sockets are read again later the first reading starts
    // afresh and does not cover the time between.
    has_tcp_totals_ = false;
    return 0;
  }
  TcpInfo::Totals totals;
  if (!tcp_info().ReadTotals(&totals)) return 0;
  const uint64_t sent = totals.sent, resent = totals.retransmitted;
  if (!has_tcp_totals_ || sent < tcp_sent_total_ || resent < tcp_resent_total_) {
    // The first reading, or a socket went with its counts: start over.
    has_tcp_totals_ = true;
    tcp_sent_total_ = sent;
    tcp_resent_total_ = resent;
    return 0;
  }
  const uint64_t sent_since = sent - tcp_sent_total_;
  // Too little to judge: the interval grows until the next report.
  if (sent_since < kTcpStartupLossMinBytes) return 0;
  const uint64_t resent_since = resent - tcp_resent_total_;
  // The base moves only once an interval has been judged, so bytes from intervals that were too
  // short carry over into the next one.
  tcp_sent_total_ = sent;
  tcp_resent_total_ = resent;
  // Share of the interval's bytes that were resent: 10000 of 200000 gives 0.05. The cap is needed
  // because resends may belong to data sent before the interval and so exceed what it sent.
  return static_cast<float>(std::min(1.0, static_cast<double>(resent_since) / static_cast<double>(sent_since)));
}

void KelvaronConnection::OnSocketResent() { bbr_.OnStreamResend(); }

void KelvaronConnection::FeedTransportRoundTrip() {
  // The start-up judges a queue a round trip at a time; the far end's
  // reports come too seldom for that (read with them, many judgements went
  // by a reading 0.5-1 s old). A settled estimate that may stand above the
  // link is judged the same way.
  if (!LatencyFromSocketStatistics() || !bbr_.WantsTransportRoundTrip()) return;
  const int64_t now = rtc::TimeMillis();
  // Limits how often the sockets are read, since this runs with each accepted latency sample. The
  // time is noted before the reading, so a failed one also waits for its next turn.
  if (transport_rtt_read_ms_ != 0 && now - transport_rtt_read_ms_ < kTransportRttReadMs) return;
  transport_rtt_read_ms_ = now;
  TcpInfo::Totals totals;
  if (tcp_info().ReadTotals(&totals)) bbr_.OnTransportRoundTrip(NowMillis16(), totals.busiest_rtt_ms);
}

void KelvaronConnection::PollTcpStatistics(uint32_t byte_count) {
  // Every poll caps the loss by the link's rate, as the periodic one does:
  // uncapped, the poll when a parallel socket opens read a loaded link's
  // retransmissions (a start-up's overflow the tick reads as nothing) as
  // more than 10 % loss, judged the link poor for it, and sent its
  // controller back to start-up on the next check, to overflow again.
  uint64_t send_rate = 0;
  GetSendRate(&send_rate);
  // The larger of the estimate and the current send rate is passed, so an estimate that lags
  // behind does not set the limit too low.
  tcp_info().Update(byte_count, std::max(bbr_.GetBandwidthEstimate(), static_cast<double>(send_rate)), false);
}

// Keeps latency current when packets alone do not: from the sockets where those are used,
// otherwise by letting a stale average sink.
void KelvaronConnection::UpdateLatencyTick() {
  if (LatencyFromSocketStatistics()) {
    // Read before the poll, which replaces the value; the two readings together make the jitter
    // sample. A 0 means there was no earlier reading to compare with.
    const uint16_t before = static_cast<uint16_t>(std::max(0, tcp_info().GetRtt()));
    PollTcpStatistics(bytes_sent_this_tick_);
    if (tcp_info().HasValidSample()) {
      const uint16_t after = static_cast<uint16_t>(std::max(0, tcp_info().GetRtt()));
      if (before != 0) TakeJitterSample(before, after);
    }
  } else if (ticks_since_latency_sample_ > 2 && IsLatencyAverageValid()) {
    // Without a sample for more than two ticks, the average moves halfway to the minimum on each
    // call: 200 over a minimum of 100 becomes 150, then 125. An old queue is thus not held against
    // an idle link.
    latency_average_ = static_cast<uint16_t>((latency_average_ + GetMinLatency()) / 2);
  }
  CheckForProxy();
}

// ---- throughput measurement ----

void KelvaronConnection::StartThroughputMeasurement() {
  measurement_start_ = rtc::TimeMillis();
  // The byte total is not reset; the amount measured is the difference from this starting point.
  measurement_start_bytes_ = bytes_sent_rate_.GetTotal();
}

void KelvaronConnection::StopThroughputMeasurement() {
  measurement_start_ = 0;
  measurement_start_bytes_ = 0;
}

uint64_t KelvaronConnection::GetMeasuredBytes() const {
  return IsMeasuringThroughput() ? SaturatingSubtract(bytes_sent_rate_.GetTotal(), measurement_start_bytes_) : 0;
}

int64_t KelvaronConnection::GetMeasuredTime() const {
  return IsMeasuringThroughput() ? rtc::TimeMillis() - measurement_start_ : 0;
}

bool KelvaronConnection::IsMeasurementComplete() const {
  if (!IsMeasuringThroughput()) return false;
  const uint32_t budget = bbr_.GetPacingBudget();
  // Ends after one second, or sooner once a full pacing budget has been sent. A budget of 0 means
  // there is none, and only the time counts then.
  return GetMeasuredTime() >= kMeasurementMs || (budget > 0 && GetMeasuredBytes() >= budget);
}

// ---- statistics ----

void KelvaronConnection::RegisterSessionStats() {
  // The port and its network are tested before network() is used below. Without them nothing is
  // registered, and stats_id_ keeps its value.
  if (!session_stats_ || !port_ || !port_->network()) return;
  NetworkDetails details;
  network()->FillNetworkDetails(&details);
  const rtc::IPAddress local = GetLocalCandidate().address().ipaddr();
  // The local address is recorded only when it is a real one and differs from the network's best
  // address.
  if (!local.IsNil() && !rtc::IPIsAny(local) && local != network()->GetBestIP()) details.local_address = local;
  details.protocol = GetLocalCandidate().protocol();
  details.priority_name = NetworkPriorityName(priority_);
  details.encrypted = GetEncryptionMode() != 0;
  const int id = session_stats_->RegisterConnection(details);
  // Calling this again with unchanged details yields the same id and does nothing. When a detail
  // such as the priority or encryption gives a new id, the old record is ended before the new one
  // starts.
  if (id == stats_id_) return;
  if (stats_id_ != 0) session_stats_->ConnectionEnded(stats_id_);
  session_stats_->ConnectionStarted(id);
  stats_id_ = id;
}

// Reports what has been added since the last snapshot. An id of 0 means the connection is not
// registered, and nothing is reported.
void KelvaronConnection::ReportTickStatistics() {
  if (!session_stats_ || stats_id_ == 0) return;
  const bool usable = IsReady();
  // Stands before the return for an unusable link, because such a link is just what this is meant
  // to count. The counter goes up once per call.
  if (IsConnectedOver10Seconds() && (!usable || poor_)) session_stats_->IncrementFailingSeconds(stats_id_);
  if (usable) session_stats_->ConnectionStarted(stats_id_);
  // The snapshot is left as it is, so traffic counted while the link was not usable is included in
  // the next report that goes through.
  if (!usable) return;
  CounterSnapshot now;
  now.bytes_sent = bytes_sent_rate_.GetTotal();
  now.bytes_received = bytes_received_rate_.GetTotal();
  now.user_bytes_sent = user_bytes_sent_rate_.GetTotal();
  now.user_bytes_received = user_bytes_received_rate_.GetTotal();
  now.packets_sent = packets_sent_;
  now.packets_received = packets_received_;
  now.retransmissions_sent = retransmissions_sent_;
  now.retransmissions_received = retransmissions_received_;
  const uint64_t packets_sent = SaturatingSubtract(now.packets_sent, snapshot_.packets_sent);
  const uint64_t packets_received = SaturatingSubtract(now.packets_received, snapshot_.packets_received);
  // Lost packets are not counted one by one but worked out from the current ratio: 200 packets at
  // a loss of 0.02 are reported as 4.
  session_stats_->AddTransferCounts(
      stats_id_, SaturatingSubtract(now.bytes_sent, snapshot_.bytes_sent),
      SaturatingSubtract(now.bytes_received, snapshot_.bytes_received),
      SaturatingSubtract(now.user_bytes_sent, snapshot_.user_bytes_sent),
      SaturatingSubtract(now.user_bytes_received, snapshot_.user_bytes_received), packets_sent, packets_received,
      static_cast<uint64_t>(std::llround(GetSentLoss() * packets_sent)),
      static_cast<uint64_t>(std::llround(GetReceivedLoss() * packets_received)),
      SaturatingSubtract(now.retransmissions_sent, snapshot_.retransmissions_sent),
      SaturatingSubtract(now.retransmissions_received, snapshot_.retransmissions_received));
  // Jitter of -1 tells the statistics that there is none, instead of the 65535 GetJitter would
  // give.
  if (HasLatencySample()) {
    session_stats_->AddLatencySample(stats_id_, GetLatency(),
                                     jitter_average_.GetSampleCount() ? static_cast<int32_t>(GetJitter()) : -1);
  }
  uint64_t receive = 0;
  uint64_t send = 0;
  GetReceiveRate(&receive);
  GetSendRate(&send);
  // The rates are in bytes per second and are reported in bits.
  session_stats_->UpdateMaxThroughput(stats_id_, receive * 8, send * 8);
  // Taken last, from the same values that were just reported, so that nothing falls between two
  // reports.
  snapshot_ = now;
}

void KelvaronConnection::SetLastRxPacket() {
  RTC_LOG(LS_VERBOSE) << "LastRxPacket: connSN = " << tracker_.last_in_order();
}

void KelvaronConnection::AddBondingCounts(uint64_t bonded_bytes, uint64_t non_bonded_bytes, int32_t seconds,
                                          int32_t events) {
  if (session_stats_ && stats_id_ != 0) {
    session_stats_->AddBondingCounts(stats_id_, bonded_bytes, non_bonded_bytes, seconds, events);
  }
}

// The two results are counted independently, so one call can raise both counters.
void KelvaronConnection::OnCaptivePortalResult(bool detected, bool success) {
  if (!session_stats_ || stats_id_ == 0) return;
  if (detected) session_stats_->CountCaptivePortalDetected(stats_id_);
  if (success) session_stats_->CountCaptivePortalSuccess(stats_id_);
}

// Needs network() to be there, as does the compact form below. The rate getters return Mbps and
// store bytes per second through the pointer; only the first is shown here.
Json::Value KelvaronConnection::GetStatsJson() {
  Json::Value json(Json::objectValue);
  uint64_t receive = 0;
  uint64_t send = 0;
  const double receive_mbps = GetReceiveRate(&receive);
  const double send_mbps = GetSendRate(&send);
  json["id"] = Json::UInt(id_);
  json["remote_id"] = Json::UInt(remote_id_);
  json["network_name"] = network()->name();
  json["network_guid"] = network()->guid();
  json["protocol"] = GetLocalCandidate().protocol();
  json["local_addr"] = GetLocalCandidate().address().ToString();
  json["remote_addr"] = GetRemoteCandidate().address().ToString();
  json["cost"] = GetPriority();
  json["cost_index"] = cost_index_;
  json["inflight"] = Json::UInt(GetBytesInFlight());
  json["weight"] = Json::UInt(GetCongestionWindow());
  json["rtt"] = GetLatency();
  json["remote_rtt"] = remote_rtt_;
  json["recv_bw_est"] = recv_bw_estimate_;
  json["send_bw_est"] = GetSendBandwidthEstimate();
  json["recv_mbps"] = receive_mbps;
  json["send_mbps"] = send_mbps;
  json["packets_sent"] = Json::UInt64(packets_sent_);
  json["packets_recv"] = Json::UInt64(packets_received_);
  json["bytes_sent"] = Json::UInt64(GetBytesSentTotal());
  json["bytes_recv"] = Json::UInt64(GetBytesReceivedTotal());
  json["lost_packets"] = Json::UInt64(GetReceivedLostPackets());
  json["ooo_packets"] = Json::UInt64(GetOutOfOrderPackets());
  json["sent_lost_packets"] = Json::UInt64(sent_lost_packets_);
  json["bonding_filtered"] = bonding_filtered_;
  return json;
}

// Rates under the Bps keys are converted from bytes to bits, while the estimates are already in
// Mbps.
Json::Value KelvaronConnection::GetCompactStatsJson() {
  Json::Value json(Json::objectValue);
  const uint64_t user_send = GetUserBytesSentRate();
  const uint64_t user_receive = GetUserBytesReceivedRate();
  const bool established = HasBandwidthEstimate();
  json[kStatsKeys.protocol] = GetLocalCandidate().protocol();
  json[kStatsKeys.cnnct] = IsReady();
  json[kStatsKeys.key] = network()->key();
  json[kStatsKeys.privateIp] = network()->GetBestIP().ToString();
  json[kStatsKeys.localIp] = GetLocalCandidate().address().ipaddr().ToString();
  json[kStatsKeys.remoteIp] = GetRemoteCandidate().address().ipaddr().ToString();
  json[kStatsKeys.numConns] = Json::UInt64(GetNumWriteConnections());
  json[kStatsKeys.sndBytes] = Json::UInt64(GetBytesSentTotal());
  json[kStatsKeys.rcvBytes] = Json::UInt64(GetBytesReceivedTotal());
  json[kStatsKeys.sndBps] = Json::UInt64(user_send * 8);
  json[kStatsKeys.rcvBps] = Json::UInt64(user_receive * 8);
  json[kStatsKeys.sndEstMbps] = GetSendBandwidthEstimate();
  json[kStatsKeys.rcvEstMbps] = recv_bw_estimate_;
  json[kStatsKeys.totBps] = Json::UInt64((user_send + user_receive) * 8);
  json[kStatsKeys.bInF] = Json::UInt(GetBytesInFlight());
  json[kStatsKeys.bInFL] = Json::UInt(GetCongestionWindow());
  json[kStatsKeys.ltMs] = GetLatency();
  // Shows 65535 while there is no jitter sample.
  json[kStatsKeys.jtMs] = GetJitter();
  json[kStatsKeys.mos] = mos_average_;
  json[kStatsKeys.lsR] = GetReceivedLoss();
  json[kStatsKeys.lsS] = GetSentLoss();
  // Until the link has a bandwidth estimate it is reported neither as filtered nor as slow.
  json[kStatsKeys.bondFilter] = established && (bonding_filtered_ || bonding_filtered_changed_);
  // Slow means filtered for at least ten seconds and still estimated below 3 Mbps, so a link
  // filtered for a moment is not shown as slow.
  json[kStatsKeys.slowConn] = established && bonding_filtered_ && GetSendBandwidthEstimate() < 3 &&
                              bonding_filtered_start_ != 0 && rtc::TimeMillis() - bonding_filtered_start_ > 9999;
  json[kStatsKeys.poorConn] = poor_;
  const bool upload = IsUploadCongested();
  const bool download = IsDownloadCongested();
  json[kStatsKeys.congested] = upload || download;
  json[kStatsKeys.uploadCongested] = upload;
  json[kStatsKeys.downloadCongested] = download;
  json[kStatsKeys.guid] = network()->guid();
  json[kStatsKeys.priority] = priority_;
  // The controller counts active and backup links by this key; the stored
  // priority is already the network's working one.
  json[kStatsKeys.workingPriority] = priority_;
  json[kStatsKeys.isOL] = IsUsageOverLimit(1.0, true, true);
  return json;
}

std::string KelvaronConnection::GetStatusLine() {
  std::ostringstream line;
  const int priority = GetPriority();
  line << "Down: " << ToFixedString(GetReceiveRate(), 2) << " Mbps";
  if (down_mode_ != DIRECTIONAL_ON) line << "(" << DirectionalModeName(down_mode_) << ")";
  line << ", Up: " << ToFixedString(GetSendRate(), 2) << " Mbps";
  line << ", Network: " << network()->description() << ", id:" << int{id_} << ", " << GetLocalCandidate().protocol();
  line << ", priority: " << NetworkPriorityName(priority);
  // The usage share is printed only for a priority above ALWAYS or when the upload direction is
  // restricted; otherwise the priority's name stands alone.
  if (priority > ALWAYS || up_mode_ != DIRECTIONAL_ON) {
    line << "(" << GetCostUsage() * 100 << "%";
    if (up_mode_ != DIRECTIONAL_ON) line << " " << DirectionalModeName(up_mode_);
    line << ")";
  }
  // Sets the latency in use beside the packets' own average and the minimum, so a proxy or a queue
  // shows as a difference between them. The bracket holds the jitter, 65535 when none has been
  // measured.
  line << ", lat: " << GetLatency() << " (+" << GetJitter() << "), pkt: " << GetPacketLatency()
       << ", min: " << GetMinLatency() << ", back queue: " << reverse_queue_average_;
  line << ", weight = " << GetBytesInFlight() << "/" << GetCongestionWindow()
       << (HasBandwidthEstimate() ? " DET" : " UNDET");
  line << ", pacing = " << GetBytesSentThisRound() << "/" << GetPacingBudget();
  line << ", sndest = " << ToFixedString(GetSendBandwidthEstimate(), 2) << " Mbps"
       << ", rcvest = " << ToFixedString(recv_bw_estimate_, 2) << " Mbps";
  line << ", poor = " << poor_ << ", bf = " << bonding_filtered_ << ", conns = " << GetNumWriteConnections() << "/"
       << GetNumCricketConnections();
  line << ", loss: " << ToFixedString(GetSentLoss() * 100, 2) << "%/" << ToFixedString(GetReceivedLoss() * 100, 2)
       << "%";
  return line.str();
}

}  // namespace kelvaron

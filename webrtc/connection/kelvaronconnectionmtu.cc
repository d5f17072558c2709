// Path MTU discovery of a UDP bonded connection: probes of falling sizes,
// the server's answers, the agreed MTU and its later lowering.

#include <algorithm>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/netmon/kelvaronnetwork.h"

namespace kelvaron {
namespace {

using MtuMessage = rtc::TypedMessageData<std::pair<uint16_t, uint64_t>>;

// Number of entries in kProbeMtus. A probe index must stay below it, both in the check on entry to
// SendMtuDiscoveryPacket and where the chain moves on, so it has to change together with the
// table.
constexpr size_t kProbeCount = 7;

// Both ends of the range are accepted. OnMtuMessage asks this before it stores a size the peer
// sent, so a response, decision or update cannot move mtu_ outside the two limits.
bool InAcceptedRange(uint64_t size) {
  return size >= KelvaronConnection::kMinMtu && size <= KelvaronConnection::kMaxMtu;
}

}  // namespace

// Sizes on the path in falling order, overhead included; the payload of a probe is the entry less
// kProbeOverhead. Probes name a size by its index here, so index 0 is 1500 and index 6 is 1100.
const uint64_t KelvaronConnection::kProbeMtus[7] = {1500, 1492, 1480, 1400, 1280, 1200, 1100};

// Takes a payload size, not an entry of the table, and tests it against the table and the
// network's own limit. On a network with an MTU of 1450 the first three entries are refused, while
// 1400 less the overhead is accepted.
bool KelvaronConnection::IsOwnProbeSize(uint64_t size) const {
  if (!mtu_detection_started_ || size > SaturatingSubtract(network()->mtu(), kProbeOverhead)) return false;
  return std::any_of(std::begin(kProbeMtus), std::end(kProbeMtus),
                     [size](uint64_t mtu) { return mtu - kProbeOverhead == size; });
}

// Runs once for a connection and only over UDP. The flag is set before the first probe leaves
// because IsOwnProbeSize refuses plaintext responses until it is. Index 0 with chaining on starts
// the walk down the table.
void KelvaronConnection::StartMtuDetection(uint16_t time) {
  if (mtu_detection_started_ || !is_udp_) return;
  mtu_detection_started_ = true;
  RTC_LOG(LS_INFO) << "Starting MTU detection on connection: " << Name() << " with IP of "
                   << GetLocalCandidate().address().ipaddr().ToString();
  SendMtuDiscoveryPacket(time, kMtuProbe, 0, true);
}

// The meaning of value depends on type: for a probe it is an index into kProbeMtus, for the other
// kinds the payload size itself. With chain set, a probe also repeats the size before it and
// schedules the next one.
void KelvaronConnection::SendMtuDiscoveryPacket(uint16_t time, uint16_t type, uint64_t value, bool chain) {
  if (!port()) {
    RTC_LOG(LS_ERROR) << "cricket port is NULL, not sending MTU packet";
    return;
  }
  // The range test relies on the four message types being numbered without a break from kMtuProbe
  // to kMtuUpdate. The index test must come before the table is read below.
  if (type < kMtuProbe || type > kMtuUpdate || (type == kMtuProbe && value >= kProbeCount)) {
    RTC_LOG(LS_ERROR) << "Invalid sequence id - will not send mtu discovery packet";
    return;
  }
  const uint64_t size = type == kMtuProbe ? kProbeMtus[value] - kProbeOverhead : value;
  const uint64_t network_limit = SaturatingSubtract(network()->mtu(), kProbeOverhead);
  bool counted_as_sent = true;
  // A size the local network cannot carry is logged and left out, but the chain goes on to the
  // smaller ones. With a network MTU of 1450, indexes 0 to 2 are passed over this way and 1400 is
  // the first probe to leave.
  if (size > network_limit) {
    RTC_LOG(LS_INFO) << "Mtu size of " << size << " is greater than network MTU of " << network_limit
                     << ", skipping this message";
  } else {
    RTC_LOG(LS_INFO) << "Sending MTU message " << type << " for " << Name() << " with mtuIdx of " << value;
    PacketRef packet(PacketPoolManager::Instance().GetPacket(kMaxMtu));
    if (packet) {
      packet->SetFlag(Packet::MESSAGE_PACKET, true);
      // The sequence number field carries the message type, which the receiving end switches on.
      packet->SetSeqNum(type);
      packet->SetFlow(0);
      packet->SetTimestamp(time);
      packet->SetMtuProbe(true);
      // The payload's length is the whole message: the receiver reads the size from
      // GetPayloadLength and no number is written inside. A response of some size therefore also
      // shows that the way back carries that size.
      packet->SetRandomPayload(size);
      if (IsMostlyUtilized()) packet->SetFlag(Packet::LINK_UTILIZED, true);
      RTC_LOG(LS_INFO) << "Sending MTU message of size " << packet->GetLength() << ", mtuSize = " << size;
      // Outside the session: a probe's size must be its size on the path
      // (a record would add the encryption overhead on top of what it
      // announces, and ApplyMtu takes that overhead off the agreed MTU), and
      // a decision or update carrying a path-filling MTU would not fit in a
      // record at all. The payload is random bytes: nothing to hide.
      if (Send(packet.get(), /*send_plain=*/true) > 0) {
        ++packets_sent_;
        bytes_sent_rate_.Add(packet->GetLength());
      } else {
        const int error = GetError();
        RTC_LOG(LS_ERROR) << "Failed to write mtu discovery packet, error = " << rtc::SocketErrorText(error) << " ("
                          << error << ")";
        // Other errors say nothing about the size, so the same type and value are queued for
        // another try. The return keeps this call from scheduling the next size as well.
        if (error != rtc::kSocketErrorMessageTooLong) {
          thread()->PostDelayed(rtc::Location("SendMtuDiscoveryPacket", __FILE__, __LINE__), kMtuRetryMs, this,
                                MSG_KCONN_MTU_SEND, new MtuMessage({type, value}));
          return;
        }
        // The socket refused this size as too large, so repeating the still larger one before it
        // would be pointless. The chain itself goes on to the next smaller size.
        counted_as_sent = false;
      }
    }
  }
  if (type != kMtuProbe || !chain) return;
  // Gives the previous, larger size a second try in case its first probe was lost: index 1 goes
  // out, then index 0 again, then the timer is set for index 2. Passing false stops the repeat
  // from starting a chain of its own.
  if (value > 0 && counted_as_sent) SendMtuDiscoveryPacket(time, kMtuProbe, value - 1, false);
  if (value + 1 < kProbeCount) {
    thread()->PostDelayed(rtc::Location("SendMtuDiscoveryPacket", __FILE__, __LINE__), kProbeIntervalMs, this,
                          MSG_KCONN_MTU_SEND, new MtuMessage({kMtuProbe, value + 1}));
  }
}

// Has to follow each change of mtu_. The agreed figure stays in mtu_, and what listeners are told
// is derived from it here, so the overhead is taken off once and does not pile up over several
// changes.
void KelvaronConnection::ApplyMtu() {
  // The comparison keeps the subtraction from going below zero; an MTU no larger than the overhead
  // is passed on unchanged.
  effective_mtu_ = GetEncryptionMode() == 1 && mtu_ > kEncryptionOverhead ? mtu_ - kEncryptionOverhead : mtu_;
  RTC_LOG(LS_INFO) << "MTU size of " << Name() << " set to " << effective_mtu_;
  SignalMtuChanged(this, effective_mtu_);
}

void KelvaronConnection::DecreaseMtu() {
  // Never below what the server accepts in an update, or the two ends would
  // disagree on the link's MTU from then on.
  if (mtu_ <= kMinMtu) {
    RTC_LOG(LS_INFO) << "MTU already at minimum size of " << mtu_ << ", not decreasing further";
    return;
  }
  const uint64_t old = mtu_;
  // The step is subtracted before the floor is applied, so this counts on kMtuStep being no larger
  // than mtu_. The last step may be a short one that lands exactly on kMinMtu.
  mtu_ = std::max(kMinMtu, mtu_ - kMtuStep);
  RTC_LOG(LS_INFO) << "Decreasing unencrypted MTU size of " << Name() << " from " << old << " to " << mtu_;
  ApplyMtu();
  // The peer takes an update as it is and sends no answer, so this end has already switched by the
  // time the message leaves.
  SendMtuDiscoveryPacket(NowMillis16(), kMtuUpdate, mtu_, false);
}

// Handles one step of the exchange: a probe is answered with a response, a response may raise the
// estimate and bring a decision, and a decision either settles the matter or draws a new response.
// The payload length is the value in each case, and answers are posted to the thread rather than
// sent from here.
void KelvaronConnection::OnMtuMessage(const Packet& packet) {
  const uint64_t size = packet.GetPayloadLength();
  auto post = [this](uint16_t type, uint64_t value) {
    thread()->Post(rtc::Location("ProcessInBandMessagingPacket", __FILE__, __LINE__), this, MSG_KCONN_MTU_SEND,
                   new MtuMessage({type, value}));
  };
  switch (packet.GetSeqNum()) {
    case kMtuProbe:
      RTC_LOG(LS_INFO) << "Received a MTU_PROBE of size " << size;
      post(kMtuResponse, size);
      break;
    case kMtuResponse:
      RTC_LOG(LS_INFO) << "Received a MTU_RESPONSE of size " << size;
      if (!InAcceptedRange(size)) {
        RTC_LOG(LS_WARNING) << "Rejecting MTU_RESPONSE with out-of-range size " << size;
        return;
      }
      // The first response is adopted whatever mtu_ held; after that only a larger one counts. If
      // 1200 is answered first and 1400 later, the estimate rises to 1400, and a late answer for
      // 1100 changes nothing.
      if (mtu_ < size || !mtu_decided_) {
        mtu_ = size;
        ApplyMtu();
        mtu_decided_ = true;
      }
      // The step above leaves mtu_ at no less than size, so this holds only when the two are
      // equal. A response for a smaller size gets no decision, while a repeated one for the
      // largest gets the decision again.
      if (size >= mtu_) post(kMtuDecision, mtu_);
      break;
    case kMtuDecision:
      if (!InAcceptedRange(size)) {
        RTC_LOG(LS_WARNING) << "Rejecting MTU_DECISION with out-of-range size " << size;
        return;
      }
      RTC_LOG(LS_INFO) << "Received a MTU_DECISION of size " << size << " our current estimate is " << mtu_;
      if (mtu_ == 0) RTC_LOG(LS_INFO) << "No MTU result for " << Name();
      // Both ends settle on the larger figure. Holding 1400 and told 1200, this end answers with a
      // response of 1400; a peer with the same rules raises its estimate and decides on 1400,
      // which is equal here and ends the exchange.
      if (size < mtu_) {
        RTC_LOG(LS_INFO) << "Sending a new MTU response for " << mtu_;
        post(kMtuResponse, mtu_);
      } else if (size > mtu_) {
        RTC_LOG(LS_INFO) << "Using remote MTU decision of " << size;
        mtu_ = size;
        ApplyMtu();
      }
      break;
    case kMtuUpdate:
      if (!InAcceptedRange(size)) {
        RTC_LOG(LS_WARNING) << "Rejecting MTU_UPDATE with out-of-range size " << size;
        return;
      }
      RTC_LOG(LS_INFO) << "Received a MTU_UPDATE of size " << size << ", current estimate is " << mtu_;
      // Unlike a decision, an update replaces the estimate in either direction and is not
      // answered. This is how a peer's DecreaseMtu reaches this end.
      mtu_ = size;
      ApplyMtu();
      break;
  }
}

}  // namespace kelvaron

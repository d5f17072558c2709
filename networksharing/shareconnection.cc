/*
 * Runs one socket to a peer through timers that the object posts to itself and handles in
 * OnMessage. Writes pass through send(), which drops a message while the socket is not connected
 * or when the peer's version does not take its type. Pairing state sits in two flags that
 * setAuthRequestFlag sets and resetAuthFlag clears together with their timers. Heartbeats form a
 * loop: OnMessage sends one, setUpHeartbeat picks the next delay, and missed answers end in
 * OnClose. Results leave through signals, so a handler can run in the middle of a method.
 */
#include "networksharing/shareconnection.h"

#include <algorithm>

#include "networksharing/sharetoken.h"
#include "rtc/logging.h"

namespace networksharing {

bool autoPairAllowed(int32_t behaviour, const NetworkShareInfo& local, const NetworkShareInfo& peer) {
  // Values outside the known range count as manual: 3 and -1 both refuse, so an unexpected setting
  // cannot widen pairing.
  if (behaviour >= kAutoPairManual || behaviour < 0) return false;
  // Without the empty check, two devices that have no user id would pass as the same user.
  if (local.directory == peer.directory && !local.userId.empty() && local.userId == peer.userId) return true;
  return behaviour == kAutoPairUserTeam && local.directory == peer.directory && sharesTeam(local, peer);
}

ShareConnection::ShareConnection(rtc::Thread* thread, ShareSecureStorage* storage, uint64_t connection_id,
                                 const kelvaron::NetworkData& network)
    : thread_(thread), storage_(storage), connection_id_(connection_id), network_(network) {}

ShareConnection::~ShareConnection() {
  // The close callback captures this, so it has to go before the object does.
  if (socket_) socket_->UnsubscribeCloseEvent(this);
  // Without a message id this drops everything still posted for the object; a timer firing later
  // would reach freed memory.
  thread_->Clear(this);
}

std::string ShareConnection::logPrefix() const { return peer_info_.uuid; }

void ShareConnection::setLocalUserData(const NetworkShareInfo& info) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (info == local_info_) return;
  local_info_ = info;
  RTC_LOG(LS_INFO) << logPrefix() << " local user data changed, sending to peer";
  // While disconnected this sends nothing, but the record is kept and the client's OnConnect sends
  // it then.
  sendUserData();
}

void ShareConnection::sendUserData() {
  RTC_LOG(LS_INFO) << logPrefix() << " sending user data";
  ShareMessage message(USER_DATA);
  message.AddText(kAttrUserData, userDataToText(local_info_, kUserDataMask));
  addUserDataAttributes(&message);
  send(message);
}

bool ShareConnection::isConnected() const {
  return socket_ && socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED;
}

// The socket has the last word: a stored status may still say connected after the socket has gone
// down.
int32_t ShareConnection::connectedStatus() const { return isConnected() ? status_ : kPeerDisconnected; }

bool ShareConnection::send(const ShareMessage& message) {
  if (!isConnected()) return false;
  // Until the first valid packet arrives peer_version_ is 0, and the gate judges by that.
  if (!mayShareMessageGo(message.type(), peer_version_)) return false;
  socket_->Send(message.bytes().data(), message.bytes().size(), rtc::PacketOptions());
  return true;
}

bool ShareConnection::sendPairRequest() {
  RTC_LOG(LS_INFO) << logPrefix() << " sending pair request";
  return send(ShareMessage(REQUEST_AUTH));
}

void ShareConnection::sendAuthToken(const std::string& token) {
  RTC_LOG(LS_INFO) << logPrefix() << " sending auth token";
  ShareMessage message(AUTH_TOKEN);
  message.AddText(kAttrAuthToken, token);
  send(message);
}

void ShareConnection::requestAuth() {
  if (auth_requested_) {
    RTC_LOG(LS_INFO) << logPrefix() << " already requested auth";
    return;
  }
  // The flag follows a request that was really written, so a call made while disconnected leaves
  // nothing pending and can be repeated.
  if (sendPairRequest()) setAuthRequestFlag(true);
}

void ShareConnection::answerPairRequest(bool allow) {
  if (allow) {
    // A peer that already has a stored token is given that one again; a new one is made only when
    // there is none.
    const std::string token = getAuthToken(peer_info_.uuid, true);
    if (!token.empty()) sendAuthToken(token);
  } else {
    sendError(kCredentialError, kErrorPairRejected, true, false, false);
  }
  resetAuthFlag(false);
}

void ShareConnection::resendAuthToken() {
  const std::string token = getAuthToken(peer_info_.uuid, false);
  if (token.empty()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " resending auth token";
  sendAuthToken(token);
}

void ShareConnection::sendUnpaired() {
  // Tells the peer to forget its token, drop the connection and treat the pairing as ended. A
  // rejected pair request, in contrast, asks it only to forget the token.
  sendError(kCredentialError, kErrorUnpaired, true, true, true);
  resetAuthFlag(false);
}

void ShareConnection::sendError(uint16_t code, const std::string& key, bool forget_token, bool drop_connection,
                                bool unpaired) {
  RTC_LOG(LS_INFO) << logPrefix() << " sending error " << key << " " << code << " " << forget_token << " "
                   << drop_connection << " " << unpaired;
  ShareMessage message(SHARE_CONNECTION_ERROR);
  message.AddU16(kAttrErrorCode, code);
  message.AddText(kAttrErrorKey, key);
  message.AddBool(kAttrForgetToken, forget_token);
  message.AddBool(kAttrDropConnection, drop_connection);
  message.AddBool(kAttrPeerUnpaired, unpaired);
  send(message);
}

// An empty result covers no storage, no uuid, nothing stored and a failed generation alike. A
// token made here is stored before it is returned, which also raises SignalAuthTokenChanged.
std::string ShareConnection::getAuthToken(const std::string& uuid, bool create) {
  if (!storage_ || uuid.empty()) return std::string();
  std::string token = storage_->GetValue(authTokenKey(uuid));
  if (token.empty() && create) {
    token = generateAuthToken();
    if (!token.empty()) setAuthToken(uuid, token);
  }
  return token;
}

void ShareConnection::setAuthToken(const std::string& uuid, const std::string& token) {
  if (!storage_ || uuid.empty()) return;
  storage_->SetValue(authTokenKey(uuid), token);
  SignalAuthTokenChanged(this, !token.empty());
}

void ShareConnection::setDiscovering(bool discovering) {
  if (discovering == discovering_) return;
  discovering_ = discovering;
  setUpHeartbeat(true);
}

void ShareConnection::setAutoPairBehavior(int32_t behaviour) {
  auto_pair_behavior_ = behaviour;
  // An authenticated peer has nothing left to ask for, and a disconnected one cannot be asked; in
  // both cases the new setting is just remembered.
  if (isConnected() && status_ == kPeerConnected && mayAutoPair()) {
    requestAuth();
  }
}

void ShareConnection::setTunnelAllowed(bool allowed) {
  tunnel_allowed_ = allowed;
  RTC_LOG(LS_INFO) << logPrefix() << " Setting tunnel to " << (allowed ? "allowed" : "disallowed");
}

void ShareConnection::unpair() { sendUnpaired(); }

void ShareConnection::delayedDisconnect() {
  // A repeated call restarts the one-second wait instead of queueing a second close.
  thread_->Clear(this, MSG_CLOSE);
  thread_->PostDelayed(RTC_FROM_HERE, kDelayedCloseMs, this, MSG_CLOSE);
}

// The side that asks passes true and repeats its request; the side that was asked passes false and
// only gets the timeout. Later calls do not extend the timeout, so with an unanswered request the
// repeats fall at 20 and 40 seconds and the timeout at 55.
void ShareConnection::setAuthRequestFlag(bool repeat) {
  RTC_LOG(LS_INFO) << logPrefix() << " setting auth flag";
  if (!auth_requested_) {
    auth_requested_ = true;
    thread_->PostDelayed(RTC_FROM_HERE, kAuthTimeoutMs, this, MSG_AUTH_TIMEOUT);
  }
  if (repeat && !pair_request_repeating_) {
    pair_request_repeating_ = true;
    thread_->PostDelayed(RTC_FROM_HERE, kPairRepeatMs, this, MSG_REPEAT_PAIR_REQUEST);
    setUpHeartbeat(true);
  }
}

void ShareConnection::resetAuthFlag(bool report_timeout) {
  RTC_LOG(LS_INFO) << logPrefix() << " resetting auth flag";
  if (auth_requested_) {
    auth_requested_ = false;
    // Repeating is only ever switched on with auth_requested_ set, so clearing both under that one
    // test leaves neither behind.
    pair_request_repeating_ = false;
  }
  if (report_timeout) {
    RTC_LOG(LS_INFO) << logPrefix() << " auth timeout";
    SignalError(this, kCredentialError, kErrorAuthTimeout);
  }
  // Has to follow the clearing of the flags, because the heartbeat pace depends on
  // pair_request_repeating_.
  setUpHeartbeat(false);
  thread_->Clear(this, MSG_AUTH_TIMEOUT);
  thread_->Clear(this, MSG_REPEAT_PAIR_REQUEST);
}

void ShareConnection::setUpHeartbeat(bool now) {
  // At most one heartbeat is queued at a time; without this each call would start another loop.
  thread_->Clear(this, MSG_HEARTBEAT);
  // Heartbeats also run while a tunnel is active: that is when a host that
  // went away must be noticed, discovery or not.
  const bool active = hasActiveTunnel();
  if (!discovering_ && !pair_request_repeating_ && missed_heartbeats_ == 0 && !active) {
    thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
    return;
  }
  // The order of the tests decides the pace. After a missed answer it is 5 seconds even while
  // pairing, and pairing's 15 seconds in turn win over the 5 of an active tunnel.
  int delay = -1;
  if (now) {
    delay = 0;
  } else if (missed_heartbeats_ > 0) {
    delay = kHeartbeatFastMs;
  } else if (pair_request_repeating_) {
    delay = kHeartbeatSlowMs;
  } else if (active) {
    delay = kHeartbeatFastMs;
  } else if (discovering_ && isConnected()) {
    delay = kHeartbeatSlowMs;
  }
  if (delay < 0) {
    // Reached when discovery is on but there is no connection: no heartbeat could be sent, so no
    // answer is awaited either.
    thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
    return;
  }
  thread_->PostDelayed(RTC_FROM_HERE, delay, this, MSG_HEARTBEAT);
}

void ShareConnection::setStatus(int32_t status) {
  if (status == status_) return;
  RTC_LOG(LS_INFO) << logPrefix() << " status changed from " << status_ << " to " << status;
  status_ = status;
  // The new value is stored first, because tunnelState() in the client depends on status_.
  SignalStatusChanged(this, status_, tunnelState());
}

void ShareConnection::setTunnelStatus(int32_t status) {
  if (status == tunnel_status_) return;
  RTC_LOG(LS_INFO) << logPrefix() << " tunnel status changed from " << tunnel_status_ << " to " << status;
  tunnel_status_ = status;
  SignalStatusChanged(this, status_, tunnelState());
}

void ShareConnection::connectSignals() {
  socket_->SignalReadPacket.connect(this, &ShareConnection::OnReadPacket);
  socket_->SignalConnect.connect(this, &ShareConnection::OnConnect);
  socket_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* socket, int error) { OnClose(socket, error); });
}

void ShareConnection::OnConnect(rtc::AsyncPacketSocket* socket) { RTC_LOG(LS_INFO) << logPrefix() << " connect"; }

void ShareConnection::close() {
  if (socket_ && socket_->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED) {
    RTC_LOG(LS_INFO) << logPrefix() << " closing socket";
    socket_->Close();
  }
  // A pairing cut off by the close is reported as an error of its own, and its timers are stopped
  // so that no timeout follows.
  if (auth_requested_) {
    RTC_LOG(LS_INFO) << logPrefix() << " disconnected with auth request in progress";
    SignalError(this, kCredentialError, kErrorAuthDisconnect);
    resetAuthFlag(false);
  }
  setStatus(kPeerDisconnected);
}

void ShareConnection::OnClose(rtc::AsyncPacketSocket* socket, int error) {
  RTC_LOG(LS_INFO) << logPrefix() << " close : " << error;
  if (error != 0) SignalError(this, kNetworkError, kErrorSocket);
  close();
  if (socket) socket->UnsubscribeCloseEvent(this);
}

bool ShareConnection::handleCommonMessage(const ShareMessageReader& message) {
  switch (message.Type()) {
    case HEARTBEAT: {
      // Starting from 1, a heartbeat whose flag cannot be read counts as an answer and gets no
      // reply, so two peers cannot keep answering each other.
      uint8_t is_response = 1;
      message.GetU8(kAttrIsResponse, &is_response);
      if (is_response == 0) {
        uint16_t sequence = 0;
        message.GetU16(kAttrSequence, &sequence);
        ShareMessage answer(HEARTBEAT);
        answer.AddU8(kAttrIsResponse, 1);
        answer.AddU16(kAttrSequence, sequence);
        send(answer);
      } else {
        thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
        if (missed_heartbeats_ > 0) {
          RTC_LOG(LS_INFO) << logPrefix() << " received heartbeat response, resetting missed heartbeats";
          missed_heartbeats_ = 0;
        }
      }
      return true;
    }
    case REQUEST_AUTH:
      SignalPairRequest(this);
      setAuthRequestFlag(false);
      return true;
    default:
      return false;
  }
}

void ShareConnection::OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                   const rtc::SocketAddress& remote, const int64_t& time) {
  ShareMessageReader message(data, size);
  if (!message.IsValid()) {
    RTC_LOG(LS_ERROR) << logPrefix() << " bad packet";
    return;
  }
  peer_version_ = message.PeerVersion();
  handleCommonMessage(message);
}

void ShareConnection::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_AUTH_TIMEOUT:
      resetAuthFlag(true);
      break;
    case MSG_REPEAT_PAIR_REQUEST:
      sendPairRequest();
      thread_->PostDelayed(RTC_FROM_HERE, kPairRepeatMs, this, MSG_REPEAT_PAIR_REQUEST);
      break;
    case MSG_CLOSE:
      close();
      break;
    case MSG_HEARTBEAT: {
      thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
      ShareMessage request(HEARTBEAT);
      request.AddU8(kAttrIsResponse, 0);
      request.AddU16(kAttrSequence, heartbeat_sequence_);
      ++heartbeat_sequence_;
      // The answer is awaited only if the request went out; otherwise being disconnected would
      // count as a miss.
      if (send(request)) thread_->PostDelayed(RTC_FROM_HERE, kHeartbeatResponseMs, this, MSG_HEARTBEAT_TIMEOUT);
      setUpHeartbeat(false);
      break;
    }
    case MSG_HEARTBEAT_TIMEOUT:
      // On the slow pace, heartbeats at 0, 15 and 20 seconds run out at 2, 17 and 22, because the
      // first miss switches the loop to the fast delay. The third miss closes the connection.
      ++missed_heartbeats_;
      RTC_LOG(LS_ERROR) << logPrefix() << " heartbeat timeout, missed " << missed_heartbeats_
                        << " consecutive heartbeats";
      if (missed_heartbeats_ >= kMaxMissedHeartbeats) {
        RTC_LOG(LS_ERROR) << logPrefix() << " missed " << kMaxMissedHeartbeats << " consecutive heartbeats, closing";
        // A non-zero error marks this as a failure, which lets the client move on to another
        // address.
        OnClose(socket_.get(), 1);
      }
      break;
    default:
      break;
  }
}

}  // namespace networksharing

/*
 * Opens the connection to a sharing host and carries it from the first address to running tunnels.
 * connect() works on the front of candidates_, and a failure drops that entry and tries the next.
 * Once connected, user data goes out; the host's answer leads through onUserData to
 * authenticate(), which offers a token, a secret or a pair request. onAccept() then raises the
 * status and asks for a tunnel, and onTunnelInfo() enters it in tunnels_ and announces it. The
 * challenge and the token-sent mark belong to a single connection, so connect() resets them.
 */
#include "networksharing/shareconnectionclient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/networkid.h"
#include "networksharing/sharetoken.h"
#include "rtc/async_tcp_socket.h"
#include "rtc/logging.h"

namespace networksharing {

namespace {

constexpr uint64_t kDefaultRateValue = 1250000;

ShareAddressCandidate MakeCandidate(const NetworkShareData& share, const kelvaron::NetworkData& network) {
  ShareAddressCandidate candidate;
  candidate.addresses = share.addresses;
  candidate.port = share.port;
  candidate.localAddress = share.localAddress;
  candidate.scopeId = static_cast<int32_t>(share.scopeId);
  candidate.p2p = share.p2p;
  candidate.network = network;
  return candidate;
}

// Compares as sets, so order and repeats do not matter: {x, y} equals {y, x, x}. Both loops are
// needed, since the first alone would accept {x} against {x, y}.
bool SameAddressSet(const std::vector<rtc::IPAddress>& a, const std::vector<rtc::IPAddress>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) return false;
  }
  for (const auto& x : b) {
    if (std::find(a.begin(), a.end(), x) == a.end()) return false;
  }
  return true;
}

}  // namespace

// The local address, scope and network count as well, so the same host address reached by another
// route is a candidate of its own.
bool candidatesEqual(const ShareAddressCandidate& a, const ShareAddressCandidate& b) {
  return a.port == b.port && SameAddressSet(a.addresses, b.addresses) && a.p2p == b.p2p &&
         a.localAddress == b.localAddress && a.scopeId == b.scopeId && networkDataEqual(a.network, b.network);
}

ShareConnectionClient::ShareConnectionClient(rtc::Thread* thread, ShareSecureStorage* storage,
                                             uint64_t connection_id, const NetworkShareData& share,
                                             const kelvaron::NetworkData& network)
    : ShareConnection(thread, storage, connection_id, network), share_(share) {
  // Just the uuid is taken over for now; the rest of the peer's record comes from its own user
  // data. The uuid may be empty for a probed gateway.
  peer_info_.uuid = share.uuid;
  candidates_.push_back(MakeCandidate(share, network));
  if (!share.secretKey.empty() && !share.addresses.empty()) {
    secret_ = share.secretKey;
    secret_address_ = rtc::SocketAddress(share.addresses.front(), share.port);
  }
}

ShareConnectionClient::~ShareConnectionClient() {
  // The base closing, while the whole object still answers the handlers of
  // the signals it raises.
  ShareConnection::close();
}

void ShareConnectionClient::raiseClosed() {
  // One close is one failure to the owner's back-off, however many paths
  // lead to it.
  if (closed_raised_) return;
  // Set before the signal, so that a handler leading back here finds it done. connect() clears it
  // when it starts a new attempt.
  closed_raised_ = true;
  SignalClosed(this);
}

void ShareConnectionClient::connect() {
  if (candidates_.empty()) return;
  const ShareAddressCandidate& candidate = candidates_.front();
  const rtc::SocketAddress target(candidate.addresses.empty() ? rtc::IPAddress() : candidate.addresses.front(),
                                  candidate.port);
  if (socket_ && !candidate.addresses.empty()) {
    const rtc::SocketAddress remote = socket_->GetRemoteAddress();
    // A socket already connected or connecting to this very address and port is left alone, so
    // calling connect() again does not disturb it.
    const bool same = remote.ipaddr() == target.ipaddr() && remote.port() == target.port();
    if (same && socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED) {
      RTC_LOG(LS_INFO) << logPrefix() << " already connected to [" << target.ipaddr().ToSensitiveString()
                       << "]:" << target.port() << " state " << socket_->GetState();
      return;
    }
    if (same && socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTING) {
      RTC_LOG(LS_INFO) << logPrefix() << " connect already in-flight to [" << target.ipaddr().ToSensitiveString()
                       << "]:" << target.port() << ", skipping";
      return;
    }
  }
  // From here on the old connection is given up. Status and tunnels are reset before the new
  // attempt, because neither says anything about the next host address.
  setStatus(kPeerDisconnected);
  clearTunnels(true);
  if (socket_) {
    // Detached before the handover below, so that a late event of the old socket cannot be taken
    // for one of the new socket.
    socket_->UnsubscribeCloseEvent(this);
    socket_->SignalReadPacket.disconnect(this);
    socket_->SignalConnect.disconnect(this);
    // Destroyed outside whatever socket callback may have led here.
    thread_->PostTask([old = std::shared_ptr<rtc::AsyncPacketSocket>(socket_.release())] {}, RTC_FROM_HERE);
  }
  closed_raised_ = false;
  // An accept or a proof that belongs to the previous connection must not count on this one, so
  // both marks start afresh.
  token_sent_ = false;
  token_challenge_.clear();
  // Without an address the old connection is gone and nothing takes its place.
  if (candidate.addresses.empty()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " will establish connection to [" << target.ipaddr().ToSensitiveString()
                   << "]:" << target.port() << " on " << candidate.localAddress.ToSensitiveString();
  rtc::Socket* raw = thread_->socketserver()->CreateSocket(target.family(), SOCK_STREAM);
  if (!raw) {
    RTC_LOG(LS_ERROR) << "Failed to create socket";
    return;
  }
  std::unique_ptr<rtc::Socket> socket(raw);
  if (!candidate.localAddress.IsNil()) {
    // Port 0 leaves the choice of local port to the system; only the address, and so the
    // interface, is fixed.
    rtc::SocketAddress local(candidate.localAddress, 0);
    local.SetScopeID(candidate.scopeId);
    if (socket->Bind(local) != 0) {
      const int error = socket->GetError();
      RTC_LOG(LS_ERROR) << logPrefix() << " failed to bind to " << candidate.localAddress.ToSensitiveString()
                        << ": " << strerror(error) << " " << error;
      return;
    }
  }
  if (!candidate.network.description.empty() && !candidate.network.BindSocket(socket->GetDescriptor())) {
    RTC_LOG(LS_ERROR) << logPrefix() << " failed to bind to " << candidate.network.description;
    return;
  }
  rtc::SocketAddress remote = target;
  remote.SetScopeID(candidate.scopeId);
  // Framed: every share message is one 2-byte-length frame.
  rtc::AsyncTCPSocket* tcp = rtc::AsyncTCPSocket::Create(socket.release(), rtc::SocketAddress(), remote, true);
  if (!tcp) {
    RTC_LOG(LS_ERROR) << logPrefix() << " failed to connect to " << remote.ToSensitiveString() << ": "
                      << strerror(errno);
    SignalError(this, kNetworkError, kErrorConnect);
    return;
  }
  socket_.reset(tcp);
  connectSignals();
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  // The pending timer also serves setTunnelAddress() as the sign that a connection attempt is
  // under way.
  thread_->PostDelayed(RTC_FROM_HERE, 5000, this, MSG_CONNECT_TIMEOUT);
}

// Drops the front candidate and connects to the one behind it. With A and B listed, a failure of A
// leaves B and returns true; a failure of B leaves nothing and returns false, and the caller then
// reports the close. After that connect() does nothing until updateShare() adds an address.
bool ShareConnectionClient::tryNextAddress() {
  if (candidates_.empty()) return false;
  candidates_.erase(candidates_.begin());
  if (candidates_.empty()) return false;
  RTC_LOG(LS_INFO) << logPrefix() << " trying next address";
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  connect();
  return true;
}

void ShareConnectionClient::OnConnect(rtc::AsyncPacketSocket* socket) {
  RTC_LOG(LS_INFO) << logPrefix() << " connect";
  // A new connection starts with a clean slate: misses of an earlier one say
  // nothing about this one.
  missed_heartbeats_ = 0;
  // onUserData() starts authentication only in this state, so it has to be reached before the
  // host's answer to the user data comes in.
  setStatus(kPeerConnected);
  sendUserData();
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  setUpHeartbeat(false);
}

// Adds a challenge when a token for the host is stored, so that the host can prove the pairing
// before the token is sent. The challenge stays the same for the whole connection; if every
// message carried a new one, the proof for an earlier message would no longer match. Before the
// host's uuid is known there is no token to look up, and nothing is added.
void ShareConnectionClient::addUserDataAttributes(ShareMessage* message) {
  const std::string host = !peer_info_.uuid.empty() ? peer_info_.uuid : share_.uuid;
  if (host.empty() || getAuthToken(host, false).empty()) return;
  if (token_challenge_.empty()) token_challenge_ = makeTokenChallenge();
  message->AddText(kAttrTokenChallenge, token_challenge_);
}

void ShareConnectionClient::OnClose(rtc::AsyncPacketSocket* socket, int error) {
  setUpHeartbeat(false);
  // While another address is left, the failure stays internal: no error is signalled and the owner
  // is not told of a close.
  if (error != 0 && tryNextAddress()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " close : " << error;
  if (error != 0) SignalError(this, kNetworkError, kErrorSocket);
  if (socket) socket->UnsubscribeCloseEvent(this);
  close();
}

void ShareConnectionClient::disconnectWithError() { OnClose(socket_.get(), 1); }

// Unlike the base method, this does not send the token itself. It sends user data with the
// challenge, and authenticate() releases the token once the answer holds a valid proof. An
// authenticated connection needs none of this.
void ShareConnectionClient::resendAuthToken() {
  if (status_ != kPeerConnected || getAuthToken(peer_info_.uuid, false).empty()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " asking the host to prove the pairing before the token goes again";
  sendUserData();
}

void ShareConnectionClient::close() {
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  // The owner hears of the close before the status and tunnel signals that follow. The lines below
  // still use the object, so a handler of SignalClosed must not delete it on the spot.
  raiseClosed();
  ShareConnection::close();
  clearTunnels(true);
  removeProxyNetwork();
}

void ShareConnectionClient::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_CONNECT_TIMEOUT) {
    RTC_LOG(LS_ERROR) << logPrefix() << " connect timeout";
    OnClose(socket_.get(), 1);
    return;
  }
  ShareConnection::OnMessage(msg);
}

// True for a connection on its way as well as for an established one. An unset address matches
// nothing, so callers get false for secret_address_ as long as no connect code was given.
bool ShareConnectionClient::headingTo(const rtc::SocketAddress& address) const {
  if (!socket_ || address.IsNil()) return false;
  const int state = socket_->GetState();
  if (state != rtc::AsyncPacketSocket::STATE_CONNECTED && state != rtc::AsyncPacketSocket::STATE_CONNECTING) {
    return false;
  }
  const rtc::SocketAddress remote = socket_->GetRemoteAddress();
  return remote.ipaddr() == address.ipaddr() && remote.port() == address.port();
}

bool ShareConnectionClient::updateShare(const NetworkShareData& share, const kelvaron::NetworkData& network) {
  // The incoming record goes first: an address it adds counts as a change, while one it no longer
  // lists does not. The comparison must come before share_ is overwritten.
  const bool changed = shareDataDiffers(share, share_);
  const bool has_secret = !share.secretKey.empty() && !share.addresses.empty();
  if (has_secret) {
    // The secret goes only to the address its connect code named.
    secret_ = share.secretKey;
    secret_address_ = rtc::SocketAddress(share.addresses.front(), share.port);
  }
  // A connect code names the host the user means. Whoever else claims the
  // host's uuid may have answered discovery first and hold the connection,
  // with the code's address only a later candidate (or the same share data
  // already stored): the connection goes to the code's address then, or the
  // secret never leaves this device and pairing never happens. A host that
  // proved itself keeps its connection.
  const bool to_code_address = has_secret && status_ != kPeerAuthenticated && !headingTo(secret_address_);
  if (changed) share_ = share;
  if (changed || to_code_address) {
    ShareAddressCandidate candidate = MakeCandidate(share, network);
    const bool known = std::any_of(candidates_.begin(), candidates_.end(),
                                   [&](const ShareAddressCandidate& c) { return candidatesEqual(c, candidate); });
    if (to_code_address) {
      RTC_LOG(LS_INFO) << logPrefix() << " moving to the connect code's address ["
                       << secret_address_.ipaddr().ToSensitiveString() << "]:" << secret_address_.port();
      // Taken out and put back at the front, so the address is tried first and is not listed
      // twice.
      std::erase_if(candidates_, [&](const ShareAddressCandidate& c) { return candidatesEqual(c, candidate); });
      candidates_.insert(candidates_.begin(), candidate);
      connect();
    } else if (!known) {
      RTC_LOG(LS_INFO) << logPrefix() << " adding new address ["
                       << (candidate.addresses.empty() ? std::string() : candidate.addresses.front().ToSensitiveString())
                       << "]:" << candidate.port;
      const bool connecting = socket_ && socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTING;
      // Only a connect code moves a live connection, or one on its way to
      // the code's address: answers to discovery from whoever claims the
      // host's uuid never take it away. A host that proved itself keeps its
      // connection too.
      const bool keep = network.no_template || status_ == kPeerAuthenticated || share.secretKey.empty();
      // A connection that is kept gets the new address merely as a fallback for tryNextAddress().
      if (keep && (isConnected() || headingTo(secret_address_))) {
        candidates_.push_back(candidate);
      } else if (!connecting || (!candidates_.empty() && candidates_.front().network.guid == network.guid)) {
        candidates_.insert(candidates_.begin(), candidate);
        connect();
      } else {
        candidates_.push_back(candidate);
      }
    }
    // If connect() was called above, the new socket is normally still connecting, and OnConnect()
    // sends the user data instead.
    if (changed && isConnected()) {
      RTC_LOG(LS_INFO) << logPrefix() << " updating user data";
      sendUserData();
    }
  }
  if (has_secret && isConnected() && status_ == kPeerConnected) {
    // The secret does not count as a change, so a code that brings nothing else new has not
    // reached share_ yet. secretForThisHost() reads it from there to recognise a pair request.
    share_.secretKey = share.secretKey;
    const std::string secret = secretForThisHost();
    if (!secret.empty()) {
      RTC_LOG(LS_INFO) << logPrefix() << " sending secret key";
      sendSecretKey(secret);
    }
  }
  return changed;
}

void ShareConnectionClient::sendSecretKey(const std::string& key) {
  // This value stands for a wish to pair, not for a secret, so it turns into a pair request and is
  // not sent as a key.
  if (key == kPairRequestSecret) {
    requestAuth();
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " sending secret key";
  ShareMessage message(SECRET_KEY);
  message.AddText(kAttrSecretKey, key);
  // onAuthToken() refuses a token that was not asked for, so the request has to be marked as
  // pending for the host's answer to be taken.
  if (send(message)) setAuthRequestFlag(true);
}

bool ShareConnectionClient::targetUsable() const {
  const rtc::IPAddress& ip = tunnel_target_.ipaddr();
  if (ip.IsNil()) return false;
  if (rtc::IPIsLoopback(ip)) return true;
  return !rtc::IPIsAny(ip) && tunnel_target_.port() != 0;
}

void ShareConnectionClient::setTunnelAddress(const rtc::SocketAddress& address) {
  if (address == tunnel_target_ && isConnected()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " requesting tunnel socket address " << address.ToSensitiveString();
  tunnel_target_ = address;
  if (isConnected()) {
    RTC_LOG(LS_INFO) << logPrefix() << " client already connected to host, closing existing connections, if any...";
  } else if (thread_->HasPendingMessage(this, MSG_CONNECT_TIMEOUT)) {
    RTC_LOG(LS_INFO) << logPrefix() << " connect pending, will request tunnel when connected";
    // The target is already stored, and onAccept() asks for the tunnel once the host has accepted
    // this device.
    return;
  } else {
    RTC_LOG(LS_INFO) << logPrefix() << " not connected, will try to connect";
    // The code below runs on without waiting for the connection. Its messages are dropped by
    // send() until the socket is up, so what remains is clearing old tunnels and setting the
    // status; onAccept() makes the real request.
    connect();
  }
  sendCloseTunnel();
  if (targetUsable()) requestTunnel();
}

// Each condition that rules out a request is turned into a tunnel status, so the method may be
// called at any time. The user's own switch is tested first, so a disabled tunnel is reported as
// such even before authentication.
void ShareConnectionClient::requestTunnel() {
  if (!tunnel_allowed_) {
    setTunnelStatus(kTunnelDisabledOnClient);
  } else if (status_ != kPeerAuthenticated) {
    setTunnelStatus(kTunnelNotAuthenticated);
  } else if (!targetUsable()) {
    setTunnelStatus(kTunnelInactive);
  } else {
    // Shows what is already held; the status becomes active for a new tunnel when the host's
    // tunnel info arrives.
    setTunnelStatus(hasActiveTunnel() ? kTunnelActive : hasTunnels() ? kTunnelPaused : kTunnelInactive);
    RTC_LOG(LS_INFO) << logPrefix() << " sending tunnel request for " << rtc::IPIsLoopback(tunnel_target_.ipaddr());
    ShareMessage message(REQUEST_TUNNEL);
    message.AddText(kAttrTunnelTarget, tunnel_target_.ToString());
    send(message);
  }
}

void ShareConnectionClient::sendCloseTunnel() {
  RTC_LOG(LS_INFO) << logPrefix() << " sendCloseTunnel";
  // Names no tunnel id, and all tunnels are dropped on this side at once without waiting for the
  // host.
  send(ShareMessage(CLOSE_TUNNEL));
  clearTunnels(true);
}

void ShareConnectionClient::sendPauseTunnel(const std::string& tunnel_id) { sendTunnelPause(tunnel_id, true); }

void ShareConnectionClient::sendResumeTunnel(const std::string& tunnel_id) { sendTunnelPause(tunnel_id, false); }

void ShareConnectionClient::sendTunnelPause(const std::string& tunnel_id, bool pause) {
  RTC_LOG(LS_INFO) << logPrefix() << (pause ? " sendPauseTunnel" : " sendResumeTunnel");
  ShareMessage message(pause ? PAUSE_TUNNEL : RESUME_TUNNEL);
  message.AddText(kAttrTunnelId, tunnel_id);
  send(message);
  // The host is not waited for.
  for (auto& [id, tunnel] : tunnels_) {
    if (tunnel.network.guid == tunnel_id) {
      tunnel.paused = pause;
      break;
    }
  }
  // Raised directly, because pausing changes neither status_ nor tunnel_status_ and the setters
  // would therefore stay silent. An unknown id changes no tunnel but still raises the signal.
  SignalStatusChanged(this, status_, tunnelState());
}

void ShareConnectionClient::setTunnelAllowed(bool allowed) {
  ShareConnection::setTunnelAllowed(allowed);
  if (status_ == kPeerAuthenticated && !allowed) sendCloseTunnel();
  // Must come after the closing: clearTunnels() sets the status to inactive, and this call then
  // replaces it with disabled when tunnels are not allowed.
  requestTunnel();
}

void ShareConnectionClient::clearTunnels(bool reset_status) {
  std::map<std::string, ShareTunnel> gone;
  // The map is emptied before the first signal, so handlers already see no tunnels and may change
  // tunnels_ without upsetting the loop.
  gone.swap(tunnels_);
  for (const auto& [id, tunnel] : gone) SignalTunnelRemoved(tunnel);
  if (reset_status) setTunnelStatus(kTunnelInactive);
  setUpHeartbeat(false);
}

std::string ShareConnectionClient::proxyNetworkId() const {
  return kelvaron::MakeProxyNetworkId(!peer_info_.uuid.empty() ? peer_info_.uuid : share_.uuid);
}

// Raises the removal whether or not a proxy was announced, with just the id and guid filled in.
// Listeners have to match by id and put up with one they do not know.
void ShareConnectionClient::removeProxyNetwork() {
  ShareTunnel proxy;
  proxy.id = proxyNetworkId();
  proxy.network.guid = proxy.id;
  SignalTunnelRemoved(proxy);
}

void ShareConnectionClient::unpair() {
  sendUnpaired();
  // Leaves the tunnel status as it is, whereas true would set it to inactive.
  clearTunnels(false);
  removeProxyNetwork();
}

bool ShareConnectionClient::hasActiveTunnel() const {
  return std::any_of(tunnels_.begin(), tunnels_.end(), [](const auto& entry) { return !entry.second.paused; });
}

// The tunnels held come first, then the switch, then the stored status. Thus a paused tunnel shows
// as paused even if tunnels were disallowed meanwhile, and tunnel_status_, which may carry an
// error from the host, shows only when the list is empty and tunnels are allowed.
int32_t ShareConnectionClient::tunnelState() const {
  if (status_ != kPeerAuthenticated) return kTunnelInactive;
  if (hasActiveTunnel()) return kTunnelActive;
  if (hasTunnels()) return kTunnelPaused;
  if (tunnel_allowed_) return tunnel_status_;
  return kTunnelDisabledOnClient;
}

std::vector<ShareTunnel> ShareConnectionClient::getTunnels() const {
  std::vector<ShareTunnel> list;
  if (!isConnected() || share_.addresses.empty()) return list;
  for (const auto& [id, tunnel] : tunnels_) list.push_back(tunnel);
  return list;
}

void ShareConnectionClient::sendCapabilities() {
  RTC_LOG(LS_INFO) << logPrefix() << " sending capabilities";
  send(ShareMessage(CAPABILITIES));
}

bool ShareConnectionClient::proxyOnHost(const std::string& address) const {
  // "<scheme>://host:port": the proxy must be the host itself, never a
  // third party the host names.
  const size_t scheme = address.find("://");
  std::string rest = scheme == std::string::npos ? address : address.substr(scheme + 3);
  rtc::IPAddress ip;
  std::string host = rest;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    // The last colon separates the port, so an IPv6 address with a port needs the brackets handled
    // above.
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) host = rest.substr(0, colon);
  }
  return socket_ && rtc::IPFromString(host, &ip) && ip == socket_->GetRemoteAddress().ipaddr();
}

void ShareConnectionClient::OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                         const rtc::SocketAddress& remote, const int64_t& time) {
  ShareMessageReader message(data, size);
  if (!message.IsValid()) {
    RTC_LOG(LS_ERROR) << logPrefix() << " bad packet";
    return;
  }
  peer_version_ = message.PeerVersion();
  const uint8_t type = message.Type();
  // Taken before the log line, so that regular heartbeats do not fill the log.
  if (type == HEARTBEAT) {
    handleCommonMessage(message);
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " recv " << shareMessageTypeName(type);
  // The address the host's messages come from: a TCP socket's peer.
  const rtc::SocketAddress from = socket_ ? socket_->GetRemoteAddress() : remote;
  switch (type) {
    case USER_DATA:
      onUserData(message);
      break;
    case AUTH_TOKEN:
      onAuthToken(message);
      break;
    case SHARE_CONNECTION_ERROR:
      onConnectionError(message);
      break;
    case ACCEPT:
      onAccept();
      break;
    case CAPABILITIES:
      onCapabilities(message);
      break;
    case TUNNEL_INFO:
      onTunnelInfo(message, from);
      break;
    case CLOSE_TUNNEL:
      onCloseTunnel(message);
      break;
    case TUNNEL_ERROR:
      onTunnelError(message);
      break;
    default:
      handleCommonMessage(message);
      break;
  }
}

void ShareConnectionClient::onUserData(const ShareMessageReader& message) {
  std::string text;
  if (!message.GetText(kAttrUserData, &text)) return;
  const std::string old_name = peer_info_.displayName;
  // Works on a copy, so a record that is refused leaves peer_info_ untouched.
  NetworkShareInfo peer = peer_info_;
  // The reader appends teams to those already there; without this each user data message would
  // lengthen the list.
  peer.teams.clear();
  if (!decodeUserData(text, &peer)) return;
  // The host answering must be the one this connection was made for; a
  // gateway probe learns the uuid here.
  if (!share_.uuid.empty() && peer.uuid != share_.uuid) {
    RTC_LOG(LS_ERROR) << logPrefix() << " peer answered as another device, dropping";
    // This tells the owner, but does not close the socket itself. Returning here keeps the token
    // and the secret from being offered to the wrong device.
    raiseClosed();
    return;
  }
  peer_info_ = peer;
  // Different directories are accepted only if both sides allow it; one side's consent is not
  // enough.
  if (peer_info_.directory != local_info_.directory &&
      !(peer_info_.allowCrossDirectory && local_info_.allowCrossDirectory)) {
    raiseClosed();
    return;
  }
  if (peer_info_.displayName != old_name) SignalDisplayNameChanged(this, peer_info_.displayName);
  // Later user data from an authenticated host just updates the record and does not start the
  // exchange again.
  if (status_ == kPeerConnected) authenticate(message);
}

// Tries the strongest claim first: a stored token, then a secret from a connect code, then
// automatic pairing. A stored token ends the choice even when the proof fails, so neither the
// secret nor a pair request is sent in its place.
void ShareConnectionClient::authenticate(const ShareMessageReader& message) {
  const std::string token = getAuthToken(peer_info_.uuid, false);
  if (!token.empty()) {
    std::string proof;
    message.GetText(kAttrTokenProof, &proof);
    if (tokenProofMatches(token, token_challenge_, peer_info_.uuid, local_info_.uuid, proof)) {
      // Marks that an accept may now follow; onAccept() ignores one without it.
      token_sent_ = true;
      sendAuthToken(token);
    } else if (token_challenge_.empty()) {
      // The host's uuid became known only now (a probed gateway): ask it for
      // the proof before anything else.
      sendUserData();
    } else {
      RTC_LOG(LS_WARNING) << logPrefix() << " host did not prove the pairing, token withheld";
    }
    return;
  }
  const std::string secret = secretForThisHost();
  if (!secret.empty()) {
    sendSecretKey(secret);
    return;
  }
  if (mayAutoPair()) requestAuth();
}

std::string ShareConnectionClient::secretForThisHost() const {
  if (!socket_) return std::string();
  const rtc::SocketAddress remote = socket_->GetRemoteAddress();
  // Address and port must both match those of the connect code; a host with the right uuid at
  // another address gets no secret.
  if (remote.ipaddr() == secret_address_.ipaddr() && remote.port() == secret_address_.port()) return secret_;
  // A pair request is no secret; any host of the uuid may get it.
  return share_.secretKey == kPairRequestSecret ? share_.secretKey : std::string();
}

bool ShareConnectionClient::mayAutoPair() const {
  // Values the host could have copied from this device's own user data are
  // not enough: what it advertised before this device said anything (its
  // directory, and its user id or a team) must agree as well.
  const bool advertised_agrees =
      advertised_ && !share_.uuid.empty() && share_.directory == local_info_.directory &&
      ((!share_.userId.empty() && share_.userId == local_info_.userId) || sharesTeam(local_info_, share_));
  // The base check still decides by the chosen behaviour. With kAutoPairUser a shared team
  // satisfies the test above, but the base refuses unless the user ids agree.
  return advertised_agrees && ShareConnection::mayAutoPair();
}

void ShareConnectionClient::onAuthToken(const ShareMessageReader& message) {
  std::string token;
  if (!message.GetText(kAttrAuthToken, &token)) return;
  // A host cannot plant a token here: one is taken only while a request is pending.
  if (!auth_requested_) {
    RTC_LOG(LS_ERROR) << logPrefix() << " received auth token without requesting auth";
    return;
  }
  if (status_ != kPeerConnected) {
    RTC_LOG(LS_ERROR) << logPrefix() << " received auth token, but already authenticated";
    return;
  }
  // Bounds what a host can have written to storage: a token holds 1 to 1024 bytes.
  if (token.empty() || token.size() > 1024) return;
  RTC_LOG(LS_INFO) << logPrefix() << " received auth token, saving and using";
  setAuthToken(peer_info_.uuid, token);
  token_sent_ = true;
  // A new token goes straight back without a proof, since the host has just issued it. The accept
  // that follows completes the pairing.
  sendAuthToken(token);
}

void ShareConnectionClient::onConnectionError(const ShareMessageReader& message) {
  uint16_t code = 0;
  std::string key;
  bool forget = false;
  bool drop = false;
  bool unpaired = false;
  // All five values are required; if one is missing the whole message is ignored, so an error is
  // not acted on in part.
  if (!message.GetU16(kAttrErrorCode, &code) || !message.GetText(kAttrErrorKey, &key) ||
      !message.GetBool(kAttrForgetToken, &forget) || !message.GetBool(kAttrDropConnection, &drop) ||
      !message.GetBool(kAttrPeerUnpaired, &unpaired)) {
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " connection rejected " << code << " " << key << " " << forget << " " << drop
                   << " " << unpaired;
  SignalError(this, code, key);
  if (forget) {
    // Storing an empty token amounts to forgetting it, and the signal then reports that none is
    // stored.
    setAuthToken(peer_info_.uuid, std::string());
    if (status_ == kPeerAuthenticated) {
      // Falls back to connected, not disconnected: the socket remains and pairing can start again
      // on it.
      setStatus(kPeerConnected);
      removeProxyNetwork();
    }
    token_sent_ = false;
    resetAuthFlag(false);
  }
  if (forget || drop) {
    clearTunnels(true);
    if (drop) raiseClosed();
  }
  if (unpaired) SignalPeerUnpaired(this);
}

void ShareConnectionClient::onAccept() {
  // Only a host that took a token this device sent may authenticate it.
  if (!token_sent_ || status_ != kPeerConnected) {
    RTC_LOG(LS_ERROR) << logPrefix() << " ignoring accept without authentication";
    return;
  }
  // Comes first, because requestTunnel() sends nothing unless the status is authenticated.
  setStatus(kPeerAuthenticated);
  requestTunnel();
  // Ends the pairing timeout and the repeated requests, which would otherwise report a failure
  // after success.
  resetAuthFlag(false);
  sendCapabilities();
}

void ShareConnectionClient::onCapabilities(const ShareMessageReader& message) {
  std::string address;
  // A missing address, or one that is not on the host, also withdraws a proxy announced earlier,
  // so an old entry does not stay behind.
  if (status_ != kPeerAuthenticated || !message.GetText(kAttrProxyAddress, &address) || !proxyOnHost(address)) {
    removeProxyNetwork();
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " supports proxy on " << address;
  std::string password;
  // A host that names no credential is given the pairing token as the proxy password.
  if (!message.GetText(kAttrProxyCredential, &password)) password = getAuthToken(peer_info_.uuid, false);
  ShareTunnel proxy;
  proxy.id = proxyNetworkId();
  proxy.rateValue = 0;
  proxy.localInterface = network_.description;
  proxy.network = network_;
  proxy.network.guid = proxy.id;
  if (socket_) {
    proxy.network.local_address = socket_->GetLocalAddress().ipaddr();
    proxy.network.scope = socket_->GetLocalAddress().scope_id();
  }
  // Joins this device's uuid and the password as a login of the form "uuid:password"; the proxy
  // address goes in the second string.
  proxy.network.first_share_string = local_info_.uuid + ":" + password;
  proxy.network.second_share_string = address;
  SignalTunnelAdded(proxy);
}

void ShareConnectionClient::onTunnelInfo(const ShareMessageReader& message, const rtc::SocketAddress& from) {
  std::string target_text;
  // A host that names no target is taken to be the endpoint itself, at the address its messages
  // come from.
  rtc::IPAddress endpoint_ip = from.ipaddr();
  if (message.GetText(kAttrTunnelTarget, &target_text)) {
    rtc::IPAddress named;
    // A host relays its tunnels itself: an endpoint anywhere else would make
    // this device send its tunnel to a third party.
    if (!rtc::IPFromString(target_text, &named) || named != from.ipaddr()) {
      setTunnelStatus(kTunnelError);
      return;
    }
  }
  uint16_t port = 0;
  std::string tunnel_id;
  // Port and tunnel id are the required values, since without them there is no endpoint and no key
  // for tunnels_. The descriptive values below may be absent, and a missing rate keeps the
  // default.
  if (!message.GetU16(kAttrEndpointPort, &port) || !message.GetText(kAttrTunnelId, &tunnel_id) || port == 0 ||
      tunnel_id.empty()) {
    setTunnelStatus(kTunnelError);
    return;
  }
  std::string isp, country, name, ssid, public_text, proxy_address, proxy_password;
  uint64_t rate = kDefaultRateValue;
  message.GetText(kAttrIsp, &isp);
  message.GetText(kAttrCountry, &country);
  message.GetU64(kAttrRateValue, &rate);
  message.GetText(kAttrNetworkName, &name);
  message.GetText(kAttrSsid, &ssid);
  message.GetText(kAttrPublicAddress, &public_text);
  message.GetText(kAttrTunnelProxyAddress, &proxy_address);
  message.GetText(kAttrTunnelProxyCredential, &proxy_password);
  if (status_ != kPeerAuthenticated) {
    setTunnelStatus(kTunnelNotAuthenticated);
    return;
  }
  if (share_.addresses.empty()) {
    setTunnelStatus(kTunnelNoNetworks);
    return;
  }
  // The map does not hold the tunnel yet. For a first tunnel, listeners therefore get the active
  // state from tunnel_status_, provided tunnels are allowed.
  setTunnelStatus(kTunnelActive);
  ShareTunnel tunnel;
  // Built from the host's uuid and the tunnel id, while tunnels_ is keyed by the tunnel id alone,
  // because it holds the tunnels of just this host.
  tunnel.id = kelvaron::MakeNetworkId(peer_info_.uuid, tunnel_id);
  tunnel.endpoint = rtc::SocketAddress(endpoint_ip, port);
  tunnel.endpoint.SetScopeID(from.scope_id());
  tunnel.rateValue = rate;
  tunnel.localInterface = network_.description;
  tunnel.network.guid = tunnel_id;
  tunnel.network.display_name = name;
  tunnel.network.description = network_.description;
  rtc::IPAddress public_ip;
  if (rtc::IPFromString(public_text, &public_ip)) tunnel.network.public_address = public_ip;
  if (socket_) {
    tunnel.network.local_address = socket_->GetLocalAddress().ipaddr();
    tunnel.network.scope = socket_->GetLocalAddress().scope_id();
  }
  tunnel.network.isp = isp;
  tunnel.network.country_code = country;
  tunnel.network.ssid = ssid;
  // A proxy elsewhere is left out, but the tunnel itself is still set up.
  if (!proxy_address.empty() && proxyOnHost(proxy_address)) {
    tunnel.network.first_share_string = local_info_.uuid + ":" + proxy_password;
    tunnel.network.second_share_string = proxy_address;
  }
  tunnel.network.no_template = network_.no_template;
  RTC_LOG(LS_INFO) << logPrefix() << " received tunnel info " << tunnel.endpoint.ipaddr().ToSensitiveString() << ":"
                   << port << " " << tunnel.id;
  auto it = tunnels_.find(tunnel_id);
  if (it != tunnels_.end() && shareTunnelsEqual(it->second, tunnel)) {
    // Repeated info about an unchanged tunnel merely ends its pause and raises neither a removal
    // nor an addition.
    it->second.paused = false;
  } else {
    if (it != tunnels_.end()) {
      // Copied because the erase destroys the entry, and the signal is raised after it. The
      // removal goes out before the addition, so listeners do not hold two tunnels with the same
      // id.
      const ShareTunnel old = it->second;
      tunnels_.erase(it);
      SignalTunnelRemoved(old);
    }
    tunnels_[tunnel_id] = tunnel;
    SignalTunnelAdded(tunnel);
  }
  setUpHeartbeat(false);
}

void ShareConnectionClient::onCloseTunnel(const ShareMessageReader& message) {
  std::string tunnel_id;
  if (!message.GetText(kAttrTunnelId, &tunnel_id)) return;
  RTC_LOG(LS_INFO) << logPrefix() << " received close tunnel for " << tunnel_id;
  auto it = tunnels_.find(tunnel_id);
  if (it == tunnels_.end()) return;
  const ShareTunnel removed = it->second;
  tunnels_.erase(it);
  // The status goes back to inactive only with the last tunnel; closing one of two leaves it
  // alone.
  if (tunnels_.empty()) setTunnelStatus(kTunnelInactive);
  SignalTunnelRemoved(removed);
  setUpHeartbeat(false);
}

void ShareConnectionClient::onTunnelError(const ShareMessageReader& message) {
  uint16_t code = 0;
  bool close_all = false;
  uint16_t status = 0;
  if (!message.GetU16(kAttrErrorCode, &code) || !message.GetBool(kAttrCloseAll, &close_all) ||
      !message.GetU16(kAttrTunnelStatus, &status)) {
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " tunnel error " << code << " " << status;
  setTunnelStatus(status);
  // Passing false keeps the status the host has just reported; true would overwrite it with
  // inactive.
  if (close_all) clearTunnels(false);
}

}  // namespace networksharing

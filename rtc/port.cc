/*
 * Keeps a transport endpoint's connections, announces its local candidates, and answers or reports
 * checks from addresses without a connection. owned_ holds the live connections, while
 * connections_ is only an index into it by remote address. Ending a connection takes it out of
 * both and parks it in ended_ until a posted message frees it, so code still running inside the
 * connection stays valid. Derived ports do the socket work: they call AddAddress for what they
 * gather and supply the SendTo used here for refusals.
 */
#include "rtc/port.h"

#include <algorithm>
#include <sstream>

#include "rtc/connection.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace cricket {

namespace {

// RFC 8445 5.1.2.1 with a fixed local preference: each port has one address.
constexpr uint32_t kLocalPreference = 65535;

// Three fields from the top: 8 bits of type, 16 of local preference, 8 of component. Type 126 with
// component 1 gives 2113929216 + 16776960 + 255 = 2130706431; component 2 gives one less. The
// clamp keeps the last field within 0 to 255: component 0 would otherwise yield 256, which needs a
// ninth bit.
uint32_t CandidatePriority(uint32_t type_preference, int component) {
  const uint32_t component_part = 256 - static_cast<uint32_t>(std::clamp(component, 1, 256));
  return (type_preference << 24) | (kLocalPreference << 8) | component_part;
}

// The same for candidates that share type, protocol and base (RFC 8445 5.1.1.3).
std::string Foundation(const std::string& type, const std::string& protocol, const rtc::IPAddress& base) {
  const std::string key = type + protocol + base.ToString();
  uint32_t hash = 2166136261u;  // FNV-1a: stable across runs and builds
  // The unsigned char matters: a negative char would be sign-extended and change the upper bits of
  // the hash. The multiplication wraps modulo 2^32 by design.
  for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
  // At most ten digits, well within the 32 characters ICE allows for a foundation.
  return std::to_string(hash);
}

}  // namespace

// Without a network the address stays a default one. The address is read once, so later changes of
// the network's best address do not reach this port. The tiebreaker made here holds until
// SetIceTiebreaker replaces it.
Port::Port(rtc::Thread* thread, const std::string& type, rtc::PacketSocketFactory* factory,
           const rtc::Network* network, uint16_t min_port, uint16_t max_port, const std::string& username_fragment,
           const std::string& password)
    : thread_(thread),
      factory_(factory),
      type_(type),
      network_(network),
      ip_(network ? network->GetBestIP() : rtc::IPAddress()),
      min_port_(min_port),
      max_port_(max_port),
      username_fragment_(username_fragment),
      password_(password),
      tiebreaker_(CreateIceTiebreaker()) {}

Port::~Port() {
  // Whoever learns of the connections' end below finds the port gone.
  weak_factory_.InvalidateWeakPtrs();
  connections_.clear();
  // Shutdown may call back into the port. With the list moved to a local, such a call finds no
  // connections, and DestroyConnection returns without touching the one being ended.
  std::vector<std::unique_ptr<Connection>> owned = std::move(owned_);
  for (const auto& connection : owned) connection->Shutdown();
}

bool Port::HandleIncomingPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                const rtc::SocketAddress& remote_address, int64_t packet_time_us) {
  return false;
}

void Port::OnSentPacket(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& sent_packet) {
  SignalSentPacket(sent_packet);
}

void Port::OnMessage(rtc::Message* message) {
  switch (message->message_id) {
    case MSG_DESTROY_CONNECTION: {
      // By id: the connection may have been destroyed another way meanwhile.
      const uint32_t id = static_cast<rtc::TypedMessageData<uint32_t>*>(message->pdata)->data();
      auto it = std::find_if(owned_.begin(), owned_.end(), [id](const auto& c) { return c->id() == id; });
      if (it != owned_.end()) DestroyConnection(it->get());
      break;
    }
    case MSG_DELETE_CONNECTIONS:
      // Runs from the message loop, after the call that ended these connections has returned.
      // Emptying the list also lets the next DestroyConnection post again.
      ended_.clear();
      break;
  }
}

Connection* Port::GetConnection(const rtc::SocketAddress& remote_address) const {
  auto it = connections_.find(remote_address);
  return it == connections_.end() ? nullptr : it->second;
}

void Port::AddOrReplaceConnection(Connection* connection) {
  // Ownership comes first, so the connection is held by the port before the map points to it.
  AddParallelConnection(connection);
  auto [it, inserted] = connections_.emplace(connection->remote_candidate().address(), connection);
  if (inserted || it->second == connection) return;
  Connection* replaced = it->second;
  // The map is switched before the old connection is destroyed: DestroyConnection then sees that
  // the entry belongs to another connection and leaves it in place.
  it->second = connection;
  RTC_LOG(LS_INFO) << ToString() << ": Replacing " << replaced->ToString() << " with " << connection->ToString();
  DestroyConnection(replaced);
}

void Port::AddParallelConnection(Connection* connection) {
  for (const auto& owned : owned_) {
    // Taking the same pointer twice would give it two unique_ptr owners and free it twice.
    if (owned.get() == connection) return;
  }
  owned_.emplace_back(connection);
}

// The search compares pointers only, so a second call for a connection already ended does nothing.
void Port::DestroyConnection(Connection* connection) {
  auto it = std::find_if(owned_.begin(), owned_.end(), [connection](const auto& c) { return c.get() == connection; });
  if (it == owned_.end()) return;
  ended_.push_back(std::move(*it));
  owned_.erase(it);
  auto mapped = connections_.find(connection->remote_candidate().address());
  // A parallel connection can share its remote address with a mapped one; ending it must not
  // remove the other's entry.
  if (mapped != connections_.end() && mapped->second == connection) connections_.erase(mapped);
  // One message serves a whole batch. If three connections end in the same turn, the first posts
  // and the other two join the list that the message clears.
  if (ended_.size() == 1) thread_->Post(RTC_FROM_HERE, this, MSG_DELETE_CONNECTIONS);
  // The connection may be in the middle of one of its own callbacks: it is
  // freed by the message, never here.
  connection->Shutdown();
}

void Port::DestroyConnectionAsync(Connection* connection) {
  // Carries the id, not the pointer: by the time the message runs the connection may be freed, and
  // its address may belong to a new one.
  thread_->Post(RTC_FROM_HERE, this, MSG_DESTROY_CONNECTION, new rtc::TypedMessageData<uint32_t>(connection->id()));
}

bool Port::IsCompatibleAddress(const rtc::SocketAddress& address) const {
  const rtc::IPAddress& remote = address.ipaddr();
  if (remote.family() != ip_.family()) return false;
  // IPv4 needs only the same family. For IPv6 a link-local address pairs only with another
  // link-local one, since it is not reachable beyond its link.
  return remote.family() != AF_INET6 || rtc::IPIsLinkLocal(remote) == rtc::IPIsLinkLocal(ip_);
}

void Port::Destroy() {
  if (destroyed_) return;
  // Set before the callbacks run, so one that calls Destroy again returns at once.
  destroyed_ = true;
  RTC_LOG(LS_INFO) << ToString() << ": Port deleted";
  // A callback may drop subscriptions (its own or others'): walk a snapshot
  // of serials and skip those that left meanwhile.
  std::vector<uint64_t> serials;
  // Serials identify entries where keys cannot: keys may be null or shared. A subscription added
  // by a callback is not in the snapshot and is not run.
  for (const auto& subscription : destroyed_subscriptions_) serials.push_back(subscription.serial);
  for (uint64_t serial : serials) {
    auto it = std::find_if(destroyed_subscriptions_.begin(), destroyed_subscriptions_.end(),
                           [serial](const DestroyedSubscription& s) { return s.serial == serial; });
    if (it == destroyed_subscriptions_.end()) continue;
    // A copy, because the callback may unsubscribe itself, which would destroy the function object
    // while it is running.
    const auto callback = it->callback;
    callback(this);
  }
}

void Port::SubscribePortDestroyed(std::function<void(Port*)> callback, const void* key) {
  destroyed_subscriptions_.push_back({key, next_subscription_serial_++, std::move(callback)});
}
void Port::UnsubscribePortDestroyed(const void* key) {
  // Removes all entries with the key, so passing null drops the subscriptions made without one.
  std::erase_if(destroyed_subscriptions_, [key](const DestroyedSubscription& s) { return s.key == key; });
}

void Port::CopyPortInformationToPacketInfo(rtc::PacketInfo* info) const {
  info->protocol = GetProtocol();
  info->network_id = network_ ? network_->id() : 0;
}

std::vector<Connection*> Port::owned_connections() const {
  std::vector<Connection*> connections;
  for (const auto& owned : owned_) connections.push_back(owned.get());
  return connections;
}

void Port::OnReadyToSend(rtc::AsyncPacketSocket* socket) {
  // A snapshot, as a callback may add or destroy connections and so change owned_ during the walk.
  const std::vector<Connection*> connections = owned_connections();
  for (Connection* connection : connections) {
    // Skip any that a callback destroyed meanwhile.
    if (std::any_of(owned_.begin(), owned_.end(), [connection](const auto& c) { return c.get() == connection; })) {
      connection->OnReadyToSend();
    }
  }
}

std::string Port::ToString() const {
  std::ostringstream out;
  out << "Port[" << std::hex << reinterpret_cast<uintptr_t>(this) << std::dec << ":" << content_name_ << ":"
      << component_ << ":" << generation_ << ":" << type_ << ":" << (network_ ? network_->ToString() : "") << "]";
  return out.str();
}

void Port::AddAddress(const rtc::SocketAddress& address, const rtc::SocketAddress& base_address,
                      const rtc::SocketAddress& related_address, const std::string& protocol,
                      const std::string& relay_protocol, const std::string& tcptype, const std::string& type,
                      uint32_t type_preference, uint32_t relay_preference, const std::string& url, bool is_final) {
  // The candidate copies the port's component, generation and content name as they are now. Set
  // them before gathering: later changes do not reach candidates already stored.
  Candidate candidate;
  candidate.set_component(component_);
  candidate.set_protocol(protocol);
  candidate.set_relay_protocol(relay_protocol);
  candidate.set_address(address);
  candidate.set_base_address(base_address);
  candidate.set_related_address(related_address);
  candidate.set_tcptype(tcptype);
  candidate.set_type(type);
  candidate.set_priority(CandidatePriority(type_preference, component_));
  candidate.set_username(username_fragment_);
  candidate.set_password(password_);
  candidate.set_generation(generation_);
  // Only the base's IP goes in, not its port, so candidates that differ just in port number share
  // a foundation.
  candidate.set_foundation(Foundation(type, protocol, base_address.ipaddr()));
  candidate.set_url(url);
  candidate.set_transport_name(content_name_);
  if (network_) {
    candidate.set_network_name(network_->name());
    candidate.set_network_type(network_->type());
    candidate.set_network_id(network_->id());
  }
  (void)relay_preference;  // no relays here
  // Stored before it is announced, so a slot that reads Candidates() finds it there. The signal
  // passes the local object, which stays valid even if a slot makes the vector grow.
  candidates_.push_back(candidate);
  SignalCandidateReady(this, candidate);
  if (is_final) SignalPortComplete(this);
}

void Port::OnReadPacketFromUnknownAddress(const char* data, size_t size, const rtc::SocketAddress& address,
                                          ProtocolType proto) {
  StunMessage message(0, std::string());
  if (!StunMessage::IsStunMessage(data, size) || !message.Read(data, size)) {
    RTC_LOG(LS_VERBOSE) << ToString() << ": Dropped a packet from unknown address "
                        << address.ToSensitiveString();
    return;
  }
  if (message.type() != STUN_BINDING_REQUEST) return;  // an answer to nothing of ours
  // Zero accepts the check; another value is the error number sent back to the sender.
  const int error = ValidateBindingRequest(message, data, size, username_fragment_, password_);
  if (error != 0) {
    RTC_LOG(LS_WARNING) << ToString() << ": Refused a check from " << address.ToSensitiveString() << " with error "
                        << error;
    const std::string answer = BuildBindingErrorResponse(message, error, password_);
    rtc::PacketOptions options;
    CopyPortInformationToPacketInfo(&options.info_signaled_after_sent);
    SendTo(answer.data(), answer.size(), address, options, false);
    return;
  }
  const std::string& username = *message.GetAttribute(STUN_ATTR_USERNAME);
  // The username reads "ours:theirs", so "abcd:wxyz" gives "wxyz". Without a colon, find returns
  // npos, adding 1 wraps to 0, and the whole name is taken.
  const std::string remote_ufrag = username.substr(username.find(':') + 1);
  // The message is a local object: slots may use the pointer during the signal but must not keep
  // it.
  SignalUnknownAddress(this, address, proto, &message, remote_ufrag, false);
}

}  // namespace cricket

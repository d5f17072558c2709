#include "tests/sharehost/sharehost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "networksharing/sharetoken.h"
#include "rtc/async_tcp_socket.h"
#include "rtc/base64.h"
#include "rtc/json.h"
#include "rtc/physical_socket_server.h"

namespace sharehost {

using networksharing::ShareMessage;
using networksharing::ShareMessageReader;
namespace ns = networksharing;

// One relayed tunnel: the client's packets arrive on |front| and leave for
// the target from |back|; answers go the other way.
struct ShareHost::Relay : public sigslot::has_slots<> {
  std::unique_ptr<rtc::AsyncUDPSocket> front;
  std::unique_ptr<rtc::AsyncUDPSocket> back;
  rtc::SocketAddress target;
  rtc::SocketAddress client;
  uint64_t* relayed = nullptr;
  void OnFront(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& from,
               const int64_t&) {
    client = from;
    ++*relayed;
    back->SendTo(data, size, target, rtc::PacketOptions());
  }
  void OnBack(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& from,
              const int64_t&) {
    if (!client.IsNil()) front->SendTo(data, size, client, rtc::PacketOptions());
  }
};

ShareHost::ShareHost(const Options& options) : options_(options) {}
ShareHost::~ShareHost() { DropAll(); }

bool ShareHost::Start() {
  rtc::SocketServer* ss = rtc::Thread::Current()->socketserver();
  std::unique_ptr<rtc::Socket> socket(ss->CreateSocket(options_.listen.family(), SOCK_STREAM));
  if (!socket) return false;
  int on = 1;
  setsockopt(socket->GetDescriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (socket->Bind(options_.listen) != 0 || socket->Listen(8) != 0) return false;
  listener_ = std::make_unique<rtc::AsyncTcpListenSocket>(socket.release(), true);
  listener_->SignalNewConnection.connect(this, &ShareHost::OnNewConnection);
  return true;
}

rtc::SocketAddress ShareHost::address() const {
  return listener_ ? listener_->GetLocalAddress() : rtc::SocketAddress();
}

std::string ShareHost::ConnectCode() const {
  ns::NetworkShareData share;
  static_cast<ns::NetworkShareInfo&>(share) = options_.info;
  share.addresses.push_back(address().ipaddr());
  share.port = address().port();
  share.secretKey = options_.secret;
  return rtc::Base64::Encode(rtc::JsonToCompactString(
      ns::shareDataToJson(share, ns::kUserDataMask | ns::kFieldAddresses | ns::kFieldPort | ns::kFieldSecret)));
}

std::string ShareHost::Advertisement() const {
  return rtc::Base64::Encode(ns::userDataToText(options_.info, ns::kAdvertisementMask));
}

void ShareHost::DropAll() {
  clients_.clear();
  listener_.reset();
}

void ShareHost::Event(const std::string& text) {
  if (on_event) on_event(text);
}

ShareHost::Client* ShareHost::Find(rtc::AsyncPacketSocket* socket) {
  auto it = clients_.find(socket);
  return it == clients_.end() ? nullptr : it->second.get();
}

void ShareHost::OnNewConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket) {
  auto client = std::make_unique<Client>();
  client->socket.reset(socket);
  socket->SignalReadPacket.connect(this, &ShareHost::OnPacket);
  socket->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* s, int error) { OnClosed(s, error); });
  clients_[socket] = std::move(client);
  ++counters_.connections;
  Event("connection");
}

void ShareHost::OnClosed(rtc::AsyncPacketSocket* socket, int error) {
  auto it = clients_.find(socket);
  if (it == clients_.end()) return;
  // Not destroyed inside its own callback.
  std::shared_ptr<Client> gone(it->second.release());
  clients_.erase(it);
  rtc::Thread::Current()->PostTask([gone] {});
  Event("closed");
}

void ShareHost::Send(Client* client, const ShareMessage& message) {
  client->socket->Send(message.bytes().data(), message.bytes().size(), rtc::PacketOptions());
}

void ShareHost::SendUserData(Client* client) {
  ns::NetworkShareInfo info = options_.info;
  if (options_.impostor) {
    // Whatever the client said about itself, said back.
    info.directory = client->info.directory;
    info.userId = client->info.userId;
    info.teams = client->info.teams;
    info.allowCrossDirectory = client->info.allowCrossDirectory;
  }
  ShareMessage message(ns::USER_DATA);
  message.AddText(ns::kAttrUserData, ns::userDataToText(info, ns::kUserDataMask));
  auto token = tokens_.find(client->info.uuid);
  if (!options_.impostor && token != tokens_.end() && !client->challenge.empty()) {
    message.AddText(ns::kAttrTokenProof,
                    ns::tokenProof(token->second, client->challenge, options_.info.uuid, client->info.uuid));
  }
  Send(client, message);
}

void ShareHost::Accept(Client* client) {
  client->authenticated = true;
  ++counters_.accepts_sent;
  Send(client, ShareMessage(ns::ACCEPT));
  Event("accepted " + client->info.uuid);
}

void ShareHost::OpenTunnel(Client* client, const std::string& target_text) {
  rtc::SocketAddress target;
  const size_t colon = target_text.rfind(':');
  if (colon == std::string::npos) return;
  std::string host = target_text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  rtc::IPAddress ip;
  if (!rtc::IPFromString(host, &ip)) return;
  target = rtc::SocketAddress(ip, atoi(target_text.c_str() + colon + 1));
  rtc::SocketServer* ss = rtc::Thread::Current()->socketserver();
  auto relay = std::make_unique<Relay>();
  relay->target = target;
  relay->relayed = &counters_.relayed_packets;
  const rtc::IPAddress local = client->socket->GetLocalAddress().ipaddr();
  relay->front.reset(rtc::AsyncUDPSocket::Create(ss, rtc::SocketAddress(local, 0)));
  relay->back.reset(rtc::AsyncUDPSocket::Create(ss, rtc::SocketAddress(rtc::IPAddress(INADDR_ANY), 0)));
  if (!relay->front || !relay->back) return;
  relay->front->SignalReadPacket.connect(relay.get(), &Relay::OnFront);
  relay->back->SignalReadPacket.connect(relay.get(), &Relay::OnBack);
  const std::string id = "t" + std::to_string(next_tunnel_++);
  ShareMessage info(ns::TUNNEL_INFO);
  info.AddU16(ns::kAttrEndpointPort, relay->front->GetLocalAddress().port());
  info.AddText(ns::kAttrTunnelId, id);
  info.AddText(ns::kAttrNetworkName, "host link");
  info.AddText(ns::kAttrIsp, "Test ISP");
  if (options_.impostor || options_.tunnel_elsewhere) {
    // Point the client somewhere else entirely.
    info.AddText(ns::kAttrTunnelTarget, "198.51.100.99");
  }
  client->relays.push_back(std::move(relay));
  ++counters_.tunnels;
  Send(client, info);
  Event("tunnel " + id + " to " + target.ToString());
}

void ShareHost::OnPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress&,
                         const int64_t&) {
  Client* client = Find(socket);
  ShareMessageReader message(data, size);
  if (!client || !message.IsValid()) return;
  switch (message.Type()) {
    case ns::USER_DATA: {
      std::string text;
      if (!message.GetText(ns::kAttrUserData, &text)) return;
      ns::NetworkShareInfo info;
      if (!ns::decodeUserData(text, &info)) return;
      client->info = info;
      message.GetText(ns::kAttrTokenChallenge, &client->challenge);
      SendUserData(client);
      if (options_.impostor) {
        // An ACCEPT nobody earned, and a tunnel nobody asked for.
        Accept(client);
        OpenTunnel(client, "203.0.113.1:9");
      }
      break;
    }
    case ns::SECRET_KEY: {
      ++counters_.secrets_received;
      std::string secret;
      message.GetText(ns::kAttrSecretKey, &secret);
      Event("secret received");
      if (options_.impostor || secret != options_.secret || options_.secret.empty()) return;
      client->pending_token = ns::generateAuthToken();
      ShareMessage answer(ns::AUTH_TOKEN);
      answer.AddText(ns::kAttrAuthToken, client->pending_token);
      Send(client, answer);
      break;
    }
    case ns::REQUEST_AUTH: {
      Event("pair request");
      if (!options_.accept_pairs || options_.impostor) return;
      client->pending_token = ns::generateAuthToken();
      ShareMessage answer(ns::AUTH_TOKEN);
      answer.AddText(ns::kAttrAuthToken, client->pending_token);
      Send(client, answer);
      break;
    }
    case ns::AUTH_TOKEN: {
      ++counters_.tokens_received;
      Event("token received");
      std::string token;
      message.GetText(ns::kAttrAuthToken, &token);
      if (options_.impostor) return;
      auto stored = tokens_.find(client->info.uuid);
      if (!client->pending_token.empty() && token == client->pending_token) {
        tokens_[client->info.uuid] = token;
        client->pending_token.clear();
        Accept(client);
      } else if (stored != tokens_.end() && stored->second == token) {
        Accept(client);
      } else {
        ShareMessage error(ns::SHARE_CONNECTION_ERROR);
        error.AddU16(ns::kAttrErrorCode, 3);
        error.AddText(ns::kAttrErrorKey, "{{PELVORO.ERROR.UNPAIRED}}");
        error.AddBool(ns::kAttrForgetToken, true);
        error.AddBool(ns::kAttrDropConnection, false);
        error.AddBool(ns::kAttrPeerUnpaired, false);
        Send(client, error);
      }
      break;
    }
    case ns::HEARTBEAT: {
      uint8_t is_response = 1;
      message.GetU8(ns::kAttrIsResponse, &is_response);
      if (is_response != 0 || !options_.answer_heartbeats) return;
      ++counters_.heartbeats;
      uint16_t sequence = 0;
      message.GetU16(ns::kAttrSequence, &sequence);
      ShareMessage answer(ns::HEARTBEAT);
      answer.AddU8(ns::kAttrIsResponse, 1);
      answer.AddU16(ns::kAttrSequence, sequence);
      Send(client, answer);
      break;
    }
    case ns::REQUEST_TUNNEL: {
      if (!client->authenticated) return;
      std::string target;
      if (message.GetText(ns::kAttrTunnelTarget, &target)) OpenTunnel(client, target);
      break;
    }
    case ns::CLOSE_TUNNEL:
      client->relays.clear();
      break;
    case ns::PAUSE_TUNNEL:
    case ns::RESUME_TUNNEL: {
      std::string id;
      if (!client->authenticated || !message.GetText(ns::kAttrTunnelId, &id)) return;
      const bool pause = message.Type() == ns::PAUSE_TUNNEL;
      ++(pause ? counters_.pauses : counters_.resumes);
      Event((pause ? "pause " : "resume ") + id);
      break;
    }
    default:
      break;
  }
}

namespace {

constexpr uint16_t kMdnsPort = 5353;
const char kServiceLabels[][17] = {"_kelvaronsharing", "_tcp", "local"};

void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void PutName(std::string* out, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    out->push_back(static_cast<char>(label.size()));
    *out += label;
  }
  out->push_back(0);
}

void PutRecord(std::string* out, const std::vector<std::string>& name, uint16_t type, const std::string& data) {
  PutName(out, name);
  PutU16(out, type);
  PutU16(out, 1);
  PutU16(out, 0);
  PutU16(out, 120);
  PutU16(out, static_cast<uint16_t>(data.size()));
  *out += data;
}

}  // namespace

MdnsResponder::MdnsResponder(const rtc::IPAddress& address, uint16_t share_port, const std::string& user_data)
    : address_(address), port_(share_port), user_data_(user_data) {}

MdnsResponder::~MdnsResponder() = default;

bool MdnsResponder::Start() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  ip_mreq group{};
  inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(address_.v4AddressAsHostOrderInteger());
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group.imr_interface, sizeof(group.imr_interface));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    ::close(fd);
    return false;
  }
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver());
  rtc::Socket* wrapped = ss->WrapSocket(fd);
  if (!wrapped) return false;
  socket_ = std::make_unique<rtc::AsyncUDPSocket>(wrapped);
  socket_->SignalReadPacket.connect(this, &MdnsResponder::OnPacket);
  return true;
}

void MdnsResponder::OnPacket(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& from,
                             const int64_t&) {
  // A query (QR clear) with one question naming the service.
  if (size < 12 || (static_cast<uint8_t>(data[2]) & 0x80) != 0) return;
  const std::string packet(data, size);
  if (packet.find("\x10_kelvaronsharing\x04_tcp\x05local") == std::string::npos) return;
  const std::vector<std::string> service = {kServiceLabels[0], kServiceLabels[1], kServiceLabels[2]};
  ns::NetworkShareInfo info;
  ns::decodeUserData(user_data_, &info);
  std::vector<std::string> instance = service;
  instance.insert(instance.begin(), info.uuid.empty() ? "host" : info.uuid);
  const std::vector<std::string> target = {info.uuid.empty() ? "host" : info.uuid, "local"};
  std::string answer;
  PutU16(&answer, 0);
  PutU16(&answer, 0x8400);
  PutU16(&answer, 0);
  PutU16(&answer, 4);
  PutU16(&answer, 0);
  PutU16(&answer, 0);
  std::string ptr;
  PutName(&ptr, instance);
  PutRecord(&answer, service, 12, ptr);
  std::string srv;
  PutU16(&srv, 0);
  PutU16(&srv, 0);
  PutU16(&srv, port_);
  PutName(&srv, target);
  PutRecord(&answer, instance, 33, srv);
  std::string txt = "userData=" + user_data_;
  PutRecord(&answer, instance, 16, std::string(1, static_cast<char>(txt.size())) + txt);
  const uint32_t v4 = address_.v4AddressAsHostOrderInteger();
  std::string a;
  for (int shift = 24; shift >= 0; shift -= 8) a.push_back(static_cast<char>(v4 >> shift));
  PutRecord(&answer, target, 1, a);
  // Queries from another port than 5353 want a unicast answer.
  const rtc::SocketAddress to =
      from.port() == kMdnsPort ? rtc::SocketAddress(rtc::IPAddress(0xE00000FBu), kMdnsPort) : from;
  socket_->SendTo(answer.data(), answer.size(), to, rtc::PacketOptions());
  ++answered_;
}

}  // namespace sharehost

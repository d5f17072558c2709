// The test tunnel server against the client's own transport channel and
// bonded connections over loopback: the links come up, ids are exchanged,
// the client's data comes out in order and whole, and the server's data,
// retransmissions and notices reach the client's connection.

#include "tests/tunnelserver/tunnelserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/headercompressor.h"
#include "base/packetpoolmanager.h"
#include "net/base/packetfragmenter.h"
#include "net/websocket/websocketclientmanager.h"
#include "rtc/async_udp_socket.h"
#include "rtc/fake_clock.h"
#include "rtc/stun.h"
#include "rtc/transport_test_util.h"
#include "tests/peers/testcertificates.h"
#include "tests/tunnelserver/controlanswers.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron::tunnelserver {
namespace {

constexpr uint8_t kFirstLinkId = 9;
constexpr char kHostName[] = "tunnel.test";

class Owner : public TransportChannelOwner {
 public:
  JsonEventLogger* GetEventLogger() override { return nullptr; }
  ServerInfo GetConnectedServer() override { return {}; }
  std::string GetDeviceUuid() override { return "device-1"; }
  std::optional<std::string> GetLocationCountryCode() override { return std::nullopt; }
};

// An IPv4 UDP packet from |src_port| to |dst_port| with |size| bytes of
// payload (no checksums: nothing here reads them).
std::string InnerPacket(uint16_t src_port, uint16_t dst_port, size_t size, char fill, bool reply = false) {
  std::string p(28 + size, fill);
  const uint16_t total = static_cast<uint16_t>(p.size());
  const unsigned char header[20] = {0x45, 0, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total),
                                    0, 0, 0x40, 0, 64, 17, 0, 0, 10, 202, 0, static_cast<unsigned char>(reply ? 1 : 2),
                                    10, 202, 0, static_cast<unsigned char>(reply ? 2 : 1)};
  p.replace(0, 20, reinterpret_cast<const char*>(header), 20);
  const unsigned char udp[8] = {static_cast<unsigned char>(src_port >> 8), static_cast<unsigned char>(src_port),
                                static_cast<unsigned char>(dst_port >> 8), static_cast<unsigned char>(dst_port),
                                static_cast<unsigned char>((size + 8) >> 8), static_cast<unsigned char>(size + 8),
                                0, 0};
  p.replace(20, 8, reinterpret_cast<const char*>(udp), 8);
  return p;
}

PacketRef TunnelPacket(const std::string& inner, uint16_t flow, uint16_t seq) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(inner.size()));
  packet->SetPayloadLength(inner.size());
  std::memcpy(packet->GetPayload(), inner.data(), inner.size());
  packet->SetFlow(flow);
  packet->SetSeqNum(seq);
  return packet;
}

std::string PayloadOf(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.GetPayload()), packet.GetPayloadLength());
}

// The client's channel on the test's thread and clock, and the server.
class TunnelServerTest : public ::testing::TestWithParam<std::string>, public sigslot::has_slots<> {
 protected:
  TunnelServerTest() : certificates_(kHostName) {
    // The websocket client's thread waits in its library's own loop, which
    // a test clock cannot drive: the websocket runs on real time.
    if (GetParam() != "https") {
      clock_ = std::make_unique<rtc::ScopedFakeClock>();
      driver_ = std::make_unique<ClockDriver>(clock_.get());
    }
    SetChannelSettingsAccess([this](const std::string& section, bool, const std::function<void(Json::Value&)>& use) {
      use(section == "connection_settings" ? env_.settings : settings_[section]);
    });
    WebSocketClientManager::SetCaFilePathForTesting(certificates_.ca_file());
    channel_ = std::make_unique<KelvaronTransportChannel>();
    channel_->Initialize(&owner_);
    channel_->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-lo"));
    channel_->port_allocator()->SetDefaultGatewayLookup(
        [](const std::string&, int) { return rtc::IPAddress(0xC0000201u); });

    ServerOptions options;
    options.key = kTestKey;
    options.first_link_id = kFirstLinkId;
    const rtc::SocketAddress any_port(rtc::Ip("127.0.0.1"), 0);
    if (GetParam() == "udp") options.udp = any_port;
    if (GetParam() == "tcp") options.tcp = any_port;
    if (GetParam() == "https") {
      options.websocket = any_port;
      options.certificate_file = certificates_.certificate_file();
      options.key_file = certificates_.key_file();
    }
    server_ = std::make_unique<TunnelServer>(options, [this](Packet* packet) { delivered_.push_back(PayloadOf(*packet)); });
    std::string error;
    EXPECT_TRUE(server_->Start(&error)) << error;
  }

  ~TunnelServerTest() override {
    channel_.reset();
    server_.reset();
    Pump();
    WebSocketClientManager::Release();
    WebSocketClientManager::SetCaFilePathForTesting("");
    SetForceWebSocketTransport(false);
    SetChannelSettingsAccess(nullptr);
  }

  bool RunUntil(const std::function<bool()>& condition, int64_t limit_ms = 15000) {
    if (driver_) return driver_->RunUntil(condition, limit_ms);
    for (int64_t t = 0; t < limit_ms && !condition(); t += 10) rtc::Thread::Current()->ProcessMessages(10);
    return condition();
  }

  // Connects and waits until both ends know each other's id of the link.
  void Connect() {
    rtc::SocketAddress address;
    if (GetParam() == "udp") address = server_->udp_address();
    if (GetParam() == "tcp") address = server_->tcp_address();
    if (GetParam() == "https") {
      address = rtc::SocketAddress(kHostName, server_->websocket_port());
      address.SetResolvedIP(rtc::Ip("127.0.0.1"));
      SetForceWebSocketTransport(true);
    }
    channel_->AddRemoteCandidateWithToken(address, GetParam(), kTestKey, 0, false, "");
    channel_->Connect();
    ASSERT_TRUE(RunUntil([this] { return channel_->connected(); })) << log_.text();
    connection_ = channel_->usable_connections()[0];
    ASSERT_TRUE(RunUntil([this] {
      return connection_->GetRemoteId() != 0 && server_->link_count() > 0 && ServerLinkOf() &&
             ServerLinkOf()->client_id() == connection_->GetId();
    })) << server_->Report();
    connection_->SignalReadTunnelPacket.connect(this, &TunnelServerTest::OnClientData);
    connection_->SignalInBandMessage.connect(this, &TunnelServerTest::OnClientMessage);
  }

  // Two links (the second from 127.0.0.2), each known to both ends.
  void ConnectTwoLinks() {
    channel_->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-lo2", "127.0.0.2"));
    Connect();
    ASSERT_TRUE(RunUntil([this] {
      if (channel_->usable_connections().size() != 2) return false;
      for (KelvaronConnection* c : channel_->usable_connections()) {
        if (c->GetRemoteId() == 0) return false;
      }
      return server_->link_count() == 2 && server_->link(0)->client_id() != 0 && server_->link(1)->client_id() != 0;
    })) << server_->Report();
  }

  // What the server sent to the client's connections, in order of arrival.
  struct Arrivals : sigslot::has_slots<> {
    void Watch(KelvaronConnection* c) { c->SignalReadTunnelPacket.connect(this, &Arrivals::OnData); }
    void OnData(KelvaronConnection* c, Packet* packet) { got.emplace_back(c, PacketRef(packet)); }
    std::vector<std::pair<KelvaronConnection*, PacketRef>> got;
  };

  // A data packet of the client's flow 7, numbered |seq|, on |c|.
  static void SendDataOn(KelvaronConnection* c, uint16_t seq) {
    PacketRef packet = TunnelPacket(InnerPacket(5000, 7000, 100, 'a'), 7, seq);
    packet->SetConnSeqNum(c->NextSequenceNumber());
    ASSERT_GT(c->SendPacket(packet.get(), false), 0);
  }

  ServerLink* ServerLinkOf() const {
    for (size_t i = 0; i < server_->link_count(); ++i) {
      if (server_->link(i)->id() == connection_->GetRemoteId()) return server_->link(i);
    }
    return nullptr;
  }

  void Send(Packet* packet) {
    packet->SetConnSeqNum(connection_->NextSequenceNumber());
    ASSERT_GT(connection_->SendPacket(packet, false), 0);
  }

  void OnClientData(KelvaronConnection*, Packet* packet) {
    client_data_.push_back(PacketRef(packet));
  }
  void OnClientMessage(KelvaronConnection*, Packet* packet) { client_messages_.push_back(PacketRef(packet)); }

  TransportTestEnvironment env_;
  std::unique_ptr<rtc::ScopedFakeClock> clock_;
  std::unique_ptr<ClockDriver> driver_;
  std::map<std::string, Json::Value> settings_;
  Owner owner_;
  LogCollector log_;
  testpeers::TestCertificates certificates_;
  std::unique_ptr<KelvaronTransportChannel> channel_;
  std::unique_ptr<TunnelServer> server_;
  KelvaronConnection* connection_ = nullptr;
  std::vector<std::string> delivered_;
  std::vector<PacketRef> client_data_;
  std::vector<PacketRef> client_messages_;
};

TEST_P(TunnelServerTest, LinkComesUpWithTheServersIdAndASecureSession) {
  Connect();
  ServerLink* link = ServerLinkOf();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->id(), kFirstLinkId);
  EXPECT_TRUE(link->secure());
  EXPECT_GT(server_->counters().checks_answered, 0u);
  EXPECT_GT(server_->counters().feedback_sent, 0u);
  EXPECT_EQ(server_->counters().refused_plain, 0u);
  if (GetParam() == "udp") {
    // The probes were answered: the client settled on an MTU and told the
    // server, which sizes its pieces by it.
    ASSERT_TRUE(RunUntil([&] { return link->mtu() != ServerLink::kDefaultMtu; })) << server_->Report();
    EXPECT_EQ(link->max_packet_length(), connection_->GetMtu());
  }
}

// Datagrams from a source that never passed a check (a stranger, or a
// spoofed address) get no link and no DTLS server; the client's own link
// comes up as before.
TEST_P(TunnelServerTest, UdpLinksOnlyForSourcesThatPassedACheck) {
  if (GetParam() != "udp") GTEST_SKIP() << "UDP only";
  std::unique_ptr<rtc::AsyncUDPSocket> stranger(
      rtc::AsyncUDPSocket::Create(rtc::CurrentSocketServer(), rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0)));
  ASSERT_TRUE(stranger);
  // A DTLS record header and a plain tunnel header's first bytes.
  for (const std::string& datagram : {std::string("\x16\xfe\xfd\0\0\0\0\0\0\0\0\0\x10", 13),
                                      std::string(40, '\x01'), std::string(1200, '\x17')}) {
    stranger->SendTo(datagram.data(), datagram.size(), server_->udp_address(), rtc::PacketOptions());
  }
  ASSERT_TRUE(RunUntil([&] { return server_->counters().unchecked == 3; })) << server_->Report();
  EXPECT_EQ(server_->link_count(), 0u);
  Connect();
  EXPECT_EQ(server_->link_count(), 1u);
}

// A stranger's socket on loopback: UDP from an address of its own (the
// whole of 127/8 is local, so each stands for a spoofed source), or a TCP
// connection that never says anything.
class Stranger {
 public:
  Stranger(bool udp, uint32_t index, const rtc::SocketAddress& server) {
    fd_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | (1u << 16) | (index + 1));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(server.port());
    remote.sin_addr.s_addr = htonl(0x7F000001u);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
          (connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 || errno == EINPROGRESS);
  }
  ~Stranger() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void Send(const std::string& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // The server closed the connection (TCP).
  bool Closed() {
    char byte;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A burst of sources that cannot or do not finish a handshake: garbage from
// addresses that never passed a check gets nothing; a valid check replayed
// from many addresses (or TCP connections that stay mute) opens at most a
// bounded number of links, each dropped once its handshake is overdue. The
// client's own link comes up afterwards as before.
TEST_P(TunnelServerTest, StrangersHoldABoundedNumberOfLinksForABoundedTime) {
  if (GetParam() == "https") GTEST_SKIP() << "the listener's library bounds its own connections";
  const bool udp = GetParam() == "udp";
  const rtc::SocketAddress address = udp ? server_->udp_address() : server_->tcp_address();
  constexpr uint32_t kSources = 80;
  cricket::IceCredentials credentials;
  credentials.local_ufrag = "peer";
  credentials.remote_ufrag = "user";
  credentials.remote_password = CheckPassword(kTestKey);
  const std::string check = cricket::MakeBindingRequest(credentials, {}).Write(credentials.remote_password);
  // A ClientHello's record and handshake headers with nothing behind them.
  const std::string hello("\x16\xfe\xfd\0\0\0\0\0\0\0\0\0\x0c\x01\0\0\0\0\0\0\0\0\0\0\0", 25);
  std::vector<std::unique_ptr<Stranger>> strangers;
  const auto& c = server_->counters();
  for (uint32_t i = 0; i < 2 * kSources; ++i) {
    strangers.push_back(std::make_unique<Stranger>(udp, i, address));
    ASSERT_TRUE(strangers.back()->ok()) << i;
    if (!udp) {
      // A few at a time: the listener's backlog is short.
      if (i % 8 == 7) {
        ASSERT_TRUE(RunUntil([&] { return c.links_refused + server_->link_count() == i + 1; }));
      }
      continue;
    }
    // The first half replays the check; the second sends garbage only.
    if (i < kSources) strangers.back()->Send(check);
    strangers.back()->Send(i % 2 ? hello : std::string(300, '\x17'));
  }
  ASSERT_TRUE(RunUntil([&] { return c.links_refused + server_->link_count() == (udp ? kSources : 2 * kSources); }))
      << server_->Report();
  EXPECT_EQ(server_->link_count(), TunnelServer::kMaxPendingLinks);
  if (udp) {
    EXPECT_EQ(c.unchecked, kSources);
  }
  ASSERT_TRUE(RunUntil([&] { return server_->link_count() == 0; }, TunnelServer::kHandshakeLimitMs + 1000))
      << server_->Report();
  EXPECT_EQ(c.links_dropped, TunnelServer::kMaxPendingLinks);
  if (!udp) {
    size_t closed = 0;
    for (auto& stranger : strangers) closed += stranger->Closed() ? 1 : 0;
    EXPECT_EQ(closed, 2 * kSources);
  }
  Connect();
  EXPECT_EQ(server_->link_count(), 1u);
}

// A client that vanished without a word: its link is dropped once it has
// been silent for the idle limit, and not before.
TEST_P(TunnelServerTest, ASilentClientsLinkIsDropped) {
  if (GetParam() != "udp") GTEST_SKIP() << "the same rule on every transport";
  Connect();
  channel_.reset();
  Pump();
  clock_->AdvanceTime(TunnelServer::kIdleLimitMs - 1000);
  RunUntil([] { return false; }, 200);
  EXPECT_EQ(server_->link_count(), 1u);
  ASSERT_TRUE(RunUntil([&] { return server_->link_count() == 0; }, 2000)) << server_->Report();
  EXPECT_EQ(server_->counters().links_dropped, 1u);
  // What it carried stays in the report: the lab reads each link's counts
  // after the client has gone, when its links are dropped.
  const std::string report = server_->Report();
  bool kept = false;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const size_t received = line.find(" secure, received ");
    kept = kept || (line.starts_with("tunnelserver: link ") && line.find(" udp ") != std::string::npos &&
                    received != std::string::npos && line[received + 18] != '0' && line.ends_with(", dropped"));
  }
  EXPECT_TRUE(kept) << report;
}

// The channel sends its settings when it connects and repeats each until
// the far end confirms it: every one is confirmed, and none is repeated.
TEST_P(TunnelServerTest, ConfirmsTheClientsSettings) {
  if (GetParam() == "https") GTEST_SKIP() << "the same exchange as over UDP and TCP, on real time";
  Connect();
  RunUntil([] { return false; }, 5000);
  for (uint16_t type : {10, 17, 18, 19, 26, 27, 28, 29, 30, 31, 42, 43, 46, 47}) {
    const auto it = server_->answered_types().find(type);
    ASSERT_NE(it, server_->answered_types().end()) << "type " << type << "\n" << log_.text();
    EXPECT_EQ(it->second, 1u) << "type " << type << " repeated";
  }
}

TEST_P(TunnelServerTest, ClientDataComesOutInOrderAndWhole) {
  Connect();
  const std::string first = InnerPacket(5000, 7000, 100, 'a');
  const std::string second = InnerPacket(5000, 7000, 200, 'b');
  const std::string third = InnerPacket(5000, 7000, 300, 'c');
  // 2 and 3 travel in the wrong order.
  Send(TunnelPacket(first, 7, 1).get());
  Send(TunnelPacket(third, 7, 3).get());
  Send(TunnelPacket(second, 7, 2).get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 3; })) << server_->Report();
  EXPECT_EQ(delivered_, (std::vector<std::string>{first, second, third}));

  // A packet larger than the link: fragments, each a piece of its own.
  const std::string big = InnerPacket(5000, 7000, 3000, 'd');
  PacketRef whole = TunnelPacket(big, 7, 4);
  std::vector<PacketRef> fragments;
  PacketFragmenter().MakeFragments(*whole, &fragments, 1200);
  ASSERT_EQ(fragments.size(), 3u);
  for (PacketRef& fragment : fragments) Send(fragment.get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 4; })) << server_->Report();
  EXPECT_EQ(delivered_[3], big);

  // Every piece is acknowledged: by an acknowledgement of its own, or by
  // whatever the link sends next, which carries the last in-order piece.
  ServerLink* link = ServerLinkOf();
  EXPECT_EQ(link->tracker().last_in_order(), 6);
  const uint64_t sent_before = link->packets_sent();
  EXPECT_TRUE(RunUntil([&] { return server_->counters().acks_sent > 0 || link->packets_sent() > sent_before; }));
}

// The client numbers a link's pieces across all its parallel sockets, and
// each socket is a transport connection of its own here: every one of them
// acknowledges what arrived on any of them, and every one's feedback names
// the link by the same id (a new one would tell the client the server
// restarted, and it would restart every session of the link).
TEST_P(TunnelServerTest, ParallelSocketsOfOneLinkShareItsAcknowledgementsAndId) {
  if (GetParam() != "tcp") GTEST_SKIP() << "parallel sockets are TCP's";
  Connect();
  connection_->SetMaxNumParallelConnections(2);
  connection_->SetCurrentNumParallelConnections(2);
  ASSERT_TRUE(RunUntil([&] { return connection_->GetNumWriteConnections() == 2 && server_->link_count() == 2; }))
      << server_->Report();
  // Flows 7 and 8 keep to different sockets; their pieces interleave.
  std::vector<std::string> sent;
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    const uint16_t flow = seq % 2 ? 7 : 8;
    sent.push_back(InnerPacket(5000 + flow, 7000, 100 + seq, static_cast<char>('a' + seq)));
    Send(TunnelPacket(sent.back(), flow, (seq + 1) / 2).get());
  }
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == sent.size(); })) << server_->Report();
  ASSERT_GT(server_->link(0)->packets_received(), 0u);
  ASSERT_GT(server_->link(1)->packets_received(), 0u);
  EXPECT_EQ(server_->link(1)->client_id(), connection_->GetId());
  const uint16_t last = connection_->NextSequenceNumber() - 1;
  EXPECT_EQ(server_->link(0)->tracker().last_in_order(), last);
  EXPECT_EQ(server_->link(1)->tracker().last_in_order(), last);

  // The first socket stops carrying: the link's feedback goes on the second.
  const uint8_t remote_id = connection_->GetRemoteId();
  rtc::SocketAddress first_socket;
  ASSERT_TRUE(first_socket.FromString(server_->link(0)->description()));
  connection_->SetUnreliableByPort(first_socket.port());
  const uint64_t heard_before = server_->link(1)->packets_sent();
  connection_->SendFeedbackPacket();
  ASSERT_TRUE(RunUntil([&] { return server_->link(1)->packets_sent() > heard_before; })) << server_->Report();
  RunUntil([] { return false; }, 200);
  EXPECT_EQ(server_->link(1)->feedback_id(), server_->link(0)->feedback_id());
  EXPECT_EQ(connection_->GetRemoteId(), remote_id);
  EXPECT_FALSE(log_.Has("Restarting all DTLS sessions")) << log_.text();
}

TEST_P(TunnelServerTest, CompressedPacketsInsideAnAggregateComeOutWhole) {
  if (GetParam() != "udp") GTEST_SKIP() << "unpacking does not depend on the transport";
  Connect();
  // Built as the client's optimizer does: headers compressed per packet
  // (first ones carry a marker byte in place of the version), then the
  // flow's packets joined into one aggregate.
  HeaderCompressor compressor;
  std::vector<std::string> originals;
  std::vector<PacketRef> packets;
  for (size_t i = 0; i < 3; ++i) {
    originals.push_back(InnerPacket(5000, 7000, 40 + i, static_cast<char>('e' + i)));
    originals.back()[27] = 1;  // a UDP checksum: only a datagram with one sheds its headers
    PacketRef packet = TunnelPacket(originals.back(), 9, 0);
    compressor.Compress(packet.get());
    ASSERT_TRUE(packet->HasFlag(Packet::COMPRESSED_PACKET));
    packets.push_back(packet);
  }
  PacketRef aggregate(PacketPoolManager::Instance().GetPacket(1000));
  aggregate->SetLength(packets[0]->GetLength());
  std::memcpy(aggregate->GetBuffer(), packets[0]->GetBuffer(), packets[0]->GetLength());
  ASSERT_TRUE(aggregate->AggregatePacket(*packets[1]));
  ASSERT_TRUE(aggregate->AggregatePacket(*packets[2]));
  aggregate->SetSeqNum(1);
  Send(aggregate.get());
  // A plain packet of the same flow after it: the flow is known now.
  const std::string plain = InnerPacket(5000, 7000, 10, 'p');
  Send(TunnelPacket(plain, 9, 2).get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 4; })) << server_->Report();
  originals.push_back(plain);
  EXPECT_EQ(delivered_, originals);
  EXPECT_EQ(server_->counters().malformed, 0u);
}

// An inner UDP datagram with a checksum: only such a datagram sheds its
// headers.
std::string ChecksummedDatagram(uint16_t from, uint16_t to, size_t size, char fill, bool reply) {
  std::string p = InnerPacket(from, to, size, fill, reply);
  p[27] = 1;
  return p;
}

// The client strips a flow's headers once the far end's packets of the flow
// say it holds them: the server answers a flow the client compresses in
// that form, and the client's next packets go without their headers.
TEST_P(TunnelServerTest, AFlowTheClientCompressesIsAnsweredSoItsHeadersCanGo) {
  if (GetParam() != "udp") GTEST_SKIP() << "compression does not depend on the transport";
  Connect();
  HeaderCompressor client_headers;
  const auto datagram = ChecksummedDatagram;
  const std::string first = datagram(5000, 7000, 100, 'a', false);
  PacketRef packet = TunnelPacket(first, 7, 1);
  client_headers.Compress(packet.get());
  ASSERT_TRUE(packet->HasFlag(Packet::COMPRESSION_BASE));
  Send(packet.get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 1; })) << server_->Report();

  const std::string answer = datagram(7000, 5000, 50, 'r', true);
  server_->SendInner(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  ASSERT_TRUE(RunUntil([&] { return client_data_.size() == 1; })) << server_->Report();
  ASSERT_TRUE(client_data_[0]->HasFlag(Packet::COMPRESSED_PACKET));
  client_headers.DecompressPacketWithoutAgingFlows(client_data_[0].get());
  EXPECT_EQ(PayloadOf(*client_data_[0]), answer);

  const std::string second = datagram(5000, 7000, 100, 'b', false);
  packet = TunnelPacket(second, 7, 2);
  client_headers.Compress(packet.get());
  EXPECT_LT(packet->GetPayloadLength(), second.size());
  const std::string stripped(reinterpret_cast<const char*>(packet->GetPayload()), packet->GetPayloadLength());
  const bool marked = packet->HasFlag(Packet::COMPRESSION_BASE);
  Send(packet.get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 2; })) << server_->Report();
  // Restored with the flow's addresses and ports and the same data; the
  // identification and the checksums come back computed.
  ASSERT_EQ(delivered_[1].size(), second.size());
  EXPECT_EQ(delivered_[1].substr(12, 12), second.substr(12, 12));
  EXPECT_EQ(delivered_[1].substr(28), second.substr(28));

  // The same stripped packet under a number whose headers the server never
  // got is dropped, and the report counts it.
  PacketRef orphan = TunnelPacket(stripped, 9, 1);
  orphan->SetFlag(Packet::COMPRESSED_PACKET, true);
  orphan->SetFlag(Packet::COMPRESSION_BASE, marked);
  Send(orphan.get());
  ASSERT_TRUE(RunUntil([&] { return server_->counters().undecodable == 1; })) << server_->Report();
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_NE(server_->Report().find(", undecodable 1\n"), std::string::npos) << server_->Report();
}

// A client that lost a flow's headers (it closed the flow after half a
// minute without a packet, as an application's control connection is
// during a long transfer) asks for them again: the server's next packet of
// the flow carries them whole. The server used to go on stripping them, the
// client could restore nothing of the flow, and the connection hung.
TEST_P(TunnelServerTest, AFlowWhoseHeadersTheClientLostGetsThemWholeAgain) {
  if (GetParam() != "udp") GTEST_SKIP() << "compression does not depend on the transport";
  Connect();
  HeaderCompressor client_headers;
  uint16_t seq = 0;
  auto exchange = [&](char fill) -> Packet* {
    PacketRef packet = TunnelPacket(ChecksummedDatagram(5000, 7000, 100, fill, false), 7, ++seq);
    client_headers.Compress(packet.get());
    Send(packet.get());
    if (!RunUntil([&] { return delivered_.size() == seq; })) return nullptr;
    const size_t before = client_data_.size();
    const std::string answer = ChecksummedDatagram(7000, 5000, 50, fill, true);
    server_->SendInner(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    if (!RunUntil([&] { return client_data_.size() == before + 1; })) return nullptr;
    return client_data_.back().get();
  };
  // Both ends hold the flow's headers: the server's answers go without them.
  ASSERT_NE(exchange('a'), nullptr) << server_->Report();
  client_headers.DecompressPacketWithoutAgingFlows(client_data_.back().get());
  Packet* stripped = exchange('b');
  ASSERT_NE(stripped, nullptr) << server_->Report();
  ASSERT_FALSE(stripped->HasFlag(Packet::COMPRESSION_BASE));

  HeaderCompressor forgetful;
  channel_->SendHeaderCompressionResetMessage(7);
  RunUntil([] { return false; }, 200);
  const std::string answer = ChecksummedDatagram(7000, 5000, 50, 'c', true);
  server_->SendInner(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  ASSERT_TRUE(RunUntil([&] { return client_data_.size() == 3; })) << server_->Report();
  ASSERT_TRUE(client_data_.back()->HasFlag(Packet::COMPRESSION_BASE));
  forgetful.DecompressPacketWithoutAgingFlows(client_data_.back().get());
  EXPECT_EQ(PayloadOf(*client_data_.back()), answer);
}

// A client that closed an idle flow has forgotten its headers and numbers
// the connection anew when it sends again. The server used to answer under
// the old number without the headers, the client could restore nothing of
// the flow, and the connection hung: its answers must go under the new
// number, or under one of its own after the close, with the headers whole.
TEST_P(TunnelServerTest, AFlowTheClientRenumberedAfterIdleCarriesAgain) {
  if (GetParam() != "udp") GTEST_SKIP() << "compression does not depend on the transport";
  Connect();
  auto client_headers = std::make_unique<HeaderCompressor>();
  auto send = [&](char fill, uint16_t flow, uint16_t seq) {
    PacketRef packet = TunnelPacket(ChecksummedDatagram(5000, 7000, 100, fill, false), flow, seq);
    client_headers->Compress(packet.get());
    Send(packet.get());
    return RunUntil([&] { return !delivered_.empty() && delivered_.back().back() == fill; });
  };
  // Feeds the server's answer to the client as its packet handler does,
  // reset requests going out through the channel; true once restored.
  auto answer = [&](char fill) {
    const size_t before = client_data_.size();
    const std::string inner = ChecksummedDatagram(7000, 5000, 50, fill, true);
    server_->SendInner(reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
    if (!RunUntil([&] { return client_data_.size() == before + 1; })) return false;
    PacketQueue queue;
    queue.push_back(client_data_.back());
    client_headers->DecompressPackets(
        queue, [&](uint16_t number) { channel_->SendHeaderCompressionResetMessage(number); });
    RunUntil([] { return false; }, 200);
    // The checksums come back computed; addresses, ports and data as sent.
    const std::string got = PayloadOf(*client_data_.back());
    return got.size() == inner.size() && got.substr(12, 12) == inner.substr(12, 12) &&
           got.substr(28) == inner.substr(28);
  };
  ASSERT_TRUE(send('a', 7, 1)) << server_->Report();
  ASSERT_TRUE(answer('b'));
  ASSERT_TRUE(send('c', 7, 2)) << server_->Report();
  ASSERT_TRUE(answer('d'));
  ASSERT_FALSE(client_data_.back()->HasFlag(Packet::COMPRESSION_BASE)) << "the answers shed their headers";

  // Idle: the client forgets the flow and numbers it 9 when it sends again
  // (its close of flow 7 lost on the way).
  client_headers = std::make_unique<HeaderCompressor>();
  ASSERT_TRUE(send('e', 9, 1)) << server_->Report();
  EXPECT_TRUE(answer('f')) << "the flow never carried again";
  EXPECT_EQ(client_data_.back()->GetFlow(), 9);
  ASSERT_TRUE(send('g', 9, 2)) << server_->Report();
  ASSERT_TRUE(answer('h'));

  // The close arrives this time and the server sends first: the flow
  // starts over with its headers whole, under a number of the server's.
  channel_->RemoveFlow(9);
  client_headers = std::make_unique<HeaderCompressor>();
  RunUntil([] { return false; }, 200);
  EXPECT_TRUE(answer('i')) << "the server's packet after the close";
  EXPECT_NE(client_data_.back()->GetFlow(), 9);
}

TEST_P(TunnelServerTest, ServerDataReachesTheClientOnTheClientsFlow) {
  Connect();
  // The client's flow 7 (its port 5000 to 7000) ...
  Send(TunnelPacket(InnerPacket(5000, 7000, 100, 'a'), 7, 1).get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 1; }));
  // ... is answered on flow 7; a flow the server starts gets a number of
  // its own range.
  const std::string answer = InnerPacket(7000, 5000, 50, 'r', true);
  const std::string own = InnerPacket(9999, 6000, 60, 's', true);
  server_->SendInner(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  server_->SendInner(reinterpret_cast<const uint8_t*>(own.data()), own.size());
  ASSERT_TRUE(RunUntil([&] { return client_data_.size() == 2; })) << server_->Report();
  EXPECT_EQ(PayloadOf(*client_data_[0]), answer);
  EXPECT_EQ(client_data_[0]->GetFlow(), 7);
  EXPECT_EQ(client_data_[0]->GetSeqNum(), 1);
  EXPECT_TRUE(client_data_[0]->HasFlag(Packet::FLOW_START));
  EXPECT_EQ(client_data_[0]->GetConnSeqNum(), 1);
  EXPECT_EQ(client_data_[1]->GetFlow(), TunnelServer::kFirstServerFlow);
  EXPECT_EQ(client_data_[1]->GetConnSeqNum(), 2);
  // The server's pieces carry its acknowledgement of the client's.
  EXPECT_EQ(client_data_[1]->GetLastRxSeqNum(), 1);
}

// A busy client's data can come before its first feedback names the link:
// the answer still goes out, on the link as it is.
TEST_P(TunnelServerTest, DataIsAnsweredBeforeTheClientNamesItsLink) {
  Connect();
  server_->link(0)->set_client_id(0);
  RunUntil([] { return false; }, 20);  // past the moment the live links were last taken
  const std::string answer = InnerPacket(7000, 5000, 50, 'r', true);
  server_->SendInner(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  ASSERT_TRUE(RunUntil([&] { return client_data_.size() == 1; })) << server_->Report();
  EXPECT_EQ(PayloadOf(*client_data_[0]), answer);
}

TEST_P(TunnelServerTest, RetransmissionRequestsAreAnsweredWithThePieceOrANotice) {
  Connect();
  const std::string inner = InnerPacket(7000, 5000, 80, 'r', true);
  server_->SendInner(reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
  ASSERT_TRUE(RunUntil([&] { return client_data_.size() == 1; }));
  // Pieces 1 (held) and 2 (never sent) of the server's link.
  PacketRef request(PacketPoolManager::Instance().GetPacket(3));
  request->SetPayloadLength(3);
  request->GetPayload()[0] = 0;
  request->GetPayload()[1] = 2;
  request->GetPayload()[2] = kFirstLinkId;
  request->SetFlag(Packet::MESSAGE_PACKET, true);
  request->SetSeqNum(kRetransmitRequestType);
  request->SetConnSeqNum(1);
  ASSERT_GT(connection_->SendPacket(request.get(), false), 0);
  // Other messages of the link (keepalives, MTU probes) may arrive around
  // the notice, so look for it rather than take the last one.
  auto notice = [&]() -> const Packet* {
    for (const auto& message : client_messages_)
      if (message->GetSeqNum() == kPacketUnavailableType) return message.get();
    return nullptr;
  };
  ASSERT_TRUE(RunUntil([&] { return client_data_.size() == 2 && notice() != nullptr; })) << server_->Report();
  EXPECT_TRUE(client_data_[1]->HasFlag(Packet::RETRANSMIT_PACKET));
  EXPECT_EQ(client_data_[1]->GetOriginConnId(), kFirstLinkId);
  EXPECT_EQ(client_data_[1]->GetConnSeqNum(), 1);
  EXPECT_EQ(PayloadOf(*client_data_[1]), inner);
  EXPECT_EQ(PayloadOf(*notice()), std::string("\0\0\0\0\0\x02\x09", 7));
}

// A link the client goes quiet on while it is heard on another (a cut one
// loses all it is given): what the server sent on it shortly before goes
// again on the other link, as a retransmission of the quiet link's piece.
TEST_P(TunnelServerTest, WhatWentOnALinkThatWentQuietGoesAgainOnAnother) {
  if (GetParam() != "udp") GTEST_SKIP() << "the same rule on every transport";
  ConnectTwoLinks();
  if (HasFatalFailure()) return;
  KelvaronConnection* quiet = channel_->usable_connections()[0];
  KelvaronConnection* other = channel_->usable_connections()[1];
  Arrivals client;
  client.Watch(quiet);
  client.Watch(other);

  // The client is heard last on |quiet|, which carries the server's data.
  uint16_t seq = 1;
  SendDataOn(other, seq++);
  driver_->Run(5);
  SendDataOn(quiet, seq++);
  driver_->Run(5);
  const std::string inner = InnerPacket(7000, 5000, 500, 'r', true);
  server_->SendInner(reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
  ASSERT_TRUE(RunUntil([&] { return !client.got.empty(); })) << server_->Report();
  const size_t on_quiet = client.got.size();

  // From now on the client is heard on the other link only.
  quiet->SetWriteStateAll(cricket::Connection::STATE_WRITE_INIT);
  auto copy = [&]() -> const Packet* {
    for (size_t i = on_quiet; i < client.got.size(); ++i) {
      if (client.got[i].second->HasFlag(Packet::RETRANSMIT_PACKET)) return client.got[i].second.get();
    }
    return nullptr;
  };
  for (int i = 0; i < 30 && copy() == nullptr; ++i) {
    SendDataOn(other, seq++);
    driver_->Run(10);
  }
  ASSERT_NE(copy(), nullptr) << server_->Report();
  EXPECT_EQ(copy()->GetOriginConnId(), quiet->GetRemoteId());
  EXPECT_EQ(PayloadOf(*copy()), inner);
}

// The flow's acknowledgements (small packets) go on the quickest link; when
// that one lost pieces lately, a copy goes on the next: each one lost would
// hold every later one at the client until it was asked for and sent again.
TEST_P(TunnelServerTest, SmallPacketsGetACopyWhenTheQuickestLinkLostPiecesLately) {
  if (GetParam() != "udp") GTEST_SKIP() << "a stream loses nothing";
  ConnectTwoLinks();
  if (HasFatalFailure()) return;
  KelvaronConnection* lossy = channel_->usable_connections()[0];
  KelvaronConnection* clean = channel_->usable_connections()[1];
  Arrivals client;
  client.Watch(lossy);
  client.Watch(clean);
  uint16_t seq = 1;
  // Equally quick links: the one the client was heard on last comes first.
  auto ack_lands_on = [&]() {
    SendDataOn(clean, seq++);
    driver_->Run(5);
    SendDataOn(lossy, seq++);
    driver_->Run(5);
    const size_t before = client.got.size();
    const std::string ack = InnerPacket(7000, 5000, 20, 'k', true);
    server_->SendInner(reinterpret_cast<const uint8_t*>(ack.data()), ack.size());
    driver_->Run(100);
    std::vector<KelvaronConnection*> on;
    for (size_t i = before; i < client.got.size(); ++i) on.push_back(client.got[i].first);
    return on;
  };

  EXPECT_EQ(ack_lands_on(), std::vector<KelvaronConnection*>{lossy}) << server_->Report();

  // A piece of |lossy| goes missing and is given up for lost.
  lossy->NextSequenceNumber();
  SendDataOn(lossy, seq++);
  ASSERT_TRUE(RunUntil([&] { return server_->counters().requests_sent > 0; })) << server_->Report();
  driver_->Run(200);  // past the requests and the client's answers to them
  EXPECT_EQ(ack_lands_on(), (std::vector<KelvaronConnection*>{lossy, clean})) << server_->Report();
  // Both are marked copies: whichever comes late is dropped, not delivered
  // as a packet the flow had given up on.
  for (size_t i = client.got.size() - 2; i < client.got.size(); ++i) {
    EXPECT_TRUE(client.got[i].second->HasFlag(Packet::REDUNDANT_PACKET)) << i;
  }
  EXPECT_FALSE(client.got.front().second->HasFlag(Packet::REDUNDANT_PACKET));
}

// A piece of the client's that a UDP link lost is asked for, again and
// again, until it arrives; one that never comes counts as the link's loss in
// the feedback, and a repaired one does not.
TEST_P(TunnelServerTest, LostPiecesAreAskedForAndUnrepairedOnesReportedAsLoss) {
  if (GetParam() != "udp") GTEST_SKIP() << "a stream loses nothing";
  Connect();
  const uint8_t id = connection_->GetId();
  auto requests = [&] {
    std::vector<uint16_t> asked;
    for (const auto& message : client_messages_) {
      if (message->GetSeqNum() != kRetransmitRequestType) continue;
      EXPECT_EQ(PayloadOf(*message), std::string({0, 1, static_cast<char>(id)}));
      EXPECT_EQ(message->GetFlow(), 0);
      asked.push_back(message->GetConnSeqNum());
    }
    return asked;
  };
  // Piece 2 goes missing between 1 and 3.
  Send(TunnelPacket(InnerPacket(5000, 7000, 100, 'a'), 7, 1).get());
  const uint16_t lost = connection_->NextSequenceNumber();
  Send(TunnelPacket(InnerPacket(5000, 7000, 100, 'c'), 7, 3).get());
  ASSERT_TRUE(RunUntil([&] { return requests().size() >= 2; })) << server_->Report();
  EXPECT_EQ(requests().front(), lost);
  EXPECT_EQ(delivered_.size(), 1u);  // 3 waits for 2

  PacketRef repair = TunnelPacket(InnerPacket(5000, 7000, 100, 'b'), 7, 2);
  repair->SetFlag(Packet::RETRANSMIT_PACKET, true);
  repair->SetRetransmitOriginConnId(id);
  repair->SetConnSeqNum(lost);
  ASSERT_GT(connection_->SendPacket(repair.get(), false), 0);
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 3; })) << server_->Report();
  const size_t asked = requests().size();
  RunUntil([] { return false; }, 2500);
  EXPECT_EQ(requests().size(), asked);
  EXPECT_EQ(ServerLinkOf()->loss_ratio(), 0.0);

  // Piece 5 never comes: the requests stop once the server gives it up,
  // and the link's feedback tells the client of the loss.
  Send(TunnelPacket(InnerPacket(5000, 7000, 100, 'd'), 7, 4).get());
  connection_->NextSequenceNumber();
  Send(TunnelPacket(InnerPacket(5000, 7000, 100, 'f'), 7, 6).get());
  ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 5; })) << server_->Report();
  ASSERT_TRUE(RunUntil([&] { return connection_->GetSentLoss() > 0; }, 5000)) << server_->Report();
  EXPECT_GT(ServerLinkOf()->loss_ratio(), 0.0);
  const size_t given_up = requests().size();
  RunUntil([] { return false; }, 1000);
  EXPECT_EQ(requests().size(), given_up);
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelServerTest, ::testing::Values("udp", "tcp", "https"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvaron::tunnelserver

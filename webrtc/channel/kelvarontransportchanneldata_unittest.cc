// Data through the channel and a scripted far end over loopback sockets,
// with DTLS: both directions, acknowledgements, copies on several links,
// fragments of jumbo packets, aggregated and compressed packets,
// de-duplication and reordering.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tests/peers/tunnelpeer.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/channeltestutil.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/tunnelstats.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

using testpeers::TunnelPeer;

// Bytes that differ from packet to packet and along the packet.
std::string Pattern(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((seed * 131 + i * 7 + i / 251) & 0xFF);
  return bytes;
}

// With room for an acknowledgement trailer, as the pools' packets have.
PacketRef MakePacket(uint16_t flow, uint16_t seq, const std::string& payload, uint32_t flags = 0) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(payload.size() + 400));
  packet->SetPayloadLength(payload.size());
  std::memcpy(packet->GetPayload(), payload.data(), payload.size());
  packet->SetFlow(flow);
  packet->SetSeqNum(seq);
  if (flags != 0) packet->SetFlag(flags, true);
  return packet;
}

std::string PayloadOf(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.GetPayload()), packet.GetPayloadLength());
}

struct Delivered {
  uint16_t flow;
  uint16_t seq;
  uint32_t flags;
  std::string payload;
};

class ChannelDataTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  static constexpr uint16_t kFlow = 5;

  ChannelDataTest() : driver_(&clock_) {
    SetChannelSettingsAccess([this](const std::string& section, bool, const std::function<void(Json::Value&)>& use) {
      use(section == "connection_settings" ? env_.settings : other_settings_[section]);
    });
  }
  ~ChannelDataTest() override {
    channel_.reset();
    Pump();
    peer_.reset();
    SetChannelSettingsAccess(nullptr);
  }

  static TunnelPeer::Options PeerOptions() {
    TunnelPeer::Options options;
    options.key = kTestKey;
    options.distinct_link_ids = true;
    options.acknowledge_data = true;
    return options;
  }

  // A channel with one loopback network per address in |ips|, connected
  // to the peer on every one of them (over UDP unless |options| say TCP).
  void Connect(const std::vector<std::string>& ips, TunnelPeer::Options options = PeerOptions()) {
    peer_ = std::make_unique<TunnelPeer>(options);
    channel_ = std::make_unique<KelvaronTransportChannel>();
    channel_->Initialize(&owner_);
    for (size_t i = 0; i < ips.size(); ++i) {
      channel_->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-" + std::to_string(i), ips[i].c_str()));
    }
    channel_->port_allocator()->SetDefaultGatewayLookup(
        [](const std::string&, int) { return rtc::IPAddress(0xC0000201u); });
    channel_->SignalIncomingPacket.connect(this, &ChannelDataTest::OnIncoming);
    channel_->AddRemoteCandidateWithToken(peer_->address(), options.proto == cricket::PROTO_TCP ? "tcp" : "udp",
                                          kTestKey, 0, false, "");
    channel_->Connect();
    ASSERT_TRUE(driver_.RunUntil(
        [&] {
          if (channel_->connections().size() != ips.size() || peer_->num_links() != ips.size() ||
              !peer_->AllSessionsConnected()) {
            return false;
          }
          for (const auto& c : channel_->connections()) {
            if (!c->IsReady() || c->GetRemoteId() == 0) return false;
          }
          return channel_->write_connection() != nullptr;
        },
        20000))
        << log_.text();
    driver_.Run(500);
  }

  void OnIncoming(Packet* packet, int* result) {
    delivered_.push_back({packet->GetFlow(), packet->GetSeqNum(), packet->GetFlags(), PayloadOf(*packet)});
    if (result != nullptr) *result = 0;
  }

  // Hands |packet| to the channel, waiting while it refuses (a full
  // window); the channel's result.
  int Send(const PacketRef& packet) {
    int result = channel_->SendPacket(packet.get());
    for (int i = 0; i < 200 && result != KelvaronTransportChannel::kSent; ++i) {
      driver_.Run(10);
      result = channel_->SendPacket(packet.get());
    }
    return result;
  }

  // Sends |count| packets of 3000 bytes, 10 ms apart, and waits until the
  // peer has had each one twice, intact.
  void SendLargePacketsTwice(int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_EQ(Send(MakePacket(kFlow, static_cast<uint16_t>(i), Pattern(3000, i))), 0);
      driver_.Run(10);
    }
    const auto twice = [&] { return peer_->duplicate_data_packets() == static_cast<size_t>(count); };
    ASSERT_TRUE(driver_.RunUntil(twice, 3000)) << log_.text();
    ASSERT_EQ(peer_->data_packets().size(), static_cast<size_t>(count));
    for (const auto& p : peer_->data_packets()) EXPECT_EQ(p.payload, Pattern(3000, p.seq));
  }

  // The peer's link the channel's connection |c| is.
  size_t LinkOf(const KelvaronConnection* c) const {
    for (size_t i = 0; i < peer_->num_links(); ++i) {
      if (peer_->LinkId(i) == c->GetRemoteId()) return i;
    }
    return 0;
  }

  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  ClockDriver driver_;
  std::map<std::string, Json::Value> other_settings_;
  TestChannelOwner owner_;
  LogCollector log_;
  std::unique_ptr<TunnelPeer> peer_;
  std::unique_ptr<KelvaronTransportChannel> channel_;
  std::vector<Delivered> delivered_;
};

TEST_F(ChannelDataTest, DataGoesOutInOrderAndTheAcknowledgementsRetireIt) {
  Connect({"127.0.0.1"});
  constexpr int kCount = 40;
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_EQ(Send(MakePacket(kFlow, static_cast<uint16_t>(i), Pattern(1000, i), Packet::PRIORITY_PACKET)), 0);
    driver_.Run(10);
  }
  ASSERT_TRUE(driver_.RunUntil([&] { return channel_->sent_queue_size() == 0; }, 5000)) << log_.text();

  ASSERT_EQ(peer_->data_packets().size(), static_cast<size_t>(kCount));
  std::vector<uint16_t> conn_seqs;
  for (const auto& r : peer_->received()) {
    if (!r.in_band()) conn_seqs.push_back(r.conn_seq);
  }
  for (int i = 0; i < kCount; ++i) {
    const TunnelPeer::DataPacket& p = peer_->data_packets()[i];
    EXPECT_EQ(p.flow, kFlow);
    EXPECT_EQ(p.seq, i + 1);
    EXPECT_EQ(p.payload, Pattern(1000, i + 1)) << "seq " << i + 1;
    EXPECT_TRUE(p.flags & Packet::PRIORITY_PACKET);
    EXPECT_FALSE(p.flags & Packet::REDUNDANT_PACKET);
    // Connection sequence numbers run from 1 without a gap.
    EXPECT_EQ(conn_seqs[i], i + 1);
  }
  EXPECT_EQ(peer_->duplicate_data_packets(), 0u);
  EXPECT_EQ(channel_->tunnel_stats()->packets_sent, static_cast<uint64_t>(kCount));
  EXPECT_EQ(channel_->tunnel_stats()->sent_bytes, kCount * 1000u);
  EXPECT_EQ(channel_->tunnel_stats()->encrypted_bytes_sent, kCount * 1000u);
  EXPECT_EQ(channel_->priority_bytes_sent(), kCount * 1000u);
  EXPECT_EQ(channel_->connections()[0]->GetBytesInFlight(), 0u);
}

// A busy tunnel (over 50 Mbit/s here) keeps its copies for retransmission.
// A link that has told the far end it answers retransmission requests needs
// them for every request, or each is answered "unavailable" and the piece
// lost reaches the flow as a loss. Beside another link, every link needs
// them for a silent cut: only copies can go out again on the others, and
// without them the far end passed over the cut link's whole window. A lone
// link that answers no requests (TCP) keeps none, and over 1 Gbit/s only a
// link that answers requests keeps them.
TEST_F(ChannelDataTest, ABusyTunnelKeepsTheCopiesItsLinksNeed) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    cricket::ProtocolType proto;
    uint32_t bytes_a_second;
    bool held;
  };
  constexpr uint32_t k80Mbit = 10000000, k1600Mbit = 200000000;
  const Case cases[] = {
      {"a UDP link that answers requests", {"127.0.0.1"}, cricket::PROTO_UDP, k80Mbit, true},
      {"two UDP links", {"127.0.0.1", "127.0.0.2"}, cricket::PROTO_UDP, k80Mbit, true},
      {"two TCP links", {"127.0.0.1", "127.0.0.2"}, cricket::PROTO_TCP, k80Mbit, true},
      {"a lone TCP link", {"127.0.0.1"}, cricket::PROTO_TCP, k80Mbit, false},
      {"two TCP links over 1 Gbit/s", {"127.0.0.1", "127.0.0.2"}, cricket::PROTO_TCP, k1600Mbit, false},
      {"a UDP link that answers requests, over 1 Gbit/s", {"127.0.0.1"}, cricket::PROTO_UDP, k1600Mbit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (channel_) {
      channel_.reset();
      Pump();
    }
    TunnelPeer::Options options = PeerOptions();
    options.proto = c.proto;
    Connect(c.ips, options);
    if (c.proto == cricket::PROTO_UDP && c.ips.size() == 1) {
      KelvaronConnection* link = channel_->connections()[0].get();
      ASSERT_TRUE(driver_.RunUntil([&] { return link->IsSendRetransmitEnabled(); }, 3000));
    }
    GlobalRateCounter& meter = channel_->tunnel_stats()->send_meter;
    const auto now = static_cast<uint32_t>(rtc::TimeMillis());
    meter.UpdateRate(now);
    meter.Add(c.bytes_a_second);
    meter.UpdateRate(now + 1000);
    ASSERT_GT(meter.GetRate() * 8 / 1000000, 50u);

    std::set<uint8_t> links_held;
    for (uint16_t seq = 1; seq <= 20; ++seq) {
      const PacketRef packet = MakePacket(kFlow, seq, Pattern(1000, seq));
      ASSERT_EQ(channel_->SendPacket(packet.get()), KelvaronTransportChannel::kSent);
      for (const auto& link : channel_->connections()) {
        if (channel_->sent_queue().FindHeldPacket(link->GetId(), packet->GetConnSeqNum(), false)) {
          links_held.insert(link->GetId());
        }
      }
    }
    EXPECT_EQ(c.held, !links_held.empty());
  }
}

TEST_F(ChannelDataTest, ReceivedDataIsDeliveredOnceInOrderAndAcknowledged) {
  Connect({"127.0.0.1"});
  // Seq Num 3 overtakes 1 and 2; 2 comes twice (a redundant copy).
  const std::vector<uint16_t> order = {3, 1, 2, 2, 4};
  for (uint16_t seq : order) {
    peer_->SendTunnelData(0, kFlow, seq, Pattern(300, seq), seq == 2 ? uint32_t{Packet::REDUNDANT_PACKET} : 0u);
  }
  ASSERT_TRUE(driver_.RunUntil([&] { return delivered_.size() >= 4; }, 2000));
  driver_.Run(200);
  ASSERT_EQ(delivered_.size(), 4u);
  for (uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(delivered_[i].flow, kFlow);
    EXPECT_EQ(delivered_[i].seq, i + 1);
    EXPECT_EQ(delivered_[i].payload, Pattern(300, i + 1));
  }
  EXPECT_EQ(channel_->tunnel_stats()->delivered_packets, 4u);
  EXPECT_EQ(channel_->tunnel_stats()->delivered_bytes, 1200u);

  // Nothing went the other way: a separate acknowledgement tells the peer
  // what arrived, per connection and per flow.
  ASSERT_TRUE(driver_.RunUntil([&] { return peer_->CountOfType(23) > 0; }, 2000));
  EXPECT_TRUE(driver_.RunUntil([&] { return peer_->flow_acks().count(kFlow) && peer_->flow_acks().at(kFlow) == 4; },
                               2000));
  uint16_t acked = 0;
  for (const auto& r : peer_->received()) acked = std::max(acked, r.last_rx_seq);
  EXPECT_EQ(acked, peer_->sent_conn_seq(0));
  EXPECT_GT(channel_->tunnel_stats()->sequence_acks_sent, 0u);
}

TEST_F(ChannelDataTest, JumboPacketsAreCutToTheLinkAndJoinedAgain) {
  Connect({"127.0.0.1"});
  // Up to the largest encapsulation: beyond the adapter's jumbo MTU the
  // joined packet needs a buffer of its own size.
  const std::vector<size_t> sizes = {1400, 5000, kJumboMtu, 30000, kJumboMaxEncapsulatedLength};
  uint16_t seq = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ++seq;
    ASSERT_EQ(Send(MakePacket(kFlow, seq, Pattern(size, seq))), 0);
    ASSERT_TRUE(driver_.RunUntil([&] { return peer_->data_packets().size() == seq; }, 3000)) << log_.text();
    EXPECT_EQ(peer_->data_packets().back().payload, Pattern(size, seq));
    EXPECT_FALSE(peer_->data_packets().back().flags & Packet::FRAGMENT_PACKET);
    // Every piece fitted the link.
    for (const auto& r : peer_->received()) {
      if (!r.in_band()) { EXPECT_LE(r.payload.size(), channel_->connections()[0]->GetMaxPacketSize()); }
    }

    peer_->SendTunnelData(0, kFlow, seq, Pattern(size, seq + 100), 0, 1200);
    ASSERT_TRUE(driver_.RunUntil([&] { return delivered_.size() == seq; }, 3000)) << log_.text();
    EXPECT_EQ(delivered_.back().seq, seq);
    EXPECT_EQ(delivered_.back().payload, Pattern(size, seq + 100));
  }
  EXPECT_FALSE(log_.Contains("Failed to get packet object to assemble fragmented packet"));
  EXPECT_TRUE(driver_.RunUntil([&] { return channel_->sent_queue_size() == 0; }, 3000));
}

// Acknowledgements are owed when a packet of the link's full size leaves:
// it leaves whole, and the acknowledgements go another way.
TEST_F(ChannelDataTest, AFullSizePacketIsNotCutForItsAcknowledgements) {
  Connect({"127.0.0.1"});
  const size_t full = channel_->connections()[0]->GetMaxPacketSize();
  for (uint16_t seq = 1; seq <= 3; ++seq) peer_->SendTunnelData(0, kFlow, seq, Pattern(300, seq));
  ASSERT_TRUE(driver_.RunUntil([&] { return delivered_.size() == 3; }, 2000));
  const size_t before = peer_->received().size();
  ASSERT_EQ(channel_->SendPacket(MakePacket(kFlow, 1, Pattern(full - 4, 1)).get()), 0);
  ASSERT_TRUE(driver_.RunUntil([&] { return !peer_->data_packets().empty(); }, 2000));
  size_t pieces = 0;
  for (size_t i = before; i < peer_->received().size(); ++i) {
    const auto& r = peer_->received()[i];
    if (r.in_band()) continue;
    ++pieces;
    EXPECT_FALSE(r.flags & Packet::FRAGMENT_PACKET);
    EXPECT_LE(r.payload.size(), full);
  }
  EXPECT_EQ(pieces, 1u);
  EXPECT_EQ(peer_->data_packets().back().payload, Pattern(full - 4, 1));
  EXPECT_TRUE(driver_.RunUntil([&] { return peer_->flow_acks().count(kFlow) && peer_->flow_acks().at(kFlow) == 3; },
                               2000));
}

TEST_F(ChannelDataTest, TheRedundantChooserCopiesEveryPacketOntoEachLink) {
  env_.settings["algorithm"] = "RD";
  Connect({"127.0.0.1", "127.0.0.2"});
  ASSERT_EQ(channel_->GetConnectionChooser()->type(), CONNECTION_CHOOSER_REDUNDANT);
  constexpr int kCount = 10;
  ASSERT_NO_FATAL_FAILURE(SendLargePacketsTwice(kCount));
  for (const auto& p : peer_->data_packets()) EXPECT_TRUE(p.flags & Packet::REDUNDANT_PACKET);
  // Each link numbers its pieces on its own.
  std::map<size_t, std::vector<uint16_t>> per_link;
  for (const auto& r : peer_->received()) {
    if (!r.in_band()) per_link[r.link].push_back(r.conn_seq);
  }
  ASSERT_EQ(per_link.size(), 2u);
  for (const auto& [link, numbers] : per_link) {
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
  }
  EXPECT_EQ(channel_->tunnel_stats()->redundant_packets, 2u * kCount);
  EXPECT_EQ(channel_->tunnel_stats()->packets_sent, static_cast<uint64_t>(kCount));
  EXPECT_TRUE(driver_.RunUntil([&] { return channel_->sent_queue_size() == 0; }, 3000));

  // Copies from the peer on both links reach the adapter once.
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    for (size_t link = 0; link < 2; ++link) {
      peer_->SendTunnelData(link, kFlow, seq, Pattern(500, seq), Packet::REDUNDANT_PACKET);
    }
  }
  driver_.Run(300);
  ASSERT_EQ(delivered_.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(delivered_[i].seq, i + 1);
}

// A UDP link counts for the tunnel's MTU once its discovery reports a size;
// on a path whose probes never come back it keeps its first, smaller one.
// Copies cut at the tunnel's MTU then failed as too large on every link,
// and no piece of a large packet left at all.
TEST_F(ChannelDataTest, RedundantCopiesFitLinksWhoseMtuProbesGoUnanswered) {
  env_.settings["algorithm"] = "RD";
  TunnelPeer::Options options = PeerOptions();
  options.answer_probes = false;
  Connect({"127.0.0.1", "127.0.0.2"}, options);
  const size_t first_size = channel_->connections()[0]->GetMaxPacketSize();
  ASSERT_EQ(channel_->connections()[1]->GetMaxPacketSize(), first_size);
  ASSERT_NO_FATAL_FAILURE(SendLargePacketsTwice(10));
  for (const auto& r : peer_->received()) {
    if (!r.in_band()) {
      EXPECT_LE(r.payload.size(), first_size);
    }
  }
  EXPECT_EQ(log_.text().find("larger than MTU"), std::string::npos);
}

// The optimiser's work travels through the channel untouched: aggregates
// of several inner packets and compressed headers, whole or in fragments.
TEST_F(ChannelDataTest, AggregatedAndCompressedPacketsArriveIntact) {
  Connect({"127.0.0.1"});
  struct Case {
    bool aggregate;
    bool compress;
    size_t inner_length;
  };
  const Case cases[] = {{false, false, 1000}, {true, false, 200},  {false, true, 1000},
                        {true, true, 200},    {true, false, 1400}, {true, true, 1400}};
  HeaderCompressor compressor;
  uint16_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "aggregate " << c.aggregate << " compress " << c.compress << " inner "
                                    << c.inner_length);
    const int inner_count = c.aggregate ? 8 : 1;
    std::vector<PacketRef> inner;
    for (int i = 0; i < inner_count; ++i) {
      testing::InnerPacket spec;
      spec.protocol = 17;
      spec.data_length = c.inner_length;
      spec.data_seed = static_cast<uint8_t>(seq * 8 + i);
      const std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
      PacketRef p(PacketPoolManager::Instance().GetPacket(c.aggregate ? kJumboMaxEncapsulatedLength : bytes.size()));
      testing::LoadPayload(p.get(), bytes);
      p->SetFlow(kFlow);
      if (c.compress) compressor.Compress(p.get());
      inner.push_back(p);
    }
    PacketRef packet = inner.front();
    for (int i = 1; i < inner_count; ++i) ASSERT_TRUE(packet->AggregatePacket(*inner[i]));
    packet->SetSeqNum(++seq);
    const std::string sent = PayloadOf(*packet);
    const uint32_t optimised = packet->GetFlags() & (Packet::AGGREGATED_PACKET | Packet::COMPRESSED_PACKET);
    EXPECT_EQ(optimised != 0, c.aggregate || c.compress);

    ASSERT_EQ(Send(packet), 0);
    ASSERT_TRUE(driver_.RunUntil([&] { return peer_->data_packets().size() == seq; }, 3000));
    EXPECT_EQ(peer_->data_packets().back().payload, sent);
    EXPECT_EQ(peer_->data_packets().back().flags & (Packet::AGGREGATED_PACKET | Packet::COMPRESSED_PACKET),
              optimised);

    // And the same bytes back from the peer, cut into fragments.
    peer_->SendTunnelData(0, kFlow, seq, sent, optimised, 1000);
    ASSERT_TRUE(driver_.RunUntil([&] { return delivered_.size() == seq; }, 3000));
    EXPECT_EQ(delivered_.back().payload, sent);
    EXPECT_EQ(delivered_.back().flags & (Packet::AGGREGATED_PACKET | Packet::COMPRESSED_PACKET), optimised);
  }
}

TEST_F(ChannelDataTest, AnAcknowledgementTrailerAloneRetiresRecordsAndIsDiscarded) {
  TunnelPeer::Options options = PeerOptions();
  options.acknowledge_data = false;
  Connect({"127.0.0.1"}, options);
  const KelvaronConnection* connection = channel_->connections()[0].get();
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(Send(MakePacket(kFlow, seq, Pattern(700, seq))), 0);
  driver_.Run(50);
  ASSERT_EQ(channel_->sent_queue_size(), 3u);

  // A data packet with no payload but a trailer naming the three pieces
  // under the channel's id of the link.
  const uint8_t id = connection->GetId();
  peer_->SendPacket([&](std::string* bytes) {
    Packet packet(kTunnelHeaderLength + 200);
    std::memcpy(packet.GetBuffer(), bytes->data(), kTunnelHeaderLength);
    packet.SetPayloadLength(0);
    packet.SetFlow(kFlow);
    packet.SetConnSeqNum(static_cast<uint16_t>(peer_->sent_conn_seq(0) + 1));
    ASSERT_TRUE(packet.AddConnectionSequenceGroup(id, {1, 2, 3}, 100));
    *bytes = std::string(reinterpret_cast<const char*>(packet.GetBuffer()), packet.GetLength());
  });
  ASSERT_TRUE(driver_.RunUntil([&] { return channel_->sent_queue_size() == 0; }, 1000)) << log_.text();
  EXPECT_TRUE(log_.Contains("Discarding received packet with length 0"));
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(ChannelDataTest, RetransmitMarkingMustMatchTheOriginByte) {
  Connect({"127.0.0.1"});
  struct Case {
    uint32_t flags;
    bool delivered;
  };
  // The top flag byte is the origin link of a retransmission.
  const Case cases[] = {{Packet::RETRANSMIT_PACKET, false},
                        {0x07000000u, false},
                        {Packet::RETRANSMIT_PACKET | 0x07000000u, true},
                        {0, true}};
  uint16_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ++seq;
    const size_t before = delivered_.size();
    // Later numbers first: a dropped one leaves no gap to wait for.
    peer_->SendTunnelData(0, static_cast<uint16_t>(kFlow + seq), 1, Pattern(200, seq), c.flags);
    driver_.Run(100);
    EXPECT_EQ(delivered_.size() - before, c.delivered ? 1u : 0u);
  }
}

TEST_F(ChannelDataTest, AFailedSendGivesItsNumbersBack) {
  Connect({"127.0.0.1"});
  KelvaronConnection* connection = channel_->connections()[0].get();
  ASSERT_EQ(Send(MakePacket(kFlow, 1, Pattern(500, 1))), 0);
  // A link that cannot write for the moment refuses a packet cut into
  // fragments: none of their numbers may stay used, and the trailer that
  // acknowledges what arrived meanwhile goes with the next send instead.
  connection->SetWriteStateAll(cricket::Connection::STATE_WRITE_INIT);
  peer_->SendTunnelData(0, kFlow, 1, Pattern(300, 1));
  for (int i = 0; i < 100 && delivered_.empty(); ++i) Pump();
  ASSERT_EQ(delivered_.size(), 1u);
  connection->SetWriteStateAll(cricket::Connection::STATE_WRITE_INIT);
  PacketRef jumbo = MakePacket(kFlow, 2, Pattern(5000, 2));
  EXPECT_EQ(channel_->SendOnConnection(jumbo.get(), connection), -1);
  EXPECT_NE(channel_->GetError(), 0);
  EXPECT_FALSE(jumbo->HasFlag(Packet::SEQUENCE_LIST_PACKET));
  EXPECT_EQ(jumbo->GetConnSeqNum(), 0);
  EXPECT_EQ(jumbo->GetLength(), kTunnelHeaderLength + 5000);

  connection->SetWriteStateAll(cricket::Connection::STATE_WRITABLE);
  ASSERT_EQ(channel_->SendOnConnection(jumbo.get(), connection), 0);
  ASSERT_TRUE(driver_.RunUntil([&] { return peer_->data_packets().size() == 2; }, 2000));
  EXPECT_EQ(peer_->data_packets()[1].payload, Pattern(5000, 2));
  EXPECT_EQ(peer_->flow_acks().at(kFlow), 1);
  std::vector<uint16_t> conn_seqs;
  for (const auto& r : peer_->received()) {
    if (!r.in_band()) conn_seqs.push_back(r.conn_seq);
  }
  ASSERT_GT(conn_seqs.size(), 2u);
  for (size_t i = 0; i < conn_seqs.size(); ++i) EXPECT_EQ(conn_seqs[i], i + 1);
}

TEST_F(ChannelDataTest, ABondingFilteredLinkGetsACopyOfWhatTheWriteLinkSends) {
  Connect({"127.0.0.1", "127.0.0.2"});
  KelvaronConnection* writer = channel_->write_connection();
  ASSERT_NE(writer, nullptr);
  KelvaronConnection* other = nullptr;
  for (const auto& c : channel_->connections()) {
    if (c.get() != writer) other = c.get();
  }
  ASSERT_NE(other, nullptr);
  other->SetBondingFiltered(true);
  ASSERT_EQ(Send(MakePacket(kFlow, 1, Pattern(800, 1))), 0);
  ASSERT_TRUE(driver_.RunUntil([&] { return peer_->duplicate_data_packets() == 1; }, 1000)) << log_.text();
  size_t on_writer = 0, on_other = 0;
  for (const auto& r : peer_->received()) {
    if (r.in_band()) continue;
    if (r.link == LinkOf(writer)) {
      ++on_writer;
      EXPECT_FALSE(r.flags & Packet::REDUNDANT_PACKET);
    } else {
      ++on_other;
      EXPECT_TRUE(r.flags & Packet::REDUNDANT_PACKET);
      EXPECT_EQ(r.payload.substr(0, 800), Pattern(800, 1));
    }
  }
  EXPECT_EQ(on_writer, 1u);
  EXPECT_EQ(on_other, 1u);
  EXPECT_EQ(channel_->tunnel_stats()->packets_sent, 1u);
  EXPECT_EQ(channel_->tunnel_stats()->redundant_packets, 1u);
}

// Speed-test traffic measures one link: it never moves to another, its
// flow waits until that link can send again.
TEST_F(ChannelDataTest, SpeedTestTrafficWaitsForItsLink) {
  Connect({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(channel_->SetSpeedTestingInterface("guid-1"));
  KelvaronConnection* tester = nullptr;
  for (const auto& c : channel_->connections()) {
    if (c->GetId() == channel_->speed_testing_conn_id()) tester = c.get();
  }
  ASSERT_NE(tester, nullptr);
  struct Resumed : sigslot::has_slots<> {
    void OnResumed(const std::vector<uint64_t>& flows) { all.insert(flows.begin(), flows.end()); }
    std::set<uint64_t> all;
  } resumed;
  channel_->SignalFlowsResumed.connect(&resumed, &Resumed::OnResumed);

  testing::InnerPacket spec;
  spec.protocol = 17;
  spec.destination_port = 5201;
  spec.data_length = 600;
  auto speed_test_packet = [&](uint16_t seq) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(1500));
    testing::LoadPayload(packet.get(), testing::BuildInnerPacket(spec));
    packet->SetFlow(kFlow);
    packet->SetSeqNum(seq);
    packet->MarkSpeedTestTraffic("93.184.216.34");
    return packet;
  };
  PacketRef waiting = speed_test_packet(1);
  ASSERT_TRUE(waiting->IsSpeedTestTraffic());

  tester->SetWriteStateAll(cricket::Connection::STATE_WRITE_INIT);
  EXPECT_EQ(channel_->SendPacket(waiting.get()), KelvaronTransportChannel::kFlowMustWait);
  EXPECT_NE(channel_->GetError(), 0);
  EXPECT_TRUE(resumed.all.empty());

  // The link writes again: the acknowledgement of other traffic makes the
  // channel choose again, and that lets the flow go.
  tester->SetWriteStateAll(cricket::Connection::STATE_WRITABLE);
  ASSERT_EQ(Send(MakePacket(kFlow + 1, 1, Pattern(300, 1))), 0);
  ASSERT_TRUE(driver_.RunUntil([&] { return !resumed.all.empty(); }, 1000));
  EXPECT_EQ(resumed.all, std::set<uint64_t>{waiting->GetFlowId(false)});
  ASSERT_EQ(channel_->SendPacket(waiting.get()), KelvaronTransportChannel::kSent);
  ASSERT_TRUE(driver_.RunUntil([&] { return peer_->data_packets().size() == 2; }, 1000));
  // Two links keep no order between them: the packet is found by its flow.
  const auto& data = peer_->data_packets();
  const auto speed_test =
      std::find_if(data.begin(), data.end(), [](const TunnelPeer::DataPacket& d) { return d.flow == kFlow; });
  ASSERT_NE(speed_test, data.end());
  EXPECT_EQ(speed_test->link, LinkOf(tester));
}


// A silent cut of one of two links: the packets it took with it go out
// again on the other link, which still hears the far end, a few round
// trips after the cut (the flows they belong to stall until then), long
// before the cut link's send time-out; from then on the cut link is fed
// nothing until it is heard again, and then it carries again.
TEST_F(ChannelDataTest, ACutLinkIsResentFromAndLeftOutUntilHeardAgain) {
  for (size_t cut_index : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(cut_index);
    if (channel_) {
      channel_.reset();
      Pump();
    }
    Connect({"127.0.0.1", "127.0.0.2"});
    uint16_t seq = 1;
    auto send_some = [&](int count) {
      for (int i = 0; i < count; ++i, ++seq) {
        ASSERT_EQ(Send(MakePacket(kFlow, seq, Pattern(1000, seq))), 0);
        driver_.Run(2);
      }
    };
    auto all_arrived_from = [&](uint16_t first) {
      std::set<uint16_t> arrived;
      for (const TunnelPeer::DataPacket& p : peer_->data_packets()) arrived.insert(p.seq);
      for (uint16_t s = first; s != seq; ++s) {
        if (!arrived.count(s)) return false;
      }
      return true;
    };
    // Both links carry data and have latency samples.
    send_some(200);
    ASSERT_TRUE(driver_.RunUntil([&] { return channel_->sent_queue_size() == 0; }, 5000)) << log_.text();

    KelvaronConnection* cut = channel_->connections()[cut_index].get();
    ASSERT_TRUE(channel_->connections()[1 - cut_index]->IsReady());
    const int64_t send_timeout = cut->GetSendTimeout();
    ASSERT_GT(send_timeout, 3 * KelvaronTransportChannel::kSuspectLinkResendFloorMs);
    peer_->CutLink(LinkOf(cut));
    const uint16_t first = seq;
    const uint64_t before = cut->GetUserPacketsSent();
    send_some(30);
    ASSERT_GT(cut->GetUserPacketsSent(), before) << "the cut link took nothing";
    driver_.Run(2 * KelvaronTransportChannel::kSuspectLinkResendFloorMs);
    EXPECT_TRUE(all_arrived_from(first));

    // Only the other link carries now, and nothing waits for a resend.
    const uint64_t on_cut = cut->GetUserPacketsSent();
    const uint16_t later = seq;
    send_some(50);
    driver_.Run(10);
    EXPECT_EQ(cut->GetUserPacketsSent(), on_cut);
    EXPECT_TRUE(all_arrived_from(later));

    peer_->MendLink(LinkOf(cut));
    EXPECT_TRUE(driver_.RunUntil(
        [&] {
          send_some(1);
          return cut->GetUserPacketsSent() > on_cut;
        },
        5000))
        << "the mended link is never fed again";
  }
}

// Whether |socket| is bound to |address|.
bool BoundTo(int socket, const std::string& address) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  char text[INET_ADDRSTRLEN] = {};
  return getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
         inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr && address == text;
}

// A TCP link whose sockets all hold what they are given takes none of the
// flows' packets while another link can: what it took waited out the
// system's round-trip probe there, 300 ms on a slow link, and the far end
// held the flow behind it. It takes them again once its window opens.
TEST_F(ChannelDataTest, ALinkHeldByItsSocketsWindowsTakesNothingWhileAnotherCan) {
  std::string held_address;
  HeldSocketStats stats;
  stats.held = [&held_address](int socket) { return !held_address.empty() && BoundTo(socket, held_address); };
  SetTcpStatsReaderForLinks(&stats);
  TunnelPeer::Options options = PeerOptions();
  options.proto = cricket::PROTO_TCP;
  Connect({"127.0.0.1", "127.0.0.2"}, options);
  ASSERT_EQ(2u, channel_->connections().size());
  KelvaronConnection* held = nullptr;
  KelvaronConnection* other = nullptr;
  for (const auto& c : channel_->connections()) {
    (c->GetLocalCandidate().address().ipaddr().ToString() == "127.0.0.1" ? held : other) = c.get();
  }
  ASSERT_TRUE(held != nullptr && other != nullptr);
  uint16_t seq = 1;
  auto send_some = [&](int count) {
    for (int i = 0; i < count; ++i, ++seq) {
      ASSERT_EQ(Send(MakePacket(kFlow, seq, Pattern(1000, seq))), 0);
      driver_.Run(2);
    }
  };
  send_some(200);
  ASSERT_GT(held->GetUserPacketsSent(), 0u) << "both links should carry before the hold";
  ASSERT_GT(other->GetUserPacketsSent(), 0u);

  held_address = "127.0.0.1";
  driver_.Run(10);
  const uint64_t on_held = held->GetUserPacketsSent();
  const uint64_t on_other = other->GetUserPacketsSent();
  send_some(100);
  EXPECT_EQ(held->GetUserPacketsSent(), on_held);
  EXPECT_GE(other->GetUserPacketsSent(), on_other + 100);
  EXPECT_TRUE(driver_.RunUntil([&] { return peer_->data_packets().size() == size_t{seq} - 1; }, 5000));

  held_address.clear();
  EXPECT_TRUE(driver_.RunUntil(
      [&] {
        send_some(1);
        return held->GetUserPacketsSent() > on_held;
      },
      5000))
      << "the link is never fed again";
  channel_.reset();
  Pump();
  SetTcpStatsReaderForLinks(nullptr);
}

// A link held back by its sending budget, with nothing in flight whose
// acknowledgement could wake the reader: the budget renews with time, and
// the reader hears so without waiting for the next pass over the links.
TEST_F(ChannelDataTest, ALinkHeldByItsBudgetWakesTheReaderOnItsOwn) {
  Connect({"127.0.0.1"});
  // Past the passes that follow the connect.
  driver_.Run(1000);
  KelvaronConnection* link = channel_->connections().front().get();
  // 256 kbit/s: a budget of 32 000 bytes a second, renewed 32 bytes a ms.
  link->SetRateLimits(0, 256000);
  struct Unblocked : sigslot::has_slots<> {
    void OnUnblocked(bool) { ++count; }
    int count = 0;
  } unblocked;
  channel_->SignalTransportUnblocked.connect(&unblocked, &Unblocked::OnUnblocked);

  // Spend the budget; the window refuses too at times, until what is in
  // flight is acknowledged.
  uint16_t seq = 1;
  int refused_with_nothing_in_flight = 0;
  for (; seq < 1000 && refused_with_nothing_in_flight == 0; ++seq) {
    PacketRef packet = MakePacket(kFlow, seq, Pattern(1000, seq));
    while (channel_->SendPacket(packet.get()) != KelvaronTransportChannel::kSent) {
      ASSERT_TRUE(driver_.RunUntil([&] { return link->GetBytesInFlight() == 0; }, 1000));
      if (channel_->SendPacket(packet.get()) == KelvaronTransportChannel::kSent) break;
      refused_with_nothing_in_flight = seq;
      break;
    }
  }
  ASSERT_NE(refused_with_nothing_in_flight, 0) << "the budget was never spent";
  ASSERT_TRUE(channel_->transport_blocked());

  // 1000 bytes renew within 32 ms; the next pass is most of a second away.
  unblocked.count = 0;
  driver_.Run(60);
  EXPECT_GE(unblocked.count, 1);
  EXPECT_EQ(channel_->SendPacket(MakePacket(kFlow, seq, Pattern(1000, seq)).get()), KelvaronTransportChannel::kSent);
}

// A link counts for the read queue's interval from the round trips that
// give it its shortest one, before it has the samples its latency average
// needs: a flow that starts then is spread over it at once, and the
// interval had stayed at its 100 ms floor, which dropped the flow's
// start-up as a standing queue.
TEST_F(ChannelDataTest, ALinkCountsForTheReadQueueIntervalBeforeItsLatencyAverage) {
  struct Targets : sigslot::has_slots<> {
    void On(int ms) { heard.push_back(ms); }
    std::vector<int> heard;
  } targets;
  TunnelPeer::Options options = PeerOptions();
  options.path_delay_ms = 80;
  Connect({"127.0.0.1"}, options);
  channel_->SignalCodelTarget.connect(&targets, &Targets::On);
  const KelvaronConnection* link = channel_->connections()[0].get();
  // One packet a round trip, each acknowledgement one latency sample.
  for (uint16_t seq = 1; seq <= 20 && link->GetMinLatency() == 0; ++seq) {
    ASSERT_EQ(Send(MakePacket(kFlow, seq, Pattern(1000, seq))), 0);
    driver_.Run(100);
  }
  ASSERT_GE(link->GetMinLatency(), 80);
  ASSERT_EQ(link->GetLatency(), 0) << "the link's latency average is already valid";
  EXPECT_EQ(channel_->GetMaxConnectionLatency(), link->GetMinLatency());
  targets.heard.clear();
  channel_->UpdateConnectionStates(true);
  EXPECT_EQ(targets.heard, std::vector<int>{2 * link->GetMinLatency()});
}

}  // namespace
}  // namespace kelvaron

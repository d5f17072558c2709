// Packets per second through the channel and a far end on loopback, with
// DTLS on every link: the send path, the bonded connections, the secure
// sessions, the sockets and the far end's reading and acknowledging, on
// one thread and the real clock.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tests/peers/tunnelpeer.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/channeltestutil.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

constexpr size_t kPayload = 1400;
constexpr uint16_t kFlow = 5;
// Packets handed over between two turns of the loop.
constexpr int kBatch = 16;

void Turn() { rtc::Thread::Current()->ProcessMessages(0); }

// range(0): the number of links (loopback addresses 127.0.0.1, .2, ...),
// each paced by its congestion control as it learns the path.
void BM_ChannelPacketsPerSecond(benchmark::State& state) {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  TransportTestEnvironment env;
  SetChannelSettingsAccess([&env](const std::string& section, bool, const std::function<void(Json::Value&)>& use) {
    Json::Value empty;
    use(section == "connection_settings" ? env.settings : empty);
  });
  testpeers::TunnelPeer::Options options;
  options.key = kTestKey;
  options.distinct_link_ids = true;
  options.acknowledge_data = true;
  options.ack_every = 4;
  options.record = false;
  testpeers::TunnelPeer peer(options);
  TestChannelOwner owner;
  auto channel = std::make_unique<KelvaronTransportChannel>();
  channel->Initialize(&owner);
  const int links = static_cast<int>(state.range(0));
  for (int i = 0; i < links; ++i) {
    const std::string ip = "127.0.0." + std::to_string(i + 1);
    channel->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-" + std::to_string(i), ip.c_str()));
  }
  channel->port_allocator()->SetDefaultGatewayLookup(
      [](const std::string&, int) { return rtc::IPAddress(0xC0000201u); });
  channel->AddRemoteCandidateWithToken(peer.address(), "udp", kTestKey, 0, false, "");
  channel->Connect();
  const int64_t deadline = rtc::TimeMillis() + 20000;
  auto ready = [&] {
    if (static_cast<int>(channel->connections().size()) != links || !peer.AllSessionsConnected()) return false;
    for (const auto& c : channel->connections()) {
      if (!c->IsReady() || c->GetRemoteId() == 0) return false;
    }
    return channel->write_connection() != nullptr;
  };
  while (!ready() && rtc::TimeMillis() < deadline) rtc::Thread::Current()->ProcessMessages(5);
  if (!ready()) {
    state.SkipWithError("the channel did not connect");
    return;
  }

  uint16_t seq = 0;
  uint64_t refused = 0;
  const uint64_t pieces_before = peer.data_pieces();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      PacketRef packet(PacketPoolManager::Instance().GetPacket(kPayload));
      packet->SetPayloadLength(kPayload);
      std::memset(packet->GetPayload(), static_cast<int>(seq), kPayload);
      packet->SetFlow(kFlow);
      packet->SetSeqNum(++seq);
      while (channel->SendPacket(packet.get()) != KelvaronTransportChannel::kSent) {
        ++refused;
        Turn();
      }
    }
    Turn();
  }
  // Pieces still on their way are waited for (the measured time is over)
  // so that the pieces per packet are whole.
  const uint64_t sent = static_cast<uint64_t>(state.iterations()) * kBatch;
  const int64_t drain_deadline = rtc::TimeMillis() + 2000;
  while (channel->sent_queue_size() > 0 && rtc::TimeMillis() < drain_deadline) Turn();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * kPayload));
  state.counters["pieces_per_packet"] = static_cast<double>(peer.data_pieces() - pieces_before) / sent;
  state.counters["refusals"] = static_cast<double>(refused);
  state.counters["mtu"] = static_cast<double>(channel->connections().front()->GetMaxPacketSize());
  state.counters["held"] = static_cast<double>(channel->sent_queue_size());

  channel.reset();
  for (int i = 0; i < 10; ++i) Turn();
  SetChannelSettingsAccess(nullptr);
}

BENCHMARK(BM_ChannelPacketsPerSecond)->ArgName("links")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvaron

// Packets per second through the adapter path in a network namespace: a UDP
// socket sends into the tunnel network, the TUN reader queues, the packet
// handler hands each packet to a loopback channel whose far end answers at
// once, and the answer goes back through the TUN writer to the socket.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "datapath/packethandler.h"
#include "tests/support/loopbackchannel.h"
#include "tests/support/netns.h"
#include "tun/tunmanager.h"

namespace kelvaron {
namespace {

// Packets in flight per round: enough to keep all three threads busy.
constexpr int kBurst = 128;

void BM_TunRoundTrip(benchmark::State& state) {
  const size_t ip_size = static_cast<size_t>(state.range(0));
  std::string reason = testing::ScopedNetns::SkipReason();
  if (!reason.empty()) {
    state.SkipWithError(("needs network namespaces: " + reason).c_str());
    return;
  }
  testing::ScopedNetns netns("bench");
  char dir[] = "/tmp/kvbenchXXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string resolv_conf = std::string(dir) + "/resolv.conf";
  std::ofstream(resolv_conf) << "\n";
  {
    rtc::AutoThread main;
    auto resolver = platform::Resolver::CreateResolvConf(resolv_conf);
    TunManager::Platform platform;
    platform.resolver = resolver.get();
    auto tun = std::make_shared<TunManager>(std::move(platform));
    tun->Initialize(main.thread());
    if (tun->LocateTun() != 0 || tun->AttachToTun() != 0) {
      state.SkipWithError("adapter not attached");
      return;
    }
    // 1400-byte packets travel whole, as over a link of the usual MTU.
    tun->AdjustMtu(1500);
    auto channel = std::make_shared<testing::LoopbackChannel>();
    PacketHandler handler;
    handler.SetMainThread(main.thread());
    handler.SetTunManager(tun);
    handler.SetTransportChannel(channel);
    handler.Start();

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.202.0.9", &to.sin_addr);
    connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Room for a whole round of answers.
    const int buffer_bytes = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof(buffer_bytes));
    setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof(buffer_bytes));
    std::vector<uint8_t> payload(ip_size - 28, 0x5A);
    std::vector<uint8_t> reply(2048);

    for (auto _ : state) {
      int sent = 0;
      for (int i = 0; i < kBurst; ++i) sent += send(sock, payload.data(), payload.size(), 0) > 0;
      if (sent != kBurst) {
        state.SkipWithError("send buffer full");
        break;
      }
      int received = 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (received < kBurst) {
        main.thread()->ProcessMessages(0);
        while (recv(sock, reply.data(), reply.size(), 0) > 0) ++received;
        if (std::chrono::steady_clock::now() > give_up) {
          state.SkipWithError("answers lost");
          break;
        }
      }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(ip_size));
    close(sock);
    handler.Stop();
  }
  unlink(resolv_conf.c_str());
  unlink((resolv_conf + ".kelvaron-saved").c_str());
  rmdir(dir);
}
BENCHMARK(BM_TunRoundTrip)->Arg(64)->Arg(1400)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvaron

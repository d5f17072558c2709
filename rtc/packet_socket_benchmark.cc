// Packet sockets over loopback, one thread per side, each running its own
// socket server: UDP packets per second (sending and receiving on both
// sides at once, and one way) and framed TCP throughput.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "rtc/async_tcp_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/ip_address.h"
#include "rtc/physical_socket_server.h"
#include "rtc/thread.h"

namespace {

constexpr size_t kPayloadSize = 1200;
constexpr int kBurst = 32;  // sends between two turns of the loop
// Length of one measurement; the rates divide by the time that really passed, not by this value.
constexpr auto kWindow = std::chrono::milliseconds(500);

// The cast is unchecked: the calling thread must already have a Thread whose server is a
// PhysicalSocketServer. Callers here create an AutoThread first.
rtc::PhysicalSocketServer* CurrentServer() {
  return static_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver());
}

// Port 0 lets the system pick a free port, so users read the real one back from the bound socket.
rtc::SocketAddress Loopback() {
  rtc::IPAddress ip;
  rtc::IPFromString("127.0.0.1", &ip);
  return rtc::SocketAddress(ip, 0);
}

// Counts what a packet socket delivers.
class Counter : public sigslot::has_slots<> {
 public:
  void OnPacket(rtc::AsyncPacketSocket*, const char*, size_t size, const rtc::SocketAddress&, const int64_t&) {
    // Relaxed order is enough because these are plain tallies; no other data is published through
    // them.
    packets.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
  }
  void OnReadyToSend(rtc::AsyncPacketSocket*) { blocked = false; }
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> bytes{0};
  // Not atomic, unlike the tallies: it is used just by the sending thread of the TCP benchmark,
  // which both sets it and receives the signal that clears it.
  bool blocked = false;
};

// One side of the UDP exchange: its own thread and socket server, sending
// bursts to the peer (when it sends) and reading between them.
class UdpSide {
 public:
  // The peer's address comes as a pointer because it is unknown until the other thread has bound
  // its socket. The pointed-to objects must outlive the thread, so Join has to come before they
  // go.
  void Start(bool sends, std::atomic<bool>* stop, std::atomic<int>* ready, rtc::SocketAddress* peer) {
    thread_ = std::thread([=, this] {
      rtc::AutoThread wrap;
      std::unique_ptr<rtc::AsyncUDPSocket> socket(rtc::AsyncUDPSocket::Create(CurrentServer(), Loopback()));
      // 4 << 20 is 4 MiB, requested in each direction to absorb bursts while the loop is busy
      // elsewhere.
      socket->SetOption(rtc::Socket::OPT_RCVBUF, 4 << 20);
      socket->SetOption(rtc::Socket::OPT_SNDBUF, 4 << 20);
      socket->SignalReadPacket.connect(&counter, &Counter::OnPacket);
      address = socket->GetLocalAddress();
      // Counted after the address is stored. A side that sees 2 can therefore read the other's
      // address without a race.
      ready->fetch_add(1);
      while (ready->load() < 2) std::this_thread::yield();
      const std::string payload(kPayloadSize, 'u');
      rtc::PacketOptions options;
      while (!stop->load(std::memory_order_relaxed)) {
        // A side that does not send skips the burst and goes straight to reading.
        for (int i = 0; sends && i < kBurst; ++i) {
          // A refused send ends the burst and is not counted; the next turn tries again after
          // reading.
          if (socket->SendTo(payload.data(), payload.size(), *peer, options) < 0) break;
          sent.fetch_add(1, std::memory_order_relaxed);
        }
        // Incoming packets are delivered to the counter in this call, so the burst size also
        // limits how long reading is put off.
        rtc::Thread::Current()->ProcessMessages(0);
      }
    });
  }
  void Join() { thread_.join(); }

  Counter counter;
  std::atomic<int64_t> sent{0};
  rtc::SocketAddress address;

 private:
  std::thread thread_;
};

// range(0): 1 = both sides send, 0 = only side a sends.
void BM_UdpPacketSocket(benchmark::State& state) {
  const bool both = state.range(0) == 1;
  int64_t a_to_b = 0, b_to_a = 0, sent_a = 0;
  double seconds = 0;
  for (auto _ : state) {
    UdpSide a, b;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    // Both sides exist before either thread starts, since each thread is given the other's address
    // field.
    a.Start(true, &stop, &ready, &b.address);
    b.Start(both, &stop, &ready, &a.address);
    while (ready.load() < 2) std::this_thread::yield();
    // Snapshots taken once both sockets are bound keep setup out of the result. Traffic from a to
    // b is read from b's counter, as it counts arrivals.
    const int64_t a0 = b.counter.packets, b0 = a.counter.packets, s0 = a.sent;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto end = std::chrono::steady_clock::now();
    a_to_b += b.counter.packets - a0;
    b_to_a += a.counter.packets - b0;
    sent_a += a.sent - s0;
    // Measured rather than assumed, because sleep_for may oversleep.
    seconds += std::chrono::duration<double>(end - start).count();
    // Set after the closing counts are read, so packets handled during shutdown do not enter the
    // rates.
    stop = true;
    a.Join();
    b.Join();
  }
  // Totals over all iterations: 300000 packets in three windows of 0.5 s give 300000 / 1.5 =
  // 200000 per second.
  state.counters["a_to_b_pps"] = static_cast<double>(a_to_b) / seconds;
  if (both) state.counters["b_to_a_pps"] = static_cast<double>(b_to_a) / seconds;
  // Compared with a_to_b_pps, this shows how much of what a sent did not arrive within the window.
  state.counters["a_sent_pps"] = static_cast<double>(sent_a) / seconds;
}
// Real time is reported because the main thread mostly sleeps while other threads work, so its CPU
// time would say little.
BENCHMARK(BM_UdpPacketSocket)->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Framed TCP: one thread sends packets of range(0) bytes in bursts (one
// burst per turn of its loop) as fast as the connection takes them, the
// other receives them. 1200: the UDP benchmarks' size; 14800: a packet of
// the service's jumbo adapter.
void BM_TcpFramedThroughput(benchmark::State& state) {
  const size_t payload_size = static_cast<size_t>(state.range(0));
  int64_t bytes = 0, packets = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // Zero means that the listener is not ready; a bound socket has a nonzero port.
    std::atomic<int> port{0};
    Counter receiver;
    std::thread receiving([&] {
      rtc::AutoThread wrap;
      rtc::Socket* raw = CurrentServer()->CreateSocket(AF_INET, SOCK_STREAM);
      raw->Bind(Loopback());
      raw->Listen(1);
      rtc::AsyncTcpListenSocket listener(raw);
      // Keeps the accepted connection alive for the whole loop. Declared after the AutoThread, it
      // is destroyed while the thread wrapper still exists.
      std::unique_ptr<rtc::AsyncPacketSocket> accepted;
      struct Acceptor : sigslot::has_slots<> {
        std::unique_ptr<rtc::AsyncPacketSocket>* into;
        Counter* counter;
        void OnNew(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket) {
          // Connected before the loop next reads, so the first packet is counted too; the main
          // thread waits for it.
          socket->SignalReadPacket.connect(counter, &Counter::OnPacket);
          into->reset(socket);
        }
      } acceptor;
      acceptor.into = &accepted;
      acceptor.counter = &receiver;
      listener.SignalNewConnection.connect(&acceptor, &Acceptor::OnNew);
      // Published last, when the socket is listening and the acceptor is connected, because a
      // nonzero port releases the main thread to start the sender.
      port = raw->GetLocalAddress().port();
      while (!stop.load(std::memory_order_relaxed)) rtc::Thread::Current()->ProcessMessages(0);
    });
    while (port.load() == 0) std::this_thread::yield();

    std::thread sending([&] {
      rtc::AutoThread wrap;
      rtc::SocketAddress server = Loopback();
      server.SetPort(port.load());
      Counter events;
      std::unique_ptr<rtc::AsyncTCPSocket> socket(rtc::AsyncTCPSocket::Create(
          CurrentServer()->CreateSocket(AF_INET, SOCK_STREAM), rtc::SocketAddress(), server));
      socket->SignalReadyToSend.connect(&events, &Counter::OnReadyToSend);
      const std::string payload(payload_size, 't');
      rtc::PacketOptions options;
      while (!stop.load(std::memory_order_relaxed)) {
        // Until the connection is up, the loop just keeps processing events, which is how the
        // connect can complete.
        if (socket->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED && !events.blocked) {
          for (int i = 0; i < kBurst; ++i) {
            if (socket->Send(payload.data(), payload.size(), options) < 0) {
              // Stops sending until OnReadyToSend clears the flag. The refused packet needs no
              // saving, as every packet has the same content.
              events.blocked = true;
              break;
            }
          }
        }
        // When blocked, waits up to 1 ms for the socket instead of spinning; otherwise it returns
        // at once to send the next burst.
        rtc::Thread::Current()->ProcessMessages(events.blocked ? 1 : 0);
      }
    });

    while (receiver.packets.load() == 0) std::this_thread::yield();
    // The first packet has arrived by now, so connecting is outside the window.
    const int64_t b0 = receiver.bytes, p0 = receiver.packets;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto end = std::chrono::steady_clock::now();
    bytes += receiver.bytes - b0;
    packets += receiver.packets - p0;
    seconds += std::chrono::duration<double>(end - start).count();
    stop = true;
    sending.join();
    receiving.join();
  }
  // Megabytes are decimal: 150000000 bytes in 1.5 s give 100.
  state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["pps"] = static_cast<double>(packets) / seconds;
}
BENCHMARK(BM_TcpFramedThroughput)->Arg(1200)->Arg(14800)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Throughput of one TCP flow through the local proxy: an application in a
// namespace behind a real TUN device, the proxy taking its packets into the
// user-space stack and out over a veth to a server namespace. Needs root.
// Aim: 1 Gbit/s or more of one flow on one core (release build).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "proxyproto/proxylab.h"

namespace proxyproto {
namespace {

ProxyLab* Lab() {
  static ProxyLab* lab = [] {
    auto* made = new ProxyLab();
    std::string why;
    if (!made->Start(&why)) {
      delete made;
      return static_cast<ProxyLab*>(nullptr);
    }
    return made;
  }();
  return lab;
}

int ConnectToServer(ProxyLab* lab) {
  int fd = -1;
  lab->client().Within([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(lab->http_port()));
    inet_pton(AF_INET, ProxyLab::kServer, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

// CPU seconds the proxy thread has used so far (its kernel work included).
double ProxyThreadSeconds(ProxyLab* lab) {
  timespec used{};
  lab->controller().RunOnProxyThread([&] { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used); });
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// Besides the wall-clock rate, what one fully used proxy core would carry:
// on a loaded machine the wall clock also counts time the thread waited
// for a core.
void ReportProxyCore(benchmark::State& state, ProxyLab* lab, double start, size_t size) {
  const double used = ProxyThreadSeconds(lab) - start;
  const double bits = 8.0 * static_cast<double>(size) * static_cast<double>(state.iterations());
  if (used > 0) state.counters["proxy_core_Gbit/s"] = bits / used / 1e9;
}

// The server sends, the application reads.
void BM_ProxiedTcpDownload(benchmark::State& state) {
  ProxyLab* lab = Lab();
  if (!lab) {
    state.SkipWithError("no namespace lab (needs root and /dev/net/tun)");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::vector<char> buffer(1 << 18);
  const double start = ProxyThreadSeconds(lab);
  for (auto _ : state) {
    int fd = ConnectToServer(lab);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    const std::string request = "GET /bulk/" + std::to_string(size) + " HTTP/1.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t got = 0;
    for (ssize_t n; got < size && (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<size_t>(n);
    close(fd);
    if (got != size) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ReportProxyCore(state, lab, start, size);
}
BENCHMARK(BM_ProxiedTcpDownload)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The application sends, the server reads.
void BM_ProxiedTcpUpload(benchmark::State& state) {
  ProxyLab* lab = Lab();
  if (!lab) {
    state.SkipWithError("no namespace lab (needs root and /dev/net/tun)");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::vector<char> buffer(1 << 18, 'y');
  const double start = ProxyThreadSeconds(lab);
  for (auto _ : state) {
    int fd = ConnectToServer(lab);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    const std::string head = "PUT /sink HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(fd, buffer.data(), std::min(buffer.size(), size - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // The server's count comes once all has arrived.
    char reply[256];
    while (recv(fd, reply, sizeof(reply), 0) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ReportProxyCore(state, lab, start, size);
}
BENCHMARK(BM_ProxiedTcpUpload)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace proxyproto

#ifndef PROXYPROTO_PROXYLAB_H_
#define PROXYPROTO_PROXYLAB_H_

// A lab for the local proxy (tests and benchmarks only): a client namespace
// with a TUN device whose packets a ProxyController takes, and a server
// namespace on 203.0.113.1 reached over a veth, the one link the proxy may
// use. The server namespace answers HTTP on an ephemeral port and DNS on 53.
// What the proxy sends to the computer is written to the TUN device by a
// writer thread of the lab's own, as the service's adapter writer does.
// With |socks|, the link is a shared one whose flows go through a SOCKS5
// server on the link's far end (198.51.100.1) that wants a password.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tundevice.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "rtc/sigslot.h"
#include "tests/socksserver/socksserver.h"
#include "tests/support/netns.h"

namespace proxyproto {

class ProxyLab : public sigslot::has_slots<> {
 public:
  static constexpr char kLinkGuid[] = "{link-a}";
  static constexpr char kServer[] = "203.0.113.1";
  static constexpr char kTunAddress[] = "10.202.0.2";
  static constexpr char kTunDns[] = "10.202.0.1";

  ~ProxyLab() { Stop(); }

  // False with |why| when some step failed.
  bool Start(std::string* why, bool socks = false) {
    server_ns_ = std::make_unique<kelvaron::testing::ScopedNetns>("srv", false);
    client_ns_ = std::make_unique<kelvaron::testing::ScopedNetns>("cli", false);
    if (!server_ns_->ok() || !client_ns_->ok()) return Fail(why, "namespaces");
    veth_ = "kvp" + std::to_string(getpid() % 100000);
    const std::string server = kServer;
    const std::vector<std::vector<std::string>> client_steps = {
        {"link", "add", veth_, "type", "veth", "peer", "name", "up0", "netns", server_ns_->name()},
        {"addr", "add", "198.51.100.2/24", "dev", veth_},
        {"link", "set", veth_, "up"},
        {"link", "set", "lo", "up"},
        // The proxy's sockets carry the service's mark; they leave over the link.
        {"rule", "add", "fwmark", "0x4b56", "lookup", "100"},
        {"route", "add", "default", "via", "198.51.100.1", "dev", veth_, "table", "100"}};
    for (const auto& step : client_steps)
      if (!Ip(*client_ns_, step)) return Fail(why, "client " + step[0] + " " + step[1]);
    const std::vector<std::vector<std::string>> server_steps = {{"addr", "add", "198.51.100.1/24", "dev", "up0"},
                                                                {"addr", "add", server + "/32", "dev", "lo"},
                                                                {"link", "set", "up0", "up"},
                                                                {"link", "set", "lo", "up"}};
    for (const auto& step : server_steps)
      if (!Ip(*server_ns_, step)) return Fail(why, "server " + step[0] + " " + step[1]);

    client_ns_->Within([&] {
      int error = 0;
      tun_ = platform::OpenTunDevice(platform::TunKind::kTun, "kvtun0", &error);
    });
    if (!tun_) return Fail(why, "TUN device");
    if (!Ip(*client_ns_, {"addr", "add", std::string(kTunAddress) + "/24", "dev", "kvtun0"}) ||
        !Ip(*client_ns_, {"link", "set", "kvtun0", "up"}) ||
        // The applications' traffic to the server goes into the adapter.
        !Ip(*client_ns_, {"route", "add", server + "/32", "dev", "kvtun0"}))
      return Fail(why, "TUN set-up");
    if (!StartServers()) return Fail(why, "servers");
    if (socks) {
      bool started = false;
      server_ns_->Within([&] {
        socks_ = std::make_unique<kelvaron::testing::SocksTestServer>(kelvaron::testing::SocksTestServer::Options{
            .address = "198.51.100.1", .user = "alice", .password = "pa:ss"});
        started = socks_->Start();
      });
      if (!started) return Fail(why, "SOCKS5 server " + socks_->error());
    }

    controller_ = std::make_shared<ProxyController>();
    ProxyController::SetInstanceForTesting(controller_);
    kelvaron::NetworkData link;
    link.guid = kLinkGuid;
    link.description = veth_;
    rtc::IPFromString("198.51.100.2", &link.local_address);
    link.prefix_length = 24;
    client_ns_->Within([&] { link.interface_index = if_nametoindex(veth_.c_str()); });
    if (socks_) {
      link.second_share_string = "socks5h://198.51.100.1:" + std::to_string(socks_->port());
      // Everything after the first colon is the password.
      link.first_share_string = "alice:pa:ss";
    }
    controller_->setNetworks({link});
    controller_->setDefaultInterface(kLinkGuid);
    controller_->setMonitoringPingDestination(kServer);
    // The proxy thread's sockets are made in the client namespace.
    bool entered = false;
    controller_->RunOnProxyThread([&] { entered = EnterNamespace(client_ns_->name()); });
    if (!entered) return Fail(why, "proxy thread namespace");
    ProxyConfig config;
    config.enabled = true;
    config.tunAddress = kTunAddress;
    config.tunDnsAddress = kTunDns;
    config.dnsServer = kServer;
    config.mtu = 1500;
    controller_->setConfig(config);
    controller_->startStatsUpdating();
    controller_->SignalPacketOut.connect(this, &ProxyLab::OnPacketOut);
    writer_ = std::thread([this] { WriteOut(); });
    reader_ = std::thread([this] {
      uint8_t buffer[65536];
      while (!stop_) {
        if (tun_->Wait(100) != platform::TunDevice::WaitResult::kReadable) continue;
        int error = 0;
        for (ssize_t n; (n = tun_->Read(buffer, sizeof(buffer), &error)) > 0;)
          controller_->handleTunPacket(buffer, static_cast<size_t>(n));
      }
    });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (tun_) tun_->Wake();
    if (reader_.joinable()) reader_.join();
    {
      std::lock_guard<std::mutex> lock(out_lock_);
      out_ready_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
    if (controller_) {
      controller_->SignalPacketOut.disconnect(this);
      controller_->resetProxies();
    }
    ProxyController::SetInstanceForTesting(nullptr);
    controller_.reset();
    socks_.reset();
    for (int fd : {http_fd_, dns_fd_})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (servers_.joinable()) servers_.join();
    for (int* fd : {&http_fd_, &dns_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    resetNetworkChoiceForTesting();
  }

  kelvaron::testing::ScopedNetns& client() { return *client_ns_; }
  kelvaron::testing::ScopedNetns& server() { return *server_ns_; }
  ProxyController& controller() { return *controller_; }
  // Null without |socks|.
  kelvaron::testing::SocksTestServer* socks() { return socks_.get(); }
  int http_port() const { return http_port_; }
  // FNV-1a of the body of the last upload to "/sink".
  uint64_t sink_checksum() const { return sink_checksum_; }
  static uint64_t Checksum(const std::string& bytes) {
    uint64_t hash = kFnvStart;
    for (unsigned char c : bytes) hash = (hash ^ c) * kFnvPrime;
    return hash;
  }

  static bool EnterNamespace(const std::string& name) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

 private:
  static bool Ip(const kelvaron::testing::ScopedNetns& ns, std::vector<std::string> args) {
    bool ok = false;
    args.insert(args.begin(), "ip");
    ns.Exec(args, &ok);
    return ok;
  }

  static bool Fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
  }

  // On the proxy thread: queue a copy for the writer.
  void OnPacketOut(const uint8_t* data, size_t length, bool, int*) {
    std::lock_guard<std::mutex> lock(out_lock_);
    if (length > 0xFFFF || out_.size() + length > kOutLimit) return;
    const uint16_t size = static_cast<uint16_t>(length);
    const auto* head = reinterpret_cast<const uint8_t*>(&size);
    out_.insert(out_.end(), head, head + sizeof(size));
    out_.insert(out_.end(), data, data + length);
    out_ready_.notify_one();
  }

  void WriteOut() {
    std::vector<uint8_t> writing;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(out_lock_);
        out_ready_.wait(lock, [this] { return stop_ || !out_.empty(); });
        if (stop_) return;
        writing.swap(out_);
      }
      for (size_t at = 0; at + sizeof(uint16_t) <= writing.size();) {
        uint16_t size = 0;
        memcpy(&size, writing.data() + at, sizeof(size));
        at += sizeof(size);
        int error = 0;
        tun_->Write(writing.data() + at, size, &error);
        at += size;
      }
      writing.clear();
    }
  }

  // HTTP: every request gets "hello from the far side" (or, for "/sink",
  // the server reads until the client closes). DNS: every query gets the
  // answer 203.0.113.7.
  bool StartServers() {
    bool ok = false;
    server_ns_->Within([&] {
      http_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, kServer, &a.sin_addr);
      if (bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(http_fd_, 8) != 0) return;
      socklen_t len = sizeof(a);
      getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      http_port_ = ntohs(a.sin_port);
      dns_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(53);
      ok = bind(dns_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    });
    if (!ok) return false;
    servers_ = std::thread([this] {
      pollfd fds[2] = {{http_fd_, POLLIN, 0}, {dns_fd_, POLLIN, 0}};
      while (!stop_) {
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & POLLIN) ServeHttp();
        if (fds[1].revents & POLLIN) ServeDns();
      }
    });
    return true;
  }

  void ServeHttp() {
    int c = accept(http_fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buffer[65536];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      ssize_t n = recv(c, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (request.rfind("PUT /sink", 0) == 0) {
      // A bulk upload: take it all, then say how much came.
      const std::string head = "\r\n\r\n";
      const size_t body = request.find(head);
      const size_t length = body == std::string::npos ? 0 : ContentLength(request);
      uint64_t hash = kFnvStart;
      size_t got = 0;
      auto take = [&](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(p[i])) * kFnvPrime;
        got += n;
      };
      if (body != std::string::npos) take(request.data() + body + 4, request.size() - body - 4);
      if (body != std::string::npos && request.find("Expect: 100-continue") != std::string::npos) {
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        send(c, go.data(), go.size(), MSG_NOSIGNAL);
      }
      for (ssize_t n; got < length && (n = recv(c, buffer, sizeof(buffer), 0)) > 0;) take(buffer, n);
      sink_checksum_ = hash;
      const std::string count = std::to_string(got);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) +
                                "\r\nConnection: close\r\n\r\n" + count;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else if (request.rfind("GET /bulk/", 0) == 0) {
      // A bulk download of the size asked, in bytes.
      size_t left = std::strtoull(request.c_str() + 10, nullptr, 10);
      memset(buffer, 'x', sizeof(buffer));
      while (left > 0) {
        const ssize_t n = send(c, buffer, std::min(left, sizeof(buffer)), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
    } else {
      const std::string body = "hello from the far side\n";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(c);
  }

  static size_t ContentLength(const std::string& request) {
    const std::string key = "Content-Length: ";
    const size_t at = request.find(key);
    return at == std::string::npos ? 0 : std::strtoull(request.c_str() + at + key.size(), nullptr, 10);
  }

  void ServeDns() {
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(dns_fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    std::string r(reinterpret_cast<char*>(q), static_cast<size_t>(n));
    r[2] = static_cast<char>(0x81);
    r[3] = static_cast<char>(0x80);
    r[7] = 1;  // one answer
    const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 7};
    r.append(reinterpret_cast<const char*>(answer), sizeof(answer));
    sendto(dns_fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  std::unique_ptr<kelvaron::testing::ScopedNetns> server_ns_, client_ns_;
  std::string veth_;
  std::unique_ptr<platform::TunDevice> tun_;
  std::shared_ptr<ProxyController> controller_;
  std::unique_ptr<kelvaron::testing::SocksTestServer> socks_;
  std::thread reader_, writer_, servers_;
  // Packets for the TUN device, each as its length (two bytes, host order)
  // and its bytes.
  static constexpr size_t kOutLimit = 8 << 20;
  std::mutex out_lock_;
  std::condition_variable out_ready_;
  std::vector<uint8_t> out_;
  std::atomic<bool> stop_{false};
  int http_fd_ = -1, dns_fd_ = -1;
  int http_port_ = 0;
  std::atomic<uint64_t> sink_checksum_{0};
  static constexpr uint64_t kFnvStart = 1469598103934665603ull;
  static constexpr uint64_t kFnvPrime = 1099511628211ull;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXYLAB_H_

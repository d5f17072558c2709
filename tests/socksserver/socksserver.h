#ifndef TESTS_SOCKSSERVER_SOCKSSERVER_H_
#define TESTS_SOCKSSERVER_SOCKSSERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvaron::testing {

// A small SOCKS5 server (RFC 1928) with user name and password
// authentication (RFC 1929): CONNECT with a byte relay and UDP ASSOCIATE
// with a datagram relay, IPv4 and IPv6. Each connection is served by a
// thread of its own with blocking sockets. It notes what its clients sent,
// for tests that check what reached the wire.
//
// Threads: Start and Stop on the owner's; the rest from any.
class SocksTestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // Non-empty: clients must authenticate with these.
    std::string user;
    std::string password;
  };

  explicit SocksTestServer(Options options) : options_(std::move(options)) {}
  ~SocksTestServer() { Stop(); }
  SocksTestServer(const SocksTestServer&) = delete;
  SocksTestServer& operator=(const SocksTestServer&) = delete;

  // Listens; false with the reason in error().
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  std::string error() const { return error_; }

  int auth_requests();
  // Commands of the requests received, in order.
  std::vector<uint8_t> commands();

 private:
  void AcceptLoop();
  void Serve(int client);
  bool Negotiate(int client);
  void RelayStream(int client, int remote);
  void RelayDatagrams(int client, int relay);

  const Options options_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  int auth_requests_ = 0;
  std::vector<uint8_t> commands_;
};

}  // namespace kelvaron::testing

#endif  // TESTS_SOCKSSERVER_SOCKSSERVER_H_

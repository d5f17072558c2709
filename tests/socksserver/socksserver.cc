#include "tests/socksserver/socksserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kelvaron::testing {

namespace {

bool ReadFull(int fd, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t got = recv(fd, bytes, length, 0);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t put = send(fd, bytes, length, MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

socklen_t ToSockaddr(const std::string& address, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// ATYP, address and port of |address| in SOCKS form.
std::vector<uint8_t> SocksAddress(const sockaddr_storage& address) {
  std::vector<uint8_t> bytes;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    bytes.push_back(1);
    const auto* a = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
    bytes.insert(bytes.end(), a, a + 4);
    const auto* p = reinterpret_cast<const uint8_t*>(&v4.sin_port);
    bytes.insert(bytes.end(), p, p + 2);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    bytes.push_back(4);
    const auto* a = reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
    bytes.insert(bytes.end(), a, a + 16);
    const auto* p = reinterpret_cast<const uint8_t*>(&v6.sin6_port);
    bytes.insert(bytes.end(), p, p + 2);
  }
  return bytes;
}

// Reads a SOCKS address (ATYP at |data[0]|) into |out|; the bytes it took,
// 0 when unreadable. Host names are not resolved: the server serves a lab.
size_t ParseAddress(const uint8_t* data, size_t length, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (length >= 7 && data[0] == 1) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, data + 1, 4);
    std::memcpy(&v4->sin_port, data + 5, 2);
    return 7;
  }
  if (length >= 19 && data[0] == 4) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, data + 1, 16);
    std::memcpy(&v6->sin6_port, data + 17, 2);
    return 19;
  }
  return 0;
}

socklen_t Length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

bool SocksTestServer::Start() {
  sockaddr_storage address;
  const socklen_t length = ToSockaddr(options_.address, options_.port, &address);
  if (length == 0) {
    error_ = "not an address: " + options_.address;
    return false;
  }
  listener_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    close(listener_);
    listener_ = -1;
    return false;
  }
  sockaddr_storage bound;
  socklen_t bound_length = sizeof(bound);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SocksTestServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

int SocksTestServer::auth_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return auth_requests_;
}

std::vector<uint8_t> SocksTestServer::commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void SocksTestServer::AcceptLoop() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

bool SocksTestServer::Negotiate(int client) {
  uint8_t head[2];
  if (!ReadFull(client, head, 2) || head[0] != 5) return false;
  std::vector<uint8_t> methods(head[1]);
  if (!ReadFull(client, methods.data(), methods.size())) return false;
  const bool password = !options_.user.empty();
  const uint8_t wanted = password ? 2 : 0;
  bool offered = false;
  for (uint8_t method : methods) offered |= method == wanted;
  const uint8_t selection[2] = {5, static_cast<uint8_t>(offered ? wanted : 0xFF)};
  if (!WriteFull(client, selection, 2) || !offered) return false;
  if (!password) return true;
  // RFC 1929: version 1, a length byte and the name, a length byte and the
  // password.
  uint8_t version_and_length[2];
  if (!ReadFull(client, version_and_length, 2) || version_and_length[0] != 1) return false;
  std::string user(version_and_length[1], '\0');
  uint8_t password_length = 0;
  if (!ReadFull(client, user.data(), user.size()) || !ReadFull(client, &password_length, 1)) return false;
  std::string secret(password_length, '\0');
  if (!ReadFull(client, secret.data(), secret.size())) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++auth_requests_;
  }
  const bool ok = user == options_.user && secret == options_.password;
  const uint8_t status[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
  return WriteFull(client, status, 2) && ok;
}

void SocksTestServer::Serve(int client) {
  if (!Negotiate(client)) return;
  uint8_t request[4];
  if (!ReadFull(client, request, 4) || request[0] != 5) return;
  uint8_t rest[18];
  const size_t rest_length = request[3] == 1 ? 6 : request[3] == 4 ? 18 : 0;
  if (rest_length == 0 || !ReadFull(client, rest, rest_length)) return;
  uint8_t atyp_and_rest[19];
  atyp_and_rest[0] = request[3];
  std::memcpy(atyp_and_rest + 1, rest, rest_length);
  sockaddr_storage destination;
  if (ParseAddress(atyp_and_rest, rest_length + 1, &destination) == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(request[1]);
  }
  auto reply = [&](uint8_t code, const sockaddr_storage& bound) {
    std::vector<uint8_t> bytes = {5, code, 0};
    std::vector<uint8_t> address = SocksAddress(bound);
    bytes.insert(bytes.end(), address.begin(), address.end());
    return WriteFull(client, bytes.data(), bytes.size());
  };
  sockaddr_storage own;
  socklen_t own_length = sizeof(own);
  getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_length);
  if (request[1] == 1) {
    const int remote = socket(destination.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(remote, reinterpret_cast<sockaddr*>(&destination), Length(destination)) != 0) {
      close(remote);
      reply(5, own);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(remote);
    }
    sockaddr_storage bound;
    socklen_t bound_length = sizeof(bound);
    getsockname(remote, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    if (reply(0, bound)) RelayStream(client, remote);
    return;
  }
  if (request[1] == 3) {
    // The relay listens where the control connection arrived.
    sockaddr_storage relay_address = own;
    reinterpret_cast<sockaddr_in&>(relay_address).sin_port = 0;
    if (relay_address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(relay_address).sin6_port = 0;
    const int relay = socket(own.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(relay, reinterpret_cast<sockaddr*>(&relay_address), Length(relay_address));
    socklen_t relay_length = sizeof(relay_address);
    getsockname(relay, reinterpret_cast<sockaddr*>(&relay_address), &relay_length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(relay);
    }
    if (reply(0, relay_address)) RelayDatagrams(client, relay);
    return;
  }
  reply(7, own);  // command not supported
}

void SocksTestServer::RelayStream(int client, int remote) {
  pollfd fds[2] = {{client, POLLIN, 0}, {remote, POLLIN, 0}};
  char buffer[16384];
  while (!stopping_) {
    if (poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (got <= 0 || !WriteFull(fds[1 - i].fd, buffer, static_cast<size_t>(got))) {
        shutdown(fds[1 - i].fd, SHUT_RDWR);
        return;
      }
    }
  }
}

// Datagrams from the client go out to the address in their header, and
// answers come back to the client with their sender in the header. The
// association ends with the control connection.
void SocksTestServer::RelayDatagrams(int client, int relay) {
  sockaddr_storage client_udp{};
  bool client_known = false;
  pollfd fds[2] = {{client, POLLIN, 0}, {relay, POLLIN, 0}};
  std::vector<uint8_t> buffer(70000);
  while (!stopping_) {
    if (poll(fds, 2, 200) < 0) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte;
      if (recv(client, &byte, 1, 0) <= 0) return;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_storage from;
    socklen_t from_length = sizeof(from);
    const ssize_t got = recvfrom(relay, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) continue;
    const bool from_client =
        !client_known || (from.ss_family == client_udp.ss_family && std::memcmp(&from, &client_udp, from_length) == 0);
    if (from_client) {
      if (got < 4 || buffer[0] != 0 || buffer[1] != 0 || buffer[2] != 0) continue;
      client_udp = from;
      client_known = true;
      sockaddr_storage destination;
      const size_t taken = ParseAddress(buffer.data() + 3, static_cast<size_t>(got) - 3, &destination);
      if (taken == 0) continue;
      sendto(relay, buffer.data() + 3 + taken, static_cast<size_t>(got) - 3 - taken, 0,
             reinterpret_cast<sockaddr*>(&destination), Length(destination));
    } else {
      std::vector<uint8_t> datagram = {0, 0, 0};
      std::vector<uint8_t> address = SocksAddress(from);
      datagram.insert(datagram.end(), address.begin(), address.end());
      datagram.insert(datagram.end(), buffer.begin(), buffer.begin() + got);
      sendto(relay, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client_udp),
             Length(client_udp));
    }
  }
}

}  // namespace kelvaron::testing

/*
 * Carries one client's TCP connection to one fixed server through an HTTP CONNECT exchange on the
 * loopback address. Start opens the listener and launches Run, which passes through four phases in
 * order: accept the expected client, read its request, connect to the server, then copy bytes both
 * ways through two Buffers. Each phase that waits also polls the eventfd, so ExpectClient and the
 * destructor can interrupt it at once. The owner's thread hands over the client's address and the
 * stop flag under the mutex and then wakes Run; until ExpectClient is called, Run accepts nobody.
 */
#include "net/websocket/connectrelay.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/interface_binding.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr char kForbidden[] = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr char kGatewayTimeout[] = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";

// Leaves -1 behind, so a second call does nothing. The destructor relies on this for a listener
// that Run may already have closed.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Best effort: a short answer to a socket that is closed right after.
void SendText(int fd, const char* text) { (void)!send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Reads errno, so it has to come straight after the failed call. An interrupted call counts too:
// the next poll simply tries again.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Bytes on their way from one socket to the other.
struct Buffer {
  // Allocated in full at once; data.size() is the capacity and stays fixed, while the waiting
  // bytes are those in [begin, end).
  std::vector<char> data = std::vector<char>(ConnectRelay::kBufferSize);
  size_t begin = 0;
  size_t end = 0;

  bool HasData() const { return end > begin; }
  // Space freed at the front counts as room because Fill moves the waiting bytes down first. With
  // begin 1000 and end 65536 it is true, and Fill then has 1000 bytes to read into.
  bool HasRoom() const { return end < data.size() || begin > 0; }
  // False when the socket ended or failed.
  bool Fill(int fd) {
    if (begin > 0) {
      std::memmove(data.data(), data.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // A recv with length 0 would return 0 and look like the end of the stream, so a full buffer
    // reports success without reading.
    if (end == data.size()) return true;
    const ssize_t got = recv(fd, data.data() + end, data.size() - end, MSG_DONTWAIT);
    if (got > 0) end += static_cast<size_t>(got);
    // A result of 0 is the peer's orderly end and gives false, just as a real error does.
    return got > 0 || (got < 0 && WouldBlock());
  }
  // False when the socket failed.
  bool Drain(int fd) {
    if (!HasData()) return true;
    // May send only part; the rest stays from begin on for the next call. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE for the process.
    const ssize_t sent = send(fd, data.data() + begin, end - begin, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) begin += static_cast<size_t>(sent);
    if (begin == end) begin = end = 0;
    return sent >= 0 || WouldBlock();
  }
};

// The target of "CONNECT <target> HTTP/1.x" (the whole request in
// |request|, up to its empty line); false when the request is no such line.
bool ParseConnect(std::string_view request, rtc::IPAddress* ip, int* port) {
  const std::string_view line = request.substr(0, request.find("\r\n"));
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (method != "CONNECT" || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  // The last colon, since an IPv6 host has colons of its own: "[::1]:443" splits into "[::1]" and
  // "443".
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = target.substr(0, colon);
  const std::string_view digits = target.substr(colon + 1);
  // At most five digits keeps std::stoi within int, so it cannot throw; 99999 gets through here
  // and fails the range check below.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *port = std::stoi(std::string(digits));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return *port > 0 && *port <= 65535 && rtc::IPFromString(host, ip);
}

// Waits for |fd|'s |events| or the wake-up until |deadline| (-1: none).
// The revents of |fd|; 0 on time-out or wake-up.
short WaitFor(int fd, short events, int wake, int64_t deadline) {
  // A wake-up alone leaves the second entry's revents at 0, so callers have to tell it from a
  // time-out themselves, with stopped() and the clock.
  pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
  const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - rtc::TimeMillis());
  // No deadline stays -1, which poll takes as forever. The cap keeps the cast within int; a longer
  // wait would return 0 early, and callers loop on the clock anyway.
  if (poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000000))) <= 0) return 0;
  return fds[1].revents;
}

}  // namespace

ConnectRelay::ConnectRelay(const rtc::SocketAddress& target, int interface_index,
                           const rtc::IPAddress& local_address)
    : target_(target), interface_index_(interface_index), local_address_(local_address) {}

// The flag is set before the wake-up, so a thread that consumes the wake-up also sees the flag.
// The descriptors are closed only after the join, because Run polls them until it returns.
ConnectRelay::~ConnectRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  int server = server_descriptor_.exchange(-1);
  CloseFd(&server);
  CloseFd(&listener_);
  CloseFd(&wake_);
}

bool ConnectRelay::Start() {
  // Non-blocking because stopped() reads it even when no wake-up is pending; a blocking read would
  // hang the relay there.
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // A backlog of one: the relay is for one client.
  if (wake_ < 0 || listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    RTC_LOG(LS_ERROR) << "LWS relay: cannot listen on the loopback address: " << errno;
    CloseFd(&listener_);
    return false;
  }
  // The bind asked for port 0, so the kernel chose one and getsockname wrote it back. It is stored
  // before the thread starts.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "wsRelay");
    Run();
  });
  return true;
}

// The client may have connected already: its connection waits in the listener's queue until Run
// learns the address.
void ConnectRelay::ExpectClient(const rtc::SocketAddress& client) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_client_ = client;
  }
  Wake();
}

void ConnectRelay::Wake() {
  // Without an eventfd, as in a relay that was never started, there is no thread to wake.
  if (wake_ >= 0) (void)!eventfd_write(wake_, 1);
}

void ConnectRelay::Run() {
  // Clears the wake-up first and reads the flag second. In the other order, a stop arriving
  // between the two would have its wake-up swallowed and the thread would sleep on.
  auto stopped = [this] {
    eventfd_t ignored;
    (void)eventfd_read(wake_, &ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  };

  // The client: accepted only once its address is known, so no other local
  // program can take its place, even one that connects first.
  int client = -1;
  while (client < 0) {
    rtc::SocketAddress expected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      expected = expected_client_;
    }
    // While the address is unknown the listener is polled for no events, so a queued connection
    // neither gets accepted nor makes the loop spin. After a wake-up the loop reads the address
    // afresh.
    if (!WaitFor(listener_, expected.IsNil() ? 0 : POLLIN, wake_, -1)) {
      if (stopped()) return;
      continue;
    }
    sockaddr_storage peer_storage = {};
    socklen_t peer_length = sizeof(peer_storage);
    const int accepted =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer_storage), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) continue;
    rtc::SocketAddress peer;
    peer.FromSockAddr(reinterpret_cast<sockaddr*>(&peer_storage), peer_length);
    if (!peer.IsLoopbackIP() || peer != expected) {
      RTC_LOG(LS_WARNING) << "LWS relay: refused a local connection from port " << peer.port();
      close(accepted);
      continue;
    }
    client = accepted;
    // Nobody else gets in from now on.
    CloseFd(&listener_);
  }

  // The request: one CONNECT to the target, complete within its time.
  std::string request;
  size_t request_end = std::string::npos;
  const int64_t request_deadline = rtc::TimeMillis() + kRequestTimeoutMs;
  while (request_end == std::string::npos) {
    // Zero can also mean the leftover wake-up of ExpectClient, so only a stop or the passed
    // deadline ends the wait.
    if (!(WaitFor(client, POLLIN, wake_, request_deadline) & (POLLIN | POLLHUP | POLLERR))) {
      if (!stopped() && rtc::TimeMillis() >= request_deadline)
        RTC_LOG(LS_WARNING) << "LWS relay: no request in time";
      if (stopped() || rtc::TimeMillis() >= request_deadline) {
        close(client);
        return;
      }
      continue;
    }
    char chunk[1024];
    const ssize_t got = recv(client, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && WouldBlock()) continue;
    if (got <= 0) {
      close(client);
      return;
    }
    request.append(chunk, static_cast<size_t>(got));
    // Searches from the start each time, since the empty line may be split between two reads.
    request_end = request.find("\r\n\r\n");
    if (request_end == std::string::npos && request.size() > kMaxRequestSize) {
      RTC_LOG(LS_WARNING) << "LWS relay: request too large";
      SendText(client, kBadRequest);
      close(client);
      return;
    }
  }
  rtc::IPAddress asked;
  int asked_port = 0;
  // Catches a request whose end came in the same read that passed the limit: an empty line found
  // at 4092 makes exactly 4096 bytes and is accepted, one at 4093 is refused.
  if (request_end + 4 > kMaxRequestSize || !ParseConnect(request, &asked, &asked_port)) {
    RTC_LOG(LS_WARNING) << "LWS relay: refused a request that is no CONNECT";
    SendText(client, kBadRequest);
    close(client);
    return;
  }
  if (asked != target_.ipaddr() || asked_port != target_.port()) {
    RTC_LOG(LS_WARNING) << "LWS relay: refused a CONNECT to another target";
    SendText(client, kForbidden);
    close(client);
    return;
  }

  // The relay's own socket: bound to the network and marked before its
  // first packet.
  Buffer to_server;
  Buffer to_client;
  // Bytes the client sent after its request without waiting for the answer go to the server first.
  // They fit: at most 4096 bytes were held before the last read of up to 1024, far below the
  // buffer's 65536.
  const std::string early = request.substr(request_end + 4);
  std::memcpy(to_server.data.data(), early.data(), early.size());
  to_server.end = early.size();
  const int family = target_.family();
  int server = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage server_address = {};
  const socklen_t server_length = static_cast<socklen_t>(target_.ToSockAddrStorage(&server_address));
  sockaddr_storage local = {};
  const socklen_t local_length =
      local_address_.IsNil() ? 0 : static_cast<socklen_t>(rtc::SocketAddress(local_address_, 0).ToSockAddrStorage(&local));
  // The chain stops at the first failure, so connect is not reached unless the requested bindings
  // succeeded. An index of 0 or less, or a nil local address, skips its binding.
  bool ready = server >= 0 && (interface_index_ <= 0 || rtc::BindSocketToInterface(server, family, interface_index_)) &&
               (local_length == 0 || bind(server, reinterpret_cast<sockaddr*>(&local), local_length) == 0) &&
               (connect(server, reinterpret_cast<sockaddr*>(&server_address), server_length) == 0 ||
                errno == EINPROGRESS);
  if (!ready) RTC_LOG(LS_ERROR) << "LWS relay: cannot connect to the server: " << errno;
  const char* refusal = kBadGateway;
  const int64_t connect_deadline = rtc::TimeMillis() + kConnectTimeoutMs;
  while (ready) {
    // Writable or failed, a non-blocking connect has finished either way; SO_ERROR tells which.
    if (WaitFor(server, POLLOUT, wake_, connect_deadline)) {
      int error = 0;
      socklen_t error_length = sizeof(error);
      getsockopt(server, SOL_SOCKET, SO_ERROR, &error, &error_length);
      if (error != 0) {
        RTC_LOG(LS_WARNING) << "LWS relay: the server refused: " << error;
        ready = false;
      }
      break;
    }
    if (stopped()) {
      close(server);
      close(client);
      return;
    }
    if (rtc::TimeMillis() >= connect_deadline) {
      RTC_LOG(LS_WARNING) << "LWS relay: no answer from the server in time";
      refusal = kGatewayTimeout;
      ready = false;
    }
  }
  if (!ready) {
    SendText(client, refusal);
    // The descriptor may be -1 here when socket() itself failed, which CloseFd tolerates.
    CloseFd(&server);
    close(client);
    return;
  }
  // From here on the destructor closes this descriptor; the earlier exits close it themselves
  // because nobody else has seen the number.
  server_descriptor_ = server;
  // Queued ahead of anything read from the server, so the client gets the answer first. The
  // terminating zero is left out.
  std::memcpy(to_client.data.data(), kEstablished, sizeof(kEstablished) - 1);
  to_client.end = sizeof(kEstablished) - 1;

  // Both ways until either side ends.
  bool open = true;
  while (open) {
    // A side is read only while the buffer toward the other has room, so a slow receiver holds
    // back the sender through TCP instead of growing memory.
    pollfd fds[3] = {{wake_, POLLIN, 0},
                     {client, static_cast<short>((to_server.HasRoom() ? POLLIN : 0) | (to_client.HasData() ? POLLOUT : 0)), 0},
                     {server, static_cast<short>((to_client.HasRoom() ? POLLIN : 0) | (to_server.HasData() ? POLLOUT : 0)), 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) && stopped()) break;
    const short client_events = fds[1].revents;
    const short server_events = fds[2].revents;
    // Fill stands before "&& open" so that it runs even when the other side has just ended; the
    // same holds for the calls below.
    if (client_events & (POLLIN | POLLHUP | POLLERR)) open = to_server.Fill(client) && open;
    if (server_events & (POLLIN | POLLHUP | POLLERR)) open = to_client.Fill(server) && open;
    if (client_events & POLLOUT) open = to_client.Drain(client) && open;
    if (server_events & POLLOUT) open = to_server.Drain(server) && open;
    // A side that failed or hung up while its buffer was full is not read:
    // the end would never show otherwise (and poll would spin on it).
    if ((client_events & POLLERR) || (server_events & POLLERR)) open = false;
    if (((client_events & POLLHUP) && !(fds[1].events & POLLIN)) ||
        ((server_events & POLLHUP) && !(fds[2].events & POLLIN)))
      open = false;
  }
  // What one side said last (a TLS alert) still reaches the other when it can.
  to_client.Drain(client);
  to_server.Drain(server);
  shutdown(server, SHUT_RDWR);
  close(client);
}

}  // namespace kelvaron

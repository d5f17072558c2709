/*
 * Looks up a host name by sending one DNS question over UDP from a socket bound to a given
 * interface, and collects the name servers such a socket may ask. LookUpOnInterface builds the
 * question with BuildDnsQuery, sends it to one server after another and hands what comes back to
 * ParseDnsAnswer until a reply yields addresses. The server lists are read from resolver files, an
 * upstream list or a saved copy being preferred when it exists. An empty result stands for every
 * kind of failure, so callers cannot tell a missing name from a silent server.
 */
#include "urlfetcher/boundlookup.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/resolver.h"
#include "rtc/interface_binding.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxReply = 1232;

// DNS fields are big-endian: the bytes 0x01 0x02 give 258. The casts to uint8_t keep a byte such
// as 0x81 from being sign-extended where char is signed. Nothing is checked here, so the caller
// makes sure that at + 1 lies inside the data.
uint16_t Read16(const std::string& data, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(data[at]) << 8) | static_cast<uint8_t>(data[at + 1]));
}

void Append16(std::string* data, uint16_t value) {
  data->push_back(static_cast<char>(value >> 8));
  data->push_back(static_cast<char>(value & 0xff));
}

// Moves |at| past a (possibly compressed) name; false when it runs off the
// end. A pointer ends the name, so no loop can follow from one.
bool SkipName(const std::string& data, size_t* at) {
  // A label is a length byte and that many bytes: for 1 'a' 2 'b' 'c' 0 the position goes 0, 2, 5
  // and ends at 6. A label that claims more than is left moves the position past the end, which
  // ends the loop with false.
  while (*at < data.size()) {
    const uint8_t length = static_cast<uint8_t>(data[*at]);
    if (length == 0) {
      *at += 1;
      return true;
    }
    // Both top bits set mark a two-byte pointer to a name elsewhere in the message. It is stepped
    // over, since only the position after the name matters here.
    if ((length & 0xc0) == 0xc0) {
      if (*at + 2 > data.size()) return false;
      *at += 2;
      return true;
    }
    if (length & 0xc0) return false;
    *at += 1 + length;
  }
  return false;
}

}  // namespace

std::string BuildDnsQuery(uint16_t id, const std::string& host, uint16_t type) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return {};
  std::string query;
  Append16(&query, id);
  Append16(&query, 0x0100);  // a standard query, recursion desired
  Append16(&query, 1);
  for (int i = 0; i < 3; ++i) Append16(&query, 0);
  size_t start = 0;
  // The <= lets an empty last label be seen: "a.." loses one dot above, start then reaches 2, the
  // size of "a.", and the zero length refuses the name. After a proper last label start is size +
  // 1 and the loop ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t length = dot - start;
    if (length == 0 || length > 63) return {};
    query.push_back(static_cast<char>(length));
    query.append(name, start, length);
    start = dot + 1;
  }
  query.push_back('\0');
  Append16(&query, type);
  Append16(&query, kClassIn);
  return query;
}

std::vector<rtc::IPAddress> ParseDnsAnswer(const std::string& reply, uint16_t id, uint16_t type) {
  std::vector<rtc::IPAddress> addresses;
  if (reply.size() < kHeaderSize || Read16(reply, 0) != id) return addresses;
  const uint16_t flags = Read16(reply, 2);
  // A reply (QR set) without an error code.
  if (!(flags & 0x8000) || (flags & 0x000f) != 0) return addresses;
  const uint16_t questions = Read16(reply, 4);
  const uint16_t answers = Read16(reply, 6);
  size_t at = kHeaderSize;
  for (uint16_t i = 0; i < questions; ++i) {
    // Type and class, four bytes, follow each question's name. The answers start after the last
    // question, so a cut in here gives nothing.
    if (!SkipName(reply, &at) || at + 4 > reply.size()) return {};
    at += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    // Ten fixed bytes follow the name: type, class, a four-byte lifetime and, at offset 8, the
    // data length. From here on a cut reply still returns the addresses read before the cut.
    if (!SkipName(reply, &at) || at + 10 > reply.size()) return addresses;
    const uint16_t record_type = Read16(reply, at);
    const uint16_t record_class = Read16(reply, at + 2);
    const uint16_t length = Read16(reply, at + 8);
    at += 10;
    if (at + length > reply.size()) return addresses;
    if (record_class == kClassIn && record_type == type) {
      if (type == kTypeA && length == 4) {
        in_addr v4;
        memcpy(&v4, reply.data() + at, 4);
        addresses.emplace_back(v4);
      } else if (type == kTypeAaaa && length == 16) {
        in6_addr v6;
        memcpy(&v6, reply.data() + at, 16);
        addresses.emplace_back(v6);
      }
    }
    at += length;
  }
  return addresses;
}

std::vector<rtc::SocketAddress> NameServersFromFile(const std::string& path) {
  std::vector<rtc::SocketAddress> servers;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    // A scoped IPv6 address ("fe80::1%eth0") names its interface itself.
    if (address.find('%') != std::string::npos) continue;
    rtc::IPAddress ip;
    if (!rtc::IPFromString(address, &ip) || rtc::IPIsLoopback(ip)) continue;
    servers.emplace_back(ip, 53);
  }
  return servers;
}

std::vector<rtc::SocketAddress> SystemNameServers() {
  // systemd-resolved's upstream servers: /etc/resolv.conf then names only
  // its stub on loopback, which no bound query reaches.
  struct stat st;
  constexpr const char* kResolvedUpstream = "/run/systemd/resolve/resolv.conf";
  // The file's presence alone decides: when it lists no usable server the result is empty and
  // /etc/resolv.conf is not tried.
  if (stat(kResolvedUpstream, &st) == 0) return NameServersFromFile(kResolvedUpstream);
  return HostNameServers("/etc/resolv.conf");
}

std::vector<rtc::SocketAddress> HostNameServers(const std::string& path) {
  const std::string saved = platform::Resolver::SavedCopyPath(path);
  struct stat st;
  if (stat(saved.c_str(), &st) == 0) return NameServersFromFile(saved);
  return NameServersFromFile(path);
}

std::vector<rtc::IPAddress> LookUpOnInterface(const std::string& host, int family, uint32_t interface_index,
                                              const std::vector<rtc::SocketAddress>& servers, int timeout_ms) {
  const uint16_t type = family == AF_INET6 ? kTypeAaaa : kTypeA;
  // One generator per thread, so concurrent look-ups draw query ids without a lock.
  static thread_local std::mt19937 random(std::random_device{}());
  for (const rtc::SocketAddress& server : servers) {
    const int server_family = server.ipaddr().family();
    // A new socket for each server, because the servers may be of different families. Every way
    // out of the loop body after this has to close it.
    const int fd = socket(server_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (!rtc::BindSocketToInterface(fd, server_family, static_cast<int>(interface_index))) {
      RTC_LOG(LS_WARNING) << "Name look-up: binding to interface " << interface_index
                          << " (SO_BINDTOIFINDEX, SO_MARK) failed: " << errno;
      close(fd);
      continue;
    }
    const uint16_t id = static_cast<uint16_t>(random());
    const std::string query = BuildDnsQuery(id, host, type);
    // A name that cannot be encoded fails for every server alike, so the remaining ones are not
    // tried.
    if (query.empty()) {
      close(fd);
      return {};
    }
    sockaddr_storage to{};
    const size_t to_length = server.ToSockAddrStorage(&to);
    std::vector<rtc::IPAddress> addresses;
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), to_length) ==
        static_cast<ssize_t>(query.size())) {
      const int64_t deadline = rtc::TimeMillis() + timeout_ms;
      // Replies from elsewhere or to other queries are passed over until
      // the deadline.
      for (int64_t left = timeout_ms; left > 0 && addresses.empty(); left = deadline - rtc::TimeMillis()) {
        pollfd waiting{fd, POLLIN, 0};
        // Both a time-out and a poll error give up on this server and go on to the next.
        if (poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
        std::string reply(kMaxReply, '\0');
        sockaddr_storage from{};
        socklen_t from_length = sizeof(from);
        const ssize_t got =
            recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got <= 0) break;
        rtc::SocketAddress sender;
        if (!sender.FromSockAddr(reinterpret_cast<const sockaddr*>(&from), from_length) ||
            sender.ipaddr() != server.ipaddr())
          continue;
        // Cut to what arrived, since ParseDnsAnswer takes the string's size as the end of the
        // message and would otherwise read the zero padding as records.
        reply.resize(static_cast<size_t>(got));
        addresses = ParseDnsAnswer(reply, id, type);
      }
    }
    close(fd);
    if (!addresses.empty()) return addresses;
  }
  return {};
}

}  // namespace kelvaron

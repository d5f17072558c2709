#include "tests/apiclient/rawapiclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

#include <json/reader.h>

#include "rtc/json.h"

namespace kelvaron::testing {
namespace {

using Clock = std::chrono::steady_clock;

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads into |buffer| until |done| says the bytes are complete, the peer
// closes, or the time is up.
template <typename Done>
void ReadUntil(int fd, std::string* buffer, int timeout_ms, Done done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(*buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Status code and lower-cased headers of an HTTP answer head.
int ParseHead(const std::string& head, std::map<std::string, std::string>* headers) {
  int status = -1;
  if (head.compare(0, 5, "HTTP/") == 0) {
    const size_t space = head.find(' ');
    if (space != std::string::npos) status = std::atoi(head.c_str() + space + 1);
  }
  size_t start = head.find("\r\n");
  while (headers && start != std::string::npos) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      (*headers)[Lower(line.substr(0, colon))] = value;
    }
    start = end;
  }
  return status;
}

}  // namespace

RawApiClient::~RawApiClient() { Close(); }

int RawApiClient::Connect(int port, const Handshake& handshake, int timeout_ms) {
  Close();
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) return -1;
  std::string request = "GET / HTTP/1.1\r\n";
  if (!handshake.omit_host) request += "Host: " + handshake.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
  request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  if (handshake.origin) request += "Origin: " + *handshake.origin + "\r\n";
  request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (handshake.protocol) request += "Sec-WebSocket-Protocol: " + *handshake.protocol + "\r\n";
  request += "\r\n";
  if (!SendAll(fd_, request)) {
    Close();
    return -1;
  }
  std::string answer;
  ReadUntil(fd_, &answer, timeout_ms, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    Close();
    return -1;
  }
  const int status = ParseHead(answer.substr(0, end), nullptr);
  pending_ = answer.substr(end + 4);
  if (status != 101) Close();
  return status;
}

bool RawApiClient::SendFrame(int opcode, bool fin, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const size_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xff);
  }
  static std::mt19937 random(12345);
  char mask[4];
  for (char& byte : mask) byte = static_cast<char>(random());
  frame.append(mask, 4);
  for (size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return SendAll(fd_, frame);
}

bool RawApiClient::SendText(const std::string& text, size_t fragment) {
  if (fd_ < 0) return false;
  if (fragment == 0 || text.size() <= fragment) return SendFrame(0x1, true, text);
  for (size_t at = 0; at < text.size(); at += fragment) {
    const bool last = at + fragment >= text.size();
    if (!SendFrame(at == 0 ? 0x1 : 0x0, last, text.substr(at, fragment))) return false;
  }
  return true;
}

bool RawApiClient::ReadExact(char* data, size_t size, int timeout_ms) {
  ReadUntil(fd_, &pending_, timeout_ms, [size](const std::string& b) { return b.size() >= size; });
  if (pending_.size() < size) return false;
  std::memcpy(data, pending_.data(), size);
  pending_.erase(0, size);
  return true;
}

std::optional<RawApiClient::Message> RawApiClient::Read(int timeout_ms) {
  if (fd_ < 0) return std::nullopt;
  Message message;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int left = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    unsigned char head[2];
    if (!ReadExact(reinterpret_cast<char*>(head), 2, left)) {
      pollfd p{fd_, POLLIN, 0};
      char probe;
      if (poll(&p, 1, 0) > 0 && recv(fd_, &probe, 1, MSG_PEEK) == 0) {
        message.closed = true;
        return message;
      }
      return std::nullopt;
    }
    uint64_t size = head[1] & 0x7f;
    if (size >= 126) {
      unsigned char extended[8];
      const size_t bytes = size == 126 ? 2 : 8;
      if (!ReadExact(reinterpret_cast<char*>(extended), bytes, left)) return std::nullopt;
      size = 0;
      for (size_t i = 0; i < bytes; ++i) size = (size << 8) | extended[i];
    }
    std::string payload(size, '\0');
    if (size && !ReadExact(payload.data(), size, std::max(left, 1000))) return std::nullopt;
    const int opcode = head[0] & 0x0f;
    if (opcode == 0x8) {
      message.closed = true;
      return message;
    }
    if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
    if (message.frames == 0) message.first_is_text = opcode == 0x1;
    ++message.frames;
    message.text += payload;
    if (head[0] & 0x80) return message;
  }
}

std::optional<RawApiClient::Message> RawApiClient::ReadReport(const std::string& name, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    std::optional<Message> message = Read(static_cast<int>(left));
    if (!message || message->closed) return message;
    Json::Value value;
    if (rtc::ParseJson(message->text, &value) && value.isArray() && !value.empty() && value[0].isString() && value[0].asString() == name) {
      return message;
    }
  }
}

bool RawApiClient::WaitClosed(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::optional<Message> message = Read(static_cast<int>(left));
    if (message && message->closed) return true;
    if (!message) {
      pollfd p{fd_, POLLIN, 0};
      char probe;
      if (poll(&p, 1, 10) > 0 && recv(fd_, &probe, 1, MSG_PEEK) <= 0) return true;
    }
  }
  return true;
}

void RawApiClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::optional<std::string>& host, const std::map<std::string, std::string>& headers,
                       const std::string& body, int timeout_ms) {
  HttpAnswer answer;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return answer;
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  if (!SendAll(fd, request)) {
    close(fd);
    return answer;
  }
  std::string data;
  // Complete when the head is in and the body has its announced length.
  ReadUntil(fd, &data, timeout_ms, [](const std::string& b) {
    const size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::map<std::string, std::string> head;
    ParseHead(b.substr(0, end), &head);
    auto length = head.find("content-length");
    return length != head.end() && b.size() >= end + 4 + std::stoul(length->second);
  });
  close(fd);
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.status = ParseHead(data.substr(0, end), &answer.headers);
  answer.body = data.substr(end + 4);
  return answer;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kelvaron::testing

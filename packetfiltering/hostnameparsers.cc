#include "packetfiltering/hostnameparsers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rtc/byte_order.h"

namespace kelvaron::packetfiltering {

namespace {

// The QUIC client hello this recognises: a long header with the version
// present, an 8-byte connection id and a 1-byte packet number (1), then a
// 12-byte message hash, a stream frame (0xa0) and the "CHLO" message.
constexpr size_t kQuicMinLength = 47;
constexpr size_t kQuicPacketNumber = 13;
constexpr size_t kQuicFrameType = 26;
constexpr size_t kQuicMessageTag = 30;
constexpr size_t kQuicTagCount = 34;
constexpr size_t kQuicTagTable = 38;
constexpr size_t kQuicTagEntry = 8;

constexpr size_t kTlsMinLength = 51;
constexpr size_t kTlsSessionIdLength = 43;
constexpr uint16_t kTlsServerNameExtension = 0;

uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLE32(const uint8_t* p) { return GetLE16(p) | (static_cast<uint32_t>(GetLE16(p + 2)) << 16); }

std::string CopyName(const uint8_t* bytes, size_t length) {
  length = std::min(length, kMaxHostNameLength);
  const void* zero = std::memchr(bytes, 0, length);
  if (zero) length = static_cast<const uint8_t*>(zero) - bytes;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

HostParse ReadQuicClientHelloSni(const uint8_t* p, size_t available, std::string* name) {
  if (p == nullptr || available < kQuicMinLength) return HostParse::kNotRecognised;
  if ((p[0] & 0x39) != 0x09 || p[kQuicPacketNumber] != 1 || p[kQuicFrameType] != 0xa0 ||
      std::memcmp(p + kQuicMessageTag, "CHLO", 4) != 0) {
    return HostParse::kNotRecognised;
  }
  const size_t tag_count = GetLE16(p + kQuicTagCount);
  // The values follow the whole table; each entry holds the end offset of
  // its value relative to that area, the previous entry's end its start.
  const size_t values = kQuicTagTable + kQuicTagEntry * tag_count;
  size_t value_start = 0;
  for (size_t i = 0; i < tag_count; ++i) {
    const size_t entry = kQuicTagTable + kQuicTagEntry * i;
    if (entry + kQuicTagEntry > available) break;
    const size_t value_end = GetLE32(p + entry + 4);
    if (std::memcmp(p + entry, "SNI", 3) == 0) {
      if (value_end <= value_start || value_end - value_start > kMaxHostNameLength) return HostParse::kNoName;
      if (values > available || value_end > available - values) return HostParse::kNoName;
      *name = CopyName(p + values + value_start, value_end - value_start);
      return HostParse::kName;
    }
    value_start = value_end;
  }
  return HostParse::kNoName;
}

HostParse ReadTlsClientHelloSni(const uint8_t* r, size_t available, std::string* name) {
  if (r == nullptr || available < kTlsMinLength) return HostParse::kNotRecognised;
  // Handshake record of TLS 1.0 to 1.3 carrying a ClientHello.
  if (r[0] != 0x16 || r[1] != 3 || r[2] > 4 || r[5] != 1 || r[9] != 3 || r[10] > 4) {
    return HostParse::kNotRecognised;
  }
  const size_t session_id_length = r[kTlsSessionIdLength];
  size_t at = kTlsSessionIdLength + 1 + session_id_length;  // cipher suites length
  if (at + 2 >= available) return HostParse::kNoName;
  at += 2 + rtc::GetBE16(r + at);  // compression methods length
  if (at >= available) return HostParse::kNoName;
  at += 1 + r[at];  // extensions length
  if (at + 1 >= available) return HostParse::kNoName;
  uint16_t remaining = rtc::GetBE16(r + at);
  at += 2;
  if (remaining == 0) return HostParse::kNoName;
  while (true) {
    if (at + 3 >= available) return HostParse::kNoName;
    const uint16_t type = rtc::GetBE16(r + at);
    const uint16_t length = rtc::GetBE16(r + at + 2);
    if (type == kTlsServerNameExtension) break;
    at += 4 + length;
    remaining = static_cast<uint16_t>(remaining - (length + 4));
    if (remaining == 0) return HostParse::kNoName;
  }
  // server_name: list length (2), name type (1), name length (2), name.
  // Both bounds ask only that the bytes read lie inside the packet: a name
  // that ends exactly at the packet's end is whole.
  const size_t data = at + 4;
  if (data + 5 > available) return HostParse::kNoName;
  const size_t name_length = rtc::GetBE16(r + data + 3);
  if (name_length == 0 || data + 5 + name_length > available) return HostParse::kNoName;
  *name = CopyName(r + data + 5, name_length);
  return name->empty() ? HostParse::kNoName : HostParse::kName;
}

HostParse ReadHttpRequestHost(const uint8_t* p, size_t available, std::string* name) {
  constexpr size_t kMinLength = 15;
  constexpr size_t kRequestLineScanStart = 14;
  static constexpr std::string_view kMethods[] = {"GET /",     "POST /",    "HEAD /",   "PUT /",
                                                  "DELETE /",  "OPTIONS /", "CONNECT /"};
  if (p == nullptr || available < kMinLength) return HostParse::kNotRecognised;
  const std::string_view text(reinterpret_cast<const char*>(p), available);
  bool is_request = false;
  for (std::string_view method : kMethods) {
    if (text.substr(0, method.size()) == method) is_request = true;
  }
  if (!is_request) return HostParse::kNotRecognised;

  size_t line = text.find("\r\n", kRequestLineScanStart);
  while (line != std::string_view::npos) {
    line += 2;
    if (line >= text.size() || text[line] == '\0' || text.substr(line, 2) == "\r\n") break;
    constexpr std::string_view kHost = "Host: ";
    if (text.substr(line, kHost.size()) == kHost) {
      const size_t start = line + kHost.size();
      size_t end = text.find('\r', start);
      if (end == std::string_view::npos) end = text.size();
      *name = CopyName(p + start, end - start);
      return HostParse::kName;
    }
    line = text.find("\r\n", line);
  }
  return HostParse::kNoName;
}

}  // namespace kelvaron::packetfiltering

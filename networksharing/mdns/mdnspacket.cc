#include "networksharing/mdns/mdnspacket.h"

#include <cstring>

namespace networksharing {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kQueryBufferSize = 1024;
constexpr int kMaxPointerSteps = 16;
constexpr int kMaxLabels = 64;
constexpr size_t kMaxTxtStrings = 128;
constexpr size_t kMaxPtrTarget = 256;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The offset just past the name at |offset|, without following pointers.
bool SkipName(const uint8_t* packet, size_t size, size_t offset, size_t* next) {
  for (int labels = 0; labels <= kMaxLabels; ++labels) {
    if (offset >= size) return false;
    const uint8_t length = packet[offset];
    if (length == 0) {
      *next = offset + 1;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (offset + 2 > size) return false;
      *next = offset + 2;
      return true;
    }
    if ((length & 0xC0) != 0) return false;
    offset += 1 + length;
  }
  return false;
}

void OnTxt(const uint8_t* data, size_t length, NetworkShareData* share) {
  size_t at = 0;
  for (size_t strings = 0; at < length && strings < kMaxTxtStrings; ++strings) {
    const size_t n = data[at];
    if (at + 1 + n > length) return;
    const std::string entry(reinterpret_cast<const char*>(data + at + 1), n);
    at += 1 + n;
    const size_t eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    if (key.empty()) continue;
    bool printable = true;
    for (char c : key) printable = printable && c >= 0x20 && c <= 0x7E;
    if (!printable || key != "userData" || eq == std::string::npos) continue;
    decodeShareData(entry.substr(eq + 1), share, rtc::IPAddress());
  }
}

}  // namespace

std::string buildMdnsQuery(const std::string& name, uint16_t qclass) {
  std::string query(kHeaderSize, '\0');
  query[5] = 1;  // one question
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t length = dot - start;
    if (length == 0 || length > 63) return std::string();
    query.push_back(static_cast<char>(length));
    query.append(name, start, length);
    start = dot + 1;
  }
  query.push_back('\0');
  query.push_back(0);
  query.push_back(static_cast<char>(kDnsTypePtr));
  query.push_back(static_cast<char>(qclass >> 8));
  query.push_back(static_cast<char>(qclass & 0xFF));
  if (query.size() > kQueryBufferSize) return std::string();
  return query;
}

bool readDnsName(const uint8_t* packet, size_t size, size_t offset, std::string* name) {
  name->clear();
  int steps = 0;
  for (int labels = 0; labels <= kMaxLabels;) {
    if (offset >= size) return false;
    const uint8_t length = packet[offset];
    if (length == 0) return true;
    if ((length & 0xC0) == 0xC0) {
      if (offset + 2 > size || ++steps > kMaxPointerSteps) return false;
      offset = U16(packet + offset) & 0x3FFF;
      continue;
    }
    if ((length & 0xC0) != 0 || offset + 1 + length > size) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(packet + offset + 1), length);
    offset += 1 + length;
    ++labels;
  }
  return false;
}

bool readMdnsResponse(const uint8_t* packet, size_t size, NetworkShareData* share, bool* found) {
  if (size < kHeaderSize || (packet[2] & 0x80) == 0) return false;
  const size_t questions = U16(packet + 4);
  const size_t counts[3] = {U16(packet + 6), U16(packet + 8), U16(packet + 10)};
  size_t at = kHeaderSize;
  for (size_t i = 0; i < questions; ++i) {
    if (!SkipName(packet, size, at, &at) || at + 4 > size) return true;
    at += 4;
  }
  for (int section = 0; section < 3; ++section) {
    for (size_t i = 0; i < counts[section]; ++i) {
      if (!SkipName(packet, size, at, &at) || at + 10 > size) return true;
      const uint16_t type = U16(packet + at);
      const size_t length = U16(packet + at + 8);
      const size_t data = at + 10;
      const bool inside = data + length <= size;
      at = data + length;
      // Authority records are read past but not used.
      if (section == 1) {
        if (!inside) return true;
        continue;
      }
      switch (type) {
        case kDnsTypePtr: {
          std::string target;
          if (inside && readDnsName(packet, size, data, &target) && target.size() < kMaxPtrTarget &&
              target.find(kMdnsServiceType) != std::string::npos) {
            *found = true;
          }
          break;
        }
        case kDnsTypeA: {
          uint32_t v4 = 0;
          if (inside && length == 4) v4 = (packet[data] << 24) | (packet[data + 1] << 16) | (packet[data + 2] << 8) |
                                           packet[data + 3];
          share->addresses.push_back(rtc::IPAddress(v4));
          break;
        }
        case kDnsTypeAaaa: {
          in6_addr v6{};
          if (inside && length == 16) memcpy(&v6, packet + data, 16);
          share->addresses.push_back(rtc::IPAddress(v6));
          break;
        }
        case kDnsTypeSrv:
          if (inside && length >= 8) share->port = U16(packet + data + 4);
          break;
        case kDnsTypeTxt:
          if (inside) OnTxt(packet + data, length, share);
          break;
        default:
          break;
      }
      if (!inside) return true;
    }
  }
  return true;
}

}  // namespace networksharing

#ifndef PACKETFILTERING_PACKETFILTERINGTESTUTIL_H_
#define PACKETFILTERING_PACKETFILTERINGTESTUTIL_H_

// Payload builders for the packet filters' tests, fuzzers and benchmarks:
// the first bytes of TLS, QUIC and HTTP flows, and inner packets that carry
// them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packettestutil.h"
#include "rtc/byte_order.h"

namespace kelvaron::packetfiltering::filtertest {

struct TlsExtension {
  uint16_t type;
  std::vector<uint8_t> data;
};

inline TlsExtension ServerNameExtension(const std::string& name) {
  std::vector<uint8_t> data(5);
  rtc::SetBE16(&data[0], static_cast<uint16_t>(name.size() + 3));
  data[2] = 0;  // host_name
  rtc::SetBE16(&data[3], static_cast<uint16_t>(name.size()));
  data.insert(data.end(), name.begin(), name.end());
  return {0, data};
}

inline std::vector<uint8_t> TlsClientHello(const std::vector<TlsExtension>& extensions, size_t session_id = 32) {
  std::vector<uint8_t> body = {3, 3};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
  body.push_back(static_cast<uint8_t>(session_id));
  for (size_t i = 0; i < session_id; ++i) body.push_back(0xAB);
  body.insert(body.end(), {0, 4, 0x13, 0x01, 0x13, 0x02});  // cipher suites
  body.insert(body.end(), {1, 0});                          // compression methods
  std::vector<uint8_t> list;
  for (const TlsExtension& extension : extensions) {
    list.push_back(static_cast<uint8_t>(extension.type >> 8));
    list.push_back(static_cast<uint8_t>(extension.type));
    list.push_back(static_cast<uint8_t>(extension.data.size() >> 8));
    list.push_back(static_cast<uint8_t>(extension.data.size()));
    list.insert(list.end(), extension.data.begin(), extension.data.end());
  }
  body.push_back(static_cast<uint8_t>(list.size() >> 8));
  body.push_back(static_cast<uint8_t>(list.size()));
  body.insert(body.end(), list.begin(), list.end());
  std::vector<uint8_t> record = {0x16, 3, 1, 0, 0, 1, 0, 0, 0};
  rtc::SetBE16(&record[3], static_cast<uint16_t>(body.size() + 4));
  record[7] = static_cast<uint8_t>(body.size() >> 8);
  record[8] = static_cast<uint8_t>(body.size());
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

struct QuicTag {
  std::string tag;  // up to 4 characters, padded with zero bytes
  std::string value;
};

inline std::vector<uint8_t> QuicClientHello(const std::vector<QuicTag>& tags) {
  std::vector<uint8_t> p = {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 'Q', '0', '4', '3', 1};
  for (int i = 0; i < 12; ++i) p.push_back(0xEE);  // message hash
  p.insert(p.end(), {0xa0, 1, 0, 0});              // stream frame, id, length
  p.insert(p.end(), {'C', 'H', 'L', 'O'});
  p.push_back(static_cast<uint8_t>(tags.size()));
  p.push_back(static_cast<uint8_t>(tags.size() >> 8));
  p.insert(p.end(), {0, 0});
  uint32_t end = 0;
  for (const QuicTag& tag : tags) {
    std::string name = tag.tag;
    name.resize(4, '\0');
    p.insert(p.end(), name.begin(), name.end());
    end += static_cast<uint32_t>(tag.value.size());
    for (int shift = 0; shift < 32; shift += 8) p.push_back(static_cast<uint8_t>(end >> shift));
  }
  for (const QuicTag& tag : tags) p.insert(p.end(), tag.value.begin(), tag.value.end());
  return p;
}

inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// An inner packet of |spec| whose transport payload is |payload|.
inline std::vector<uint8_t> InnerPacketWithPayload(kelvaron::testing::InnerPacket spec, const std::vector<uint8_t>& payload) {
  spec.data_length = 0;
  std::vector<uint8_t> packet = kelvaron::testing::BuildInnerPacket(spec);
  const size_t header = spec.version == 4 ? 20 : 40;
  packet.insert(packet.end(), payload.begin(), payload.end());
  if (spec.version == 4) {
    rtc::SetBE16(&packet[2], static_cast<uint16_t>(packet.size()));
  } else {
    rtc::SetBE16(&packet[4], static_cast<uint16_t>(packet.size() - header));
  }
  if (spec.protocol == 17) rtc::SetBE16(&packet[header + 4], static_cast<uint16_t>(packet.size() - header));
  return packet;
}

}  // namespace kelvaron::packetfiltering::filtertest

#endif  // PACKETFILTERING_PACKETFILTERINGTESTUTIL_H_

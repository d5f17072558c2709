// Feeds arbitrary bytes to the share protocol's reader and to the record
// decoder: both read what a peer on the local network sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "networksharing/networksharedata.h"
#include "networksharing/sharemessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  networksharing::ShareMessageReader reader(data, size);
  std::string text;
  uint64_t number = 0;
  uint16_t short_number = 0;
  for (int key = 0; key < 256; key += 17) {
    reader.GetText(static_cast<uint8_t>(key), &text);
    reader.GetU64(static_cast<uint8_t>(key), &number);
    reader.GetU16(static_cast<uint8_t>(key), &short_number);
  }
  reader.PeerVersion();
  networksharing::NetworkShareData share;
  networksharing::decodeShareData(std::string(reinterpret_cast<const char*>(data), size), &share, rtc::IPAddress());
  return 0;
}

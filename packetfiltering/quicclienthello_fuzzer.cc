// Feeds arbitrary bytes, as the payload of an outgoing packet, to the reader
// of a QUIC client hello's SNI tag. The bytes are copied into a buffer of exactly their
// length, so a read past the end of the packet is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packetfiltering/hostnameparsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  std::string name;
  kelvaron::packetfiltering::ReadQuicClientHelloSni(payload.empty() ? nullptr : payload.data(), payload.size(), &name);
  if (name.size() > kelvaron::packetfiltering::kMaxHostNameLength || name.find('\0') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}

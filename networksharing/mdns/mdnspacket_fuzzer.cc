// Feeds arbitrary bytes to discovery's answer reader: every length and
// pointer in them comes from whoever is on the local network.
#include <cstddef>
#include <cstdint>

#include "networksharing/mdns/mdnspacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  networksharing::NetworkShareData share;
  bool found = false;
  networksharing::readMdnsResponse(data, size, &share, &found);
  return 0;
}

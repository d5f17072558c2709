#include "packetfiltering/flowkey.h"

#include <cstring>

namespace kelvaron::packetfiltering {

namespace {

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint8_t kUdp = 17;

}  // namespace

uint64_t Fnv1a64(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t hash = kFnvOffsetBasis;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

bool FlowKey::operator==(const FlowKey& other) const {
  // The version is compared too: the address compare below depends on it,
  // and keys of two versions must not meet as equal while hashing apart.
  if (ipVersion != other.ipVersion || protocol != other.protocol || localPort != other.localPort) return false;
  if (protocol == kUdp && !exact && !other.exact) return true;
  if (remotePort != other.remotePort) return false;
  if (ipVersion == 6) return std::memcmp(remoteAddress.data(), other.remoteAddress.data(), 16) == 0;
  if (ipVersion == 4) return std::memcmp(remoteAddress.data(), other.remoteAddress.data(), 4) == 0;
  return true;
}

size_t FlowKeyHash::operator()(const FlowKey& key) const {
  // The remote end is left out of every UDP key's hash, exact or not: a
  // non-exact UDP key equals an exact one with any remote end, so hashing
  // the remote end of the exact one would put equal keys in two buckets.
  uint64_t remote = 0;
  if (key.protocol != kUdp) {
    remote = Fnv1a64(&key.remotePort, sizeof(key.remotePort));
    if (key.ipVersion == 4) {
      remote ^= Fnv1a64(key.remoteAddress.data(), 4);
    } else if (key.ipVersion == 6) {
      for (int group = 0; group < 4; ++group) remote ^= Fnv1a64(key.remoteAddress.data() + 4 * group, 4);
    }
  }
  return Fnv1a64(&key.ipVersion, sizeof(key.ipVersion)) ^ (Fnv1a64(&key.protocol, 1) << 1) ^
         (Fnv1a64(&key.localPort, sizeof(key.localPort)) << 2) ^ (remote << 3);
}

}  // namespace kelvaron::packetfiltering

#ifndef NETWORKSHARING_RANDOMUINT32_H_
#define NETWORKSHARING_RANDOMUINT32_H_

#include <cstdint>
#include <random>

namespace networksharing {

// A uniformly drawn 32-bit number from a Mersenne twister seeded from the
// system's random device on each call.
inline uint32_t randomUInt32() {
  std::random_device device;
  std::mt19937 generator(device());
  return std::uniform_int_distribution<uint32_t>()(generator);
}

}  // namespace networksharing

#endif  // NETWORKSHARING_RANDOMUINT32_H_

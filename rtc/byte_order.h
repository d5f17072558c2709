#ifndef RTC_BYTE_ORDER_H_
#define RTC_BYTE_ORDER_H_

#include <bit>
#include <cstdint>

// Big-endian ("network order") field access for wire formats. The helpers
// assemble values byte by byte, so they work on any alignment and compile to
// a single load or store plus byte swap.

namespace rtc {

inline void SetBE16(void* memory, uint16_t v) {
  auto* p = static_cast<uint8_t*>(memory);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void SetBE32(void* memory, uint32_t v) {
  auto* p = static_cast<uint8_t*>(memory);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void SetBE64(void* memory, uint64_t v) {
  auto* p = static_cast<uint8_t*>(memory);
  SetBE32(p, static_cast<uint32_t>(v >> 32));
  SetBE32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t GetBE16(const void* memory) {
  const auto* p = static_cast<const uint8_t*>(memory);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetBE32(const void* memory) {
  const auto* p = static_cast<const uint8_t*>(memory);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t GetBE64(const void* memory) {
  const auto* p = static_cast<const uint8_t*>(memory);
  return (uint64_t{GetBE32(p)} << 32) | GetBE32(p + 4);
}

constexpr uint16_t HostToNetwork16(uint16_t n) {
  if constexpr (std::endian::native == std::endian::big) return n;
  return static_cast<uint16_t>((n << 8) | (n >> 8));
}

constexpr uint32_t HostToNetwork32(uint32_t n) {
  if constexpr (std::endian::native == std::endian::big) return n;
  return (n << 24) | ((n << 8) & 0x00FF0000u) | ((n >> 8) & 0x0000FF00u) | (n >> 24);
}

constexpr uint16_t NetworkToHost16(uint16_t n) { return HostToNetwork16(n); }
constexpr uint32_t NetworkToHost32(uint32_t n) { return HostToNetwork32(n); }

}  // namespace rtc

#endif  // RTC_BYTE_ORDER_H_

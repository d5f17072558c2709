#ifndef BASE_MD5DIGEST_H_
#define BASE_MD5DIGEST_H_

#include <cstddef>
#include <cstdint>

namespace kelvaron {

constexpr size_t kMd5DigestLength = 16;

// MD5 of |length| bytes into |digest|. Safe on any thread and free of heap
// allocation, so it can run once per packet on the send and receive paths.
void Md5Digest(const uint8_t* data, size_t length, uint8_t digest[kMd5DigestLength]);

}  // namespace kelvaron

#endif  // BASE_MD5DIGEST_H_

#include "base/md5digest.h"

// OpenSSL 3.0's EVP digest contexts free and allocate their provider state on
// every re-initialisation (one heap allocation per digest, and about 40 ns more
// per tunnel header than this). The classic one-shot MD5 interface keeps its
// state on the stack, which is what a per-packet checksum needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace kelvaron {

void Md5Digest(const uint8_t* data, size_t length, uint8_t digest[kMd5DigestLength]) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, length);
  MD5_Final(digest, &ctx);
}

}  // namespace kelvaron

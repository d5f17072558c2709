#include "rtc/ssl_adapter.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace rtc {

bool InitializeSSL() {
  // OpenSSL runs its own initialisation exactly once under an internal lock;
  // later calls only report whether it succeeded.
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
}

bool CleanupSSL() {
  ERR_clear_error();
  OPENSSL_thread_stop();
  return true;
}

}  // namespace rtc

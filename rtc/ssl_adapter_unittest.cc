#include "rtc/ssl_adapter.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace rtc {
namespace {

// A TLS context can be made after initialisation, whatever else ran before.
void ExpectTlsUsable() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

TEST(SslAdapterTest, InitialisesFromManyThreadsAndSurvivesCleanup) {
  std::vector<std::thread> threads;
  std::vector<char> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] {
      ok[i] = InitializeSSL();
      CleanupSSL();
    });
  }
  for (std::thread& t : threads) t.join();
  for (char result : ok) EXPECT_TRUE(result);

  ExpectTlsUsable();
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ASSERT_NE(ERR_peek_error(), 0u);
  EXPECT_TRUE(CleanupSSL());
  EXPECT_EQ(ERR_peek_error(), 0u);  // the thread's error queue is gone
  EXPECT_TRUE(CleanupSSL());
  // A service restarted in the same process initialises again.
  EXPECT_TRUE(InitializeSSL());
  ExpectTlsUsable();
}

}  // namespace
}  // namespace rtc

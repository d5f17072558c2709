/*
 * Pins how a Linux errno becomes a socket number and a runtime number, which of those numbers mean
 * "try again later", and the text that goes into logs. The table test runs both converters on each
 * errno, and the blocking test feeds converter output to IsBlockingError, so the numbers one side
 * makes must be ones the other recognises.
 */
#include "rtc/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace rtc {
namespace {

TEST(SocketErrorsTest, MapsErrnoToWindowsNumbers) {
  struct Case {
    int linux_errno;
    int socket_error;
    int runtime_error;
  };
  // Several errnos may share a result: the runtime number 131 serves EHOSTDOWN as well as the last
  // four rows.
  const Case cases[] = {
      {0, 0, 0},
      {EAGAIN, 10035, 11},
      {EWOULDBLOCK, 10035, 11},
      {EINPROGRESS, 10036, 112},
      {EMSGSIZE, 10040, 115},
      {EADDRNOTAVAIL, 10049, 101},
      {ENETDOWN, 10050, 116},
      {ENETUNREACH, 10051, 118},
      {ENETRESET, 10052, 117},
      {ECONNABORTED, 10053, 106},
      {ECONNRESET, 10054, 108},
      {ENOTCONN, 10057, 126},
      {ETIMEDOUT, 10060, 138},
      {ECONNREFUSED, 10061, 107},
      {EHOSTDOWN, 10064, 131},
      {EHOSTUNREACH, 10065, 110},
      {ENOTSOCK, 10038, 128},
      {EBADF, 10009, 9},
      {EINVAL, 10022, 22},
      // No socket code of their own: the runtime number serves both.
      {EPIPE, 32, 32},
      {EXDEV, 18, 18},
      {ENOMEM, 12, 12},
      // Linux numbers that mean something else on Windows must not leak
      // through: 108, 117 and 138 are connection errors there.
      {ESHUTDOWN, 10058, 131},   // 108 on Linux
      {EUCLEAN, 131, 131},       // 117 on Linux
      {EKEYREJECTED, 131, 131},  // 129 on Linux
      {ENOTRECOVERABLE, 131, 131},
  };
  for (const Case& c : cases) {
    // Adds the errno to a failure message, which would otherwise not tell which row broke.
    SCOPED_TRACE(c.linux_errno);
    EXPECT_EQ(SocketErrorFromErrno(c.linux_errno), c.socket_error);
    EXPECT_EQ(RuntimeErrorFromErrno(c.linux_errno), c.runtime_error);
  }
}

TEST(SocketErrorsTest, BlockingErrors) {
  for (int error : {kSocketErrorWouldBlock, kSocketErrorInProgress, kRuntimeErrorAgain, 10035, 10036, 11}) {
    EXPECT_TRUE(IsBlockingError(error)) << error;
  }
  // 10034 and 10037 sit just outside the accepted pair 10035 and 10036, so a range test that is
  // too wide fails here. 112 is the runtime number of EINPROGRESS in the table above: only its
  // socket form counts as blocking.
  for (int error : {0, kSocketErrorNotConnected, kSocketErrorAlready, 10034, 10037, 112, 140, -1}) {
    EXPECT_FALSE(IsBlockingError(error)) << error;
  }
  EXPECT_TRUE(IsBlockingError(SocketErrorFromErrno(EWOULDBLOCK)));
  EXPECT_TRUE(IsBlockingError(SocketErrorFromErrno(EINPROGRESS)));
  EXPECT_TRUE(IsBlockingError(RuntimeErrorFromErrno(EAGAIN)));
}

TEST(SocketErrorsTest, TextsForLogs) {
  EXPECT_EQ(std::string(SocketErrorText(kSocketErrorWouldBlock)), "Resource temporarily unavailable");
  EXPECT_EQ(std::string(SocketErrorText(kRuntimeErrorConnectionReset)), "Connection reset by peer");
  EXPECT_EQ(std::string(SocketErrorText(kSocketErrorConnectionReset)), "Connection reset by peer");
  EXPECT_EQ(std::string(SocketErrorText(kRuntimeErrorBrokenPipe)), "Broken pipe");
  EXPECT_EQ(std::string(SocketErrorText(kRuntimeErrorOther)), "Unknown error");
  // A number without a text of its own gets the fallback rather than a null pointer.
  EXPECT_EQ(std::string(SocketErrorText(123456)), "Unknown error");
}

}  // namespace
}  // namespace rtc

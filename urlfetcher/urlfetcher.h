#ifndef URLFETCHER_URLFETCHER_H_
#define URLFETCHER_URLFETCHER_H_

#include <string>

namespace kelvaron {

// The service's HTTP(S) client. What exists of it so far is its error
// vocabulary, which other subsystems report request failures in.
class URLFetcher {
 public:
  enum Error {
    ERR_NONE = 0,
    ERR_PROXY_RESOLVE = 1,
    ERR_HOST_RESOLVE = 2,
    ERR_NOT_CONNECT = 3,
    ERR_ACCESS_DENIED = 4,
    ERR_TIMED_OUT = 5,
    ERR_SSL_CONNECT = 6,
    ERR_SSL_CERT = 7,
    ERR_SSL_CACERT = 8,
    ERR_SSL_CACERT_BADFILE = 9,
    ERR_HTTP_ERROR = 10,
    ERR_OTHER = 11,
  };

  // The name of |error|; "ERR_OTHER" for any value outside 0 to 10.
  static std::string ErrorToString(int error) {
    static const char* const kNames[] = {"ERR_NONE",       "ERR_PROXY_RESOLVE",      "ERR_HOST_RESOLVE",
                                         "ERR_NOT_CONNECT", "ERR_ACCESS_DENIED",     "ERR_TIMED_OUT",
                                         "ERR_SSL_CONNECT", "ERR_SSL_CERT",          "ERR_SSL_CACERT",
                                         "ERR_SSL_CACERT_BADFILE", "ERR_HTTP_ERROR"};
    if (error < ERR_NONE || error > ERR_HTTP_ERROR) {
      return "ERR_OTHER";
    }
    return kNames[error];
  }
};

}  // namespace kelvaron

#endif  // URLFETCHER_URLFETCHER_H_

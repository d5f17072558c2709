#ifndef RTC_SSL_ADAPTER_H_
#define RTC_SSL_ADAPTER_H_

namespace rtc {

// Loads OpenSSL's algorithms and error texts before the first TLS or DTLS
// session. Any thread may call it, any number of times; false only when
// OpenSSL cannot initialise (out of memory).
bool InitializeSSL();

// Frees the calling thread's OpenSSL state (error queue and per-thread
// caches). The library itself stays usable, because OpenSSL 3 cannot be
// initialised again once its global state is torn down; it frees that state
// at process exit. Safe to call any number of times.
bool CleanupSSL();

}  // namespace rtc

#endif  // RTC_SSL_ADAPTER_H_

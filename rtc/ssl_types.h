#ifndef RTC_SSL_TYPES_H_
#define RTC_SSL_TYPES_H_

namespace rtc {

enum SSLRole { SSL_CLIENT, SSL_SERVER };

// Stream (TLS) or datagram (DTLS) record layer.
enum SSLMode { SSL_MODE_TLS, SSL_MODE_DTLS };

// Protocol versions as settings carry them; DTLS 1.0 shares TLS 1.1's
// number and DTLS 1.2 TLS 1.2's.
enum SSLProtocolVersion {
  SSL_PROTOCOL_TLS_10 = 0,
  SSL_PROTOCOL_TLS_11 = 1,
  SSL_PROTOCOL_TLS_12 = 2,
  SSL_PROTOCOL_DTLS_10 = SSL_PROTOCOL_TLS_11,
  SSL_PROTOCOL_DTLS_12 = SSL_PROTOCOL_TLS_12,
};

}  // namespace rtc

#endif  // RTC_SSL_TYPES_H_

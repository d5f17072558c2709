#ifndef WEBRTC_CONNECTION_OPENSSL_PSK_STREAM_ADAPTER_H_
#define WEBRTC_CONNECTION_OPENSSL_PSK_STREAM_ADAPTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "rtc/ssl_types.h"
#include "rtc/stream.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_cipher_st SSL_CIPHER;

namespace rtc {
class Thread;
}

namespace kelvaron {

// The process-wide pre-shared key of every secure session: the raw bytes of
// the session token. It has no built-in value; it is never logged, and the
// memory of a replaced key is wiped.
//
// Thread: any.
void SetPreSharedKey(const std::string& key);
std::string GetPreSharedKey();

// The standard (IANA) name of the cipher suite with that 16-bit id, empty
// when OpenSSL knows no such suite.
std::string GetCipherSuiteStandardName(uint16_t suite_id);

// Whether the processor encrypts AES-GCM in hardware: AES instructions
// together with carry-less multiplication.
bool IsHardwareAesAvailable();
// Tests pick the answer: 1 yes, 0 no, -1 the processor's own.
void SetHardwareAesForTesting(int available);

// A DTLS (or TLS) client over another stream, authenticated by the
// pre-shared key with the identity "kelvaron". The secure session feeds it
// records through the wrapped stream and reads the decrypted data back.
// Handshake retransmissions are tasks on the owner thread: the first after
// the initial retransmission time-out, each later one after twice the last
// (at most 60 s); the whole handshake is given up after
// kHandshakeTimeLimitMs.
//
// Thread: the thread that constructs it, for every call, event and task.
class OpenSSLPSKStreamAdapter : public rtc::StreamInterface, public sigslot::has_slots<> {
 public:
  enum SSLState {
    SSL_NONE = 0,
    SSL_WAIT = 1,
    SSL_CONNECTING = 2,
    SSL_CONNECTED = 3,
    SSL_ERROR = 4,
    SSL_CLOSED = 5,
  };

  // Reasons of SignalSSLHandshakeError.
  static constexpr int kHandshakeErrorOther = 0;
  static constexpr int kHandshakeErrorNoSharedCipher = 1;
  // The server answered but never finished the handshake once this end had
  // used the key: DTLS drops what it cannot decrypt, so a key the server
  // does not share looks like this and nothing else does.
  static constexpr int kHandshakeErrorKeyNotAccepted = 2;

  // A handshake not finished by then is given up (OpenSSL's own limit is
  // 12 retransmissions, minutes with the doubling time-outs).
  static constexpr int kHandshakeTimeLimitMs = 20000;

  // The Datagram MTU the library is told: handshake flights are cut to fit.
  static constexpr long kDatagramMtu = 1200;
  static constexpr int kDefaultInitialRetransmissionTimeoutMs = 1000;
  static constexpr char kPskIdentity[] = "kelvaron";

  // Takes ownership of |stream|.
  explicit OpenSSLPSKStreamAdapter(std::unique_ptr<rtc::StreamInterface> stream);
  ~OpenSSLPSKStreamAdapter() override;
  OpenSSLPSKStreamAdapter(const OpenSSLPSKStreamAdapter&) = delete;
  OpenSSLPSKStreamAdapter& operator=(const OpenSSLPSKStreamAdapter&) = delete;

  // rtc::StreamInterface.
  rtc::StreamState GetState() const override;
  rtc::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  rtc::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override;
  bool Flush() override { return false; }

  // Settings, before StartSSL.
  void SetServerRole(rtc::SSLRole role) { role_ = role; }
  void SetMode(rtc::SSLMode mode) { mode_ = mode; }
  void SetMaxProtocolVersion(rtc::SSLProtocolVersion version) { max_version_ = version; }
  void SetInitialRetransmissionTimeout(int timeout_ms) { initial_retransmission_timeout_ms_ = timeout_ms; }
  void SetCipherList(const std::string& cipher_list) { cipher_list_ = cipher_list; }

  // 0 when the handshake started (or waits for the wrapped stream to open),
  // else an error code.
  int StartSSL();

  SSLState ssl_state() const { return state_; }
  // Decrypted bytes of the current record that the last Read had no room
  // for; the next Read returns them.
  size_t BufferedBytes() const;
  // The negotiated suite, only while connected.
  const SSL_CIPHER* GetSslCipher() const;
  bool GetSslCipherSuite(int* suite_id) const;
  // 1 for DTLS 1.0, 2 for DTLS 1.2 while connected, else -1.
  int GetSslVersion() const;

  // (reason): a handshake step failed.
  sigslot::signal<int> SignalSSLHandshakeError;

 private:
  void OnEvent(rtc::StreamInterface* stream, int events, int error);
  int BeginSSL();
  int ContinueSSL();
  void Error(const char* context, int err, uint8_t alert, bool signal);
  void Cleanup(uint8_t alert);
  void SetTimeout(int delay_ms);
  void CancelTimeout();
  void OnTimeout();
  void OnHandshakeTimeLimit();
  bool KeyUsed() const;

  static unsigned int PskClientCallback(SSL* ssl, const char* hint, char* identity, unsigned int max_identity_len,
                                        unsigned char* psk, unsigned int max_psk_len);
  static unsigned int TimerCallback(SSL* ssl, unsigned int previous_us);

  const std::unique_ptr<rtc::StreamInterface> stream_;
  rtc::Thread* const owner_;
  webrtc::ScopedTaskSafety task_safety_;
  // The pending retransmission task's own flag: switching it off cancels
  // that one task.
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> timeout_task_;
  // The handshake's time limit, cancelled with the same flag kind.
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> handshake_limit_task_;
  SSLState state_ = SSL_NONE;
  rtc::SSLRole role_ = rtc::SSL_CLIENT;
  int ssl_error_code_ = 0;
  bool ssl_read_needs_write_ = false;
  bool ssl_write_needs_read_ = false;
  SSL* ssl_ = nullptr;
  SSL_CTX* ssl_ctx_ = nullptr;
  rtc::SSLMode mode_ = rtc::SSL_MODE_DTLS;
  rtc::SSLProtocolVersion max_version_ = rtc::SSL_PROTOCOL_DTLS_12;
  int initial_retransmission_timeout_ms_ = kDefaultInitialRetransmissionTimeoutMs;
  std::string cipher_list_;
};

// What the secure session uses to make its adapter.
std::unique_ptr<OpenSSLPSKStreamAdapter> CreatePskAdapter(std::unique_ptr<rtc::StreamInterface> stream);

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_OPENSSL_PSK_STREAM_ADAPTER_H_

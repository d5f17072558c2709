/*
 * Runs an OpenSSL handshake and record layer over a wrapped stream, using a key held in one
 * process-wide store. OpenSSL does its I/O through a custom BIO whose callbacks call the wrapped
 * stream. StartSSL() or the stream's open event leads to BeginSSL(), which builds the session, and
 * ContinueSSL() then advances the handshake on each stream event or retransmission timer until it
 * connects or fails. Once connected, Read() and Write() go through OpenSSL, and stream events are
 * passed on to the listener. Failures that end the session go through Error(), and all teardown
 * through Cleanup(), which frees the OpenSSL objects and cancels both timers.
 */
#include "webrtc/connection/openssl_psk_stream_adapter.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "rtc/location.h"
#include "rtc/logging.h"
#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

// The longest wait between two handshake retransmissions, as OpenSSL's own
// schedule has it.
constexpr unsigned int kMaxRetransmissionTimeoutUs = 60 * 1000 * 1000;

// The mutex guards every access to the key, and callers get copies, so no reference to the stored
// bytes leaves the class.
class PreSharedKeyStore {
 public:
  ~PreSharedKeyStore() { Wipe(); }

  void Set(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wiping first would erase the source if both were the same string.
    if (&key == &key_) return;
    // The old bytes are wiped before the assignment, because assigning a longer key may free the
    // old buffer with its contents intact.
    Wipe();
    key_ = key;
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }
  // Without a copy of the key that would linger in freed memory.
  bool Empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_.empty();
  }

 private:
  void Wipe() {
    // The cleanse must come before clear(), which only resets the length and leaves the bytes in
    // place. Unlike a plain memset, OPENSSL_cleanse is not optimised away.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  std::mutex mutex_;
  std::string key_;
};

PreSharedKeyStore& KeyStore() {
  // Destroyed at exit, which wipes the key.
  static PreSharedKeyStore store;
  return store;
}

// -1 means ask the processor; 0 or more is a forced answer.
std::atomic<int> g_hardware_aes_for_testing{-1};

// The I/O object OpenSSL reads records from and writes records to: the
// wrapped stream, one record (or datagram) per call.
int StreamBioWrite(BIO* bio, const char* data, int length) {
  auto* stream = static_cast<rtc::StreamInterface*>(BIO_get_data(bio));
  // SSL_get_error() looks at the retry flags to tell "wait" from "failed", so a flag left over
  // from an earlier call would make a real failure look like a wait.
  BIO_clear_retry_flags(bio);
  size_t written = 0;
  int error = 0;
  rtc::StreamResult result = stream->Write(data, static_cast<size_t>(length), &written, &error);
  if (result == rtc::SR_SUCCESS) return static_cast<int>(written);
  // Only a blocked stream sets the retry flag. Any other result returns -1 without it, which
  // OpenSSL treats as a broken transport.
  if (result == rtc::SR_BLOCK) BIO_set_retry_write(bio);
  return -1;
}

int StreamBioRead(BIO* bio, char* out, int length) {
  auto* stream = static_cast<rtc::StreamInterface*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t read = 0;
  int error = 0;
  rtc::StreamResult result = stream->Read(out, static_cast<size_t>(length), &read, &error);
  if (result == rtc::SR_SUCCESS) return static_cast<int>(read);
  // This is what turns an empty stream into SSL_ERROR_WANT_READ, the normal outcome while a
  // handshake waits for the peer.
  if (result == rtc::SR_BLOCK) BIO_set_retry_read(bio);
  return -1;
}

int StreamBioPuts(BIO* bio, const char* text) { return StreamBioWrite(bio, text, static_cast<int>(strlen(text))); }

// Answers the few control requests that matter here; 0 tells OpenSSL that a request is not
// supported.
long StreamBioCtrl(BIO* bio, int command, long number, void* pointer) {
  auto* stream = static_cast<rtc::StreamInterface*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF:
      return stream && stream->GetState() == rtc::SS_CLOSED ? 1 : 0;
    case BIO_CTRL_FLUSH:
      // The stream has no buffer to flush, but OpenSSL flushes after each handshake flight and
      // cannot go on unless this reports success.
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return OpenSSLPSKStreamAdapter::kDatagramMtu;
    default:
      return 0;
  }
}

// The init flag must be set or OpenSSL refuses to read or write through the BIO. The stream
// pointer stays null until BeginSSL() fills it in.
int StreamBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

int StreamBioDestroy(BIO* bio) {
  if (!bio) return 0;
  // Only the pointer is dropped: the adapter owns the stream, which must outlive the session.
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* StreamBioMethod() {
  // Built once and shared by all adapters, since each BIO_get_new_index() call uses up one of a
  // limited set of type numbers. It stays allocated for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream");
    if (!m) return m;
    BIO_meth_set_write(m, StreamBioWrite);
    BIO_meth_set_read(m, StreamBioRead);
    BIO_meth_set_puts(m, StreamBioPuts);
    BIO_meth_set_ctrl(m, StreamBioCtrl);
    BIO_meth_set_create(m, StreamBioCreate);
    BIO_meth_set_destroy(m, StreamBioDestroy);
    return m;
  }();
  return method;
}

bool IsNoSharedCipherReason(int reason) {
  // A client learns it from the server's handshake-failure alert; its own
  // list may also hold no suite the enabled versions can use.
  return reason == SSL_R_NO_SHARED_CIPHER || reason == SSL_R_NO_CIPHERS_AVAILABLE ||
         reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE;
}

}  // namespace

void SetPreSharedKey(const std::string& key) { KeyStore().Set(key); }

std::string GetPreSharedKey() { return KeyStore().Get(); }

std::string GetCipherSuiteStandardName(uint16_t suite_id) {
  // SSL_CIPHER_find looks in the method's table of every suite OpenSSL
  // knows, whatever this connection's list enables.
  static SSL* lookup = [] {
    rtc::InitializeSSL();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    return ctx ? SSL_new(ctx) : nullptr;
  }();
  if (!lookup) return "";
  // The id goes in as two bytes, high byte first: 0x00A8 becomes {0x00, 0xA8}, which is
  // TLS_PSK_WITH_AES_128_GCM_SHA256.
  const unsigned char id[2] = {static_cast<unsigned char>(suite_id >> 8), static_cast<unsigned char>(suite_id)};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(lookup, id);
  const char* name = cipher ? SSL_CIPHER_standard_name(cipher) : nullptr;
  return name ? name : "";
}

bool IsHardwareAesAvailable() {
  const int forced = g_hardware_aes_for_testing.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
#if defined(__x86_64__) || defined(__i386__)
  // GCM needs both: the AES instructions for encryption and the carry-less multiply for the
  // authentication tag.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  const unsigned long hwcap = getauxval(AT_HWCAP);
  return (hwcap & HWCAP_AES) && (hwcap & HWCAP_PMULL);
#else
  return false;
#endif
}

void SetHardwareAesForTesting(int available) { g_hardware_aes_for_testing.store(available); }

std::unique_ptr<OpenSSLPSKStreamAdapter> CreatePskAdapter(std::unique_ptr<rtc::StreamInterface> stream) {
  return std::make_unique<OpenSSLPSKStreamAdapter>(std::move(stream));
}

// The constructing thread becomes the owner on which both timers are posted. Listening starts
// right away, so events pass through even before StartSSL().
OpenSSLPSKStreamAdapter::OpenSSLPSKStreamAdapter(std::unique_ptr<rtc::StreamInterface> stream)
    : stream_(std::move(stream)), owner_(rtc::Thread::Current()) {
  stream_->SignalEvent.connect(this, &OpenSSLPSKStreamAdapter::OnEvent);
}

// The body runs before the members are destroyed, so Cleanup() can still send a closing alert
// through stream_.
OpenSSLPSKStreamAdapter::~OpenSSLPSKStreamAdapter() { Cleanup(0); }

rtc::StreamState OpenSSLPSKStreamAdapter::GetState() const {
  switch (state_) {
    case SSL_WAIT:
    case SSL_CONNECTING:
      return rtc::SS_OPENING;
    case SSL_CONNECTED:
      return rtc::SS_OPEN;
    // Covers failed and closed sessions, and also an adapter on which StartSSL() has not yet been
    // called.
    default:
      return rtc::SS_CLOSED;
  }
}

// Starts at most one session: any state other than SSL_NONE gives -1 and leaves the running
// session alone. With a stream that is not open yet it only records SSL_WAIT, and OnEvent() begins
// the handshake when the open event comes.
int OpenSSLPSKStreamAdapter::StartSSL() {
  if (state_ != SSL_NONE) return -1;
  if (stream_->GetState() != rtc::SS_OPEN) {
    state_ = SSL_WAIT;
    return 0;
  }
  // Checked before the state changes, so after this failure the adapter is still in SSL_NONE and
  // StartSSL() can be called again once a key is set.
  if (KeyStore().Empty()) {
    RTC_LOG(LS_ERROR) << "No PSK set, not able to start encryption session";
    return -1;
  }
  state_ = SSL_CONNECTING;
  if (int err = BeginSSL()) {
    // No event is signalled, because the caller learns of the failure from the return value. The
    // event and timer paths signal a close instead.
    Error("BeginSSL", err, 0, false);
    return err;
  }
  return 0;
}

// Builds the context, the BIO and the session, then takes the first handshake step. On failure it
// may leave ssl_ctx_ or ssl_ set; both callers then call Error(), whose Cleanup() frees them.
int OpenSSLPSKStreamAdapter::BeginSSL() {
  rtc::InitializeSSL();
  ERR_clear_error();
  const bool dtls = mode_ == rtc::SSL_MODE_DTLS;
  const SSL_METHOD* method = role_ == rtc::SSL_CLIENT ? (dtls ? DTLS_client_method() : TLS_client_method())
                                                      : (dtls ? DTLS_server_method() : TLS_server_method());
  ssl_ctx_ = SSL_CTX_new(method);
  if (!ssl_ctx_) return -1;
  const bool max_12 = max_version_ >= rtc::SSL_PROTOCOL_TLS_12;
  SSL_CTX_set_min_proto_version(ssl_ctx_, dtls ? DTLS1_VERSION : TLS1_VERSION);
  // The maximum never goes above version 1.2, so the cipher list below governs every suite that
  // can be negotiated; OpenSSL configures TLS 1.3 suites separately.
  SSL_CTX_set_max_proto_version(ssl_ctx_,
                                dtls ? (max_12 ? DTLS1_2_VERSION : DTLS1_VERSION) : (max_12 ? TLS1_2_VERSION : TLS1_VERSION));
  SSL_CTX_set_psk_client_callback(ssl_ctx_, PskClientCallback);
  // An empty list keeps OpenSSL's defaults. The call fails only if nothing in the list matches, so
  // a list with some unknown names still works.
  if (!cipher_list_.empty() && SSL_CTX_set_cipher_list(ssl_ctx_, cipher_list_.c_str()) != 1) {
    RTC_LOG(LS_ERROR) << "No cipher suite matches \"" << cipher_list_ << "\"";
    return -1;
  }

  BIO* bio = BIO_new(StreamBioMethod());
  if (!bio) return -1;
  BIO_set_data(bio, stream_.get());
  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) {
    // The session does not own the BIO yet, so it has to be freed by hand here. After
    // SSL_set_bio(), SSL_free() takes care of it.
    BIO_free(bio);
    return -1;
  }
  // Must come before the timer callback can run, since TimerCallback() finds the adapter through
  // this pointer.
  SSL_set_app_data(ssl_, this);
  SSL_set_bio(ssl_, bio, bio);
  if (dtls) DTLS_set_timer_cb(ssl_, TimerCallback);
  // Write() may then report fewer bytes than it was given, and a retry after SR_BLOCK may pass the
  // same data at another address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  handshake_limit_task_ = webrtc::PendingTaskSafetyFlag::Create();
  // Posted before the first step, because ContinueSSL() cancels it if the handshake completes. The
  // outer flag covers the adapter's lifetime, the inner one just this task.
  owner_->PostDelayedTask(webrtc::SafeTask(task_safety_.flag(), webrtc::SafeTask(handshake_limit_task_, [this] {
                                             OnHandshakeTimeLimit();
                                           })),
                          kHandshakeTimeLimitMs, rtc::Location("BeginSSL", __FILE__, __LINE__));
  return ContinueSSL();
}

// True while the client handshake is between sending its key exchange, for which the key was
// fetched, and reading the server's Finished message.
bool OpenSSLPSKStreamAdapter::KeyUsed() const {
  if (!ssl_) return false;
  switch (SSL_get_state(ssl_)) {
    case TLS_ST_CW_KEY_EXCH:
    case TLS_ST_CW_CHANGE:
    case TLS_ST_CW_FINISHED:
    case TLS_ST_CR_SESSION_TICKET:
    case TLS_ST_CR_CHANGE:
    case TLS_ST_CR_FINISHED:
      return true;
    default:
      return false;
  }
}

void OpenSSLPSKStreamAdapter::OnHandshakeTimeLimit() {
  handshake_limit_task_.reset();
  if (state_ != SSL_CONNECTING) return;
  // Read now because Error() frees the session whose state this looks at.
  const bool key_used = KeyUsed();
  if (key_used) {
    RTC_LOG(LS_ERROR) << "DTLS handshake failed: the server did not accept the pre-shared key";
  } else {
    RTC_LOG(LS_ERROR) << "DTLS handshake not finished after " << kHandshakeTimeLimitMs << " ms";
  }
  SignalSSLHandshakeError(key_used ? kHandshakeErrorKeyNotAccepted : kHandshakeErrorOther);
  // The state is checked again because a handler of the signal may have closed the adapter. The
  // nonzero alert makes Cleanup() skip SSL_shutdown().
  if (state_ == SSL_CONNECTING) Error("Handshake", -1, 255, true);
}

// Takes one handshake step and returns 0 if it finished or must wait, otherwise a nonzero code. On
// failure it signals the reason but leaves teardown to the caller, which passes the code to
// Error().
int OpenSSLPSKStreamAdapter::ContinueSSL() {
  // OpenSSL's remaining time is asked for again below, so the old task must not stay pending
  // beside the new one.
  CancelTimeout();
  // SSL_get_error() also inspects the thread's error queue, so an entry left by earlier OpenSSL
  // use could be mistaken for a failure of this step.
  ERR_clear_error();
  const int code = role_ == rtc::SSL_CLIENT ? SSL_connect(ssl_) : SSL_accept(ssl_);
  const int ssl_error = SSL_get_error(ssl_, code);
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      state_ = SSL_CONNECTED;
      // A connected session must not be ended by the handshake limit, so it is cancelled before
      // listeners hear of the opening.
      if (handshake_limit_task_) {
        handshake_limit_task_->SetNotAlive();
        handshake_limit_task_.reset();
      }
      SignalEvent(this, rtc::SE_OPEN | rtc::SE_READ | rtc::SE_WRITE, 0);
      return 0;
    case SSL_ERROR_WANT_READ: {
      timeval timeout;
      if (mode_ == rtc::SSL_MODE_DTLS && DTLSv1_get_timeout(ssl_, &timeout)) {
        // The remaining time is cut to whole milliseconds: 1 s and 500900 us gives 1500. If the
        // task runs slightly early, DTLSv1_handle_timeout() does nothing and the next
        // ContinueSSL() arms a timer again.
        SetTimeout(static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000));
      }
      return 0;
    }
    case SSL_ERROR_WANT_WRITE:
      return 0;
    default: {
      // The reason has to be read before the queue is cleared on the next line.
      const int reason = ERR_GET_REASON(ERR_peek_last_error());
      ERR_clear_error();
      SignalSSLHandshakeError(IsNoSharedCipherReason(reason) ? kHandshakeErrorNoSharedCipher : kHandshakeErrorOther);
      return ssl_error != 0 ? ssl_error : -1;
    }
  }
}

// Turns events of the wrapped stream into handshake steps or events for the listener. Bits are
// gathered in pass_on and sent in one signal at the end, while a failed step returns early because
// Error() has already signalled the close.
void OpenSSLPSKStreamAdapter::OnEvent(rtc::StreamInterface* stream, int events, int error) {
  int pass_on = 0;
  int pass_on_error = 0;
  if (events & rtc::SE_OPEN) {
    if (state_ == SSL_WAIT) {
      state_ = SSL_CONNECTING;
      if (int err = BeginSSL()) {
        Error("BeginSSL", err, 0, true);
        return;
      }
    } else {
      pass_on |= rtc::SE_OPEN;
    }
  }
  if (events & (rtc::SE_READ | rtc::SE_WRITE)) {
    if (state_ == SSL_NONE) {
      pass_on |= events & (rtc::SE_READ | rtc::SE_WRITE);
    } else if (state_ == SSL_CONNECTING) {
      // Read and write events during the handshake are used up here, and the listener hears
      // nothing until ContinueSSL() signals the opening.
      if (int err = ContinueSSL()) {
        Error("ContinueSSL", err, 0, true);
        return;
      }
    } else if (state_ == SSL_CONNECTED) {
      if (events & rtc::SE_READ) {
        pass_on |= rtc::SE_READ;
        // The last Write() stopped because OpenSSL needed input first, so readable data means that
        // writing can be tried again. Without this the writer could wait for an event that never
        // comes.
        if (ssl_write_needs_read_) pass_on |= rtc::SE_WRITE;
      }
      if (events & rtc::SE_WRITE) {
        pass_on |= rtc::SE_WRITE;
        // The mirror case: a Read() that was waiting for output to drain can now go on.
        if (ssl_read_needs_write_) pass_on |= rtc::SE_READ;
      }
    }
  }
  if (events & rtc::SE_CLOSE) {
    // Runs before the signal, so the listener already sees the final state. A session that had
    // failed stays in SSL_ERROR.
    Cleanup(0);
    pass_on |= rtc::SE_CLOSE;
    pass_on_error = error;
  }
  if (pass_on) SignalEvent(this, pass_on, pass_on_error);
}

rtc::StreamResult OpenSSLPSKStreamAdapter::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  switch (state_) {
    case SSL_NONE:
      return stream_->Read(buffer, buffer_len, read, error);
    case SSL_WAIT:
    case SSL_CONNECTING:
      return rtc::SR_BLOCK;
    case SSL_CONNECTED:
      break;
    case SSL_ERROR:
      if (error) *error = ssl_error_code_;
      return rtc::SR_ERROR;
    case SSL_CLOSED:
      return rtc::SR_EOS;
  }

  if (buffer_len == 0) {
    if (read) *read = 0;
    return rtc::SR_SUCCESS;
  }
  ssl_read_needs_write_ = false;
  ERR_clear_error();
  // A record longer than |buffer_len| leaves its rest inside OpenSSL for the
  // next Read: nothing is dropped here (BufferedBytes tells a caller that
  // cannot take more).
  const int code = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(buffer_len, INT32_MAX)));
  const int ssl_error = SSL_get_error(ssl_, code);
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      if (read) *read = static_cast<size_t>(code);
      return rtc::SR_SUCCESS;
    case SSL_ERROR_WANT_READ:
      return rtc::SR_BLOCK;
    case SSL_ERROR_WANT_WRITE:
      ssl_read_needs_write_ = true;
      return rtc::SR_BLOCK;
    // The peer closed the session in an orderly way, so this side closes too, including the
    // wrapped stream, and reports end of stream rather than an error.
    case SSL_ERROR_ZERO_RETURN:
      Close();
      return rtc::SR_EOS;
    default:
      // The caller gets SR_ERROR directly, so no close event is signalled as well.
      Error("SSL_read", ssl_error, 0, false);
      if (error) *error = ssl_error_code_;
      return rtc::SR_ERROR;
  }
}

size_t OpenSSLPSKStreamAdapter::BufferedBytes() const {
  return state_ == SSL_CONNECTED && ssl_ ? static_cast<size_t>(SSL_pending(ssl_)) : 0;
}

rtc::StreamResult OpenSSLPSKStreamAdapter::Write(const void* data, size_t data_len, size_t* written, int* error) {
  switch (state_) {
    case SSL_NONE:
      return stream_->Write(data, data_len, written, error);
    case SSL_WAIT:
    case SSL_CONNECTING:
      return rtc::SR_BLOCK;
    case SSL_CONNECTED:
      break;
    case SSL_ERROR:
    case SSL_CLOSED:
      if (error) *error = ssl_error_code_;
      return rtc::SR_ERROR;
  }

  // Returns early because SSL_write() with zero length has no defined behaviour.
  if (data_len == 0) {
    if (written) *written = 0;
    return rtc::SR_SUCCESS;
  }
  ssl_write_needs_read_ = false;
  ERR_clear_error();
  const int code = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(data_len, INT32_MAX)));
  const int ssl_error = SSL_get_error(ssl_, code);
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      // May be less than data_len: over TLS a 20000-byte write can report 16384, one full record,
      // and the caller has to send the rest.
      if (written) *written = static_cast<size_t>(code);
      return rtc::SR_SUCCESS;
    case SSL_ERROR_WANT_READ:
      ssl_write_needs_read_ = true;
      return rtc::SR_BLOCK;
    case SSL_ERROR_WANT_WRITE:
      return rtc::SR_BLOCK;
    default:
      Error("SSL_write", ssl_error, 0, false);
      if (error) *error = ssl_error_code_;
      return rtc::SR_ERROR;
  }
}

void OpenSSLPSKStreamAdapter::Close() {
  // Comes before the stream is closed so that the closing alert can still be written to it.
  Cleanup(0);
  stream_->Close();
}

void OpenSSLPSKStreamAdapter::Error(const char* context, int err, uint8_t alert, bool signal) {
  RTC_LOG(LS_WARNING) << "OpenSSLPSKStreamAdapter::Error(" << context << ", " << err << ", "
                      << static_cast<int>(alert) << ")";
  // The state is set before Cleanup(), which would otherwise mark the session as closed and reset
  // the error code to 0. The event comes last, so listeners find everything already torn down.
  state_ = SSL_ERROR;
  ssl_error_code_ = err;
  Cleanup(alert);
  if (signal) SignalEvent(this, rtc::SE_CLOSE, err);
}

// Can be called repeatedly: each resource is checked, released and nulled, so a second call finds
// nothing left to free.
void OpenSSLPSKStreamAdapter::Cleanup(uint8_t alert) {
  if (state_ != SSL_ERROR) {
    state_ = SSL_CLOSED;
    ssl_error_code_ = 0;
  }
  if (ssl_) {
    // OpenSSL sends its own fatal alert when it fails a session (and none
    // when its handshake time-outs run out) and has no call to send another,
    // so |alert| only decides between that and an orderly close.
    if (alert == 0) {
      ERR_clear_error();
      const int code = SSL_shutdown(ssl_);
      // A result of 0 means our closing alert was sent but the peer's has not arrived. It is not
      // waited for, as the session is freed next.
      if (code < 0) {
        RTC_LOG(LS_WARNING) << "SSL_shutdown failed, error = " << SSL_get_error(ssl_, code);
      }
      ERR_clear_error();
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ssl_ctx_) {
    SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = nullptr;
  }
  CancelTimeout();
  if (handshake_limit_task_) {
    handshake_limit_task_->SetNotAlive();
    handshake_limit_task_.reset();
  }
}

void OpenSSLPSKStreamAdapter::SetTimeout(int delay_ms) {
  CancelTimeout();
  timeout_task_ = webrtc::PendingTaskSafetyFlag::Create();
  owner_->PostDelayedTask(webrtc::SafeTask(task_safety_.flag(),
                                           webrtc::SafeTask(timeout_task_, [this] { OnTimeout(); })),
                          delay_ms, rtc::Location("SetTimeout", __FILE__, __LINE__));
}

// A posted task is not taken off the thread's queue; turning its flag off makes it do nothing when
// it runs.
void OpenSSLPSKStreamAdapter::CancelTimeout() {
  if (timeout_task_) {
    timeout_task_->SetNotAlive();
    timeout_task_.reset();
  }
}

void OpenSSLPSKStreamAdapter::OnTimeout() {
  CancelTimeout();
  if (!ssl_) return;
  ERR_clear_error();
  // Resends the last flight if the timer has really expired. A negative result means that OpenSSL
  // has given up or could not send.
  const int result = DTLSv1_handle_timeout(ssl_);
  if (result < 0) {
    RTC_LOG(LS_INFO) << "DTLSv1_handle_timeout() return -1";
    Error("DTLSv1_handle_timeout", result, 255, true);
    return;
  }
  // A step that fails here fails the handshake as one run from an event
  // does; left alone, the adapter would wait with no timer for good.
  if (int err = ContinueSSL(); err != 0 && state_ == SSL_CONNECTING) Error("ContinueSSL", err, 0, true);
}

const SSL_CIPHER* OpenSSLPSKStreamAdapter::GetSslCipher() const {
  if (state_ != SSL_CONNECTED || !ssl_) return nullptr;
  return SSL_get_current_cipher(ssl_);
}

bool OpenSSLPSKStreamAdapter::GetSslCipherSuite(int* suite_id) const {
  const SSL_CIPHER* cipher = GetSslCipher();
  if (!cipher) return false;
  // This 16-bit id is the form that GetCipherSuiteStandardName() takes.
  if (suite_id) *suite_id = SSL_CIPHER_get_protocol_id(cipher);
  return true;
}

int OpenSSLPSKStreamAdapter::GetSslVersion() const {
  if (state_ != SSL_CONNECTED || !ssl_) return -1;
  switch (SSL_version(ssl_)) {
    case DTLS1_VERSION:
      return 1;
    case DTLS1_2_VERSION:
      return 2;
    default:
      return -1;
  }
}

unsigned int OpenSSLPSKStreamAdapter::PskClientCallback(SSL* ssl, const char* hint, char* identity,
                                                        unsigned int max_identity_len, unsigned char* psk,
                                                        unsigned int max_psk_len) {
  const size_t identity_length = std::min<size_t>(sizeof(kPskIdentity) - 1, max_identity_len);
  std::memcpy(identity, kPskIdentity, identity_length);
  // The terminator is written only if there is room. The identity has 8 characters, so this needs
  // a limit of at least 9.
  if (identity_length < max_identity_len) identity[identity_length] = '\0';
  std::string key = GetPreSharedKey();
  const size_t key_length = std::min<size_t>(key.size(), max_psk_len);
  std::memcpy(psk, key.data(), key_length);
  // Wipes the local copy, which would otherwise stay behind in freed memory or on the stack.
  OPENSSL_cleanse(key.data(), key.size());
  // OpenSSL takes this as the number of key bytes written; 0 means no key and fails the handshake.
  return static_cast<unsigned int>(key_length);
}

unsigned int OpenSSLPSKStreamAdapter::TimerCallback(SSL* ssl, unsigned int previous_us) {
  auto* self = static_cast<OpenSSLPSKStreamAdapter*>(SSL_get_app_data(ssl));
  // A previous value of 0 marks the first wait. With the default of 1000 ms the waits are 1, 2, 4,
  // 8, 16 and 32 s, then 60 instead of 64. Retransmissions thus fall about 1, 3, 7 and 15 s after
  // the start, and the next, at 31 s, would lie beyond the 20 s handshake limit.
  if (previous_us == 0) return static_cast<unsigned int>(self->initial_retransmission_timeout_ms_) * 1000;
  return std::min(previous_us * 2, kMaxRetransmissionTimeoutUs);
}

}  // namespace kelvaron

/*
 * Runs an OpenSSL DTLS server session without a socket, through a custom BIO whose callbacks reach
 * back into the object. A datagram given to OnDatagram is parked in input_, and Advance drives the
 * handshake or reads until BioRead has nothing left to give. Output leaves through BioWrite,
 * either at once as a datagram of its own or gathered in batch_ until FlushBatch sends it whole.
 * The first failure is final: Fail records its reason, and later handshake steps, reads and sends
 * are refused.
 */
#include "tests/peers/dtlspskserver.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelvaron::testpeers {
namespace {

constexpr size_t kMaxRecordData = 16384;

// The callbacks come as parameters because they are private members of DtlsPskServer, which this
// function cannot name. The method table is built on the first call and shared by every session,
// so later arguments are ignored; the one caller passes the same three each time.
BIO_METHOD* DatagramMethod(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                           long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test datagrams");
    BIO_meth_set_write(m, write);
    BIO_meth_set_read(m, read);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

DtlsPskServer::DtlsPskServer(Options options, SendFunction send) : options_(std::move(options)), send_(std::move(send)) {
  ctx_ = SSL_CTX_new(DTLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx_, options_.cipher_list.c_str());
  SSL_CTX_set_psk_server_callback(ctx_, PskServerCallback);
  // The DHE-PSK suites of the lists need parameters.
  SSL_CTX_set_dh_auto(ctx_, 1);
  // A datagram may carry several full records (a large packet); OpenSSL's
  // default read buffer holds one.
  SSL_CTX_set_default_read_buffer_len(ctx_, 70000);
  ssl_ = SSL_new(ctx_);
  SSL_set_app_data(ssl_, this);
  BIO* bio = BIO_new(DatagramMethod(BioWrite, BioRead, BioCtrl));
  BIO_set_data(bio, this);
  // With the same BIO for both directions SSL_set_bio takes over a single reference, so SSL_free
  // in the destructor releases the BIO too.
  SSL_set_bio(ssl_, bio, bio);
  // BioCtrl answers 0 to MTU queries, so OpenSSL must not ask the BIO and uses the size set next.
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, options_.mtu);
  SSL_set_accept_state(ssl_);
}

DtlsPskServer::~DtlsPskServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

unsigned int DtlsPskServer::PskServerCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                              unsigned int max_psk_len) {
  auto* self = static_cast<DtlsPskServer*>(SSL_get_app_data(ssl));
  // Stored before the comparison, so client_identity() also shows a name that was turned down.
  // Returning 0 tells OpenSSL there is no key for it, and the handshake fails.
  self->client_identity_ = identity ? identity : "";
  if (self->client_identity_ != self->options_.identity) return 0;
  const size_t length = std::min<size_t>(self->options_.key.size(), max_psk_len);
  std::memcpy(psk, self->options_.key.data(), length);
  return static_cast<unsigned int>(length);
}

int DtlsPskServer::BioWrite(BIO* bio, const char* data, int length) {
  auto* self = static_cast<DtlsPskServer*>(BIO_get_data(bio));
  if (self->batching_) {
    self->batch_.append(data, static_cast<size_t>(length));
  } else {
    self->send_(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  }
  return length;
}

int DtlsPskServer::BioRead(BIO* bio, char* out, int length) {
  auto* self = static_cast<DtlsPskServer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // The retry flag turns "no datagram now" into SSL_ERROR_WANT_READ, which the callers treat as a
  // pause; a bare -1 would count as a failure.
  if (!self->input_) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min<size_t>(self->input_length_, static_cast<size_t>(length));
  std::memcpy(out, self->input_, n);
  // One read uses up the datagram, even if |length| was smaller: the rest is dropped, as on a
  // datagram socket.
  self->input_ = nullptr;
  self->input_length_ = 0;
  return static_cast<int>(n);
}

long DtlsPskServer::BioCtrl(BIO* bio, int command, long number, void* pointer) {
  // A flush has to report success or the handshake would stop after writing a flight; there is
  // nothing to flush here.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

void DtlsPskServer::OnDatagram(const uint8_t* data, size_t length) {
  input_ = data;
  input_length_ = length;
  Advance();
  // Whatever the library did not take is the caller's again.
  input_ = nullptr;
  input_length_ = 0;
}

void DtlsPskServer::HandleTimeout() {
  if (failed_ || connected_) return;
  if (DTLSv1_handle_timeout(ssl_) < 0) Fail("DTLSv1_handle_timeout");
}

void DtlsPskServer::Advance() {
  if (failed_) return;
  if (!connected_) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would make a plain wait for input look fatal.
    ERR_clear_error();
    const int code = SSL_do_handshake(ssl_);
    if (code == 1) {
      connected_ = true;
    } else {
      const int error = SSL_get_error(ssl_, code);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        Fail("handshake");
        return;
      }
    }
  }
  if (connected_) ReadApplicationData();
}

void DtlsPskServer::ReadApplicationData() {
  // OnDatagram hands over one datagram: the reads up to the library's next
  // request for input return its records, which make one message. They
  // are decrypted one after the other into one buffer.
  size_t gathered = 0;
  while (true) {
    // Room for a full record before each read. Records of 16384, 16384 and 7232 bytes bring
    // gathered to 40000, and the buffer grows to 56384 for the last read, the one that finds no
    // more input.
    if (plaintext_.size() < gathered + kMaxRecordData) plaintext_.resize(gathered + kMaxRecordData);
    ERR_clear_error();
    const int code = SSL_read(ssl_, plaintext_.data() + gathered, static_cast<int>(kMaxRecordData));
    if (code > 0) {
      gathered += static_cast<size_t>(code);
      continue;
    }
    const int error = SSL_get_error(ssl_, code);
    if (error == SSL_ERROR_ZERO_RETURN) peer_closed_ = true;
    // Records gathered before a failure or a close_notify are still delivered below.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) Fail("read");
    break;
  }
  if (gathered == 0) return;
  if (receive_) {
    receive_(plaintext_.data(), gathered);
  } else {
    received_.emplace_back(reinterpret_cast<const char*>(plaintext_.data()), gathered);
  }
}

void DtlsPskServer::Fail(const char* context) {
  failed_ = true;
  char text[256];
  // Peeks at the newest entry of the error queue, then the queue is emptied so that it cannot
  // affect later calls.
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
  failure_ = std::string(context) + ": " + text;
  ERR_clear_error();
}

std::string DtlsPskServer::CipherName() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const char* name = cipher ? SSL_CIPHER_standard_name(cipher) : nullptr;
  return name ? name : "";
}

std::string DtlsPskServer::Version() const { return SSL_get_version(ssl_); }

std::vector<std::string> DtlsPskServer::TakeReceived() { return std::exchange(received_, {}); }

bool DtlsPskServer::Send(const uint8_t* data, size_t length) {
  if (!connected_ || failed_) return false;
  // One record goes out as it is written; several are gathered into one
  // datagram.
  batching_ = length > kMaxRecordData;
  // DTLS cannot write more than one record's worth at a time, hence the pieces: 40000 bytes go out
  // as 16384, 16384 and 7232. With length 0 nothing is sent and the result is true.
  for (size_t offset = 0; offset < length; offset += kMaxRecordData) {
    const size_t size = std::min(kMaxRecordData, length - offset);
    if (SSL_write(ssl_, data + offset, static_cast<int>(size)) <= 0) {
      batching_ = false;
      batch_.clear();
      Fail("write");
      return false;
    }
  }
  FlushBatch();
  return true;
}

bool DtlsPskServer::SendRecords(const std::vector<size_t>& sizes, char fill) {
  if (!connected_ || failed_) return false;
  batching_ = true;
  for (size_t size : sizes) {
    const std::string record(size, fill);
    if (SSL_write(ssl_, record.data(), static_cast<int>(record.size())) <= 0) {
      batching_ = false;
      Fail("write");
      return false;
    }
  }
  FlushBatch();
  return true;
}

void DtlsPskServer::FlushBatch() {
  batching_ = false;
  // Empty after an unbatched Send, whose record BioWrite has already handed to send_.
  if (batch_.empty()) return;
  send_(reinterpret_cast<const uint8_t*>(batch_.data()), batch_.size());
  batch_.clear();
}

void DtlsPskServer::Shutdown() {
  // Sends the alert without waiting for the client's own, which a later read reports through
  // peer_closed_.
  if (connected_) SSL_shutdown(ssl_);
}

}  // namespace kelvaron::testpeers
